// REST routes of the development relay: admin. See relay-rest.mjs for the
// route shape and relay.mjs for what `relay` holds.
//
// GET /api/admin/users lists every account with the numbers of notes, shared
// notes and folders in its index document. The accounts come from the account
// server's own SQLite file (read-only); the counts from the relay's documents.
import Database from "better-sqlite3";
import * as Y from "yjs";
import { HttpError, sendJson } from "./relay-rest.mjs";

const SESSION_LOOKUP_TIMEOUT_MS = 10_000;

/**
 * Whether the account behind a session may read the user list: one of its
 * comma-separated roles is "admin", or its address is the configured
 * administrator address and has been verified (anybody can sign up with an
 * unverified address, so that alone proves nothing).
 */
export function isAdministrator(user, adminEmail = "") {
  if (!user || typeof user !== "object") return false;
  const roles = typeof user.role === "string" ? user.role.split(",") : [];
  if (roles.some((role) => role.trim().toLowerCase() === "admin")) return true;
  const wanted = adminEmail.trim().toLowerCase();
  return (
    wanted !== "" &&
    user.emailVerified === true &&
    typeof user.email === "string" &&
    user.email.trim().toLowerCase() === wanted
  );
}

// Asked afresh for every request, unlike the relay's cached user ids: a role
// taken away must stop working at once.
async function sessionUser(authUrl, token) {
  const res = await fetch(`${authUrl}/api/auth/get-session`, {
    headers: { authorization: `Bearer ${token}` },
    signal: AbortSignal.timeout(SESSION_LOOKUP_TIMEOUT_MS),
  }).catch(() => null);
  if (!res?.ok) throw new HttpError(502, "The account server did not answer");
  const body = await res.json().catch(() => null);
  return body?.user ?? null;
}

/** The notes, shared notes and folders listed in one user's index document. */
function indexCounts(relay, userId, sharedDocs) {
  const name = `index:${userId}`;
  const live = relay.docs.get(name)?.ydoc;
  const ydoc = live ?? new Y.Doc();
  try {
    if (!live) {
      const rows = relay.sql.rows.all(name);
      Y.transact(ydoc, () => {
        for (const row of rows) Y.applyUpdate(ydoc, row.data);
      });
    }
    let totalNotes = 0;
    let collaborativeNotes = 0;
    // Shared with this user (the record has a role) or shared by them with somebody.
    for (const [id, record] of ydoc.getMap("notes")) {
      totalNotes += 1;
      if (record?.role === "editor" || record?.role === "viewer" || sharedDocs.has(id)) {
        collaborativeNotes += 1;
      }
    }
    return { totalNotes, collaborativeNotes, totalFolders: ydoc.getMap("folders").size };
  } finally {
    if (!live) ydoc.destroy();
  }
}

/** @returns {import("./relay-rest.mjs").Route[]} */
export function adminRoutes(relay) {
  let accounts = null;
  const accountStore = () => {
    if (!relay.authDbPath) throw new HttpError(503, "The user list is not available on this relay");
    accounts ??= new Database(relay.authDbPath, { readonly: true, fileMustExist: true });
    return accounts;
  };

  return [
    {
      method: "GET",
      path: /^\/api\/admin\/users$/,
      async handle({ res, token }) {
        if (!isAdministrator(await sessionUser(relay.authUrl, token), relay.adminEmail)) {
          throw new HttpError(403, "Only administrators can view the user list.");
        }
        const users = accountStore()
          .prepare(
            `SELECT u.id, u.name, u.email, u.emailVerified, u.image, u.username,
                    u.displayUsername, u.nickname, u.createdAt,
                    (SELECT max(s.createdAt) FROM session s WHERE s.userId = u.id) AS lastLoginAt
               FROM user u ORDER BY u.createdAt, u.id`,
          )
          .all();
        const sharedDocs = new Set(relay.db.prepare("SELECT DISTINCT doc FROM shares").pluck().all());
        sendJson(res, 200, {
          users: users.map((user) => ({
            ...user,
            emailVerified: user.emailVerified === 1,
            ...indexCounts(relay, user.id, sharedDocs),
          })),
        });
      },
    },
  ];
}
