#include "lib/search_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "../must.h"
#include "../temp_dir.h"

namespace {

using platform::Json;

constexpr const char* kDb = "sqlite:search.db";

// The statements as the page sends them.
constexpr const char* kPutNotes =
    "INSERT INTO notes(id, digest, title, body, title_terms, body_terms) "
    "SELECT json_extract(value, '$.id'), json_extract(value, '$.digest'), json_extract(value, '$.title'), "
    "json_extract(value, '$.body'), json_extract(value, '$.titleTerms'), json_extract(value, '$.bodyTerms') "
    "FROM json_each($1) WHERE true "
    "ON CONFLICT(id) DO UPDATE SET digest = excluded.digest, title = excluded.title, body = excluded.body, "
    "title_terms = excluded.title_terms, body_terms = excluded.body_terms";
// No trigger may write note_terms on the shell's connections, so the page
// takes a batch's old terms out of the index before the batch is put and adds
// the new ones after, and takes a note's terms out before it is removed.
constexpr const char* kUnindexPut =
    "INSERT INTO note_terms(note_terms, rowid, title_terms, body_terms) "
    "SELECT 'delete', n, title_terms, body_terms FROM notes "
    "WHERE id IN (SELECT json_extract(value, '$.id') FROM json_each($1))";
constexpr const char* kIndexPut =
    "INSERT INTO note_terms(rowid, title_terms, body_terms) SELECT n, title_terms, body_terms FROM notes "
    "WHERE id IN (SELECT json_extract(value, '$.id') FROM json_each($1))";
constexpr const char* kUnindexRemove =
    "INSERT INTO note_terms(note_terms, rowid, title_terms, body_terms) "
    "SELECT 'delete', n, title_terms, body_terms FROM notes WHERE id IN (SELECT value FROM json_each($1))";
constexpr const char* kPutWords =
    "INSERT OR IGNORE INTO words(term, length) SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]') "
    "FROM json_each($1)";
constexpr const char* kRemoveNotes = "DELETE FROM notes WHERE id IN (SELECT value FROM json_each($1))";
constexpr const char* kStamps = "SELECT id, digest FROM notes";
constexpr const char* kQuery =
    "SELECT notes.id, notes.title, notes.body, -note_terms.rank AS score FROM note_terms "
    "JOIN notes ON notes.n = note_terms.rowid WHERE note_terms MATCH $1 ORDER BY note_terms.rank LIMIT $2";
constexpr const char* kFuzzy =
    "SELECT term FROM words WHERE length BETWEEN $1 AND $2 AND edit_distance(term, $3, $4) IS NOT NULL LIMIT 64";

Json note(const std::string& id, const std::string& digest, const std::string& title, const std::string& body,
          const std::string& title_terms, const std::string& body_terms) {
  return {{"id", id},     {"digest", digest},          {"title", title},
          {"body", body}, {"titleTerms", title_terms}, {"bodyTerms", body_terms}};
}

// The page binds a batch as the JSON text of an array, and runs its
// statements in one transaction so the index never lags its notes.
void in_transaction(platform::SqlDatabases& dbs, std::initializer_list<const char*> queries, const Json& batch) {
  const Json values = Json::array({batch.dump()});
  must(dbs.execute(kDb, "BEGIN", nullptr));
  for (const char* query : queries) must(dbs.execute(kDb, query, values));
  must(dbs.execute(kDb, "COMMIT", nullptr));
}

void put(platform::SqlDatabases& dbs, const Json& notes) {
  in_transaction(dbs, {kUnindexPut, kPutNotes, kIndexPut}, notes);
}

void remove_notes(platform::SqlDatabases& dbs, const Json& ids) {
  in_transaction(dbs, {kUnindexRemove, kRemoveNotes}, ids);
}

// The ids of the notes `match` finds, best first.
std::vector<std::string> found(platform::SqlDatabases& dbs, const std::string& match, int limit = 20) {
  std::vector<std::string> ids;
  for (const Json& row : must(dbs.select(kDb, kQuery, Json::array({match, limit})))) {
    ids.push_back(row["id"].get<std::string>());
  }
  return ids;
}

using Ids = std::vector<std::string>;

std::int64_t user_version(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  std::int64_t version = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      version = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return version;
}

class SearchDatabase : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(must(dbs.load(kDb)), kDb); }

  TempDir dir;
  platform::SqlDatabases dbs{dir.path(), tavelo::search_migrations()};
};

