// Who may do what on the relay and the account server, whatever a client of its own sends:
// invitations by address, sessions that end, presence, welcome ids, profile pictures, and
// the documents of an anonymous account that is linked to a real one.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { createServer } from "node:net";
import { after, before, test } from "node:test";
import Database from "better-sqlite3";
import * as encoding from "lib0/encoding";
import * as awarenessProtocol from "y-protocols/awareness";
import * as Y from "yjs";
import { shareDocument, startAccountServer, startRelay } from "./harness.mjs";
import { ORIGIN, Socket, restCall, sessionUser, signIn, signInAnonymously, signUp } from "./relay-client.mjs";
import { welcomeNoteIdForUser } from "./welcome-id.mjs";

const T = { timeout: 60_000 }; // a guard against hanging waits, not a measurement
const SESSION_CHECK_MS = 300;

let accounts;
let relay;
let api;
let relayDir;
let alice;
let bob;
let carol;

/** A free loopback port, so the account server can be told the relay's origin before it runs. */
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

before(async () => {
  const relayPort = await freePort();
  accounts = await startAccountServer({ relayUrl: `http://127.0.0.1:${relayPort}` });
  relay = await startRelay({ authUrl: accounts.url, port: relayPort, pingMs: 200, sessionCheckMs: SESSION_CHECK_MS });
  relayDir = relay.dataDir;
  api = relay.url.replace(/^ws/, "http").replace(/\/sync$/, "");
  [alice, bob, carol] = await Promise.all(["alice", "bob", "carol"].map((n) => signUp(accounts, n)));
});
after(async () => {
  await relay?.stop();
  await accounts?.stop();
  rmSync(relayDir, { recursive: true, force: true });
});

const call = (user, method, path, body) => restCall(api, user, method, path, body);
const open = (name, user, ydoc) => Socket.open(relay.url, name, user, ydoc);
const seg = encodeURIComponent;

/** What the relay holds of a note, read through a fresh socket of someone with access. */
async function relayText(name, user) {
  const s = await open(name, user);
  s.close();
  return s.ydoc.getText("content").toString();
}

async function ownedNote(name, owner, text) {
  const s = await open(name, owner);
  assert.equal(s.auth.text, "read-write");
  await s.type(text);
  s.close();
}

/** The relay's own tables, read as an operator would. */
function relayRows(query, ...args) {
  const db = new Database(relay.dbPath, { readonly: true });
  try {
    return db.prepare(query).all(...args);
  } finally {
    db.close();
  }
}

