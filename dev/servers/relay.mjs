// Development/test relay for Tavelo's collaborative documents. Not shipped
// with the app. One WebSocket per document; keeps each document in SQLite and
// passes updates and presence between the sockets of that document.
//
// Env: TAVELO_RELAY_PORT (default 8788, 0 = any free port), TAVELO_RELAY_DB
// (SQLite file, default dev/servers/data/relay.db), TAVELO_AUTH_URL (account
// server base, default http://127.0.0.1:8787), TAVELO_RELAY_PING_MS (default 20000),
// TAVELO_WEB_URL (origin of invitation links, default http://127.0.0.1:8790),
// TAVELO_AUTH_DB (the account server's SQLite file, read for the admin user
// list), TAVELO_ADMIN_EMAIL (administrator address, once verified),
// TAVELO_RELAY_SESSION_CHECK_MS (how often open sockets' sessions are checked
// again, default 15000, at most 30000).
import { mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import Database from "better-sqlite3";
import * as decoding from "lib0/decoding";
import * as encoding from "lib0/encoding";
import { WebSocket, WebSocketServer } from "ws";
import * as awarenessProtocol from "y-protocols/awareness";
import * as Y from "yjs";
import { adminRoutes } from "./relay-admin.mjs";
import { profileRoutes } from "./relay-profile.mjs";
import { handleRest, sendError } from "./relay-rest.mjs";
import { sharingRoutes } from "./relay-sharing.mjs";
import { NAME_BASED_UUID, welcomeNoteIdForUser } from "./welcome-id.mjs";

const HOST = "127.0.0.1";
const SYNC_PATH = "/sync";
const here = dirname(fileURLToPath(import.meta.url));

const port = Number(process.env.TAVELO_RELAY_PORT ?? 8788);
const dbPath = process.env.TAVELO_RELAY_DB || join(here, "data", "relay.db");
const authUrl = (process.env.TAVELO_AUTH_URL || "http://127.0.0.1:8787").replace(/\/+$/, "");
const pingMs = Number(process.env.TAVELO_RELAY_PING_MS || 20000);
// Where invitation links in mails point: the browser build's origin.
const webUrl = (process.env.TAVELO_WEB_URL || "http://127.0.0.1:8790").replace(/\/+$/, "");
const authDbPath = process.env.TAVELO_AUTH_DB || "";
const adminEmail = process.env.TAVELO_ADMIN_EMAIL || "";
// A signed-out session must lose its sockets within 30 s, whatever is configured.
const sessionCheckMs = Math.min(Number(process.env.TAVELO_RELAY_SESSION_CHECK_MS || 15_000), 30_000);

// A whole push of local notes opens a socket per note for one user within a
// second; one account-server lookup has to serve all of them.
const SESSION_CACHE_MS = 30_000;
const SESSION_LOOKUP_TIMEOUT_MS = 10_000;
// Above this many stored rows a document is rewritten as a single row on load.
const FOLD_ROWS = 100;

const MSG_SYNC = 0;
const MSG_AWARENESS = 1;
const MSG_AUTH = 2;
const MSG_QUERY_AWARENESS = 3;
const MSG_STATELESS = 5;
const MSG_CLOSE = 7;
const MSG_SYNC_STATUS = 8;
const SYNC_STEP1 = 0;
const SYNC_STEP2 = 1;
const SYNC_UPDATE = 2;
const AUTH_TOKEN = 0;
const AUTH_DENIED = 1;
const AUTH_OK = 2;
// Keep-alive bytes travel without a document name.
const PING = Uint8Array.of(9);
const PONG = Uint8Array.of(10);

// ---------------------------------------------------------------- storage

mkdirSync(dirname(dbPath), { recursive: true });
const db = new Database(dbPath);
db.pragma("journal_mode = WAL");
// NORMAL keeps every committed row across a killed process (the WAL is in the
// OS cache); only a power loss could drop the last commits, which is fine for
// a development relay and keeps a 1,000-note push from costing 1,000 fsyncs.
db.pragma("synchronous = NORMAL");
db.exec(`
  CREATE TABLE IF NOT EXISTS updates (
    id INTEGER PRIMARY KEY,
    doc TEXT NOT NULL,
    data BLOB NOT NULL
  );
  CREATE INDEX IF NOT EXISTS updates_doc ON updates (doc, id);
  CREATE TABLE IF NOT EXISTS owners (
    doc TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    created_at INTEGER NOT NULL
  );
  CREATE TABLE IF NOT EXISTS shares (
    doc TEXT NOT NULL,
    user_id TEXT NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('editor', 'viewer')),
    PRIMARY KEY (doc, user_id)
  );
  CREATE INDEX IF NOT EXISTS owners_user ON owners (user_id);
  CREATE INDEX IF NOT EXISTS shares_user ON shares (user_id);
  -- Anonymous accounts whose documents have passed to the account they were linked to.
  CREATE TABLE IF NOT EXISTS account_links (
    anonymous_id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    applied_at INTEGER NOT NULL
  );
`);

const sql = {
  rows: db.prepare("SELECT id, data FROM updates WHERE doc = ? ORDER BY id"),
  append: db.prepare("INSERT INTO updates (doc, data) VALUES (?, ?)"),
  dropUpTo: db.prepare("DELETE FROM updates WHERE doc = ? AND id <= ?"),
  owner: db.prepare("SELECT user_id FROM owners WHERE doc = ?").pluck(),
  claim: db.prepare("INSERT OR IGNORE INTO owners (doc, user_id, created_at) VALUES (?, ?, ?)"),
  role: db.prepare("SELECT role FROM shares WHERE doc = ? AND user_id = ?").pluck(),
  stored: db.prepare("SELECT 1 FROM updates WHERE doc = ? LIMIT 1").pluck(),
};

const asBuffer = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);

