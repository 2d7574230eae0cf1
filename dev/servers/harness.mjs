// Starts throwaway development servers for tests, each in its own process on
// its own port with its own data.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

// Spawns `script` and resolves once a line of its stdout matches `ready`
// (group 1: url, group 2: port).
async function spawnServer(label, script, env, ready) {
  const child = spawn(process.execPath, [join(here, script)], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });

  const exited = new Promise((resolve) => child.once("exit", resolve));
  // A test run that dies before stop() must not leave servers behind.
  const killOnExit = () => child.kill("SIGTERM");
  process.once("exit", killOnExit);
  let output = "";

  const address = await new Promise((resolve, reject) => {
    const onData = (chunk) => {
      output += chunk;
      const m = ready.exec(output);
      if (m) {
        child.stdout.off("data", onData);
        resolve({ url: m[1], port: Number(m[2]) });
      }
    };
    child.stdout.setEncoding("utf8");
    child.stderr.setEncoding("utf8");
    child.stdout.on("data", onData);
    child.stderr.on("data", (chunk) => (output += chunk));
    exited.then((code) => reject(new Error(`${label} exited (${code}) before ready:\n${output}`)));
  });
  // Keep draining so a chatty server never blocks on a full pipe.
  child.stdout.resume();

  async function end(signal) {
    if (child.exitCode === null && child.signalCode === null) child.kill(signal);
    await exited;
    process.off("exit", killOnExit);
  }
  return { address, end };
}

export async function startAccountServer({ port = 0, dataDir, trustedOrigins = [], relayUrl } = {}) {
  const ownDir = !dataDir;
  const dir = dataDir ?? mkdtempSync(join(tmpdir(), "tavelo-auth-"));
  // A fresh file each start, even inside a caller's dataDir, so runs never share users.
  const stem = join(dir, `auth-${process.pid}-${Date.now()}-${Math.random().toString(36).slice(2)}`);
  const dbPath = `${stem}.db`;
  const outboxPath = `${stem}.outbox.jsonl`;

  const run = (onPort) =>
    spawnServer(
      "account server",
      "account-server.mjs",
      {
        TAVELO_AUTH_PORT: String(onPort),
        TAVELO_AUTH_DB: dbPath,
        TAVELO_TRUSTED_ORIGINS: trustedOrigins.join(","),
        TAVELO_AUTH_OUTBOX: outboxPath,
        ...(relayUrl ? { TAVELO_RELAY_URL: relayUrl } : {}),
      },
      /^account server listening on (http:\/\/127\.0\.0\.1:(\d+))$/m,
    );
  let { address, end } = await run(port);

  async function stop() {
    await end("SIGTERM");
    if (ownDir) rmSync(dir, { recursive: true, force: true });
  }
  // Stopped and started again on the same port and files: accounts and sessions survive.
  async function restart() {
    await end("SIGTERM");
    ({ end } = await run(address.port));
  }
  // The mails sent so far, oldest first: { to, subject, link }.
  function outbox() {
    if (!existsSync(outboxPath)) return [];
    return readFileSync(outboxPath, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
  }
  // Sets account fields no client may set itself (role, emailVerified, nickname), as an
  // operator would in the account store.
  async function updateUser(id, fields) {
    const { default: Database } = await import("better-sqlite3");
    const db = new Database(dbPath);
    try {
      for (const [column, value] of Object.entries(fields)) {
        if (!OPERATOR_FIELDS.includes(column)) throw new Error(`not an operator field: ${column}`);
        db.prepare(`UPDATE user SET "${column}" = ? WHERE id = ?`).run(value, id);
      }
    } finally {
      db.close();
    }
  }
  // Follows the newest verification link mailed to the address, as its owner would.
  async function verifyEmail(address) {
    const mail = outbox().findLast((m) => m.to === address && /^Verify your Tavelo email/.test(m.subject));
    if (!mail) throw new Error(`no verification mail to ${address}`);
    const res = await fetch(mail.link, { redirect: "manual" });
    if (res.status >= 400) throw new Error(`verification of ${address} failed: ${res.status} ${await res.text()}`);
  }
  return { ...address, dbPath, outboxPath, outbox, updateUser, verifyEmail, restart, stop };
}

const OPERATOR_FIELDS = ["role", "emailVerified", "nickname"];

export async function startRelay({ port = 0, dataDir, authUrl, pingMs, authDb, adminEmail, sessionCheckMs } = {}) {
  const ownDir = !dataDir;
  const dir = dataDir ?? mkdtempSync(join(tmpdir(), "tavelo-relay-"));
  // A fixed name, so a relay started again on the same dataDir finds its documents.
  const dbPath = join(dir, "relay.db");

  const env = { TAVELO_RELAY_PORT: String(port), TAVELO_RELAY_DB: dbPath };
  if (authUrl) env.TAVELO_AUTH_URL = authUrl;
  if (pingMs) env.TAVELO_RELAY_PING_MS = String(pingMs);
  if (sessionCheckMs) env.TAVELO_RELAY_SESSION_CHECK_MS = String(sessionCheckMs);
  // The account server's file, for the admin user list.
  if (authDb) env.TAVELO_AUTH_DB = authDb;
  if (adminEmail) env.TAVELO_ADMIN_EMAIL = adminEmail;
  const { address, end } = await spawnServer(
    "relay",
    "relay.mjs",
    env,
    /^relay listening on (ws:\/\/127\.0\.0\.1:(\d+)\/sync)$/m,
  );

  async function stop() {
    await end("SIGTERM");
    if (ownDir) rmSync(dir, { recursive: true, force: true });
  }
  // A crash: nothing is cleaned up, the data stays for the next relay.
  const kill = () => end("SIGKILL");
  return { ...address, dataDir: dir, dbPath, stop, kill };
}

// Until the relay has its sharing routes, tests share a document by writing the
// relay's own table, as those routes will.
export async function shareDocument(relay, name, userId, role) {
  const { default: Database } = await import("better-sqlite3");
  const db = new Database(relay.dbPath);
  try {
    db.prepare("INSERT OR REPLACE INTO shares (doc, user_id, role) VALUES (?, ?, ?)").run(name, userId, role);
  } finally {
    db.close();
  }
}