test("invitations by address reach an account only once its address is verified", T, async () => {
  const doc = "rights-invite";
  await ownedNote(doc, alice, "# Budget\n\nfigures");
  // The claimant signs up with the invited address before its owner does, and never verifies.
  const claimant = await signUp(accounts, "claimant", { email: "dana@example.test", verify: false });
  const direct = await call(alice, "POST", `/api/documents/${doc}/collaborators`, {
    identifier: "dana@example.test",
    role: "editor",
  });
  assert.equal(direct.status, 200, JSON.stringify(direct.body));
  assert.equal(direct.body.collaborator, undefined, "an unverified address names no account to share with");
  const inviteId = direct.body.invite.id;
  const token = decodeURIComponent(accounts.outbox().findLast((m) => m.to === "dana@example.test").link.split("/").at(-1));

  const unverified = [
    { what: "lists", method: "GET", path: "/api/invites", status: 200 },
    { what: "accepts by id", method: "POST", path: `/api/invites/${inviteId}/accept`, status: 403 },
    { what: "accepts by link", method: "POST", path: `/api/invites/token/${seg(token)}/accept`, status: 403 },
    { what: "declines", method: "POST", path: `/api/invites/${inviteId}/decline`, status: 403 },
  ];
  for (const { what, method, path, status } of unverified) {
    const res = await call(claimant, method, path);
    assert.equal(res.status, status, `unverified ${what}: ${JSON.stringify(res.body)}`);
  }
  assert.deepEqual((await call(claimant, "GET", "/api/invites")).body, { invites: [], emailVerified: false });
  assert.match((await call(claimant, "POST", `/api/invites/${inviteId}/accept`)).body.error, /Verify your email/);
  const refused = await open(doc, claimant);
  assert.equal(refused.auth.answer, "denied");
  refused.close();

  // Once the address is verified by its mail, the same account may see and accept it.
  await accounts.verifyEmail("dana@example.test");
  const listed = await call(claimant, "GET", "/api/invites");
  assert.deepEqual(
    [listed.body.emailVerified, listed.body.invites.map((i) => i.id)],
    [true, [inviteId]],
  );
  assert.equal((await call(claimant, "POST", `/api/invites/token/${seg(token)}/accept`)).status, 200);
  const let_in = await open(doc, claimant);
  assert.equal(let_in.auth.text, "read-write");
  let_in.close();

  // The directory finds a person by address only when it is verified; usernames always.
  const lurker = await signUp(accounts, "lurker", { email: "ella@example.test", verify: false });
  const cases = [
    { identifier: "ella@example.test", kind: "invite" },
    { identifier: "lurker", kind: "collaborator" },
    { identifier: "bob@example.test", kind: "collaborator" },
  ];
  for (const { identifier, kind } of cases) {
    const res = await call(alice, "POST", `/api/documents/${doc}/collaborators`, { identifier, role: "viewer" });
    assert.equal(res.status, 200, JSON.stringify(res.body));
    assert.ok(res.body[kind], `${identifier} gives a ${kind}: ${JSON.stringify(res.body)}`);
  }
  assert.equal((await sessionUser(accounts, lurker.token)).emailVerified, false);
});

test("a socket whose session ended is closed and nothing it sends later is stored", T, async () => {
  const doc = "rights-sign-out";
  const leaver = await signUp(accounts, "leaver");
  const other = await signIn(accounts, leaver); // the same account on another device
  await ownedNote(doc, leaver, "kept");

  const [ended, stays] = await Promise.all([open(doc, leaver), open(doc, other)]);
  assert.deepEqual([ended.auth.text, stays.auth.text], ["read-write", "read-write"]);
  const out = await fetch(`${accounts.url}/api/auth/sign-out`, {
    method: "POST",
    headers: { origin: ORIGIN, authorization: `Bearer ${leaver.token}`, "content-type": "application/json" },
    body: "{}",
  });
  assert.equal(out.status, 200);
  assert.equal(await sessionUser(accounts, leaver.token), null);

  // Told as any refused token is, then closed.
  const denied = await ended.next((f) => f.type === 2);
  assert.deepEqual([denied.answer, denied.text], ["denied", "invalid or expired session"]);
  ended.ydoc.getText("content").insert(4, " after sign-out");
  ended.sync(2, Y.encodeStateAsUpdate(ended.ydoc));
  assert.equal(await ended.closed, 4401);

  // The other session keeps its socket and writes on.
  await stays.type(" +other");
  assert.equal(await relayText(doc, other), "kept +other");
  stays.close();

  const again = await open(doc, leaver);
  assert.deepEqual([again.auth.answer, again.auth.text], ["denied", "invalid or expired session"]);
  again.close();
  assert.equal((await call(leaver, "GET", `/api/documents/${doc}/collaborators`)).status, 401);
});

