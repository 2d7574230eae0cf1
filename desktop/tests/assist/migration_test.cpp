/*
 * Builds the assistant's database in a temporary directory from its migrations and checks the
 * result in three stages. First the schema is compared, partly through the database service and
 * partly through a separate SQLite connection. Then rows are written through the service to show
 * that keys, references and cascades are enforced. Last, the file is opened again and the
 * migration's SQL is replayed, with the row left by the second stage as proof that data survives.
 */
#include "assist/migration.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "../must.h"
#include "../temp_dir.h"

namespace {

using platform::Json;

// The database must already be loaded under this name; a failed query is left to must() to report.
Json rows(platform::SqlDatabases& dbs, const std::string& query) {
  return must(dbs.select("sqlite:assist.db", query, Json::array()));
}

// The file's schema as SQLite itself reports it, read beside the service
// (whose authorizer keeps the page from such pragmas).
Json schema_rows(const std::filesystem::path& file, const std::string& query) {
  // Opened read-only, so a wrong path fails here instead of creating an empty database.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // EXPECT is used because ASSERT cannot return from a function with a result. If preparing fails,
  // stmt stays null and the loop below is skipped, giving an empty array.
  EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  Json out = Json::array();
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    Json row = Json::object();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const char* name = sqlite3_column_name(stmt, i);
      // Integers stay numbers, so notnull and pk compare with 1 and not with "1".
      if (sqlite3_column_type(stmt, i) == SQLITE_INTEGER) {
        row[name] = sqlite3_column_int64(stmt, i);
      } else {
        row[name] = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      }
    }
    out.push_back(row);
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

TEST(AssistDatabase, TheMigrationMakesTheTablesIndexesAndCascades) {
  TempDir dir;
  {
    // Lives in its own block, so that this service is gone before the file is opened again below.
    platform::SqlDatabases dbs(dir.path(), tavelo::assist::migrations());
    ASSERT_EQ(must(dbs.load("sqlite:assist.db")), "sqlite:assist.db");
    // The name filter also leaves out the indexes SQLite makes by itself for primary keys, whose
    // names begin with "sqlite_". Sorting makes the comparison independent of creation order.
    EXPECT_EQ(rows(dbs, "SELECT type, name, tbl_name FROM sqlite_master WHERE name LIKE 'assist%' ORDER BY name"),
              Json::parse(R"([
      {"type":"table","name":"assist_conversation","tbl_name":"assist_conversation"},
      {"type":"table","name":"assist_conversation_ref","tbl_name":"assist_conversation_ref"},
      {"type":"index","name":"assist_conversation_ref_note","tbl_name":"assist_conversation_ref"},
      {"type":"index","name":"assist_conversation_workspace_updated","tbl_name":"assist_conversation"},
      {"type":"table","name":"assist_message","tbl_name":"assist_message"},
      {"type":"index","name":"assist_message_conversation","tbl_name":"assist_message"}])"));
    const auto file = dir / "assist.db";
    // "notnull" is quoted because it is also an SQL keyword. pk is the column's place in the
    // primary key counted from 1, and 0 means it is not part of it.
    EXPECT_EQ(schema_rows(file, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('assist_conversation')"),
              Json::parse(R"([
      {"name":"id","type":"TEXT","notnull":1,"pk":1},{"name":"workspace_id","type":"TEXT","notnull":1,"pk":0},
      {"name":"title","type":"TEXT","notnull":0,"pk":0},{"name":"provider","type":"TEXT","notnull":1,"pk":0},
      {"name":"model","type":"TEXT","notnull":1,"pk":0},{"name":"created_at","type":"INTEGER","notnull":1,"pk":0},
      {"name":"updated_at","type":"INTEGER","notnull":1,"pk":0}])"));
    EXPECT_EQ(schema_rows(file, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('assist_message')"),
              Json::parse(R"([
      {"name":"id","type":"TEXT","notnull":1,"pk":1},{"name":"conversation_id","type":"TEXT","notnull":1,"pk":0},
      {"name":"role","type":"TEXT","notnull":1,"pk":0},{"name":"content","type":"TEXT","notnull":1,"pk":0},
      {"name":"created_at","type":"INTEGER","notnull":1,"pk":0}])"));
    // Here pk runs 1, 2, 3: the key is conversation, note and kind together, and created_at stays
    // outside it.
    EXPECT_EQ(schema_rows(file, "SELECT name, pk FROM pragma_table_info('assist_conversation_ref')"), Json::parse(R"([
      {"name":"conversation_id","pk":1},{"name":"note_id","pk":2},{"name":"kind","pk":3},{"name":"created_at","pk":0}])"));
    // Column order is part of the check: with the workspace first, the index can find one
    // workspace's conversations already ordered by update time.
    EXPECT_EQ(schema_rows(file, "SELECT name FROM pragma_index_info('assist_conversation_workspace_updated')"),
              Json::parse(R"([{"name":"workspace_id"},{"name":"updated_at"}])"));
    EXPECT_EQ(schema_rows(file, "SELECT name FROM pragma_index_info('assist_message_conversation')"),
              Json::parse(R"([{"name":"conversation_id"},{"name":"created_at"}])"));
    EXPECT_EQ(schema_rows(file, "SELECT name FROM pragma_index_info('assist_conversation_ref_note')"),
              Json::parse(R"([{"name":"note_id"}])"));

    // Returns the raw result, so that a statement can be required to succeed with must() or
    // expected to fail with ok().
    const auto exec = [&](const std::string& q, Json values) { return dbs.execute("sqlite:assist.db", q, values); };
    for (const char* id : {"c1", "c2"}) {
      // Values are given by position, so they rely on the column order checked above: NULL is the
      // title, the empty text is the model, and 1 and 2 are the two times.
      must(exec("INSERT INTO assist_conversation VALUES ($1, 'local', NULL, 'openai', '', 1, 2)", Json::array({id})));
      // The message id is derived from the conversation's: c1 gets message c1m.
      must(exec("INSERT INTO assist_message VALUES ($1, $2, 'user', 'hi', 3)",
                Json::array({std::string(id) + "m", id})));
      must(exec("INSERT INTO assist_conversation_ref VALUES ($1, 'n1', 'output', 4)", Json::array({id})));
    }
    // One reference per conversation, note and kind; none to a missing conversation.
    EXPECT_FALSE(exec("INSERT INTO assist_conversation_ref VALUES ('c1', 'n1', 'output', 5)", Json::array()).ok());
    // SQLite checks foreign keys only on connections that turn them on, so this also shows that
    // the service does.
    EXPECT_FALSE(exec("INSERT INTO assist_message VALUES ('x', 'nope', 'user', 'hi', 3)", Json::array()).ok());
    EXPECT_FALSE(exec("INSERT INTO assist_conversation_ref VALUES ('nope', 'n1', 'output', 5)", Json::array()).ok());

    // Only the conversation is deleted by hand. Its message and reference must go by cascade,
    // while those of c2 stay.
    must(exec("DELETE FROM assist_conversation WHERE id = 'c1'", Json::array()));
    EXPECT_EQ(rows(dbs, "SELECT conversation_id FROM assist_message"), Json::parse(R"([{"conversation_id":"c2"}])"));
    EXPECT_EQ(rows(dbs, "SELECT conversation_id FROM assist_conversation_ref"),
              Json::parse(R"([{"conversation_id":"c2"}])"));
  }
  // Opened again, and run once more over tables that exist: nothing changes.
  platform::SqlDatabases again(dir.path(), tavelo::assist::migrations());
  must(again.load("sqlite:assist.db"));
  // Two conversations were added and one deleted, so 1 means that reopening kept c2; tables made
  // afresh would give 0.
  EXPECT_EQ(rows(again, "SELECT count(*) AS n FROM assist_conversation"), Json::parse(R"([{"n":1}])"));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "assist.db").c_str(), &db), SQLITE_OK);
    // Runs the SQL directly, without the service deciding whether it is still due. It succeeds
    // only if each statement tolerates objects that already exist.
    EXPECT_EQ(sqlite3_exec(db, tavelo::assist::migrations().at("sqlite:assist.db").at(0).sql.c_str(), nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // Three tables and three indexes, as in the first listing.
  EXPECT_EQ(rows(again, "SELECT count(*) AS n FROM sqlite_master WHERE name LIKE 'assist%'"),
            Json::parse(R"([{"n":6}])"));
  // Pins the description text, so a change to it has to be made here as well.
  EXPECT_EQ(tavelo::assist::migrations().at("sqlite:assist.db").at(0).description,
            "assist conversations, messages and note references");
}

}  // namespace