TEST_F(SearchDatabase, MatchesFollowPutsUpdatesAndRemovals) {
  put(dbs, Json::array({
               note("n1", "d1", "Cafe list", "Where to sit", "cafe list", "where to sit"),
               note("n2", "d2", "Garden", "Roses and a cafe", "garden", "roses and a cafe"),
               note("n3", "d3", "C++ notes", "templates", "c_2b_2b notes", "templates"),
           }));
  struct Case {
    const char* match;
    Ids ids;
  };
  const Case before[] = {
      {R"("cafe")", {"n1", "n2"}},  // the title hit first: titles weigh twice
      {R"("garden")", {"n2"}},
      {R"(("cafe" OR "cafe"*) AND ("list"*))", {"n1"}},
      {R"("gar"*)", {"n2"}},     // a prefix of three, from the prefix index
      {R"("templ"*)", {"n3"}},   // a longer prefix
      {R"("c_2b_2b")", {"n3"}},  // an encoded term is one token
      {R"("c_2b"*)", {"n3"}},
      {R"("c")", {}},  // and no part of it is one
      {R"("2b")", {}},
      {R"("nothing")", {}},
  };
  for (const Case& c : before) EXPECT_EQ(found(dbs, c.match), c.ids) << c.match;

  // A changed note is matched by its new terms only; a removed one by none.
  put(dbs, Json::array({note("n1", "d1b", "Tea list", "Where to sit", "tea list", "where to sit")}));
  remove_notes(dbs, Json::array({"n2", "not indexed"}));
  const Case after[] = {
      {R"("cafe")", {}},   {R"("tea")", {"n1"}}, {R"("list")", {"n1"}},
      {R"("garden")", {}}, {R"("roses")", {}},   {R"("c_2b_2b")", {"n3"}},
  };
  for (const Case& c : after) EXPECT_EQ(found(dbs, c.match), c.ids) << c.match;
  EXPECT_EQ(must(dbs.select(kDb, std::string(kStamps) + " ORDER BY id", nullptr)),
            Json::parse(R"([{"id":"n1","digest":"d1b"},{"id":"n3","digest":"d3"}])"));
  // The index agrees with its content table: FTS5 checks itself.
  EXPECT_TRUE(dbs.execute(kDb, "INSERT INTO note_terms(note_terms, rank) VALUES ('integrity-check', 1)", nullptr).ok());
}

TEST_F(SearchDatabase, ATitleHitOutranksTheSameTermInABody) {
  // Same lengths, so only the column's weight tells them apart.
  put(dbs, Json::array({
               note("body", "d", "Other", "Plums", "other", "plums"),
               note("title", "d", "Plums", "Other", "plums", "other"),
           }));
  const Json rows = must(dbs.select(kDb, kQuery, Json::array({R"("plums")", 10})));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], "title");
  EXPECT_EQ(rows[1]["id"], "body");
  EXPECT_GT(rows[0]["score"].get<double>(), rows[1]["score"].get<double>());
  EXPECT_GT(rows[1]["score"].get<double>(), 0.0);
  EXPECT_EQ(rows[0]["title"], "Plums");
  EXPECT_EQ(rows[0]["body"], "Other");
  EXPECT_EQ(found(dbs, R"("plums")", 1), Ids{"title"});  // the limit holds
}

