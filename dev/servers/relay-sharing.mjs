// REST routes of the development relay: sharing. A note's owner adds other
// users as editors or viewers; an address that names no user gets an
// invitation, mailed through the account server and answered by the invitee.
// Rights here are the ones the WebSocket enforces (relay.mjs `scopeOf`), and
// every change of them is applied to the user's open sockets at once.
import { randomBytes, randomUUID } from "node:crypto";
import * as Y from "yjs";
import { HttpError, readJson, sendJson } from "./relay-rest.mjs";

const ROLES = ["editor", "viewer"];
const DIRECTORY_TIMEOUT_MS = 10_000;
const TITLE_LIMIT = 120;

const segment = "([^/]+)";
const route = (method, pattern, handle) => ({
  method,
  path: new RegExp(`^${pattern.replaceAll(":seg", segment)}$`),
  handle,
});

/** The decoded path segments of a match; a malformed escape is the caller's fault. */
function params(match) {
  try {
    return match.slice(1).map(decodeURIComponent);
  } catch {
    throw new HttpError(400, "Malformed path");
  }
}

/** @returns {import("./relay-rest.mjs").Route[]} */
export function sharingRoutes(relay) {
  const { db, sql } = relay;
  db.exec(`
    CREATE TABLE IF NOT EXISTS invites (
      id TEXT PRIMARY KEY,
      doc TEXT NOT NULL,
      role TEXT NOT NULL CHECK (role IN ('editor', 'viewer')),
      invited_by TEXT NOT NULL,
      email TEXT NOT NULL,
      token TEXT NOT NULL UNIQUE,
      status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'accepted', 'declined')),
      accepted_by TEXT,
      created_at TEXT NOT NULL,
      responded_at TEXT
    );
    CREATE INDEX IF NOT EXISTS invites_doc ON invites (doc, status);
    CREATE INDEX IF NOT EXISTS invites_email ON invites (email, status);
  `);
  const q = {
    shares: db.prepare("SELECT user_id, role FROM shares WHERE doc = ? ORDER BY rowid"),
    share: db.prepare(
      "INSERT INTO shares (doc, user_id, role) VALUES (?, ?, ?) ON CONFLICT (doc, user_id) DO UPDATE SET role = excluded.role",
    ),
    unshare: db.prepare("DELETE FROM shares WHERE doc = ? AND user_id = ?"),
    invite: db.prepare(
      "INSERT INTO invites (id, doc, role, invited_by, email, token, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
    ),
    pendingOfDoc: db.prepare("SELECT * FROM invites WHERE doc = ? AND status = 'pending' ORDER BY created_at"),
    pendingOfEmail: db.prepare(
      "SELECT * FROM invites WHERE email = ? AND status = 'pending' ORDER BY created_at DESC",
    ),
    sentBy: db.prepare("SELECT * FROM invites WHERE invited_by = ? ORDER BY created_at DESC LIMIT 200"),
    byId: db.prepare("SELECT * FROM invites WHERE id = ?"),
    byToken: db.prepare("SELECT * FROM invites WHERE token = ?"),
    withdraw: db.prepare("DELETE FROM invites WHERE id = ? AND doc = ? AND status = 'pending'"),
    answer: db.prepare(
      "UPDATE invites SET status = ?, accepted_by = ?, responded_at = ? WHERE id = ? AND status = 'pending'",
    ),
    moveInviter: db.prepare("UPDATE invites SET invited_by = ? WHERE invited_by = ?"),
    moveAcceptor: db.prepare("UPDATE invites SET accepted_by = ? WHERE accepted_by = ?"),
  };
  // Invitations an anonymous account sent or accepted follow it to the account it is linked to.
  relay.linkHooks.push((anonymousId, userId) => {
    q.moveInviter.run(userId, anonymousId);
    q.moveAcceptor.run(userId, anonymousId);
  });

  // ------------------------------------------------------------ account server

  async function directory(token, path, init = {}) {
    const res = await fetch(`${relay.authUrl}/api/directory/${path}`, {
      ...init,
      headers: { ...init.headers, authorization: `Bearer ${token}` },
      signal: AbortSignal.timeout(DIRECTORY_TIMEOUT_MS),
    });
    const body = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(body?.error || `account server answered ${res.status}`);
    return body;
  }

  async function usersById(token, ids) {
    if (ids.length === 0) return new Map();
    const query = ids.map((id) => `id=${encodeURIComponent(id)}`).join("&");
    const { users } = await directory(token, `users?${query}`);
    return new Map(users.map((u) => [u.id, u]));
  }

  async function userByIdentifier(token, identifier) {
    const { users } = await directory(token, `users?identifier=${encodeURIComponent(identifier)}`);
    return users[0] ?? null;
  }

  async function mailInvitation(token, invite, title, invitedBy) {
    const link = `${relay.webUrl}/invites/${encodeURIComponent(invite.token)}`;
    try {
      await directory(token, "invitation-mail", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ to: invite.email, link, title, invitedBy }),
      });
      return { emailSent: true };
    } catch (err) {
      return { emailSent: false, emailError: err.message };
    }
  }

  // ------------------------------------------------------------ records

  const nameFields = (user) => ({
    displayUsername: user?.displayUsername ?? null,
    name: user?.name ?? null,
    email: user?.email ?? null,
    username: user?.username ?? null,
    nickname: user?.nickname ?? null,
  });

  // How mails and feeds name a person: the same preference as the client's
  // presence name, without ever showing an address as a "name".
  function personText(user, fallback) {
    const name = user?.name && !user.name.includes("@") ? user.name : null;
    return user?.displayUsername || name || user?.username || user?.nickname || user?.email || fallback;
  }

  /** The note's title as its text gives it: the first non-blank line without Markdown marks. */
  function titleOf(doc) {
    let text = relay.docs.get(doc)?.ydoc.getText("content").toString();
    if (text === undefined) {
      const ydoc = new Y.Doc();
      for (const row of sql.rows.all(doc)) Y.applyUpdate(ydoc, row.data);
      text = ydoc.getText("content").toString();
      ydoc.destroy();
    }
    for (const line of text.split("\n")) {
      const bare = line.replace(/^\s*(#{1,6}\s+|>\s*|[-*+]\s+|\d+[.)]\s+)*/, "").trim();
      if (bare) return bare.slice(0, TITLE_LIMIT);
    }
    return "Untitled";
  }

  // ------------------------------------------------------------ rights

  function noteId(raw) {
    if (raw.startsWith("index:")) throw new HttpError(400, "Not a note");
    return raw;
  }

  /** The caller's role on a note; a note nobody has opened yet becomes the caller's. */
  async function roleOf(doc, ctx) {
    await relay.claimNew(doc, ctx.userId, ctx.token);
    if (sql.owner.get(doc) === ctx.userId) return "owner";
    return sql.role.get(doc, ctx.userId) ?? null;
  }

  async function requireAccess(doc, ctx) {
    const role = await roleOf(doc, ctx);
    if (role === null) throw new HttpError(404, "Note not found");
    return role;
  }

  async function requireOwner(doc, ctx) {
    if ((await requireAccess(doc, ctx)) !== "owner") {
      throw new HttpError(403, "Only the note's owner can manage sharing");
    }
  }

  // A user added directly finds the note in their index under "Shared with me"
  // (an accepted invitation is put there by the client that accepted it).
  function grant(doc, userId, role) {
    q.share.run(doc, userId, role);
    relay.reviewAccess(doc, userId);
    relay.changeDoc(`index:${userId}`, (ydoc) => {
      const notes = ydoc.getMap("notes");
      const now = new Date().toISOString();
      const known = notes.get(doc);
      notes.set(doc, { id: doc, title: titleOf(doc), createdAt: known?.createdAt ?? now, updatedAt: now, role });
    });
  }

  function revoke(doc, userId, { fromIndex }) {
    q.unshare.run(doc, userId);
    relay.reviewAccess(doc, userId);
    if (fromIndex) relay.changeDoc(`index:${userId}`, (ydoc) => ydoc.getMap("notes").delete(doc));
  }

  // ------------------------------------------------------------ invitations

  async function callerRecord(ctx) {
    return (await usersById(ctx.token, [ctx.userId])).get(ctx.userId) ?? null;
  }

  /** The address invitations to the caller are sent to: a verified one, or null. */
  const invitedAddress = (user) =>
    user && !user.isAnonymous && user.emailVerified === true && user.email ? user.email.toLowerCase() : null;

  /**
   * The invitation as its invitee may answer it, or the reason they may not. Anybody may sign
   * up with any address, so only a verified one proves the invitation was meant for them.
   */
  function ownInvite(invite, user) {
    if (!invite) throw new HttpError(404, "Invitation not found");
    const email = user?.email?.toLowerCase();
    if (user?.isAnonymous || !email || email !== invite.email) {
      throw new HttpError(403, "This invitation was sent to a different account");
    }
    if (invitedAddress(user) === null) {
      throw new HttpError(403, "Verify your email address to accept this invitation");
    }
    return invite;
  }

  const acceptAnswer = (invite) => ({
    accepted: { documentId: invite.doc, title: titleOf(invite.doc), role: invite.role },
  });

  function accept(invite, userId) {
    if (invite.status === "accepted" && invite.accepted_by === userId) return acceptAnswer(invite);
    if (invite.status !== "pending") throw new HttpError(409, `This invitation was already ${invite.status}`);
    if (sql.owner.get(invite.doc) === userId) throw new HttpError(409, "You already own this note");
    db.transaction(() => {
      q.answer.run("accepted", userId, new Date().toISOString(), invite.id);
      q.share.run(invite.doc, userId, invite.role);
    })();
    relay.reviewAccess(invite.doc, userId);
    return acceptAnswer(invite);
  }

  // ------------------------------------------------------------ routes

  return [
    route("GET", "/api/documents/:seg/collaborators", async (ctx) => {
      const [doc] = params(ctx.match).map(noteId);
      await requireAccess(doc, ctx);
      const owner = sql.owner.get(doc);
      const shares = q.shares.all(doc);
      const users = await usersById(ctx.token, [owner, ...shares.map((s) => s.user_id)]);
      const collaborators = [
        { userId: owner, role: "owner", ...nameFields(users.get(owner)) },
        ...shares.map((s) => ({ userId: s.user_id, role: s.role, ...nameFields(users.get(s.user_id)) })),
      ];
      const invites = q.pendingOfDoc.all(doc).map((i) => ({
        id: i.id,
        role: i.role,
        userId: null,
        ...nameFields({ email: i.email }),
      }));
      sendJson(ctx.res, 200, { collaborators, invites });
    }),

    route("POST", "/api/documents/:seg/collaborators", async (ctx) => {
      const [doc] = params(ctx.match).map(noteId);
      const body = await readJson(ctx.req);
      const identifier = typeof body?.identifier === "string" ? body.identifier.trim() : "";
      const role = body?.role;
      if (!identifier) throw new HttpError(400, "Enter a username or email");
      if (!ROLES.includes(role)) throw new HttpError(400, "Role must be editor or viewer");
      await requireOwner(doc, ctx);

      const user = await userByIdentifier(ctx.token, identifier);
      if (user && !user.isAnonymous) {
        if (user.id === ctx.userId) throw new HttpError(400, "You already own this note");
        grant(doc, user.id, role);
        return sendJson(ctx.res, 200, { collaborator: { userId: user.id, role, ...nameFields(user) } });
      }
      if (!/^[^\s@]+@[^\s@]+$/.test(identifier)) throw new HttpError(404, "No user with that username");

      const email = identifier.toLowerCase();
      const pending = q.pendingOfDoc.all(doc).find((i) => i.email === email);
      if (pending) throw new HttpError(409, "That address already has a pending invitation");
      const invite = {
        id: randomUUID(),
        role,
        email,
        token: randomBytes(24).toString("base64url"),
      };
      q.invite.run(invite.id, doc, role, ctx.userId, email, invite.token, new Date().toISOString());
      const inviter = personText(await callerRecord(ctx), "Someone");
      const mail = await mailInvitation(ctx.token, invite, titleOf(doc), inviter);
      sendJson(ctx.res, 200, {
        invite: { id: invite.id, role, userId: null, ...nameFields({ email }) },
        ...mail,
      });
    }),

    route("DELETE", "/api/documents/:seg/collaborators/:seg", async (ctx) => {
      const [rawDoc, userId] = params(ctx.match);
      const doc = noteId(rawDoc);
      // Anyone may leave a note; only its owner may remove others.
      if (userId === ctx.userId) await requireAccess(doc, ctx);
      else await requireOwner(doc, ctx);
      if (sql.owner.get(doc) === userId) throw new HttpError(400, "The owner cannot be removed");
      // One who leaves has taken the note out of their index already.
      revoke(doc, userId, { fromIndex: userId !== ctx.userId });
      ctx.res.writeHead(204).end();
    }),

    route("POST", "/api/documents/:seg/invites/:seg/resend", async (ctx) => {
      const [rawDoc, inviteId] = params(ctx.match);
      const doc = noteId(rawDoc);
      await requireOwner(doc, ctx);
      const invite = q.byId.get(inviteId);
      if (!invite || invite.doc !== doc || invite.status !== "pending") {
        throw new HttpError(404, "Invitation not found");
      }
      const inviter = personText(await callerRecord(ctx), "Someone");
      sendJson(ctx.res, 200, await mailInvitation(ctx.token, invite, titleOf(doc), inviter));
    }),

    route("DELETE", "/api/documents/:seg/invites/:seg", async (ctx) => {
      const [rawDoc, inviteId] = params(ctx.match);
      const doc = noteId(rawDoc);
      await requireOwner(doc, ctx);
      if (q.withdraw.run(inviteId, doc).changes === 0) throw new HttpError(404, "Invitation not found");
      ctx.res.writeHead(204).end();
    }),

    route("GET", "/api/invites", async (ctx) => {
      const user = await callerRecord(ctx);
      const email = invitedAddress(user);
      const rows = email ? q.pendingOfEmail.all(email) : [];
      const inviters = await usersById(ctx.token, [...new Set(rows.map((i) => i.invited_by))]);
      const invites = rows.map((i) => ({
        id: i.id,
        title: titleOf(i.doc),
        invitedBy: personText(inviters.get(i.invited_by), "Someone"),
        role: i.role,
        createdAt: i.created_at,
      }));
      // Tells the client why an account whose address is not verified yet sees none.
      const emailVerified = user?.emailVerified === true;
      sendJson(ctx.res, 200, { invites, emailVerified });
    }),

    route("GET", "/api/invites/sent", async (ctx) => {
      const rows = q.sentBy.all(ctx.userId);
      const acceptors = await usersById(ctx.token, [...new Set(rows.map((i) => i.accepted_by).filter(Boolean))]);
      const invites = rows.map((i) => ({
        id: i.id,
        documentId: i.doc,
        title: titleOf(i.doc),
        invitee: personText(acceptors.get(i.accepted_by), i.email),
        status: i.status,
        createdAt: i.created_at,
        respondedAt: i.responded_at,
      }));
      sendJson(ctx.res, 200, { invites });
    }),

    route("POST", "/api/invites/token/:seg/accept", async (ctx) => {
      const [token] = params(ctx.match);
      const invite = ownInvite(q.byToken.get(token), await callerRecord(ctx));
      sendJson(ctx.res, 200, accept(invite, ctx.userId));
    }),

    route("POST", "/api/invites/:seg/accept", async (ctx) => {
      const [id] = params(ctx.match);
      const invite = ownInvite(q.byId.get(id), await callerRecord(ctx));
      sendJson(ctx.res, 200, accept(invite, ctx.userId));
    }),

    route("POST", "/api/invites/:seg/decline", async (ctx) => {
      const [id] = params(ctx.match);
      const invite = ownInvite(q.byId.get(id), await callerRecord(ctx));
      if (invite.status !== "pending") throw new HttpError(409, `This invitation was already ${invite.status}`);
      q.answer.run("declined", null, new Date().toISOString(), invite.id);
      ctx.res.writeHead(204).end();
    }),
  ];
}