const fold = db.transaction((name, state, lastId) => {
  sql.append.run(name, asBuffer(state));
  sql.dropUpTo.run(name, lastId);
});

// ---------------------------------------------------------------- documents

/** name -> { name, ydoc, awareness, conns: Set<Conn>, presenceOwner: Map<clientId, Conn> }
 * (presenceOwner: the socket that introduced each client id; only it may change that state) */
const docs = new Map();

function frame(name, type, write) {
  const encoder = encoding.createEncoder();
  encoding.writeVarString(encoder, name);
  encoding.writeVarUint(encoder, type);
  write?.(encoder);
  return encoding.toUint8Array(encoder);
}

function send(conn, bytes) {
  if (conn.ws.readyState === WebSocket.OPEN) conn.ws.send(bytes);
}

function openDoc(name) {
  let doc = docs.get(name);
  if (doc) return doc;

  const ydoc = new Y.Doc();
  const rows = sql.rows.all(name);
  if (rows.length > 0) {
    Y.transact(ydoc, () => {
      for (const row of rows) Y.applyUpdate(ydoc, row.data);
    });
    if (rows.length > FOLD_ROWS) fold(name, Y.encodeStateAsUpdate(ydoc), rows.at(-1).id);
  }

  const awareness = new awarenessProtocol.Awareness(ydoc);
  awareness.setLocalState(null); // the relay itself is nobody's collaborator
  doc = { name, ydoc, awareness, conns: new Set(), presenceOwner: new Map() };

  // Only changes that actually add something arrive here (a repeated update
  // emits nothing), so each stored row is new information.
  ydoc.on("update", (update, origin) => {
    sql.append.run(name, asBuffer(update));
    const out = frame(name, MSG_SYNC, (e) => {
      encoding.writeVarUint(e, SYNC_UPDATE);
      encoding.writeVarUint8Array(e, update);
    });
    for (const conn of doc.conns) if (conn !== origin) send(conn, out);
  });

  awareness.on("update", ({ added, updated, removed }, origin) => {
    const changed = [...added, ...updated, ...removed];
    const out = frame(name, MSG_AWARENESS, (e) =>
      encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(awareness, changed)),
    );
    for (const conn of doc.conns) if (conn !== origin) send(conn, out);
  });

  docs.set(name, doc);
  return doc;
}