test("a socket sets and withdraws only the presence of client ids it introduced", T, async () => {
  const doc = "rights-presence";
  await ownedNote(doc, alice, "shared");
  await call(alice, "POST", `/api/documents/${doc}/collaborators`, { identifier: "bob", role: "viewer" });
  await call(alice, "POST", `/api/documents/${doc}/collaborators`, { identifier: "carol", role: "editor" });

  const own = new awarenessProtocol.Awareness(new Y.Doc());
  own.setLocalState({ user: { name: "alice" } });
  const stateOf = (aw) => awarenessProtocol.encodeAwarenessUpdate(aw, [aw.clientID]);
  // A forged update for alice's client id, with a clock ahead of hers.
  const forged = (state) => {
    const e = encoding.createEncoder();
    encoding.writeVarUint(e, 1);
    encoding.writeVarUint(e, own.clientID);
    encoding.writeVarUint(e, own.meta.get(own.clientID).clock + 10);
    encoding.writeVarString(e, JSON.stringify(state));
    return encoding.toUint8Array(e);
  };
  /** The states the relay holds, as a query on a fresh socket answers them. */
  const query = async () => {
    const socket = await open(doc, alice);
    socket.send(3, () => {});
    const f = await socket.next((x) => x.type === 1);
    socket.close();
    const seen = new awarenessProtocol.Awareness(new Y.Doc());
    awarenessProtocol.applyAwarenessUpdate(seen, f.data, "relay");
    const states = Object.fromEntries([...seen.getStates()].filter(([id]) => id !== seen.clientID));
    seen.destroy();
    return states;
  };

  try {
    const mine = await open(doc, alice);
    mine.presence(stateOf(own));
    await mine.type("");
    const expected = { [own.clientID]: { user: { name: "alice" } } };
    assert.deepEqual(await query(), expected);

    const cases = [
      { who: bob, role: "viewer", state: { user: { name: "forged by a viewer" } } },
      { who: carol, role: "editor", state: { user: { name: "forged by an editor" } } },
      { who: bob, role: "viewer", state: null },
      { who: carol, role: "editor", state: null },
    ];
    for (const { who, role, state } of cases) {
      // Renewed by its own socket, as a client does, so the relay keeps it meanwhile.
      own.setLocalState(own.getLocalState());
      mine.presence(stateOf(own));
      const forger = await open(doc, who);
      forger.presence(forged(state));
      await forger.type(""); // acknowledged after the presence frame before it was handled
      assert.deepEqual(await query(), expected, `a ${role}'s forged state is not taken`);
      forger.close();
      await forger.closed;
      assert.deepEqual(await query(), expected, `a ${role}'s close leaves the state alone`);
    }
    // The socket that introduced the state still changes it.
    own.setLocalState({ user: { name: "alice, moved" } });
    mine.presence(stateOf(own));
    await mine.type("");
    assert.deepEqual(await query(), { [own.clientID]: { user: { name: "alice, moved" } } });
    mine.close();
  } finally {
    own.destroy();
  }
});

test("a welcome id is its user's, whoever opens it first; an existing note never changes owner", T, async () => {
  const fresh = await signUp(accounts, "newcomer");
  const welcome = welcomeNoteIdForUser(fresh.id);

  const cases = [
    { who: "another user, by socket", open: () => open(welcome, carol), answer: "denied" },
    { who: "another user, by REST", rest: () => call(carol, "GET", `/api/documents/${welcome}/collaborators`), status: 404 },
    { who: "its user", open: () => open(welcome, fresh), answer: "ok" },
  ];
  for (const c of cases) {
    if (c.open) {
      const s = await c.open();
      assert.equal(s.auth.answer, c.answer, c.who);
      s.close();
    } else {
      assert.equal((await c.rest()).status, c.status, c.who);
    }
  }
  const listed = await call(fresh, "GET", `/api/documents/${welcome}/collaborators`);
  assert.deepEqual(listed.body.collaborators.map((p) => [p.userId, p.role]), [[fresh.id, "owner"]]);

  // A random id still goes to its first opener, and stays theirs.
  const doc = crypto.randomUUID();
  await ownedNote(doc, bob, "bob's");
  for (const who of [alice, carol]) {
    const s = await open(doc, who);
    assert.equal(s.auth.answer, "denied");
    s.close();
    assert.equal((await call(who, "POST", `/api/documents/${doc}/collaborators`, { identifier: "carol", role: "editor" })).status, 404);
  }
  assert.deepEqual(relayRows("SELECT user_id FROM owners WHERE doc IN (?, ?) ORDER BY doc = ?", doc, welcome, doc).map((r) => r.user_id), [fresh.id, bob.id]);
});

