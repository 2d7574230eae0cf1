// Development/test account server for Tavelo. Not shipped with the app.
//
// Env: TAVELO_AUTH_PORT (default 8787, 0 = any free port), TAVELO_AUTH_DB
// (SQLite file, default dev/servers/data/auth.db), TAVELO_AUTH_SECRET,
// TAVELO_TRUSTED_ORIGINS (comma-separated, added to the built-in ones),
// TAVELO_AUTH_OUTBOX (where mails go, default outbox.jsonl beside the database),
// TAVELO_RELAY_URL (the relay's http origin, whose picture route alone may be a profile
// picture; unset: the relay on this machine, any port).
import { appendFileSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import Database from "better-sqlite3";
import { betterAuth } from "better-auth";
import { getMigrations } from "better-auth/db/migration";
import { fromNodeHeaders, toNodeHandler } from "better-auth/node";
import { APIError } from "better-auth/api";
import { anonymous, bearer, username } from "better-auth/plugins";
import { welcomeNoteIdForUser } from "./welcome-id.mjs";

const HOST = "127.0.0.1";
const BASE_PATH = "/api/auth";
const here = dirname(fileURLToPath(import.meta.url));

const port = Number(process.env.TAVELO_AUTH_PORT ?? 8787);
const dbPath = process.env.TAVELO_AUTH_DB || join(here, "data", "auth.db");
const outboxPath = process.env.TAVELO_AUTH_OUTBOX || join(dirname(dbPath), "outbox.jsonl");
const relayOrigin = process.env.TAVELO_RELAY_URL ? new URL(process.env.TAVELO_RELAY_URL).origin : null;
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
const USER_FIELDS = `id, name, email, emailVerified, username, displayUsername, nickname, isAnonymous`;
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

// Whether an address is verified is the caller's own business only.
function publicUser(row, callerId) {
  const { emailVerified, ...rest } = row;
  return {
    ...rest,
    isAnonymous: Boolean(row.isAnonymous),
    ...(row.id === callerId ? { emailVerified: Boolean(emailVerified) } : {}),
  };
}

async function handleDirectory(req, res) {
  const session = await auth.api.getSession({ headers: fromNodeHeaders(req.headers) }).catch(() => null);
  if (!session?.user?.id) return sendJson(res, 401, { error: "Unauthorized" });
  const url = new URL(req.url, "http://accounts");
  if (req.method === "GET" && url.pathname === `${DIRECTORY_PATH}users`) {
    // ?identifier= a username or e-mail address (one user at most); ?id= repeated (known ids).
    // An address names its account only once verified: anybody may sign up with any address.
    const identifier = url.searchParams.get("identifier");
    const rows =
      identifier !== null
        ? authDb
            .prepare(
              `SELECT ${USER_FIELDS} FROM "user"
                WHERE (lower(email) = lower(@identifier) AND emailVerified = 1) OR lower(username) = lower(@identifier)
                LIMIT 1`,
            )
            .all({ identifier: identifier.trim() })
        : url.searchParams
            .getAll("id")
            .slice(0, 500)
            .map((id) => authDb.prepare(`SELECT ${USER_FIELDS} FROM "user" WHERE id = ?`).get(id))
            .filter(Boolean);
    return sendJson(res, 200, { users: rows.map((row) => publicUser(row, session.user.id)) });
  }
  if (req.method === "GET" && url.pathname === `${DIRECTORY_PATH}links`) {
    // The anonymous accounts that were linked to the caller's, whose documents are the caller's.
    const anonymousIds = authDb
      .prepare(`SELECT anonymous_id FROM account_link WHERE user_id = ? ORDER BY linked_at`)
      .pluck()
      .all(session.user.id);
    return sendJson(res, 200, { anonymousIds });
  }
  if (req.method === "GET" && url.pathname === `${DIRECTORY_PATH}welcome-note`) {
    const id = url.searchParams.get("id") ?? "";
    const userId = authDb.prepare(`SELECT user_id FROM welcome_note WHERE doc = ?`).pluck().get(id) ?? null;
    return sendJson(res, 200, { userId });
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

// Tables of this server's own beside the library's: the welcome note id of every user (so the
// relay can tell whose a document name is) and the anonymous accounts linked to real ones.
function createOwnTables(db) {
  db.exec(`
    CREATE TABLE IF NOT EXISTS welcome_note (doc TEXT PRIMARY KEY, user_id TEXT NOT NULL);
    CREATE TABLE IF NOT EXISTS account_link (
      anonymous_id TEXT PRIMARY KEY,
      user_id TEXT NOT NULL,
      linked_at INTEGER NOT NULL
    );
    CREATE INDEX IF NOT EXISTS account_link_user ON account_link (user_id);
  `);
  const add = db.prepare(`INSERT OR IGNORE INTO welcome_note (doc, user_id) VALUES (?, ?)`);
  const missing = db
    .prepare(`SELECT id FROM "user" WHERE id NOT IN (SELECT user_id FROM welcome_note)`)
    .pluck()
    .all();
  db.transaction(() => missing.forEach((id) => add.run(welcomeNoteIdForUser(id), id)))();
}

function rememberWelcomeNote(userId) {
  authDb.prepare(`INSERT OR IGNORE INTO welcome_note (doc, user_id) VALUES (?, ?)`).run(welcomeNoteIdForUser(userId), userId);
}

// Kept before the anonymous account is deleted, so the relay hands over its documents on the
// account's next session check, however long either server was down in between.
function recordLink(anonymousId, userId) {
  if (anonymousId === userId) return;
  authDb.transaction(() => {
    authDb
      .prepare(`INSERT OR IGNORE INTO account_link (anonymous_id, user_id, linked_at) VALUES (?, ?, ?)`)
      .run(anonymousId, userId, Date.now());
    // Links made into the anonymous account before follow it; its welcome note is the account's.
    authDb.prepare(`UPDATE account_link SET user_id = ? WHERE user_id = ?`).run(userId, anonymousId);
    authDb.prepare(`UPDATE welcome_note SET user_id = ? WHERE user_id = ?`).run(userId, anonymousId);
  })();
}

/**
 * A profile picture is only ever the relay's own picture of that same user (what an upload
 * makes), so showing one tells no other host who looked. Empty clears it.
 */
function isOwnPicture(image, userId) {
  if (image === null || image === undefined || image === "") return true;
  if (typeof image !== "string" || typeof userId !== "string") return false;
  let url;
  try {
    url = new URL(image);
  } catch {
    return false;
  }
  const local = url.protocol === "http:" && (url.hostname === "127.0.0.1" || url.hostname === "localhost");
  const fromRelay = relayOrigin ? url.origin === relayOrigin : local;
  return (
    fromRelay &&
    url.username === "" &&
    url.password === "" &&
    url.hash === "" &&
    url.pathname === `/api/profile-picture/${encodeURIComponent(userId)}` &&
    (url.search === "" || /^\?v=\d{1,16}$/.test(url.search))
  );
}

function checkPicture(image, userId) {
  if (!isOwnPicture(image, userId)) {
    throw new APIError("BAD_REQUEST", { message: "A profile picture must be uploaded to the relay" });
  }
}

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
      // Signing in needs no verified address; what an address is trusted with (invitations to
      // it, being found by it) does.
      requireEmailVerification: false,
      sendResetPassword: async ({ user, url }) => {
        sendMail(user.email, "Reset your Tavelo password", url);
      },
    },
    emailVerification: {
      sendOnSignUp: true,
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
    databaseHooks: {
      user: {
        create: {
          before: async (user) => {
            // Nothing is uploaded before the account exists.
            checkPicture(user.image, null);
          },
          after: async (user) => rememberWelcomeNote(user.id),
        },
        update: {
          before: async (fields, ctx) => {
            if ("image" in fields) checkPicture(fields.image, ctx?.context?.session?.user?.id ?? null);
          },
        },
      },
    },
    plugins: [
      anonymous({
        onLinkAccount: async ({ anonymousUser, newUser }) => recordLink(anonymousUser.user.id, newUser.user.id),
      }),
      bearer(),
      username(),
    ],
  };
  try {
    const { runMigrations } = await getMigrations(options);
    await runMigrations();
    createOwnTables(authDb);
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