// A change the relay makes itself (sharing writes into the invitee's index):
// stored and passed to every open socket of the document like any update.
function changeDoc(name, change) {
  const doc = openDoc(name);
  try {
    Y.transact(doc.ydoc, () => change(doc.ydoc), "relay");
  } finally {
    if (doc.conns.size === 0) {
      docs.delete(name);
      doc.awareness.destroy();
      doc.ydoc.destroy();
    }
  }
}

function leaveDoc(conn) {
  const doc = conn.doc;
  if (!doc) return;
  conn.doc = null;
  doc.conns.delete(conn);
  for (const id of conn.clientIds) doc.presenceOwner.delete(id);
  const present = [...conn.clientIds].filter((id) => doc.awareness.states.has(id));
  if (present.length > 0) awarenessProtocol.removeAwarenessStates(doc.awareness, present, "relay");
  if (doc.conns.size === 0) {
    docs.delete(doc.name);
    doc.awareness.destroy();
    doc.ydoc.destroy();
  }
}

// ---------------------------------------------------------------- sessions

/** token -> { userId: Promise<string|null>, expires: number } */
const sessions = new Map();

class SessionUnknown extends Error {}

/**
 * The session's user, null when the account server says there is none, SessionUnknown when it
 * could not be asked (a restart of the account server must not end everybody's sockets).
 */
async function lookUpSession(token) {
  let res;
  try {
    res = await fetch(`${authUrl}/api/auth/get-session`, {
      headers: { authorization: `Bearer ${token}` },
      signal: AbortSignal.timeout(SESSION_LOOKUP_TIMEOUT_MS),
    });
  } catch (err) {
    throw new SessionUnknown(err.message);
  }
  if (res.status >= 500) throw new SessionUnknown(`account server answered ${res.status}`);
  if (!res.ok) return null;
  const body = await res.json().catch(() => null);
  const user = body?.user;
  return typeof user?.id === "string" && user.id !== "" ? user : null;
}

async function lookUpUser(token) {
  try {
    const user = await lookUpSession(token);
    if (user === null) return null;
    // Before anything of this session is served: what an anonymous account linked to this
    // one owned is this account's now.
    if (!user.isAnonymous) await takeOverLinkedAccounts(token, user.id);
    return user.id;
  } catch (err) {
    console.error("relay: session lookup failed:", err.message);
    return null;
  }
}

// Concurrent checks of one token share one request; good answers are kept
// for a while, refusals are not (a user may sign in again right away). The
// session check of open sockets renews or drops them.
function userOfToken(token) {
  const now = Date.now();
  const cached = sessions.get(token);
  if (cached && cached.expires > now) return cached.userId;
  const entry = { userId: lookUpUser(token), expires: Infinity };
  sessions.set(token, entry);
  entry.userId.then((id) => {
    if (id === null) sessions.delete(token);
    else entry.expires = Date.now() + SESSION_CACHE_MS;
  });
  return entry.userId;
}

// Every open socket's session, and every cached one, is asked about again: a socket whose
// session ended (signed out, expired, revoked) is told so, as a refused token is, and
// closed, so nothing more it sends is taken. A lookup that fails keeps the socket until the
// next round.
async function checkOpenSessions() {
  const byToken = new Map();
  // Tokens only the REST API used lately are asked about too: a removal must not wait for the cache.
  for (const [token, entry] of sessions) if (entry.expires !== Infinity) byToken.set(token, []);
  for (const conn of openConns) {
    if (conn.state !== "accepted" || !conn.token) continue;
    if (!byToken.has(conn.token)) byToken.set(conn.token, []);
    byToken.get(conn.token).push(conn);
  }
  await Promise.all(
    [...byToken].map(async ([token, conns]) => {
      let user;
      try {
        user = await lookUpSession(token);
      } catch (err) {
        console.error("relay: session check failed:", err.message);
        return;
      }
      // Only tokens in use stay cached; one the REST API stopped using runs out as before.
      if (user === null) sessions.delete(token);
      else if (conns.length > 0) {
        sessions.set(token, { userId: Promise.resolve(user.id), expires: Date.now() + SESSION_CACHE_MS });
      }
      for (const conn of conns) {
        if (user?.id === conn.userId || conn.state !== "accepted") continue;
        endSession(conn);
      }
    }),
  );
}

