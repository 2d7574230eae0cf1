/** The id of a user's own welcome note, as the client derives it. */
export function welcomeNoteIdForUser(userId: string): string;
/** Name-based (version 5) UUIDs, the form of welcome ids. */
export const NAME_BASED_UUID: RegExp;