TEST_F(SearchDatabase, FuzzyWordsAreFoundWithinTheirEditLimit) {
  const Json words = Json::array({Json::array({"cafe", 4}), Json::array({"cafes", 5}), Json::array({"cart", 4}),
                                  Json::array({"café", 4}), Json::array({"garden", 6}), Json::array({"cafe", 4})});
  EXPECT_EQ(must(dbs.execute(kDb, kPutWords, Json::array({words.dump()}))).rows_affected, 5);  // one twice
  const auto fuzzy = [&](const char* term, int length, int limit) {
    std::set<std::string> terms;
    const Json rows = must(dbs.select(kDb, kFuzzy, Json::array({length - limit, length + limit, term, limit})));
    for (const Json& row : rows) terms.insert(row["term"].get<std::string>());
    return terms;
  };
  using Terms = std::set<std::string>;
  EXPECT_EQ(fuzzy("cafr", 4, 1), (Terms{"cafe", "café"}));
  EXPECT_EQ(fuzzy("cafr", 4, 0), Terms{});
  EXPECT_EQ(fuzzy("cafe", 4, 0), Terms{"cafe"});
  EXPECT_EQ(fuzzy("cafr", 4, 2), (Terms{"cafe", "cafes", "café", "cart"}));
}

TEST(SearchDatabaseFile, ReopensWithItsDataWithoutMigratingAgain) {
  TempDir dir;
  {
    platform::SqlDatabases dbs(dir.path(), tavelo::search_migrations());
    ASSERT_TRUE(dbs.load(kDb).ok());
    put(dbs, Json::array({note("n1", "d1", "Cafe", "", "cafe", "")}));
    must(dbs.execute(kDb, kPutWords, Json::array({R"([["cafe",4]])"})));
  }
  EXPECT_EQ(user_version(dir / "search.db"), 2);
  platform::SqlDatabases dbs(dir.path(), tavelo::search_migrations());
  // Running the schema again would fail on its tables, so a load that works did not.
  ASSERT_EQ(must(dbs.load(kDb)), kDb);
  EXPECT_EQ(found(dbs, R"("caf"*)"), Ids{"n1"});
  EXPECT_EQ(must(dbs.select(kDb, kStamps, nullptr)), Json::parse(R"([{"id":"n1","digest":"d1"}])"));
  EXPECT_EQ(must(dbs.select(kDb, "SELECT term, length FROM words", nullptr)),
            Json::parse(R"([{"term":"cafe","length":4}])"));
  // A note put after the reopening is indexed too: the triggers came back with the file.
  put(dbs, Json::array({note("n2", "d2", "Cake", "", "cake", "")}));
  EXPECT_EQ(found(dbs, R"("ca"*)").size(), 2u);
}

TEST(SearchDatabaseFile, AFileOfTheFirstVersionGetsTheIndexThatAStartReads) {
  TempDir dir;
  {
    auto first = tavelo::search_migrations();
    first.at(kDb).resize(1);
    platform::SqlDatabases dbs(dir.path(), first);
    ASSERT_TRUE(dbs.load(kDb).ok());
    put(dbs, Json::array({note("n1", "d1", "Cafe", "a long body", "cafe", "long body")}));
  }
  EXPECT_EQ(user_version(dir / "search.db"), 1);
  platform::SqlDatabases dbs(dir.path(), tavelo::search_migrations());
  ASSERT_EQ(must(dbs.load(kDb)), kDb);
  EXPECT_EQ(user_version(dir / "search.db"), 2);
  const Json plan = must(dbs.select(kDb, "EXPLAIN QUERY PLAN SELECT id, digest, title FROM notes", nullptr));
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0]["detail"], "SCAN notes USING COVERING INDEX notes_kept");
  EXPECT_EQ(must(dbs.select(kDb, "SELECT id, digest, title FROM notes", nullptr)),
            Json::parse(R"([{"id":"n1","digest":"d1","title":"Cafe"}])"));
}

}  // namespace
