// Starts a throwaway account server for tests: its own process, its own
// SQLite file, its own port.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const serverScript = join(dirname(fileURLToPath(import.meta.url)), "account-server.mjs");
const READY = /^account server listening on (http:\/\/127\.0\.0\.1:(\d+))$/m;

export async function startAccountServer({ port = 0, dataDir, trustedOrigins = [] } = {}) {
  const ownDir = !dataDir;
  const dir = dataDir ?? mkdtempSync(join(tmpdir(), "tavelo-auth-"));
  // A fresh file each start, even inside a caller's dataDir, so runs never share users.
  const dbPath = join(dir, `auth-${process.pid}-${Date.now()}-${Math.random().toString(36).slice(2)}.db`);

  const child = spawn(process.execPath, [serverScript], {
    env: {
      ...process.env,
      TAVELO_AUTH_PORT: String(port),
      TAVELO_AUTH_DB: dbPath,
      TAVELO_TRUSTED_ORIGINS: trustedOrigins.join(","),
    },
    stdio: ["ignore", "pipe", "pipe"],
  });

  const exited = new Promise((resolve) => child.once("exit", resolve));
  // A test run that dies before stop() must not leave servers behind.
  const killOnExit = () => child.kill("SIGTERM");
  process.once("exit", killOnExit);
  let output = "";

  const ready = await new Promise((resolve, reject) => {
    const onData = (chunk) => {
      output += chunk;
      const m = READY.exec(output);
      if (m) {
        child.stdout.off("data", onData);
        resolve({ url: m[1], port: Number(m[2]) });
      }
    };
    child.stdout.setEncoding("utf8");
    child.stderr.setEncoding("utf8");
    child.stdout.on("data", onData);
    child.stderr.on("data", (chunk) => (output += chunk));
    exited.then((code) => reject(new Error(`account server exited (${code}) before ready:\n${output}`)));
  });
  // Keep draining so a chatty server never blocks on a full pipe.
  child.stdout.resume();

  async function stop() {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    await exited;
    process.off("exit", killOnExit);
    if (ownDir) rmSync(dir, { recursive: true, force: true });
  }

  return { ...ready, stop };
}
