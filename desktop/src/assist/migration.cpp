/*
 * Supplies the SQL service with the tables for conversations, their messages and the notes they
 * refer to, as one migration under the database's name.
 */
#include "assist/migration.h"

namespace tavelo::assist {

std::map<std::string, std::vector<platform::Migration>> migrations() {
  // Messages and references cascade with their conversation, which SQLite does only on connections
  // with foreign_keys on. note_id has no foreign key, so the database does not check that a note
  // exists. IF NOT EXISTS leaves an existing table as it is: a column added here would not reach
  // it.
  static const char* const kSchema = R"sql(-- Conversations are entities of their own: notes are only referred to, so
-- deleting a note drops its references and nothing else.
CREATE TABLE IF NOT EXISTS assist_conversation (
  id TEXT PRIMARY KEY NOT NULL,
  workspace_id TEXT NOT NULL,
  title TEXT,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS assist_conversation_workspace_updated ON assist_conversation (workspace_id, updated_at);
CREATE TABLE IF NOT EXISTS assist_message (
  id TEXT PRIMARY KEY NOT NULL,
  conversation_id TEXT NOT NULL REFERENCES assist_conversation (id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS assist_message_conversation ON assist_message (conversation_id, created_at);
CREATE TABLE IF NOT EXISTS assist_conversation_ref (
  conversation_id TEXT NOT NULL REFERENCES assist_conversation (id) ON DELETE CASCADE,
  note_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (conversation_id, note_id, kind)
);
CREATE INDEX IF NOT EXISTS assist_conversation_ref_note ON assist_conversation_ref (note_id);
)sql";
  return {{"sqlite:assist.db", {{1, "assist conversations, messages and note references", kSchema}}}};
}

}  // namespace tavelo::assist
