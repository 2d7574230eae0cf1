// Types for test code written in TypeScript.
export interface AccountServer {
  url: string;
  port: number;
  stop(): Promise<void>;
}

export function startAccountServer(options?: {
  port?: number;
  dataDir?: string;
  trustedOrigins?: string[];
}): Promise<AccountServer>;
