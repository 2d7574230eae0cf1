import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import Database from "better-sqlite3";
import * as decoding from "lib0/decoding";
import * as encoding from "lib0/encoding";
import WebSocket from "ws";
import * as Y from "yjs";
import { startAccountServer, startRelay } from "./harness.mjs";

const ORIGIN = "http://127.0.0.1:8790";
const T = { timeout: 30_000 }; // a guard against hanging waits, not a measurement
const ADMIN_EMAIL = "boss@example.test";

let accounts;
let relay;
let api;
const people = {};

before(async () => {
  accounts = await startAccountServer();
  relay = await startRelay({ authUrl: accounts.url, authDb: accounts.dbPath, adminEmail: ADMIN_EMAIL });
  api = relay.url.replace(/^ws/, "http").replace(/\/sync$/, "");
  for (const name of ["alice", "bob", "root"]) people[name] = await signUp(name);
  // Anybody may sign up with the administrator's address; unverified, it must not count.
  people.fake = await signUp("fake", ADMIN_EMAIL);
  accountDb((db) => {
    db.prepare("UPDATE user SET role = ? WHERE id = ?").run("user, Admin", people.root.id);
    db.prepare("UPDATE user SET emailVerified = 1 WHERE id = ?").run(people.alice.id);
  });
});
after(async () => {
  await relay?.stop();
  await accounts?.stop();
});

function accountDb(change) {
  const db = new Database(accounts.dbPath);
  try {
    return change(db);
  } finally {
    db.close();
  }
}

async function signUp(name, email = `${name}@example.test`) {
  const res = await fetch(`${accounts.url}/api/auth/sign-up/email`, {
    method: "POST",
    headers: { origin: ORIGIN, "content-type": "application/json" },
    body: JSON.stringify({ email, password: `${name} long password`, name, username: name }),
  });
  assert.equal(res.status, 200, await res.clone().text());
  const body = await res.json();
  return { token: res.headers.get("set-auth-token"), id: body.user.id, email };
}

const listUsers = (token) =>
  fetch(`${api}/api/admin/users`, token === undefined ? {} : { headers: { authorization: `Bearer ${token}` } });

/** Sends the whole document to the relay under `name` and waits for the acknowledgement. */
async function upload(name, token, ydoc) {
  const ws = new WebSocket(relay.url);
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  const frame = (type, write) => {
    const e = encoding.createEncoder();
    encoding.writeVarString(e, name);
    encoding.writeVarUint(e, type);
    write(e);
    ws.send(encoding.toUint8Array(e));
  };
  const acknowledged = new Promise((resolve) =>
    ws.on("message", (data) => {
      const d = decoding.createDecoder(new Uint8Array(data));
      if (data.length > 1 && decoding.readVarString(d) === name && decoding.readVarUint(d) === 8) resolve();
    }),
  );
  frame(2, (e) => {
    encoding.writeVarUint(e, 0);
    encoding.writeVarString(e, token);
    encoding.writeVarString(e, "4.6.0");
  });
  frame(0, (e) => {
    encoding.writeVarUint(e, 1);
    encoding.writeVarUint8Array(e, Y.encodeStateAsUpdate(ydoc));
  });
  await acknowledged;
  return ws;
}

function indexWith({ notes = [], folders = 0 }) {
  const ydoc = new Y.Doc();
  const at = "2026-02-03T09:05:00.000Z";
  for (const { id, role } of notes) {
    ydoc.getMap("notes").set(id, { id, title: id, createdAt: at, updatedAt: at, ...(role ? { role } : {}) });
  }
  for (let i = 0; i < folders; i++) {
    ydoc.getMap("folders").set(`f${i}`, { id: `f${i}`, name: `F${i}`, parentId: null, createdAt: at, updatedAt: at });
  }
  return ydoc;
}

