import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startAccountServer, startRelay } from "./harness.mjs";
import { Socket as RelaySocket, restCall, signUp as signUpAs } from "./relay-client.mjs";

const T = { timeout: 30_000 }; // a guard against hanging waits, not a measurement

let accounts;
let relay;
let api;
let alice;
let bob;
let carol;

before(async () => {
  accounts = await startAccountServer();
  relay = await startRelay({ authUrl: accounts.url, pingMs: 100 });
  api = relay.url.replace(/^ws/, "http").replace(/\/sync$/, "");
  [alice, bob, carol] = await Promise.all(["alice", "bob", "carol"].map((n) => signUp(n)));
});
after(async () => {
  await relay?.stop();
  await accounts?.stop();
});

const signUp = (name, email) => signUpAs(accounts, name, { email });
const call = (user, method, path, body) => restCall(api, user, method, path, body);
const seg = encodeURIComponent;
const Socket = { open: (name, user, ydoc) => RelaySocket.open(relay.url, name, user, ydoc) };

/** What the relay holds of a note, read through its owner's fresh socket. */
async function relayText(name) {
  const s = await Socket.open(name, alice);
  s.close();
  return s.ydoc.getText("content").toString();
}

async function ownedNote(name, text = "# Plans\n\nbody") {
  const s = await Socket.open(name, alice);
  await s.type(text);
  s.close();
}

test("only the owner manages sharing; collaborators may list and leave", T, async () => {
  const doc = "rights-note";
  await ownedNote(doc);
  assert.equal((await call(alice, "POST", `/api/documents/${doc}/collaborators`, { identifier: "bob", role: "editor" })).status, 200);
  assert.equal((await call(alice, "POST", `/api/documents/${doc}/collaborators`, { identifier: "carol@example.test", role: "viewer" })).status, 200);
  const invited = await call(alice, "POST", `/api/documents/${doc}/collaborators`, { identifier: "dora@example.test", role: "viewer" });
  const inviteId = invited.body.invite.id;

  const p = `/api/documents/${doc}`;
  const cases = [
    { who: bob, method: "GET", path: `${p}/collaborators`, status: 200 },
    { who: carol, method: "GET", path: `${p}/collaborators`, status: 200 },
    { who: { token: "nope" }, method: "GET", path: `${p}/collaborators`, status: 401 },
    { who: bob, method: "POST", path: `${p}/collaborators`, body: { identifier: "x@example.test", role: "editor" }, status: 403 },
    { who: carol, method: "DELETE", path: `${p}/collaborators/${bob.id}`, status: 403 },
    { who: bob, method: "POST", path: `${p}/invites/${inviteId}/resend`, status: 403 },
    { who: carol, method: "DELETE", path: `${p}/invites/${inviteId}`, status: 403 },
    { who: alice, method: "DELETE", path: `${p}/collaborators/${alice.id}`, status: 400 },
    { who: alice, method: "POST", path: `${p}/collaborators`, body: { identifier: "alice", role: "editor" }, status: 400 },
    { who: alice, method: "POST", path: `${p}/collaborators`, body: { identifier: "bob", role: "owner" }, status: 400 },
    { who: alice, method: "POST", path: `${p}/collaborators`, body: { identifier: "nobody-by-that-name", role: "viewer" }, status: 404 },
    { who: alice, method: "GET", path: `/api/documents/${seg(`index:${alice.id}`)}/collaborators`, status: 400 },
    { who: alice, method: "POST", path: `${p}/invites/${inviteId}/resend`, status: 200 },
    { who: carol, method: "DELETE", path: `${p}/collaborators/${carol.id}`, status: 204 },
    { who: carol, method: "GET", path: `${p}/collaborators`, status: 404 },
  ];
  for (const { who, method, path, body, status } of cases) {
    const res = await call(who, method, path, body);
    assert.equal(res.status, status, `${method} ${path}: ${JSON.stringify(res.body)}`);
    if (status >= 400) assert.equal(typeof res.body.error, "string");
  }

  const { body } = await call(alice, "GET", `${p}/collaborators`);
  assert.deepEqual(
    body.collaborators.map((c) => [c.userId, c.role, c.username]),
    [[alice.id, "owner", "alice"], [bob.id, "editor", "bob"]],
  );
  assert.deepEqual(body.invites.map((i) => [i.id, i.role, i.email, i.userId]), [[inviteId, "viewer", "dora@example.test", null]]);
});

test("a share changes the rights of the user's open sockets at once", T, async () => {
  const doc = "live-rights";
  await ownedNote(doc, "base");

  // Bob's index is open on another socket: the share shows there at once.
  const index = await Socket.open(`index:${bob.id}`, bob);
  const indexed = () => index.ydoc.getMap("notes").get(doc);
  const indexChange = () => index.next((f) => f.type === 0 && f.sub === 2);

  // Bob has the note open before it is shared with him: refused, then let in.
  const early = await Socket.open(doc, bob);
  assert.equal(early.auth.answer, "denied");
  let changed = indexChange();
  await call(alice, "POST", `/api/documents/${doc}/collaborators`, { identifier: "bob@example.test", role: "editor" });
  assert.equal(await early.closed, 4403, "a refused socket is closed so its client checks again");
  await changed;
  assert.deepEqual([indexed().id, indexed().title, indexed().role], [doc, "base", "editor"]);

  const bobSocket = await Socket.open(doc, bob);
  assert.deepEqual([bobSocket.auth.answer, bobSocket.auth.text], ["ok", "read-write"]);
  await bobSocket.type(" +editor");
  assert.equal(await relayText(doc), "base +editor");

  // Downgraded to viewer on the same socket: acknowledged, not taken.
  changed = indexChange();
  await call(alice, "POST", `/api/documents/${doc}/collaborators`, { identifier: "bob", role: "viewer" });
  await changed;
  assert.equal(indexed().role, "viewer");
  await bobSocket.type(" +viewer");
  assert.equal(await relayText(doc), "base +editor");

  changed = indexChange();
  await call(alice, "DELETE", `/api/documents/${doc}/collaborators/${seg(bob.id)}`);
  assert.equal(await bobSocket.closed, 4403);
  await changed;
  assert.equal(indexed(), undefined, "a note the owner took away leaves the index");
  index.close();
  const after = await Socket.open(doc, bob);
  assert.equal(after.auth.answer, "denied");
  after.close();
});

