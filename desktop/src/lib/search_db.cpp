#include "lib/search_db.h"

namespace tavelo {

std::map<std::string, std::vector<platform::Migration>> search_migrations() {
  static const char* const kSchema =
      R"sql(-- One row per indexed note: what a hit shows (title, body) and the folded terms it is matched by
-- (terms joined by single spaces, each term encoded so that FTS5's ascii tokenizer keeps it whole).
CREATE TABLE notes (
  n INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  digest TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  title_terms TEXT NOT NULL,
  body_terms TEXT NOT NULL
);
-- The terms are read from notes, not stored twice. The page keeps the index in step with notes itself
-- (the old terms deleted before a row changes or goes, the new ones inserted after): triggers cannot
-- write a virtual table on a connection that does not trust its schema, as the shell's do not.
CREATE VIRTUAL TABLE note_terms USING fts5(
  title_terms, body_terms, content='notes', content_rowid='n',
  tokenize="ascii tokenchars '_'", prefix='1 2 3'
);
-- A title hit counts twice a body hit.
INSERT INTO note_terms(note_terms, rank) VALUES ('rank', 'bm25(2.0, 1.0)');
-- Every plain (unencoded) folded term ever indexed with its length in UTF-16 code units, for typo-tolerant lookups.
CREATE TABLE words (term TEXT PRIMARY KEY, length INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX words_by_length ON words(length, term);
)sql";
  // Every start reads each note's id, digest and title: from an index of their own, that read
  // does not walk the whole notes, bodies and terms and all (60 MB for ten thousand notes).
  static const char* const kStartIndex = "CREATE INDEX notes_kept ON notes(id, digest, title);";
  return {{"sqlite:search.db",
           {{1, "search index of notes and their words", kSchema},
            {2, "the notes' ids, digests and titles in an index of their own", kStartIndex}}}};
}

}  // namespace tavelo
