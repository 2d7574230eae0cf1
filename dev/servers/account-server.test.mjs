import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startAccountServer } from "./harness.mjs";

const ORIGIN = "http://127.0.0.1:8790";
let server;

before(async () => {
  server = await startAccountServer();
});
after(async () => {
  await server?.stop();
});

function api(path, { method = "GET", body, token, origin = ORIGIN } = {}) {
  const headers = { origin };
  if (body !== undefined) headers["content-type"] = "application/json";
  if (token) headers.authorization = `Bearer ${token}`;
  return fetch(`${server.url}/api/auth${path}`, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

function tokenOf(res) {
  const token = res.headers.get("set-auth-token");
  assert.ok(token, "set-auth-token header missing");
  const exposed = (res.headers.get("access-control-expose-headers") ?? "").toLowerCase();
  assert.match(exposed, /\bset-auth-token\b/, "set-auth-token not exposed to the browser");
  assert.equal(res.headers.get("access-control-allow-origin"), ORIGIN);
  return token;
}

async function session(token) {
  const res = await api("/get-session", { token });
  assert.equal(res.status, 200);
  return res.json();
}

test("email sign-up and sign-in give bearer tokens that carry the user's fields", async () => {
  const account = {
    email: "ada@example.test",
    password: "correct horse battery",
    name: "Ada",
    username: "Ada_L",
    nickname: "countess",
  };
  const up = await api("/sign-up/email", { method: "POST", body: account });
  assert.equal(up.status, 200, await up.clone().text());
  const upToken = tokenOf(up);

  const inRes = await api("/sign-in/email", {
    method: "POST",
    body: { email: account.email, password: account.password },
  });
  assert.equal(inRes.status, 200, await inRes.clone().text());
  const token = tokenOf(inRes);
  assert.notEqual(token, upToken, "sign-in should open a new session");

  for (const t of [upToken, token]) {
    const { user } = await session(t);
    assert.equal(user.email, account.email);
    assert.equal(user.nickname, "countess");
    assert.equal(user.role, "user");
    assert.equal(user.username, "ada_l"); // stored normalised
    assert.equal(user.displayUsername, "Ada_L");
    assert.equal(user.isAnonymous, false);
    assert.equal("password" in user, false);
  }

  const bad = await api("/sign-in/email", {
    method: "POST",
    body: { email: account.email, password: "wrong password!!" },
  });
  assert.equal(bad.status, 401);
  assert.equal(bad.headers.get("set-auth-token"), null);
});

test("a client cannot choose its own role at sign-up", async () => {
  const res = await api("/sign-up/email", {
    method: "POST",
    body: { email: "eve@example.test", password: "a long password", name: "Eve", role: "admin" },
  });
  // Either refused outright or accepted with the field ignored; never an admin.
  if (res.status === 200) assert.equal((await session(tokenOf(res))).user.role, "user");
  else assert.equal(res.headers.get("set-auth-token"), null);
});

test("anonymous sign-in gives an anonymous user", async () => {
  const res = await api("/sign-in/anonymous", { method: "POST", body: {} });
  assert.equal(res.status, 200, await res.clone().text());
  const { user } = await session(tokenOf(res));
  assert.equal(user.isAnonymous, true);
  assert.equal(user.role, "user");
});

test("CORS preflight answers trusted origins only", async () => {
  const cases = [
    { origin: "tavelo://localhost", trusted: true },
    { origin: "http://localhost:8790", trusted: true },
    { origin: "http://127.0.0.1:9999", trusted: false },
  ];
  for (const { origin, trusted } of cases) {
    const res = await fetch(`${server.url}/api/auth/sign-in/email`, {
      method: "OPTIONS",
      headers: {
        origin,
        "access-control-request-method": "POST",
        "access-control-request-headers": "content-type, authorization",
      },
    });
    assert.ok(res.status >= 200 && res.status < 300, `${origin}: status ${res.status}`);
    const h = res.headers;
    if (!trusted) {
      assert.equal(h.get("access-control-allow-origin"), null, origin);
      continue;
    }
    assert.equal(h.get("access-control-allow-origin"), origin);
    assert.equal(h.get("access-control-allow-credentials"), "true");
    const allowed = h.get("access-control-allow-headers").toLowerCase();
    assert.match(allowed, /\bcontent-type\b/);
    assert.match(allowed, /\bauthorization\b/);
    assert.match(h.get("access-control-allow-methods"), /\bPOST\b/);
    assert.match(h.get("access-control-expose-headers").toLowerCase(), /\bset-auth-token\b/);
  }
});

test("origins from TAVELO_TRUSTED_ORIGINS are accepted, others refused", async () => {
  const extra = "http://127.0.0.1:5173";
  const other = await startAccountServer({ trustedOrigins: [extra] });
  try {
    for (const [origin, ok] of [[extra, true], ["http://127.0.0.1:5174", false]]) {
      const res = await fetch(`${other.url}/api/auth/sign-in/anonymous`, {
        method: "POST",
        headers: { origin, "content-type": "application/json" },
        body: "{}",
      });
      assert.equal(res.status === 200, ok, `${origin}: status ${res.status}`);
      assert.equal(res.headers.get("access-control-allow-origin"), ok ? origin : null);
    }
  } finally {
    await other.stop();
  }
});

test("sign-out with the bearer token ends the session", async () => {
  const res = await api("/sign-up/email", {
    method: "POST",
    body: { email: "bob@example.test", password: "another long one", name: "Bob" },
  });
  const token = tokenOf(res);
  assert.equal((await session(token)).user.email, "bob@example.test");

  const out = await api("/sign-out", { method: "POST", body: {}, token });
  assert.equal(out.status, 200, await out.clone().text());
  assert.equal(await session(token), null);
});

test("password-reset and verification mails land in the outbox with a working link", async () => {
  const email = "mae@example.test";
  const up = await api("/sign-up/email", {
    method: "POST",
    body: { email, password: "first long password", name: "Mae" },
  });
  const token = tokenOf(up);
  const before = server.outbox().length;

  const reset = await api("/request-password-reset", {
    method: "POST",
    body: { email, redirectTo: `${ORIGIN}/reset-password` },
  });
  assert.equal(reset.status, 200, await reset.clone().text());
  const verify = await api("/send-verification-email", {
    method: "POST",
    body: { email, callbackURL: "/settings" },
    token,
  });
  assert.equal(verify.status, 200, await verify.clone().text());
  // An address without an account gets an ok answer and no mail.
  const nobody = await api("/request-password-reset", {
    method: "POST",
    body: { email: "nobody@example.test", redirectTo: `${ORIGIN}/reset-password` },
  });
  assert.equal(nobody.status, 200);

  const mails = server.outbox().slice(before);
  assert.deepEqual(
    mails.map(({ to, subject }) => ({ to, subject })),
    [
      { to: email, subject: "Reset your Tavelo password" },
      { to: email, subject: "Verify your Tavelo email address" },
    ],
  );

  // The reset link sends the browser on to the page with the token, which sets a new password.
  const hop = await fetch(mails[0].link, { redirect: "manual" });
  assert.equal(hop.status, 302);
  const landing = new URL(hop.headers.get("location"));
  assert.equal(landing.origin + landing.pathname, `${ORIGIN}/reset-password`);
  const resetToken = landing.searchParams.get("token");
  assert.ok(resetToken);
  const done = await api("/reset-password", {
    method: "POST",
    body: { newPassword: "second long password", token: resetToken },
  });
  assert.equal(done.status, 200, await done.clone().text());
  const signIn = await api("/sign-in/email", {
    method: "POST",
    body: { email, password: "second long password" },
  });
  assert.equal(signIn.status, 200);

  // The same token does not work twice.
  const again = await api("/reset-password", {
    method: "POST",
    body: { newPassword: "third long password", token: resetToken },
  });
  assert.equal(again.status, 400);
});
