// Development/test account server for Tavelo. Not shipped with the app.
//
// Env: TAVELO_AUTH_PORT (default 8787, 0 = any free port), TAVELO_AUTH_DB
// (SQLite file, default dev/servers/data/auth.db), TAVELO_AUTH_SECRET,
// TAVELO_TRUSTED_ORIGINS (comma-separated, added to the built-in ones),
// TAVELO_AUTH_OUTBOX (where mails go, default outbox.jsonl beside the database).
import { appendFileSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import Database from "better-sqlite3";
import { betterAuth } from "better-auth";
import { getMigrations } from "better-auth/db/migration";
import { fromNodeHeaders, toNodeHandler } from "better-auth/node";
import { anonymous, bearer, username } from "better-auth/plugins";

const HOST = "127.0.0.1";
const BASE_PATH = "/api/auth";
const here = dirname(fileURLToPath(import.meta.url));

const port = Number(process.env.TAVELO_AUTH_PORT ?? 8787);
const dbPath = process.env.TAVELO_AUTH_DB || join(here, "data", "auth.db");
const outboxPath = process.env.TAVELO_AUTH_OUTBOX || join(dirname(dbPath), "outbox.jsonl");
// Development only: a real deployment must set its own secret.
const secret = process.env.TAVELO_AUTH_SECRET || "tavelo-dev-only-secret-do-not-use-in-production";

// The browser build is served from 8790; the desktop shell loads tavelo://localhost.
const trustedOrigins = [
  "http://127.0.0.1:8790",
  "http://localhost:8790",
  "tavelo://localhost",
  ...(process.env.TAVELO_TRUSTED_ORIGINS ?? "")
    .split(",")
    .map((s) => s.trim())
    .filter(Boolean),
];

mkdirSync(dirname(dbPath), { recursive: true });

let handleAuth = null;
let auth = null;
let authDb = null;

// No mail leaves this machine: each mail is one JSON line in the outbox, where tests and
// developers pick up the link.
function sendMail(to, subject, link) {
  appendFileSync(outboxPath, JSON.stringify({ to, subject, link }) + "\n");
  console.log(`mail to ${to}: ${subject}`);
}

// The relay's questions about other users (whom to share a note with, whose names to list) and
// its invitation mails. Only signed-in users may ask, so the relay passes on its caller's token.
const DIRECTORY_PATH = "/api/directory/";
const USER_FIELDS = `id, name, email, username, displayUsername, nickname, isAnonymous`;
const MAX_JSON_BODY = 16 * 1024;

function sendJson(res, status, value) {
  res.writeHead(status, { "content-type": "application/json; charset=utf-8" }).end(JSON.stringify(value));
}

async function readJson(req) {
  let body = "";
  for await (const chunk of req) {
    body += chunk;
    if (body.length > MAX_JSON_BODY) throw new Error("body too large");
  }
  return JSON.parse(body || "null");
}

function publicUser(row) {
  return { ...row, isAnonymous: Boolean(row.isAnonymous) };
}

async function handleDirectory(req, res) {
  const session = await auth.api.getSession({ headers: fromNodeHeaders(req.headers) }).catch(() => null);
  if (!session?.user?.id) return sendJson(res, 401, { error: "Unauthorized" });
  const url = new URL(req.url, "http://accounts");
  if (req.method === "GET" && url.pathname === `${DIRECTORY_PATH}users`) {
    // ?identifier= a username or e-mail address (one user at most); ?id= repeated (known ids).
    const identifier = url.searchParams.get("identifier");
    const rows =
      identifier !== null
        ? authDb
            .prepare(
              `SELECT ${USER_FIELDS} FROM "user" WHERE lower(email) = lower(@identifier) OR lower(username) = lower(@identifier) LIMIT 1`,
            )
            .all({ identifier: identifier.trim() })
        : url.searchParams
            .getAll("id")
            .slice(0, 500)
            .map((id) => authDb.prepare(`SELECT ${USER_FIELDS} FROM "user" WHERE id = ?`).get(id))
            .filter(Boolean);
    return sendJson(res, 200, { users: rows.map(publicUser) });
  }
  if (req.method === "POST" && url.pathname === `${DIRECTORY_PATH}invitation-mail`) {
    const body = await readJson(req).catch(() => null);
    const { to, link, title, invitedBy } = body ?? {};
    if (![to, link, title, invitedBy].every((v) => typeof v === "string" && v !== "")) {
      return sendJson(res, 400, { error: "to, link, title and invitedBy are required" });
    }
    sendMail(to, `${invitedBy} invited you to “${title}” on Tavelo`, link);
    return sendJson(res, 200, { sent: true });
  }
  return sendJson(res, 404, { error: "Not found" });
}

function setCors(req, res) {
  const origin = req.headers.origin;
  if (!origin || !trustedOrigins.includes(origin)) return;
  res.setHeader("Access-Control-Allow-Origin", origin);
  res.setHeader("Access-Control-Allow-Credentials", "true");
  res.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.setHeader("Access-Control-Allow-Headers", "content-type, authorization");
  res.setHeader("Access-Control-Expose-Headers", "set-auth-token");
  res.setHeader("Vary", "Origin");
}

const server = createServer((req, res) => {
  setCors(req, res);
  if (req.method === "OPTIONS") {
    res.writeHead(204).end();
    return;
  }
  if (handleAuth && req.url.startsWith(DIRECTORY_PATH)) {
    handleDirectory(req, res).catch((err) => {
      console.error("account server: directory request failed:", err);
      if (!res.headersSent) res.writeHead(500);
      res.end();
    });
    return;
  }
  if (!handleAuth || !req.url.startsWith(BASE_PATH)) {
    res.writeHead(404, { "content-type": "text/plain" }).end("not found\n");
    return;
  }
  handleAuth(req, res).catch((err) => {
    console.error("account server: request failed:", err);
    if (!res.headersSent) res.writeHead(500);
    res.end();
  });
});

server.listen(port, HOST, async () => {
  // Built after listen so that port 0 still yields correct absolute URLs.
  const actualPort = server.address().port;
  const baseURL = `http://${HOST}:${actualPort}`;
  const options = {
    baseURL,
    basePath: BASE_PATH,
    secret,
    database: (authDb = new Database(dbPath)),
    trustedOrigins,
    telemetry: { enabled: false },
    emailAndPassword: {
      enabled: true,
      requireEmailVerification: false,
      sendResetPassword: async ({ user, url }) => {
        sendMail(user.email, "Reset your Tavelo password", url);
      },
    },
    emailVerification: {
      sendVerificationEmail: async ({ user, url }) => {
        sendMail(user.email, "Verify your Tavelo email address", url);
      },
    },
    user: {
      // The new address gets a verification mail; the change takes effect from its link.
      changeEmail: { enabled: true },
      additionalFields: {
        nickname: { type: "string", required: false },
        role: { type: "string", required: false, defaultValue: "user", input: false },
      },
    },
    plugins: [anonymous(), bearer(), username()],
  };
  try {
    const { runMigrations } = await getMigrations(options);
    await runMigrations();
    auth = betterAuth(options);
    handleAuth = toNodeHandler(auth);
  } catch (err) {
    console.error("account server: failed to start:", err);
    process.exit(1);
  }
  console.log(`account server listening on ${baseURL}`);
});

server.on("error", (err) => {
  console.error("account server:", err.message);
  process.exit(1);
});

for (const sig of ["SIGINT", "SIGTERM"]) {
  process.on(sig, () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
  });
}