function endSession(conn) {
  refuse(conn, "invalid or expired session");
  leaveDoc(conn);
  conn.ws.close(4401, "session ended");
}

// ---------------------------------------------------------------- account links

/** A question to the account server's directory, asked with the caller's own token. */
async function askDirectory(path, token) {
  const res = await fetch(`${authUrl}/api/directory/${path}`, {
    headers: { authorization: `Bearer ${token}` },
    signal: AbortSignal.timeout(SESSION_LOOKUP_TIMEOUT_MS),
  });
  if (!res.ok) throw new Error(`account server answered ${res.status} for ${path.split("?")[0]}`);
  return res.json();
}

/** The anonymous accounts the account server has linked to this user. */
async function linkedAnonymousIds(token) {
  const body = await askDirectory("links", token);
  return Array.isArray(body?.anonymousIds) ? body.anonymousIds.filter((id) => typeof id === "string" && id) : [];
}

const linkSql = {
  applied: db.prepare("SELECT user_id FROM account_links WHERE anonymous_id = ?").pluck(),
  record: db.prepare("INSERT OR IGNORE INTO account_links (anonymous_id, user_id, applied_at) VALUES (?, ?, ?)"),
  ownedBy: db.prepare("SELECT doc FROM owners WHERE user_id = ?").pluck(),
  moveOwner: db.prepare("UPDATE owners SET user_id = ? WHERE user_id = ?"),
  sharesOf: db.prepare("SELECT doc, role FROM shares WHERE user_id = ?"),
  dropShare: db.prepare("DELETE FROM shares WHERE doc = ? AND user_id = ?"),
  putShare: db.prepare(
    `INSERT INTO shares (doc, user_id, role) VALUES (@doc, @user, @role)
     ON CONFLICT (doc, user_id) DO UPDATE SET role = CASE WHEN shares.role = 'editor' THEN 'editor' ELSE excluded.role END`,
  ),
  dropUpdates: db.prepare("DELETE FROM updates WHERE doc = ?"),
  // A share of a note the account now owns says nothing more.
  dropOwnShares: db.prepare("DELETE FROM shares WHERE user_id = ? AND doc IN (SELECT doc FROM owners WHERE user_id = ?)"),
};

/**
 * Hands everything an anonymous account owned to the account it was linked to: its notes,
 * the notes shared with it (keeping the better role), the invitations it sent or accepted,
 * and its index, merged into the account's own. One transaction, recorded, so a repeat or a
 * restart in between changes nothing twice and nothing is left under the anonymous id.
 */
function takeOverAccount(anonymousId, userId) {
  if (anonymousId === userId) return;
  const applied = linkSql.applied.get(anonymousId);
  if (applied !== undefined && applied !== userId) {
    console.error(`relay: ${anonymousId} was already linked to another account; not moved again`);
    return;
  }
  const touched = new Set();
  const anonIndex = `index:${anonymousId}`;
  db.transaction(() => {
    for (const doc of linkSql.ownedBy.all(anonymousId)) touched.add(doc);
    linkSql.moveOwner.run(userId, anonymousId);
    linkSql.dropOwnShares.run(userId, userId);
    for (const { doc, role } of linkSql.sharesOf.all(anonymousId)) {
      touched.add(doc);
      linkSql.dropShare.run(doc, anonymousId);
      if (sql.owner.get(doc) !== userId) linkSql.putShare.run({ doc, user: userId, role });
    }
    for (const hook of linkHooks) hook(anonymousId, userId);
    const rows = sql.rows.all(anonIndex);
    if (rows.length > 0) {
      changeDoc(`index:${userId}`, (ydoc) => {
        for (const row of rows) Y.applyUpdate(ydoc, row.data);
      });
      linkSql.dropUpdates.run(anonIndex);
    }
    linkSql.record.run(anonymousId, userId, Date.now());
  })();
  // The anonymous account's sockets go; the account's refused ones are checked again.
  for (const conn of openConns) {
    if (conn.userId === anonymousId && conn.state !== "closed") conn.ws.close(4403, "account linked");
  }
  for (const doc of touched) reviewAccess(doc, userId);
}