test("a profile picture is only ever the relay's own picture of that user", T, async () => {
  const own = await signUp(accounts, "pictured");
  const update = (user, image) =>
    fetch(`${accounts.url}/api/auth/update-user`, {
      method: "POST",
      headers: { origin: ORIGIN, authorization: `Bearer ${user.token}`, "content-type": "application/json" },
      body: JSON.stringify({ image }),
    });
  const relayOrigin = api;
  const otherPort = `http://127.0.0.1:${relay.port === 65535 ? 1 : relay.port + 1}`;
  const cases = [
    { image: "https://tracker.example/admin-opened.gif", status: 400 },
    { image: `${relayOrigin}/api/profile-picture/${seg(bob.id)}?v=1`, status: 400 },
    { image: `${otherPort}/api/profile-picture/${seg(own.id)}?v=1`, status: 400 },
    { image: `${relayOrigin}/api/profile-picture/${seg(own.id)}?v=1&x=https://tracker.example`, status: 400 },
    { image: `${relayOrigin.replace("http://", "http://me@")}/api/profile-picture/${seg(own.id)}`, status: 400 },
    { image: "javascript:alert(1)", status: 400 },
    { image: `${relayOrigin}/api/profile-picture/${seg(own.id)}?v=12`, status: 200 },
    { image: null, status: 200 },
  ];
  for (const { image, status } of cases) {
    const res = await update(own, image);
    assert.equal(res.status, status, `${image}: ${await res.text()}`);
  }
  assert.equal((await sessionUser(accounts, own.token)).image, null);

  const signUpWith = await fetch(`${accounts.url}/api/auth/sign-up/email`, {
    method: "POST",
    headers: { origin: ORIGIN, "content-type": "application/json" },
    body: JSON.stringify({ email: "img@example.test", password: "img long password", name: "img", image: "https://tracker.example/x.gif" }),
  });
  assert.equal(signUpWith.status, 400);

  // The upload makes the one address that is taken.
  const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0xff, 0xd9]);
  const res = await fetch(`${api}/api/profile-picture`, {
    method: "POST",
    headers: { authorization: `Bearer ${own.token}`, "content-type": "image/jpeg" },
    body: jpeg,
  });
  assert.equal(res.status, 200);
  const { image } = await res.json();
  assert.equal((await sessionUser(accounts, own.token)).image, image);
  assert.ok(image.startsWith(`${relayOrigin}/api/profile-picture/`));
});

/**
 * An anonymous account with a note of its own, a note shared with it, a share it gave, an
 * invitation it sent and its index.
 */
async function anonymousWithNotes(label, alsoSharedWith = []) {
  const anon = await signInAnonymously(accounts);
  const mine = crypto.randomUUID();
  const theirs = crypto.randomUUID();
  await ownedNote(mine, anon, `# ${label} own\n\ntext`);
  await ownedNote(theirs, carol, `# ${label} from carol`);
  await shareDocument(relay, theirs, anon.id, "viewer");
  for (const identifier of ["bob", ...alsoSharedWith]) {
    const added = await call(anon, "POST", `/api/documents/${mine}/collaborators`, { identifier, role: "editor" });
    assert.equal(added.status, 200, JSON.stringify(added.body));
  }
  const invited = await call(anon, "POST", `/api/documents/${mine}/collaborators`, { identifier: `${label}@elsewhere.test`, role: "viewer" });
  assert.equal(invited.status, 200);
  const index = await open(`index:${anon.id}`, anon);
  const notes = index.ydoc.getMap("notes");
  const before = Y.encodeStateVector(index.ydoc);
  index.ydoc.transact(() => {
    notes.set(mine, { id: mine, title: `${label} own` });
    notes.set(theirs, { id: theirs, title: `${label} from carol`, role: "viewer" });
  });
  const ack = index.next((f) => f.type === 8);
  index.sync(2, Y.encodeStateAsUpdate(index.ydoc, before));
  await ack;
  index.close();
  return { anon, mine, theirs };
}