test("an invitation by e-mail is mailed, listed for its invitee and answered once", T, async () => {
  const doc = "invite-note";
  await ownedNote(doc, "# Trip to Lisbon\n\nday one");
  const add = (email, role) => call(alice, "POST", `/api/documents/${seg(doc)}/collaborators`, { identifier: email, role });

  const first = await add("Erin@Example.test", "editor");
  assert.equal(first.status, 200);
  assert.equal(first.body.emailSent, true);
  assert.equal(first.body.invite.email, "erin@example.test");
  const mail = accounts.outbox().at(-1);
  assert.equal(mail.to, "erin@example.test");
  assert.match(mail.subject, /alice invited you to “Trip to Lisbon”/);
  const token = decodeURIComponent(new URL(mail.link).pathname.split("/").at(-1));
  assert.equal((await add("erin@example.test", "viewer")).status, 409, "one pending invitation per address");

  // Someone else's account cannot take it.
  const stranger = await call(bob, "POST", `/api/invites/token/${seg(token)}/accept`);
  assert.equal(stranger.status, 403);
  assert.match(stranger.body.error, /different account/);
  assert.deepEqual((await call(bob, "GET", "/api/invites")).body.invites, []);

  const erin = await signUp("erin", "erin@example.test");
  const received = (await call(erin, "GET", "/api/invites")).body.invites;
  assert.deepEqual(
    received.map(({ id, title, invitedBy, role }) => ({ id, title, invitedBy, role })),
    [{ id: first.body.invite.id, title: "Trip to Lisbon", invitedBy: "alice", role: "editor" }],
  );

  const accepted = await call(erin, "POST", `/api/invites/token/${seg(token)}/accept`);
  assert.equal(accepted.status, 200, JSON.stringify(accepted.body));
  assert.deepEqual(accepted.body.accepted, { documentId: doc, title: "Trip to Lisbon", role: "editor" });
  assert.equal((await call(erin, "POST", `/api/invites/token/${seg(token)}/accept`)).status, 200, "opening the link again still works");
  assert.equal((await call(erin, "POST", `/api/invites/${first.body.invite.id}/decline`)).status, 409);
  const s = await Socket.open(doc, erin);
  assert.equal(s.auth.text, "read-write");
  s.close();

  // A second invitation, declined from Activity.
  const second = await add("fay@example.test", "viewer");
  const fay = await signUp("fay", "fay@example.test");
  assert.equal((await call(fay, "POST", `/api/invites/${second.body.invite.id}/decline`)).status, 204);
  assert.deepEqual((await call(fay, "GET", "/api/invites")).body.invites, []);
  const faySocket = await Socket.open(doc, fay);
  assert.equal(faySocket.auth.answer, "denied");
  faySocket.close();

  const sent = (await call(alice, "GET", "/api/invites/sent")).body.invites.filter((i) => i.documentId === doc);
  assert.deepEqual(
    sent.map(({ invitee, status, title }) => ({ invitee, status, title })),
    [
      { invitee: "fay@example.test", status: "declined", title: "Trip to Lisbon" },
      { invitee: "erin", status: "accepted", title: "Trip to Lisbon" },
    ],
  );
  for (const i of sent) assert.ok(i.respondedAt >= i.createdAt);

  // Withdrawn invitations vanish; the link of one no longer works.
  const third = await add("gus@example.test", "viewer");
  const gusToken = decodeURIComponent(accounts.outbox().at(-1).link.split("/").at(-1));
  assert.equal((await call(alice, "DELETE", `/api/documents/${doc}/invites/${third.body.invite.id}`)).status, 204);
  const gus = await signUp("gus", "gus@example.test");
  assert.equal((await call(gus, "POST", `/api/invites/token/${seg(gusToken)}/accept`)).status, 404);
});

test("ids travel as encoded path segments; browsers may call from other origins", T, async () => {
  const doc = "odd/../id?x=1";
  await ownedNote(doc, "odd");
  const res = await call(alice, "POST", `/api/documents/${seg(doc)}/collaborators`, { identifier: "bob", role: "viewer" });
  assert.equal(res.status, 200, JSON.stringify(res.body));
  const listed = await call(bob, "GET", `/api/documents/${seg(doc)}/collaborators`);
  assert.equal(listed.status, 200);
  const bobSocket = await Socket.open(doc, bob);
  assert.equal(bobSocket.auth.text, "readonly");
  bobSocket.close();

  const preflight = await fetch(`${api}/api/invites`, {
    method: "OPTIONS",
    headers: { origin: "tavelo://localhost", "access-control-request-method": "POST", "access-control-request-headers": "authorization" },
  });
  assert.equal(preflight.status, 204);
  assert.equal(preflight.headers.get("access-control-allow-origin"), "*");
  assert.match(preflight.headers.get("access-control-allow-headers"), /authorization/);
});
