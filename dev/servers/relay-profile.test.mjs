// The relay's profile-picture routes against a real account server: who may upload, what is
// taken, the picture served back, and the user's image on the account server following.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startAccountServer, startRelay } from "./harness.mjs";
import { MAX_PICTURE_BYTES } from "./relay-profile.mjs";

const ORIGIN = "http://127.0.0.1:8790";

let accounts;
let relay;
let api;

before(async () => {
  accounts = await startAccountServer();
  relay = await startRelay({ authUrl: accounts.url });
  api = relay.url.replace(/^ws/, "http").replace(/\/sync$/, "");
});
after(async () => {
  await relay?.stop();
  await accounts?.stop();
});

let people = 0;
async function signUp() {
  const res = await fetch(`${accounts.url}/api/auth/sign-up/email`, {
    method: "POST",
    headers: { origin: ORIGIN, "content-type": "application/json" },
    body: JSON.stringify({ email: `p${++people}-${Date.now()}@example.test`, password: "long enough pw", name: "P" }),
  });
  assert.equal(res.status, 200);
  return res.headers.get("set-auth-token");
}

async function sessionImage(token) {
  const res = await fetch(`${accounts.url}/api/auth/get-session`, { headers: { authorization: `Bearer ${token}` } });
  return (await res.json()).user.image ?? null;
}

// Smallest shape the check looks at: start-of-image, a marker, some bytes, end-of-image.
const jpeg = (size = 64) => {
  const bytes = Buffer.alloc(size, 0x11);
  bytes.set([0xff, 0xd8, 0xff, 0xe0], 0);
  bytes.set([0xff, 0xd9], size - 2);
  return bytes;
};

const upload = (token, body, type = "image/jpeg") =>
  fetch(`${api}/api/profile-picture`, {
    method: "POST",
    headers: { ...(token ? { authorization: `Bearer ${token}` } : {}), "content-type": type },
    body,
  });

test("an upload is refused without a session, as another type, when not a JPEG or too large", async () => {
  const token = await signUp();
  const cases = [
    ["no token", null, jpeg(), "image/jpeg", 401],
    ["an unknown token", "not-a-session", jpeg(), "image/jpeg", 401],
    ["a PNG type", token, jpeg(), "image/png", 415],
    ["bytes that are no JPEG", token, Buffer.from("GIF89a, honestly, a picture"), "image/jpeg", 400],
    ["a JPEG without its end", token, jpeg().subarray(0, 60), "image/jpeg", 400],
    ["past the size limit", token, jpeg(MAX_PICTURE_BYTES + 1), "image/jpeg", 413],
  ];
  for (const [what, who, body, type, status] of cases) {
    const res = await upload(who, body, type);
    assert.equal(res.status, status, what);
    assert.equal(typeof (await res.json()).error, "string", what);
  }
  assert.equal(await sessionImage(token), null);
});

test("a JPEG is kept, served back under an http address and becomes the user's image; removing clears it", async () => {
  const token = await signUp();
  const picture = jpeg(MAX_PICTURE_BYTES);
  const res = await upload(token, picture);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get("access-control-allow-origin"), "*");
  const { image } = await res.json();
  assert.match(image, /^http:\/\/127\.0\.0\.1:\d+\/api\/profile-picture\/[^/?]+\?v=\d+$/);
  assert.equal(await sessionImage(token), image);

  const served = await fetch(image);
  assert.equal(served.status, 200);
  assert.equal(served.headers.get("content-type"), "image/jpeg");
  assert.deepEqual(Buffer.from(await served.arrayBuffer()), picture);

  // A second upload replaces the first under a new address.
  const again = await (await upload(token, jpeg(100))).json();
  assert.notEqual(again.image, image);
  assert.equal((await (await fetch(again.image)).arrayBuffer()).byteLength, 100);

  const removed = await fetch(`${api}/api/profile-picture`, {
    method: "DELETE",
    headers: { authorization: `Bearer ${token}` },
  });
  assert.equal(removed.status, 204);
  assert.equal(await sessionImage(token), null);
  assert.equal((await fetch(again.image)).status, 404);
});

test("pages of other origins may call the routes; other paths stay unknown", async () => {
  const preflight = await fetch(`${api}/api/profile-picture`, {
    method: "OPTIONS",
    headers: { origin: "tavelo://localhost", "access-control-request-method": "POST" },
  });
  assert.equal(preflight.status, 204);
  assert.equal(preflight.headers.get("access-control-allow-origin"), "*");
  assert.match(preflight.headers.get("access-control-allow-methods"), /POST.*DELETE|DELETE.*POST/);
  assert.match(preflight.headers.get("access-control-allow-headers"), /authorization/);
  assert.equal((await fetch(`${api}/api/nothing-here`, { method: "OPTIONS" })).status, 404);
  assert.equal((await fetch(`${api}/api/profile-picture/nobody`)).status, 404);
});
