// What the servers' tests do as a client: sign up, call the relay's REST API, and a minimal
// relay socket with the frames a note connection needs.
import assert from "node:assert/strict";
import * as decoding from "lib0/decoding";
import * as encoding from "lib0/encoding";
import WebSocket from "ws";
import * as Y from "yjs";

export const ORIGIN = "http://127.0.0.1:8790";

/** The user behind a token, as the account server answers for it. */
export async function sessionUser(accounts, token) {
  const res = await fetch(`${accounts.url}/api/auth/get-session`, { headers: { authorization: `Bearer ${token}` } });
  return (await res.json())?.user ?? null;
}

async function authPost(accounts, path, body, token) {
  const headers = { origin: ORIGIN, "content-type": "application/json" };
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(`${accounts.url}/api/auth/${path}`, { method: "POST", headers, body: JSON.stringify(body) });
  assert.equal(res.status, 200, await res.clone().text());
  const newToken = res.headers.get("set-auth-token");
  return { token: newToken, id: (await sessionUser(accounts, newToken)).id };
}

/**
 * A new account; `verify` follows the verification mail as its owner would, `token` signs up
 * from that (anonymous) session.
 */
export async function signUp(accounts, name, { email = `${name}@example.test`, verify = true, token } = {}) {
  const user = await authPost(accounts, "sign-up/email", { email, password: `${name} long password`, name, username: name }, token);
  if (verify) await accounts.verifyEmail(email);
  return { ...user, name, email };
}

export const signIn = (accounts, user, token) =>
  authPost(accounts, "sign-in/email", { email: user.email, password: `${user.name} long password` }, token);

export const signInAnonymously = (accounts) => authPost(accounts, "sign-in/anonymous", {});

/** A REST call on the relay's origin (`api`) with the user's token. */
export async function restCall(api, user, method, path, body) {
  const headers = { authorization: `Bearer ${user.token}` };
  if (body !== undefined) headers["content-type"] = "application/json";
  const res = await fetch(api + path, { method, headers, body: body && JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : undefined };
}

/** A minimal relay client: the frames a note connection needs, and what came back. */
export class Socket {
  static async open(url, name, user, ydoc = new Y.Doc()) {
    const ws = new WebSocket(url);
    await new Promise((resolve, reject) => {
      ws.once("open", resolve);
      ws.once("error", reject);
    });
    const s = new Socket(ws, name, ydoc);
    s.send(2, (e) => {
      encoding.writeVarUint(e, 0);
      encoding.writeVarString(e, user.token);
      encoding.writeVarString(e, "4.6.0");
    });
    s.sync(0, Y.encodeStateVector(ydoc));
    s.auth = await s.next((f) => f.type === 2);
    if (s.auth.answer === "ok") await s.next((f) => f.type === 0 && f.sub === 1);
    return s;
  }

  constructor(ws, name, ydoc) {
    Object.assign(this, { ws, name, ydoc, frames: [], cursor: 0, waiters: [] });
    this.closed = new Promise((resolve) => ws.once("close", (code) => resolve(code)));
    ws.on("message", (data) => {
      const bytes = new Uint8Array(data);
      if (bytes.length === 1) return;
      const d = decoding.createDecoder(bytes);
      decoding.readVarString(d);
      const f = { type: decoding.readVarUint(d) };
      if (f.type === 0) {
        f.sub = decoding.readVarUint(d);
        f.data = decoding.readVarUint8Array(d);
        if (f.sub > 0) Y.applyUpdate(ydoc, f.data, this);
      } else if (f.type === 1) {
        f.data = decoding.readVarUint8Array(d);
      } else if (f.type === 2) {
        f.answer = ["token", "denied", "ok"][decoding.readVarUint(d)];
        f.text = decoding.readVarString(d);
      } else if (f.type === 8) {
        f.value = decoding.readVarInt(d);
      }
      this.frames.push(f);
      this.waiters = this.waiters.filter((w) => !this.#take(w));
    });
  }

  // Several frames can arrive in one tick, before a waiter for the second is made.
  #take({ pred, resolve }) {
    const i = this.frames.findIndex((f, k) => k >= this.cursor && pred(f));
    if (i < 0) return false;
    this.cursor = i + 1;
    resolve(this.frames[i]);
    return true;
  }
  /** The next frame, after the last one waited for, that matches. */
  next(pred) {
    return new Promise((resolve) => {
      const w = { pred, resolve };
      if (!this.#take(w)) this.waiters.push(w);
    });
  }
  send(type, write) {
    const e = encoding.createEncoder();
    encoding.writeVarString(e, this.name);
    encoding.writeVarUint(e, type);
    write(e);
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(encoding.toUint8Array(e));
  }
  sync(sub, bytes) {
    this.send(0, (e) => {
      encoding.writeVarUint(e, sub);
      encoding.writeVarUint8Array(e, bytes);
    });
  }
  presence(bytes) {
    this.send(1, (e) => encoding.writeVarUint8Array(e, bytes));
  }
  /** Types text and resolves once the relay acknowledged it. */
  async type(text) {
    const before = Y.encodeStateVector(this.ydoc);
    this.ydoc.getText("content").insert(this.ydoc.getText("content").length, text);
    const ack = this.next((f) => f.type === 8 && f.value === 1);
    this.sync(2, Y.encodeStateAsUpdate(this.ydoc, before));
    await ack;
  }
  close() {
    this.ws.terminate();
  }
}