test("only administrators get the list; everybody else is refused with a JSON error", T, async () => {
  const cases = [
    { who: "no token", token: undefined, status: 401 },
    { who: "unknown token", token: "not-a-token", status: 401 },
    { who: "ordinary user", token: people.bob.token, status: 403 },
    { who: "verified user, not the admin address", token: people.alice.token, status: 403 },
    { who: "admin address, unverified", token: people.fake.token, status: 403 },
    { who: "role list holding Admin", token: people.root.token, status: 200 },
  ];
  for (const { who, token, status } of cases) {
    const res = await listUsers(token);
    assert.equal(res.status, status, who);
    assert.match(res.headers.get("content-type"), /^application\/json/, who);
    const body = await res.json();
    if (status === 200) assert.ok(Array.isArray(body.users), who);
    else assert.deepEqual(Object.keys(body), ["error"], who);
  }

  // The address counts once the account server has it verified, and a role taken away stops
  // working at once.
  accountDb((db) => db.prepare("UPDATE user SET emailVerified = 1 WHERE id = ?").run(people.fake.id));
  assert.equal((await listUsers(people.fake.token)).status, 200);
  accountDb((db) => db.prepare("UPDATE user SET role = 'user' WHERE id = ?").run(people.root.id));
  assert.equal((await listUsers(people.root.token)).status, 403);
  accountDb((db) => db.prepare("UPDATE user SET role = 'admin' WHERE id = ?").run(people.root.id));
});

test("each user comes with the notes, shared notes and folders of their index", T, async () => {
  // Alice's index is stored and closed; Bob's stays open on the relay while the list is made.
  const aliceIndex = indexWith({
    notes: [{ id: "a-own" }, { id: "a-shared-by-her" }, { id: "a-from-bob", role: "viewer" }],
    folders: 2,
  });
  (await upload(`index:${people.alice.id}`, people.alice.token, aliceIndex)).terminate();
  const bobSocket = await upload(`index:${people.bob.id}`, people.bob.token, indexWith({ notes: [{ id: "b-1" }] }));
  (await upload("a-shared-by-her", people.alice.token, new Y.Doc())).terminate();
  const relayDb = new Database(relay.dbPath);
  relayDb.prepare("INSERT INTO shares (doc, user_id, role) VALUES (?, ?, ?)").run("a-shared-by-her", people.bob.id, "editor");
  relayDb.close();

  const res = await listUsers(people.root.token);
  assert.equal(res.status, 200);
  const { users } = await res.json();
  bobSocket.terminate();
  assert.deepEqual(
    users.map((u) => u.id),
    ["alice", "bob", "root", "fake"].map((name) => people[name].id),
    "every account, oldest first",
  );
  const byId = Object.fromEntries(users.map((u) => [u.id, u]));
  const counts = (name) => {
    const { totalNotes, collaborativeNotes, totalFolders } = byId[people[name].id];
    return { totalNotes, collaborativeNotes, totalFolders };
  };
  assert.deepEqual(counts("alice"), { totalNotes: 3, collaborativeNotes: 2, totalFolders: 2 });
  assert.deepEqual(counts("bob"), { totalNotes: 1, collaborativeNotes: 0, totalFolders: 0 });
  assert.deepEqual(counts("root"), { totalNotes: 0, collaborativeNotes: 0, totalFolders: 0 });

  const alice = byId[people.alice.id];
  assert.deepEqual(
    Object.keys(alice).sort(),
    [
      "collaborativeNotes", "createdAt", "displayUsername", "email", "emailVerified", "id", "image",
      "lastLoginAt", "name", "nickname", "totalFolders", "totalNotes", "username",
    ],
  );
  assert.equal(alice.email, "alice@example.test");
  assert.equal(alice.emailVerified, true);
  assert.equal(byId[people.bob.id].emailVerified, false);
  assert.equal(alice.name, "alice");
  assert.match(alice.createdAt, /^\d{4}-\d\d-\d\dT/);
  assert.ok(alice.lastLoginAt >= alice.createdAt, "signing up is the first sign-in");
  // No password hash or token of any kind leaves the account store.
  assert.ok(!JSON.stringify(users).includes(people.alice.token));
});

test("a page on another origin may call the REST API with its bearer token", T, async () => {
  const preflight = await fetch(`${api}/api/admin/users`, {
    method: "OPTIONS",
    headers: { origin: ORIGIN, "access-control-request-method": "GET", "access-control-request-headers": "authorization" },
  });
  assert.equal(preflight.status, 204);
  assert.equal(preflight.headers.get("access-control-allow-origin"), "*");
  assert.match(preflight.headers.get("access-control-allow-headers"), /authorization/);
  const res = await fetch(`${api}/api/admin/users`, { headers: { origin: ORIGIN } });
  assert.equal(res.status, 401);
  assert.equal(res.headers.get("access-control-allow-origin"), "*", "refusals are readable by the page too");
});
