export function serveBuild(dir: string, port?: number): Promise<{ url: string; close(): Promise<void> }>;