/** Extra tables that follow a link (the sharing routes' invitations). */
const linkHooks = [];

async function takeOverLinkedAccounts(token, userId) {
  let ids;
  try {
    ids = await linkedAnonymousIds(token);
  } catch (err) {
    // Taken over on a later session check; until then the notes stay refused, never lost.
    console.error("relay: could not ask for linked accounts:", err.message);
    return;
  }
  for (const id of ids) {
    try {
      takeOverAccount(id, userId);
    } catch (err) {
      console.error(`relay: moving the documents of ${id} failed:`, err.message);
    }
  }
}

// ---------------------------------------------------------------- rights

/** @returns {"read-write" | "readonly" | null} */
function scopeOf(name, userId) {
  if (name.startsWith("index:")) return name === `index:${userId}` ? "read-write" : null;
  if (sql.owner.get(name) === userId) return "read-write";
  const role = sql.role.get(name, userId);
  if (role === "editor") return "read-write";
  if (role === "viewer") return "readonly";
  return null;
}

/** Whose welcome note this id is, as the account server knows its users; null for nobody's. */
async function welcomeNoteOwner(name, token) {
  const body = await askDirectory(`welcome-note?id=${encodeURIComponent(name)}`, token);
  return typeof body?.userId === "string" && body.userId !== "" ? body.userId : null;
}

/**
 * Gives a note nobody owns yet to its first opener. A document that exists already is never
 * handed over, and a user's welcome id goes to that user, whoever opens it first.
 */
async function claimNew(name, userId, token) {
  if (name.startsWith("index:") || sql.owner.get(name) !== undefined) return;
  if (sql.stored.get(name) !== undefined) return;
  let owner = userId;
  if (NAME_BASED_UUID.test(name) && welcomeNoteIdForUser(userId) !== name) {
    owner = (await welcomeNoteOwner(name, token)) ?? userId;
  }
  sql.claim.run(name, owner, Date.now());
}

// Sharing changes rights while sockets are open: an accepted socket takes its
// user's new scope at once, and one that lost access or was refused before is
// closed, so its client reconnects and is checked again.
function reviewAccess(name, userId) {
  for (const conn of openConns) {
    if (conn.name !== name || conn.userId !== userId) continue;
    const scope = conn.state === "accepted" ? scopeOf(name, userId) : null;
    if (scope !== null) conn.scope = scope;
    else if (conn.state === "accepted" || conn.state === "refused") conn.ws.close(4403, "access changed");
  }
}

// ---------------------------------------------------------------- sockets

const openConns = new Set();

// Conn state: "new" (no frame yet) -> "checking" (token lookup running, frames
// held) -> "accepted" | "refused"; "closed" after the client's CLOSE or the
// socket's end. Refused and closed sockets stay open but are not served.
function onConnection(ws) {
  const conn = { ws, state: "new", name: null, held: [], scope: null, doc: null, clientIds: new Set() };
  openConns.add(conn);

  ws.on("message", (data, isBinary) => {
    if (!isBinary) return;
    const bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    try {
      handleFrame(conn, bytes);
    } catch (err) {
      console.error(`relay: dropped a bad frame for ${JSON.stringify(conn.name)}:`, err.message);
    }
  });
  ws.on("close", () => {
    openConns.delete(conn);
    conn.state = "closed";
    conn.held = [];
    leaveDoc(conn);
  });
  ws.on("error", (err) => console.error("relay: socket error:", err.message));
}

