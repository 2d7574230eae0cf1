// Types for test code written in TypeScript.
export interface OutboxMail {
  to: string;
  subject: string;
  link: string;
}

export interface AccountServer {
  url: string;
  port: number;
  /** the server's SQLite file */
  dbPath: string;
  /** one JSON line per mail the server sent */
  outboxPath: string;
  /** the mails sent so far, oldest first */
  outbox(): OutboxMail[];
  /** follows the newest verification link mailed to the address */
  verifyEmail(address: string): Promise<void>;
  /** stops the server and starts it again on the same port and files */
  restart(): Promise<void>;
  stop(): Promise<void>;
}

export function startAccountServer(options?: {
  port?: number;
  dataDir?: string;
  trustedOrigins?: string[];
  /** the relay's http origin, whose picture route alone makes profile pictures (default: loopback, any port) */
  relayUrl?: string;
}): Promise<AccountServer>;

export interface Relay {
  /** ws://127.0.0.1:PORT/sync */
  url: string;
  port: number;
  dataDir: string;
  /** the relay's SQLite file (tables updates, owners, shares) */
  dbPath: string;
  /** SIGTERM; removes dataDir when the harness made it */
  stop(): Promise<void>;
  /** SIGKILL, for crash tests; keeps dataDir for a relay started again on it */
  kill(): Promise<void>;
}

export function startRelay(options?: {
  port?: number;
  dataDir?: string;
  /** account server base URL (default http://127.0.0.1:8787) */
  authUrl?: string;
  pingMs?: number;
  /** how often open sockets' sessions are checked again (default 15000) */
  sessionCheckMs?: number;
}): Promise<Relay>;

/** Gives a user a role on a relay document (writes the relay's shares table). */
export function shareDocument(
  relay: Relay,
  name: string,
  userId: string,
  role: "editor" | "viewer"
): Promise<void>;
