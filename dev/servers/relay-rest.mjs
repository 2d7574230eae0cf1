// The relay's REST API on its own origin: routing, the bearer check and JSON
// answers shared by the route modules.

/**
 * @typedef {{
 *   req: import("node:http").IncomingMessage,
 *   res: import("node:http").ServerResponse,
 *   match: RegExpMatchArray,
 *   url: URL,
 *   userId: string,
 *   token: string,
 * }} Context
 * @typedef {{ method: string, path: RegExp, handle: (ctx: Context) => unknown, public?: boolean }} Route
 */

export const MAX_JSON_BODY = 64 * 1024;

export function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, {
    "content-type": "application/json; charset=utf-8",
    "content-length": Buffer.byteLength(body),
    "cache-control": "no-store",
  });
  res.end(body);
}

export const sendError = (res, status, error) => sendJson(res, status, { error });

export class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

/** The request's whole body, refused past `limit` bytes. */
export function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(new HttpError(413, "Request body is too large"));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

export async function readJson(req) {
  const body = await readBody(req, MAX_JSON_BODY);
  try {
    return JSON.parse(body.toString("utf8") || "null");
  } catch {
    throw new HttpError(400, "Request body is not JSON");
  }
}

function bearerToken(req) {
  const header = req.headers.authorization ?? "";
  const match = /^Bearer ([^\s]+)$/.exec(header);
  return match ? match[1] : null;
}

/**
 * Answers the request from the first route whose method and path match;
 * false when none does. Routes not marked public need a session token the
 * account server knows (`userOfToken`).
 */
export async function handleRest(routes, req, res, userOfToken) {
  const url = new URL(req.url ?? "/", "http://relay");
  // Pages of any origin may call: the API takes bearer tokens only, never cookies.
  if (req.method === "OPTIONS") {
    const methods = routes.filter((r) => r.path.test(url.pathname)).map((r) => r.method);
    if (methods.length === 0) return false;
    res.writeHead(204, {
      "access-control-allow-origin": "*",
      "access-control-allow-methods": methods.join(", "),
      "access-control-allow-headers": "authorization, content-type",
      "access-control-max-age": "600",
    });
    res.end();
    return true;
  }
  res.setHeader("access-control-allow-origin", "*");
  for (const route of routes) {
    if (route.method !== req.method) continue;
    const match = route.path.exec(url.pathname);
    if (!match) continue;
    try {
      let userId = "";
      const token = bearerToken(req) ?? "";
      if (!route.public) {
        userId = token ? await userOfToken(token) : null;
        if (!userId) throw new HttpError(401, "Unauthorized");
      }
      await route.handle({ req, res, match, url, userId, token });
    } catch (err) {
      if (res.headersSent) {
        res.destroy();
      } else if (err instanceof HttpError) {
        sendError(res, err.status, err.message);
      } else {
        console.error(`relay: ${req.method} ${url.pathname} failed:`, err);
        sendError(res, 500, "Internal error");
      }
    }
    return true;
  }
  return false;
}