function handleFrame(conn, bytes) {
  if (bytes.length === 1 && bytes[0] === PING[0]) return send(conn, PONG);
  if (bytes.length === 1 && bytes[0] === PONG[0]) return;

  const decoder = decoding.createDecoder(bytes);
  const name = decoding.readVarString(decoder);
  const type = decoding.readVarUint(decoder);

  if (conn.state === "new") {
    conn.name = name;
    if (type !== MSG_AUTH || decoding.readVarUint(decoder) !== AUTH_TOKEN) {
      return refuse(conn, "the first frame must be Auth");
    }
    const token = decoding.readVarString(decoder);
    // The client version that follows is not needed by this relay.
    conn.state = "checking";
    return void checkToken(conn, token);
  }
  if (name !== conn.name) return;
  if (conn.state === "checking") return void conn.held.push(bytes);
  if (conn.state !== "accepted") return;
  serve(conn, decoder, type);
}

async function checkToken(conn, token) {
  const userId = token ? await userOfToken(token) : null;
  if (conn.state !== "checking") return; // socket went away meanwhile
  conn.userId = userId;
  try {
    if (userId === null) return refuse(conn, "invalid or expired session");
    conn.token = token;
    await claimNew(conn.name, userId, token);
    if (conn.state !== "checking") return;
    const scope = scopeOf(conn.name, userId);
    if (scope === null) return refuse(conn, "no access to this document");
    accept(conn, scope);
  } catch (err) {
    console.error(`relay: access check for ${JSON.stringify(conn.name)} failed:`, err.message);
    return refuse(conn, "access check failed");
  } finally {
    if (conn.state === "refused") conn.held = [];
  }
  const held = conn.held;
  conn.held = [];
  for (const bytes of held) {
    try {
      handleFrame(conn, bytes);
    } catch (err) {
      console.error(`relay: dropped a bad frame for ${JSON.stringify(conn.name)}:`, err.message);
    }
  }
}

function refuse(conn, reason) {
  conn.state = "refused";
  send(conn, frame(conn.name, MSG_AUTH, (e) => {
    encoding.writeVarUint(e, AUTH_DENIED);
    encoding.writeVarString(e, reason);
  }));
}

function accept(conn, scope) {
  conn.state = "accepted";
  conn.scope = scope;
  conn.doc = openDoc(conn.name);
  conn.doc.conns.add(conn);
  send(conn, frame(conn.name, MSG_AUTH, (e) => {
    encoding.writeVarUint(e, AUTH_OK);
    encoding.writeVarString(e, scope);
  }));
  const { awareness } = conn.doc;
  if (awareness.getStates().size > 0) send(conn, awarenessFrame(conn.name, awareness));
}

function awarenessFrame(name, awareness) {
  const update = awarenessProtocol.encodeAwarenessUpdate(awareness, [...awareness.getStates().keys()]);
  return frame(name, MSG_AWARENESS, (e) => encoding.writeVarUint8Array(e, update));
}

/**
 * The part of a presence update that this socket may make: states of the client ids it
 * introduced itself, and of ids nobody has introduced yet (which become its own). Another
 * person's states are neither set nor withdrawn from here. A client id of the same user's
 * other socket moves to this one: a client that reconnects keeps its id, and its old socket
 * may linger until the network notices it is gone. Null when nothing is left.
 */
function ownPresence(conn, update) {
  const { presenceOwner } = conn.doc;
  const decoder = decoding.createDecoder(update);
  const kept = [];
  for (let n = decoding.readVarUint(decoder); n > 0; n--) {
    const clientId = decoding.readVarUint(decoder);
    const clock = decoding.readVarUint(decoder);
    const state = decoding.readVarString(decoder);
    const owner = presenceOwner.get(clientId);
    if (owner !== undefined && owner !== conn && owner.userId !== conn.userId) continue;
    if (owner !== conn) {
      owner?.clientIds.delete(clientId);
      presenceOwner.set(clientId, conn);
      conn.clientIds.add(clientId);
    }
    kept.push([clientId, clock, state]);
  }
  if (kept.length === 0) return null;
  const encoder = encoding.createEncoder();
  encoding.writeVarUint(encoder, kept.length);
  for (const [clientId, clock, state] of kept) {
    encoding.writeVarUint(encoder, clientId);
    encoding.writeVarUint(encoder, clock);
    encoding.writeVarString(encoder, state);
  }
  return encoding.toUint8Array(encoder);
}

