// The id of a user's own welcome note, derived from the user id exactly as the client
// derives it, so the servers know whose welcome note a document name is.
import { createHash } from "node:crypto";

export function welcomeNoteIdForUser(userId) {
  const bytes = createHash("sha256").update(`tavelo:welcome-note:${userId}`, "utf8").digest().subarray(0, 16);
  bytes[6] = (bytes[6] & 0x0f) | 0x50;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = bytes.toString("hex");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// Welcome ids are name-based UUIDs (version 5); notes made by the client are random ones.
export const NAME_BASED_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
