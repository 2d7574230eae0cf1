import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import Database from "better-sqlite3";
import * as decoding from "lib0/decoding";
import * as encoding from "lib0/encoding";
import WebSocket from "ws";
import * as awarenessProtocol from "y-protocols/awareness";
import * as Y from "yjs";
import { startAccountServer, startRelay } from "./harness.mjs";

const ORIGIN = "http://127.0.0.1:8790";
const T = { timeout: 30_000 }; // a guard against hanging waits, not a measurement

let accounts;
let relay;
let alice;
let bob;
let carol;

before(async () => {
  accounts = await startAccountServer();
  relay = await startRelay({ authUrl: accounts.url, pingMs: 100 });
  [alice, bob, carol] = await Promise.all(["alice", "bob", "carol"].map(signUp));
});
after(async () => {
  await relay?.stop();
  await accounts?.stop();
});

async function signUp(name) {
  const res = await fetch(`${accounts.url}/api/auth/sign-up/email`, {
    method: "POST",
    headers: { origin: ORIGIN, "content-type": "application/json" },
    body: JSON.stringify({ email: `${name}@example.test`, password: `${name} long password`, name }),
  });
  assert.equal(res.status, 200, await res.clone().text());
  const token = res.headers.get("set-auth-token");
  const session = await fetch(`${accounts.url}/api/auth/get-session`, {
    headers: { authorization: `Bearer ${token}` },
  }).then((r) => r.json());
  return { token, id: session.user.id };
}

// A bare relay client: sends hand-built frames and records every frame it gets.
class Peer {
  static async open(name, url = relay.url) {
    const ws = new WebSocket(url);
    await new Promise((resolve, reject) => {
      ws.once("open", resolve);
      ws.once("error", reject);
    });
    return new Peer(ws, name);
  }

  constructor(ws, name) {
    this.ws = ws;
    this.name = name;
    this.log = [];
    this.cursor = 0;
    this.waiters = [];
    ws.on("message", (data) => {
      this.log.push(parse(new Uint8Array(data)));
      this.waiters = this.waiters.filter((w) => !this.#try(w));
    });
  }

  #try({ pred, resolve }) {
    for (let i = this.cursor; i < this.log.length; i++) {
      if (pred(this.log[i])) {
        this.cursor = i + 1;
        resolve(this.log[i]);
        return true;
      }
    }
    return false;
  }