/** Everything the relay holds under a user id, as comparable rows. */
function heldBy(id) {
  return {
    owners: relayRows("SELECT doc FROM owners WHERE user_id = ? ORDER BY doc", id),
    shares: relayRows("SELECT doc, role FROM shares WHERE user_id = ? ORDER BY doc", id),
    invites: relayRows("SELECT id FROM invites WHERE invited_by = ? OR accepted_by = ? ORDER BY id", id, id),
    index: relayRows("SELECT count(*) AS n FROM updates WHERE doc = ?", `index:${id}`)[0].n,
  };
}

test("an anonymous account's notes, shares and invitations pass to the account it signs in to or creates", T, async () => {
  const frida = await signUp(accounts, "frida");
  await ownedNote(crypto.randomUUID(), frida, "frida's own");

  const cases = [
    {
      what: "a new account",
      account: { name: "gabe", email: "gabe@example.test" },
      link: (anon) => signUp(accounts, "gabe", { token: anon.token }),
    },
    // Frida was an editor of the anonymous account's note: she owns it now, and is listed once.
    { what: "an existing account", account: frida, sharedWith: ["frida"], link: (anon) => signIn(accounts, frida, anon.token) },
  ];
  for (const { what, account, sharedWith, link } of cases) {
    const label = what.replaceAll(" ", "-");
    const { anon, mine, theirs } = await anonymousWithNotes(label, sharedWith);
    const user = await link(anon);
    assert.notEqual(user.id, anon.id, what);

    // The first socket of the linked session already finds everything there.
    const index = await open(`index:${user.id}`, user);
    const titles = [mine, theirs].map((id) => index.ydoc.getMap("notes").get(id)?.title);
    assert.deepEqual(titles, [`${label} own`, `${label} from carol`], what);
    index.close();
    const scopes = [];
    for (const doc of [mine, theirs]) {
      const s = await open(doc, user);
      scopes.push(s.auth.text);
      s.close();
    }
    assert.deepEqual(scopes, ["read-write", "readonly"], what);
    assert.equal(await relayText(mine, bob), `# ${label} own\n\ntext`, "bob's share holds");
    const collaborators = (await call(user, "GET", `/api/documents/${mine}/collaborators`)).body.collaborators;
    assert.deepEqual(collaborators.map((c) => [c.userId, c.role]), [[user.id, "owner"], [bob.id, "editor"]]);
    const sent = (await call(user, "GET", "/api/invites/sent")).body.invites.filter((i) => i.documentId === mine);
    assert.equal(sent.length, 1, `${what}: the invitation it sent is the account's`);
    assert.deepEqual(heldBy(anon.id), { owners: [], shares: [], invites: [], index: 0 }, `${what}: nothing left`);

    // A second run changes nothing: a new session of the account is checked the same way.
    const held = heldBy(user.id);
    const again = await signIn(accounts, account);
    const s = await open(mine, again);
    assert.equal(s.auth.text, "read-write");
    s.close();
    assert.deepEqual(heldBy(user.id), held, `${what}: a repeat moves nothing`);
  }
});

test("a link made while the relay is down survives a restart of the account server too", T, async () => {
  const { anon, mine } = await anonymousWithNotes("offline");
  await relay.kill();
  const user = await signUp(accounts, "hana", { token: anon.token });
  await accounts.restart();
  relay = await startRelay({
    authUrl: accounts.url,
    dataDir: relay.dataDir,
    port: relay.port,
    pingMs: 200,
    sessionCheckMs: SESSION_CHECK_MS,
  });
  const s = await open(mine, user);
  assert.equal(s.auth.text, "read-write");
  s.close();
  assert.deepEqual(heldBy(anon.id), { owners: [], shares: [], invites: [], index: 0 });
});