function serve(conn, decoder, type) {
  const { name, doc } = conn;
  switch (type) {
    case MSG_SYNC: {
      const sub = decoding.readVarUint(decoder);
      if (sub === SYNC_STEP1) {
        const stateVector = decoding.readVarUint8Array(decoder);
        const missing = Y.encodeStateAsUpdate(doc.ydoc, stateVector);
        // Own step 1 first: a one-shot client stops at the first step 2 and
        // would never upload what only it has.
        send(conn, frame(name, MSG_SYNC, (e) => {
          encoding.writeVarUint(e, SYNC_STEP1);
          encoding.writeVarUint8Array(e, Y.encodeStateVector(doc.ydoc));
        }));
        send(conn, frame(name, MSG_SYNC, (e) => {
          encoding.writeVarUint(e, SYNC_STEP2);
          encoding.writeVarUint8Array(e, missing);
        }));
      } else if (sub === SYNC_STEP2 || sub === SYNC_UPDATE) {
        const update = decoding.readVarUint8Array(decoder);
        // Viewers are acknowledged too, without applying: their client does not
        // know it is read-only and would otherwise never count itself synced.
        if (conn.scope === "read-write") Y.applyUpdate(doc.ydoc, update, conn);
        send(conn, frame(name, MSG_SYNC_STATUS, (e) => encoding.writeVarInt(e, 1)));
      } else {
        throw new Error("Unknown message type");
      }
      return;
    }
    case MSG_AWARENESS: {
      const own = ownPresence(conn, decoding.readVarUint8Array(decoder));
      if (own) awarenessProtocol.applyAwarenessUpdate(doc.awareness, own, conn);
      return;
    }
    case MSG_QUERY_AWARENESS:
      send(conn, awarenessFrame(name, doc.awareness));
      return;
    case MSG_CLOSE:
      conn.state = "closed";
      leaveDoc(conn);
      return;
    case MSG_AUTH: // already settled for this socket
    case MSG_STATELESS:
    case MSG_SYNC_STATUS:
      return;
    default:
      console.error(`relay: unknown message type ${type} for ${JSON.stringify(name)}`);
  }
}

// ---------------------------------------------------------------- server

// What the REST route modules may use of the relay; add to it as routes need.
const relay = {
  db,
  sql,
  docs,
  dbPath,
  authUrl,
  userOfToken,
  scopeOf,
  claimNew,
  linkHooks,
  reviewAccess,
  changeDoc,
  webUrl,
  authDbPath,
  adminEmail,
};
const restRoutes = [...profileRoutes(relay), ...sharingRoutes(relay), ...adminRoutes(relay)];

const server = createServer(async (req, res) => {
  if (!(await handleRest(restRoutes, req, res, userOfToken))) sendError(res, 404, "Not found");
});

const wss = new WebSocketServer({ noServer: true });
wss.on("connection", onConnection);

server.on("upgrade", (req, socket, head) => {
  let path;
  try {
    path = new URL(req.url, "http://relay").pathname;
  } catch {
    path = "";
  }
  if (path !== SYNC_PATH) {
    socket.end("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit("connection", ws, req));
});

const pinger = setInterval(() => {
  for (const ws of wss.clients) if (ws.readyState === WebSocket.OPEN) ws.send(PING);
}, pingMs);

const sessionChecker = setInterval(() => void checkOpenSessions(), sessionCheckMs);
sessionChecker.unref();

// Expired session answers would otherwise pile up over a long run.
const sweeper = setInterval(() => {
  const now = Date.now();
  for (const [token, entry] of sessions) if (entry.expires <= now) sessions.delete(token);
}, SESSION_CACHE_MS);
sweeper.unref();

server.listen(port, HOST, () => {
  console.log(`relay listening on ws://${HOST}:${server.address().port}${SYNC_PATH}`);
});

server.on("error", (err) => {
  console.error("relay:", err.message);
  process.exit(1);
});

for (const sig of ["SIGINT", "SIGTERM"]) {
  process.on(sig, () => {
    clearInterval(pinger);
    for (const ws of wss.clients) ws.terminate();
    server.close(() => {
      db.close();
      process.exit(0);
    });
    server.closeAllConnections();
  });
}