  /** The next frame (after the last one waited for) that matches. */
  waitFor(pred) {
    return new Promise((resolve) => {
      const w = { pred, resolve };
      if (!this.#try(w)) this.waiters.push(w);
    });
  }

  send(type, write, name = this.name) {
    const e = encoding.createEncoder();
    encoding.writeVarString(e, name);
    encoding.writeVarUint(e, type);
    write?.(e);
    this.ws.send(encoding.toUint8Array(e));
  }
  auth(token) {
    this.send(2, (e) => {
      encoding.writeVarUint(e, 0);
      encoding.writeVarString(e, token);
      encoding.writeVarString(e, "4.6.0");
    });
  }
  sync(sub, bytes, name) {
    this.send(0, (e) => {
      encoding.writeVarUint(e, sub);
      encoding.writeVarUint8Array(e, bytes);
    }, name);
  }
  presence(bytes) {
    this.send(1, (e) => encoding.writeVarUint8Array(e, bytes));
  }

  /** Everything the relay did with earlier frames of this socket is on the wire before the Pong. */
  async barrier() {
    this.ws.send(Uint8Array.of(9));
    await this.waitFor((f) => f.kind === "pong");
  }
  /** Sends Auth and step 1 at once, as the web client does; resolves with the Auth answer. */
  async join(token, ydoc = new Y.Doc()) {
    this.auth(token);
    this.sync(0, Y.encodeStateVector(ydoc));
    return this.waitFor((f) => f.kind === "auth");
  }
  close() {
    this.ws.terminate();
  }
}

function parse(bytes) {
  if (bytes.length === 1) return { kind: { 9: "ping", 10: "pong" }[bytes[0]] ?? "?" };
  const d = decoding.createDecoder(bytes);
  const name = decoding.readVarString(d);
  const type = decoding.readVarUint(d);
  switch (type) {
    case 0: {
      const sub = decoding.readVarUint(d);
      return { kind: ["step1", "step2", "update"][sub], name, data: decoding.readVarUint8Array(d) };
    }
    case 1:
      return { kind: "presence", name, data: decoding.readVarUint8Array(d) };
    case 2: {
      const sub = decoding.readVarUint(d);
      return { kind: "auth", name, answer: ["token", "denied", "ok"][sub], text: decoding.readVarString(d) };
    }
    case 8:
      return { kind: "status", name, value: decoding.readVarInt(d) };
    default:
      return { kind: `type ${type}`, name };
  }
}

const textOf = (ydoc) => ydoc.getText("content").toString();
const isAck = (f) => f.kind === "status" && f.value === 1;

function docWith(text) {
  const ydoc = new Y.Doc();
  ydoc.getText("content").insert(0, text);
  return ydoc;
}

/** Opens the note as a fresh client and returns what the relay holds. */
async function relayCopy(name, user = alice, url = relay.url) {
  const peer = await Peer.open(name, url);
  const ydoc = new Y.Doc();
  const auth = await peer.join(user.token, ydoc);
  assert.equal(auth.answer, "ok", `${name}: ${auth.text}`);
  Y.applyUpdate(ydoc, (await peer.waitFor((f) => f.kind === "step2")).data);
  peer.close();
  return textOf(ydoc);
}

test("sync: the relay's step 1 comes before its step 2, updates pass on and are acknowledged", T, async () => {
  const name = "note-sync";
  const a = await Peer.open(name);
  const aDoc = docWith("hello");
  const auth = await a.join(alice.token, aDoc);
  assert.deepEqual([auth.answer, auth.text, auth.name], ["ok", "read-write", name]);

  const syncFrames = () => a.log.filter((f) => f.kind.startsWith("step"));
  const step2 = await a.waitFor((f) => f.kind === "step2");
  assert.deepEqual(syncFrames().map((f) => f.kind), ["step1", "step2"]);
  assert.ok(a.log.every((f) => f.kind === "ping" || f.name === name), "every named frame carries the document's name");

  // Answer the relay's step 1 with what it lacks, as a one-shot sync does.
  Y.applyUpdate(aDoc, step2.data);
  a.sync(1, Y.encodeStateAsUpdate(aDoc, syncFrames()[0].data));
  await a.waitFor(isAck);

  const b = await Peer.open(name);
  const bDoc = new Y.Doc();
  assert.equal((await b.join(alice.token, bDoc)).answer, "ok");
  Y.applyUpdate(bDoc, (await b.waitFor((f) => f.kind === "step2")).data);
  assert.equal(textOf(bDoc), "hello");

  // A live edit: one update frame from A reaches B, and A gets its acknowledgement.
  const sent = [];
  aDoc.on("update", (u) => sent.push(u));
  aDoc.getText("content").insert(5, " world");
  a.sync(2, sent[0]);
  Y.applyUpdate(bDoc, (await b.waitFor((f) => f.kind === "update")).data);
  assert.equal(textOf(bDoc), "hello world");
  await a.waitFor(isAck);
  await a.barrier();
  assert.equal(a.log.filter((f) => f.kind === "update").length, 0, "the sender does not get its own update back");

  a.close();
  b.close();
  assert.equal(await relayCopy(name), "hello world");
});

test("rights: who may open which document, and with which scope", T, async () => {
  // Alice opens her notes first and so owns them.
  for (const name of ["owned", "shared-view", "shared-edit"]) await relayCopy(name, alice);
  const db = new Database(relay.dbPath);
  db.prepare("INSERT INTO shares (doc, user_id, role) VALUES (?, ?, ?)").run("shared-view", bob.id, "viewer");
  db.prepare("INSERT INTO shares (doc, user_id, role) VALUES (?, ?, ?)").run("shared-edit", bob.id, "editor");
  db.close();

  const cases = [
    { who: "alice", doc: () => `index:${alice.id}`, want: "read-write" },
    { who: "bob", doc: () => `index:${alice.id}`, want: "denied" },
    { who: "alice", doc: () => "owned", want: "read-write" },
    { who: "bob", doc: () => "owned", want: "denied" },
    { who: "bob", doc: () => "shared-view", want: "readonly" },
    { who: "bob", doc: () => "shared-edit", want: "read-write" },
    { who: "carol", doc: () => "shared-edit", want: "denied" },
    { who: "carol", doc: () => "fresh-note", want: "read-write" }, // first opener becomes owner
    { who: "alice", doc: () => "fresh-note", want: "denied" },
    { who: "garbage", doc: () => "owned", want: "denied" },
    { who: "empty", doc: () => "owned", want: "denied" },
  ];
  const users = { alice, bob, carol, garbage: { token: "not-a-token" }, empty: { token: "" } };
  for (const { who, doc, want } of cases) {
    const peer = await Peer.open(doc());
    const auth = await peer.join(users[who].token);
    const got = auth.answer === "ok" ? auth.text : auth.answer;
    assert.equal(got, want, `${who} on ${doc()}: ${auth.text}`);
    if (want === "denied") assert.ok(auth.text.length > 0, "a refusal gives a reason");
    // Only accepted sockets are served.
    await peer.barrier();
    assert.equal(peer.log.some((f) => f.kind === "step2"), want !== "denied", `${who} on ${doc()}`);
    peer.close();
  }
});

test("changes from refused sockets, viewers and foreign names are not taken", T, async () => {
  const name = "guarded";
  const live = await Peer.open(name);
  const liveDoc = docWith("base");
  await live.join(alice.token, liveDoc);
  live.sync(1, Y.encodeStateAsUpdate(liveDoc));
  await live.waitFor(isAck);
  const db = new Database(relay.dbPath);
  db.prepare("INSERT INTO shares (doc, user_id, role) VALUES (?, ?, ?)").run(name, carol.id, "viewer");
  db.close();

  const edit = (marker) => Y.encodeStateAsUpdate(docWith(marker));
  const cases = [
    {
      what: "garbage token, changes sent before the refusal",
      async run(p) {
        p.auth("garbage");
        p.sync(2, edit("held-garbage"));
        assert.equal((await p.waitFor((f) => f.kind === "auth")).answer, "denied");
        p.sync(1, edit("late-garbage"));
      },
      markers: ["held-garbage", "late-garbage"],
    },
    {
      what: "first frame is not Auth",
      async run(p) {
        p.sync(2, edit("no-auth"));
        p.auth(alice.token);
        assert.equal((await p.waitFor((f) => f.kind === "auth")).answer, "denied");
        p.sync(2, edit("no-auth-late"));
      },
      markers: ["no-auth", "no-auth-late"],
    },
    {
      what: "viewer: acknowledged but not applied",
      async run(p) {
        assert.equal((await p.join(carol.token)).text, "readonly");
        p.sync(2, edit("viewer-edit"));
        await p.waitFor(isAck);
      },
      markers: ["viewer-edit"],
    },
    {
      what: "frames under another name on an accepted socket",
      async run(p) {
        assert.equal((await p.join(alice.token)).answer, "ok");
        p.sync(2, edit("foreign-name"), "elsewhere");
      },
      markers: ["foreign-name"],
    },
  ];
  for (const { what, run, markers } of cases) {
    const p = await Peer.open(name);
    await run(p);
    await p.barrier();
    await live.barrier(); // any broadcast to the live socket would have come before this
    assert.equal(live.log.filter((f) => f.kind === "update").length, 0, `${what}: broadcast`);
    const copy = await relayCopy(name);
    for (const m of markers) assert.ok(!copy.includes(m), `${what}: relay took "${m}"`);
    p.close();
  }
  assert.equal(await relayCopy(name), "base");
  assert.equal(await relayCopy("elsewhere"), "", "the foreign-named frame went nowhere");
  live.close();
});

test("presence passes between sockets, is answered on query and withdrawn on close", T, async () => {
  const name = "presence-note";
  const local = [];
  const make = (label) => {
    const aw = new awarenessProtocol.Awareness(new Y.Doc());
    aw.setLocalState({ user: label });
    local.push(aw);
    return aw;
  };
  const mine = (aw) => awarenessProtocol.encodeAwarenessUpdate(aw, [aw.clientID]);
  const states = (f) => {
    const aw = new awarenessProtocol.Awareness(new Y.Doc());
    awarenessProtocol.applyAwarenessUpdate(aw, f.data, "relay");
    const out = Object.fromEntries([...aw.getStates()].filter(([id]) => id !== aw.clientID));
    aw.destroy();
    return out;
  };
  // Raw view: client id -> state, nulls (removals) included.
  const entries = (f) => {
    const d = decoding.createDecoder(f.data);
    const out = {};
    for (let n = decoding.readVarUint(d); n > 0; n--) {
      const id = decoding.readVarUint(d);
      decoding.readVarUint(d);
      out[id] = JSON.parse(decoding.readVarString(d));
    }
    return out;
  };
  const presence = (f) => f.kind === "presence";
  const since = (peer, from) => peer.log.slice(from).filter((f) => f.kind === "update" || presence(f));
  try {
    const [one, two] = [make("one"), make("two")];
    const p1 = await Peer.open(name);
    const p2 = await Peer.open(name);
    await p1.join(alice.token);
    await p2.join(alice.token);
    p1.presence(mine(one));
    assert.deepEqual(entries(await p2.waitFor(presence)), { [one.clientID]: { user: "one" } });
    p2.presence(mine(two));
    assert.deepEqual(entries(await p1.waitFor(presence)), { [two.clientID]: { user: "two" } });

    // A newcomer is told who is there; a query gets every state.
    const p3 = await Peer.open(name);
    await p3.join(alice.token);
    const expected = { [one.clientID]: { user: "one" }, [two.clientID]: { user: "two" } };
    assert.deepEqual(states(await p3.waitFor(presence)), expected);
    p3.send(3);
    assert.deepEqual(states(await p3.waitFor(presence)), expected);
    const p4 = await Peer.open(name);
    await p4.join(alice.token);
    await p4.waitFor(presence);

    // The socket going away takes its states with it.
    p1.close();
    for (const p of [p2, p3, p4]) assert.deepEqual(entries(await p.waitFor(presence)), { [one.clientID]: null });

    // A state renewed through another socket (two connections of one document)
    // belongs to that socket from then on.
    two.setLocalState({ user: "two, renewed" });
    p3.presence(mine(two));
    await p4.waitFor(presence);
    await p2.waitFor(presence); // in flight to p2 too: it must not land after the mark below
    // CLOSE: p2 stops being served; "two" stays, as p3 now answers for it.
    const mark = { p2: p2.log.length, p4: p4.log.length };
    p2.send(7);
    await p2.barrier();
    p3.sync(2, Y.encodeStateAsUpdate(docWith("after close")));
    await p3.waitFor(isAck);
    await p4.waitFor((f) => f.kind === "update");
    await p2.barrier();
    assert.deepEqual(since(p2, mark.p2), [], "nothing is sent for a closed document");
    assert.deepEqual(since(p4, mark.p4).map((f) => f.kind), ["update"], "no presence removal on p2's CLOSE");

    p3.close();
    assert.deepEqual(entries(await p4.waitFor(presence)), { [two.clientID]: null });
    p2.close();
    p4.close();
  } finally {
    for (const aw of local) aw.destroy();
  }
});

test("documents survive a killed relay and are folded into one row on load", T, async () => {
  const dataDir = mkdtempSync(join(tmpdir(), "tavelo-relay-test-"));
  let first;
  let second;
  try {
    first = await startRelay({ dataDir, authUrl: accounts.url });
    const name = "durable";
    const p = await Peer.open(name, first.url);
    const ydoc = new Y.Doc();
    await p.join(alice.token, ydoc);
    const updates = [];
    ydoc.on("update", (u) => updates.push(u));
    const text = "every keystroke is its own row. ".repeat(5);
    for (let i = 0; i < text.length; i++) ydoc.getText("content").insert(i, text[i]);
    for (const u of updates) p.sync(2, u);
    for (let i = 0; i < updates.length; i++) await p.waitFor(isAck);
    await first.kill(); // right after the last acknowledgement

    const rows = () => {
      const db = new Database(first.dbPath, { readonly: true });
      const n = db.prepare("SELECT count(*) FROM updates WHERE doc = ?").pluck().get(name);
      db.close();
      return n;
    };
    assert.ok(rows() > 100, `expected one row per update, got ${rows()}`);

    second = await startRelay({ dataDir, port: first.port, authUrl: accounts.url });
    assert.equal(second.url, first.url);
    assert.equal(await relayCopy(name, alice, second.url), text);
    assert.equal(rows(), 1);
    assert.equal(await relayCopy(name, alice, second.url), text);
    // Ownership is kept as well.
    const other = await Peer.open(name, second.url);
    assert.equal((await other.join(bob.token)).answer, "denied");
    other.close();
  } finally {
    await second?.stop();
    await first?.kill();
    rmSync(dataDir, { recursive: true, force: true });
  }
});

test("keep-alive reaches even refused sockets; only /sync upgrades", T, async () => {
  const refused = await Peer.open("pinged");
  refused.auth("garbage");
  await refused.waitFor((f) => f.kind === "auth" && f.answer === "denied");
  await refused.waitFor((f) => f.kind === "ping");
  assert.equal(refused.ws.readyState, WebSocket.OPEN);
  refused.close();

  const base = relay.url.replace(/\/sync$/, "");
  for (const path of ["/", "/sync/x", "/other"]) {
    const status = await new Promise((resolve) => {
      const ws = new WebSocket(base + path);
      ws.once("unexpected-response", (_req, res) => resolve(res.statusCode));
      ws.once("open", () => resolve("open"));
      ws.once("error", () => {});
    });
    assert.equal(status, 404, path);
  }
  const http = await fetch(base.replace(/^ws/, "http") + "/sync");
  assert.equal(http.status, 404);
});
