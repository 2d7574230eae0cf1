#include "platform/services/sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <set>

#include "../must.h"
#include "../temp_dir.h"

namespace {

using namespace platform;

// One integer answer read from the file over a connection of its own, so the
// file is checked without the code under test.
std::int64_t ask_file(const std::filesystem::path& file, const char* query) {
  sqlite3* db = nullptr;
  std::int64_t answer = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, query, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      answer = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return answer;
}

std::int64_t table_count(const std::filesystem::path& file, const std::string& table) {
  const std::string query = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'";
  return ask_file(file, query.c_str());
}

TEST(SqlDatabases, MigrationsRunOnceAcrossLoadsAndRestarts) {
  TempDir dir;
  const auto folder = dir / "config/tavelo";  // not there yet: load makes it
  const std::string db = "sqlite:notes.db";
  // Listed out of order: 2 needs the table of 1.
  std::vector<Migration> migrations = {
      {2, "seed", "INSERT INTO notes(title) VALUES ('from migration 2');"},
      {1, "notes", "CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT NOT NULL);"},
  };
  const std::string titles = "SELECT title FROM notes ORDER BY id";

  {
    SqlDatabases dbs(folder, {{db, migrations}});
    EXPECT_EQ(must(dbs.load(db)), db);
    EXPECT_EQ(must(dbs.execute(db, "INSERT INTO notes(title) VALUES (?)", Json::array({"mine"}))).rows_affected, 1);
    // Loading again keeps the open connection: its temporary table is still there.
    must(dbs.execute(db, "CREATE TEMP TABLE scratch(x)", nullptr));
    EXPECT_EQ(must(dbs.load(db)), db);
    EXPECT_TRUE(dbs.select(db, "SELECT x FROM scratch", nullptr).ok());
    EXPECT_TRUE(dbs.close(db));
    EXPECT_EQ(must(dbs.load(db)), db);
    EXPECT_EQ(must(dbs.select(db, titles, nullptr)).dump(), R"([{"title":"from migration 2"},{"title":"mine"}])");
  }

  // A restart that also brings a newer migration: only that one runs.
  migrations.push_back({3, "more", "INSERT INTO notes(title) VALUES ('from migration 3');"});
  SqlDatabases dbs(folder, {{db, migrations}});
  EXPECT_EQ(must(dbs.load(db)), db);
  EXPECT_EQ(must(dbs.select(db, titles, nullptr)).dump(),
            R"([{"title":"from migration 2"},{"title":"mine"},{"title":"from migration 3"}])");
  EXPECT_EQ(must(dbs.select(db, "PRAGMA user_version", nullptr)).dump(), R"([{"user_version":3}])");
  dbs.close_all();
  EXPECT_EQ(ask_file(folder / "notes.db", "PRAGMA user_version"), 3);
}

TEST(SqlDatabases, FailedMigrationLeavesVersionAndSchemaAsTheyWere) {
  TempDir dir;
  const std::string db = "sqlite:broken.db";
  const std::vector<Migration> migrations = {
      {1, "first", "CREATE TABLE a(x);"},
      {2, "second", "CREATE TABLE b(x); INSERT INTO missing VALUES (1);"},
  };
  SqlDatabases dbs(dir.path(), {{db, migrations}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto r = dbs.load(db);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "migration 2 (second) failed: no such table: missing");
    EXPECT_EQ(ask_file(dir / "broken.db", "PRAGMA user_version"), 1);
    EXPECT_EQ(table_count(dir / "broken.db", "a"), 1);
    EXPECT_EQ(table_count(dir / "broken.db", "b"), 0);
    EXPECT_EQ(dbs.execute(db, "SELECT 1", nullptr).error(), "database sqlite:broken.db is not loaded");
  }
}

TEST(SqlDatabases, ForeignKeysAreEnforcedOnEveryConnection) {
  TempDir dir;
  const std::string db = "sqlite:fk.db";
  const std::map<std::string, std::vector<Migration>> migrations = {
      {db,
       {{1, "folders and notes",
         "CREATE TABLE folders(id INTEGER PRIMARY KEY);"
         "CREATE TABLE notes(id INTEGER PRIMARY KEY, folder INTEGER REFERENCES folders(id));"}}}};
  for (int run = 0; run < 2; ++run) {  // the second run opens the file afresh
    SqlDatabases dbs(dir.path(), migrations);
    ASSERT_TRUE(dbs.load(db).ok());
    const auto r = dbs.execute(db, "INSERT INTO notes(folder) VALUES (?)", Json::array({42}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "FOREIGN KEY constraint failed");
    must(dbs.execute(db, "INSERT OR IGNORE INTO folders(id) VALUES (7)", nullptr));
    EXPECT_EQ(must(dbs.execute(db, "INSERT INTO notes(folder) VALUES (?)", Json::array({7}))).rows_affected, 1);
  }
  EXPECT_EQ(ask_file(dir / "fk.db", "SELECT count(*) FROM notes"), 2);
}

TEST(SqlDatabases, ValuesAreBoundByTypeAndStoredVerbatim) {
  TempDir dir;
  const std::string db = "sqlite:values.db";
  SqlDatabases dbs(dir.path(), {{db, {{1, "t", "CREATE TABLE t(v);"}}}});
  ASSERT_TRUE(dbs.load(db).ok());
  struct Case {
    Json value;
    Json stored;
    const char* type;
  };
  const Case cases[] = {
      {nullptr, nullptr, "null"},
      {true, 1, "integer"},
      {false, 0, "integer"},
      {42, 42, "integer"},
      {-7, -7, "integer"},
      {9007199254740993LL, 9007199254740993LL, "integer"},
      {2.5, 2.5, "real"},
      {18446744073709551615ULL, 18446744073709551615.0, "real"},
      {"x'); DROP TABLE t; --", "x'); DROP TABLE t; --", "text"},
      {"", "", "text"},
      {"ünïcødé ✓", "ünïcødé ✓", "text"},
      {Json::array({1, "a"}), R"([1,"a"])", "text"},
      {Json{{"k", 1}, {"a", nullptr}}, R"({"k":1,"a":null})", "text"},
  };
  for (const Case& c : cases) {
    const auto inserted = must(dbs.execute(db, "INSERT INTO t(v) VALUES (?)", Json::array({c.value})));
    EXPECT_EQ(inserted.rows_affected, 1) << c.value.dump();
    const Json rows = must(
        dbs.select(db, "SELECT v, typeof(v) AS type FROM t WHERE rowid = ?", Json::array({inserted.last_insert_id})));
    EXPECT_EQ(rows, Json::array({Json{{"v", c.stored}, {"type", c.type}}})) << c.value.dump();
  }
  EXPECT_EQ(table_count(dir / "values.db", "t"), 1);
  EXPECT_EQ(ask_file(dir / "values.db", "SELECT count(*) FROM t"), static_cast<std::int64_t>(std::size(cases)));
}

TEST(SqlDatabases, SelectKeepsColumnOrderAndValueTypes) {
  TempDir dir;
  const std::string db = "sqlite:select.db";
  SqlDatabases dbs(dir.path(), {{db, {}}});
  ASSERT_TRUE(dbs.load(db).ok());
  const Json rows = must(dbs.select(db, "SELECT 1 AS z, 2.5 AS a, 'text' AS m, NULL AS n, x'00ff10' AS b", nullptr));
  EXPECT_EQ(rows.dump(), R"([{"z":1,"a":2.5,"m":"text","n":null,"b":[0,255,16]}])");
  EXPECT_EQ(must(dbs.select(db, "SELECT 1 AS x WHERE 0", nullptr)), Json::array());
}

TEST(SqlDatabases, ExecuteCountsChangesAndNumberedParametersPickTheirValue) {
  TempDir dir;
  const std::string db = "sqlite:exec.db";
  SqlDatabases dbs(dir.path(), {{db, {{1, "t", "CREATE TABLE t(v INTEGER); CREATE TABLE pair(a, b);"}}}});
  ASSERT_TRUE(dbs.load(db).ok());
  for (int v = 1; v <= 3; ++v) must(dbs.execute(db, "INSERT INTO t(v) VALUES (?)", Json::array({v})));
  const auto updated = must(dbs.execute(db, "UPDATE t SET v = v * 10 WHERE v >= ?", Json::array({2})));
  EXPECT_EQ(updated.rows_affected, 2);
  EXPECT_EQ(updated.last_insert_id, 3);

  must(dbs.execute(db, "INSERT INTO pair(a, b) VALUES ($2, $1)", Json::array({"first", "second"})));
  EXPECT_EQ(must(dbs.select(db, "SELECT a, b FROM pair", nullptr)).dump(), R"([{"a":"second","b":"first"}])");
}

TEST(SqlDatabases, RefusedQueriesAnswerWhyAndChangeNothing) {
  TempDir dir;
  const std::string db = "sqlite:refuse.db";
  SqlDatabases dbs(dir.path(), {{db, {{1, "t", "CREATE TABLE t(v);"}}}});
  ASSERT_TRUE(dbs.load(db).ok());
  struct Case {
    const char* query;
    Json values;
    const char* error;
  };
  const Case cases[] = {
      {"SELEC 1", nullptr, "near \"SELEC\": syntax error"},
      {"SELECT * FROM nowhere", nullptr, "no such table: nowhere"},
      {"INSERT INTO t(v) VALUES (1); DROP TABLE t", nullptr, "the query must be one SQL statement"},
      {"INSERT INTO t(v) VALUES (?)", Json::array(), "the query's parameter ?1 has no value (0 given)"},
      {"INSERT INTO t(v) VALUES ($2)", Json::array({1}), "the query's parameter $2 has no value (1 given)"},
      {"  -- nothing here", nullptr, "the query holds no SQL statement"},
  };
  for (const Case& c : cases) {
    const auto r = dbs.execute(db, c.query, c.values);
    ASSERT_FALSE(r.ok()) << c.query;
    EXPECT_EQ(r.error(), c.error) << c.query;
    const auto s = dbs.select(db, c.query, c.values);
    ASSERT_FALSE(s.ok()) << c.query;
    EXPECT_EQ(s.error(), c.error) << c.query;
  }
  // A trailing semicolon and comment are still one statement.
  must(dbs.execute(db, "INSERT INTO t(v) VALUES (1); -- done", nullptr));
  EXPECT_EQ(ask_file(dir / "refuse.db", "SELECT count(*) FROM t"), 1);
}

TEST(SqlDatabases, OnlyRegisteredPlainFileNamesOpen) {
  TempDir dir;
  const auto folder = dir / "config";
  const Migration make_table{1, "t", "CREATE TABLE t(v);"};
  struct Case {
    const char* name;
    bool registered;
    std::string error;
  };
  const auto malformed = [](const std::string& name) {
    return "database name " + name + " must be \"sqlite:\" followed by a plain file name";
  };
  const Case cases[] = {
      {"sqlite:other.db", false, "database sqlite:other.db is not registered"},
      {"other.db", false, "database other.db is not registered"},
      {"notes.db", true, malformed("notes.db")},
      {"sqlite:", true, malformed("sqlite:")},
      {"sqlite:..", true, malformed("sqlite:..")},
      {"sqlite:../escape.db", true, malformed("sqlite:../escape.db")},
      {"sqlite:sub/x.db", true, malformed("sqlite:sub/x.db")},
      {"sqlite:/tmp/x.db", true, malformed("sqlite:/tmp/x.db")},
  };
  std::map<std::string, std::vector<Migration>> migrations;
  for (const Case& c : cases) {
    if (c.registered) migrations[c.name] = {make_table};
  }
  SqlDatabases dbs(folder, migrations);
  for (const Case& c : cases) {
    const auto r = dbs.load(c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.db"));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(SqlDatabases, OnlyLoadedDatabasesAnswerAndCloseSaysWhetherOneWasOpen) {
  TempDir dir;
  const std::string db = "sqlite:a.db";
  SqlDatabases dbs(dir.path(), {{db, {}}, {"sqlite:b.db", {}}});
  EXPECT_EQ(dbs.execute(db, "SELECT 1", nullptr).error(), "database sqlite:a.db is not loaded");
  EXPECT_EQ(dbs.select(db, "SELECT 1", nullptr).error(), "database sqlite:a.db is not loaded");
  EXPECT_FALSE(dbs.close(db));
  EXPECT_FALSE(dbs.close_all());
  ASSERT_TRUE(dbs.load(db).ok());
  ASSERT_TRUE(dbs.load("sqlite:b.db").ok());
  EXPECT_TRUE(dbs.close(db));
  EXPECT_FALSE(dbs.close(db));
  EXPECT_EQ(dbs.select(db, "SELECT 1", nullptr).error(), "database sqlite:a.db is not loaded");
  EXPECT_TRUE(dbs.select("sqlite:b.db", "SELECT 1", nullptr).ok());
  EXPECT_TRUE(dbs.close_all());
  EXPECT_FALSE(dbs.select("sqlite:b.db", "SELECT 1", nullptr).ok());
}

// Every file under `folder`, as paths relative to it.
std::set<std::string> files_under(const std::filesystem::path& folder) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    files.insert(std::filesystem::relative(entry.path(), folder).string());
  }
  return files;
}

// The page's SQL reaches its own file only: every way out of the folder, into
// the library's settings or to raw pointers is refused, and the file and the
// folders around it are as they were.
TEST(SqlDatabases, HostileQueriesAreRefusedAndTouchNothingOutsideTheFile) {
  using namespace std::string_literals;
  TempDir dir;
  const auto folder = dir / "config";
  const auto outside = (dir / "outside.db").string();
  const std::string db = "sqlite:hostile.db";
  SqlDatabases dbs(folder, {{db, {{1, "t", "CREATE TABLE t(v); CREATE VIRTUAL TABLE f USING fts4(x);"}}}});
  ASSERT_TRUE(dbs.load(db).ok());
  must(dbs.execute(db, "INSERT INTO t(v) VALUES ('kept')", nullptr));

  const std::string refused = "not authorized";
  struct Case {
    std::string query;
    Json values;
    std::string error;  // empty: the query runs
  };
  const Case cases[] = {
      {"ATTACH DATABASE $1 AS o", Json::array({outside}), refused},
      {"ATTACH DATABASE '" + outside + "' AS o", nullptr, refused},
      {"ATTACH DATABASE ':memory:' AS m", nullptr, refused},
      {"DETACH DATABASE main", nullptr, refused},
      // VACUUM INTO attaches its target while it runs.
      {"VACUUM INTO $1", Json::array({outside}), "authorization denied"},
      {"VACUUM INTO '" + outside + "'", nullptr, "authorization denied"},
      {"PRAGMA temp_store_directory = '" + dir.path().string() + "'", nullptr, refused},
      {"PRAGMA writable_schema = ON", nullptr, refused},
      {"PRAGMA journal_mode = OFF", nullptr, refused},
      {"PRAGMA main.mmap_size = 1000000", nullptr, refused},
      {"pragma Cache_Size", nullptr, refused},
      {"SELECT * FROM pragma_compile_options", nullptr, refused},
      // The one-argument form leaks an address; the two-argument one installs a
      // pointer that the next fts3 table calls through.
      {"SELECT hex(fts3_tokenizer('simple'))", nullptr, "not authorized to use function: fts3_tokenizer"},
      {"SELECT FTS3_Tokenizer('evil', x'4141414141414141')", nullptr, "not authorized to use function: FTS3_Tokenizer"},
      {"CREATE VIRTUAL TABLE v USING fts3(tokenize=evil)", nullptr, "unknown tokenizer: evil"},
      // Text after a NUL would be cut off before the one-statement check.
      {"SELECT 1\0; ATTACH DATABASE 'x.db' AS o"s, nullptr, "the query holds a NUL character"},
      {"INSERT INTO t(v) VALUES (1)\0"s, nullptr, "the query holds a NUL character"},
      // Defensive mode: the shadow tables of a virtual table are not the page's to write.
      {"INSERT INTO f_segdir(level, idx) VALUES (0, 0)", nullptr, "table f_segdir may not be modified"},
      // The schema is not trusted: a view may not reach a virtual table.
      {"CREATE VIEW vf AS SELECT * FROM f", nullptr, ""},
      {"SELECT * FROM vf", nullptr, "unsafe use of virtual table \"f\""},
      // What the store and the migrations need still works.
      {"PRAGMA foreign_keys", nullptr, ""},
      {"PRAGMA user_version", nullptr, ""},
      {"PRAGMA data_version", nullptr, ""},  // FTS5 reads it
      {"PRAGMA main.foreign_keys = ON", nullptr, ""},
      {"INSERT INTO f(x) VALUES ('searchable words')", nullptr, ""},
      {"SELECT x FROM f WHERE f MATCH 'words'", nullptr, ""},
  };
  for (const Case& c : cases) {
    const auto r = dbs.execute(db, c.query, c.values);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.query << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.query;
      EXPECT_EQ(r.error(), c.error) << c.query;
    }
    if (c.query.starts_with("SELECT") || c.query.starts_with("PRAGMA")) {
      const auto s = dbs.select(db, c.query, c.values);
      EXPECT_EQ(s.ok(), c.error.empty()) << c.query;
      if (!s.ok()) {
        EXPECT_EQ(s.error(), c.error) << c.query;
      }
    }
  }
  EXPECT_EQ(must(dbs.select(db, "SELECT v FROM t", nullptr)).dump(), R"([{"v":"kept"}])");
  EXPECT_EQ(must(dbs.select(db, "PRAGMA foreign_keys", nullptr)).dump(), R"([{"foreign_keys":1}])");
  dbs.close_all();
  EXPECT_EQ(files_under(dir.path()), (std::set<std::string>{"config", "config/hostile.db"}));
  EXPECT_EQ(ask_file(folder / "hostile.db", "SELECT count(*) FROM t"), 1);
}

// A result becomes one JSON text on the main thread, a BLOB one number per
// byte: past the cap the query fails before its JSON is built.
TEST(SqlDatabases, ResultsPastTheSizeCapAreRefused) {
  TempDir dir;
  const std::string db = "sqlite:big.db";
  SqlDatabases dbs(dir.path(), {{db, {{1, "t", "CREATE TABLE t(v);"}}}});
  ASSERT_TRUE(dbs.load(db).ok());
  const std::string too_large = "the query's result is larger than 16 MiB as JSON; select fewer rows or smaller values";
  struct Case {
    const char* query;
    std::int64_t rows;  // -1: refused
  };
  const Case cases[] = {
      {"SELECT zeroblob(1000) AS b", 1},
      {"SELECT zeroblob(10000000) AS b", -1},
      {"SELECT printf('%.*c', 8000000, 'x') AS text", 1},
      {"SELECT printf('%.*c', 9000000, 'x') AS a, printf('%.*c', 9000000, 'y') AS b", -1},
      // Many small rows add up as well.
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 100000) SELECT i FROM n", 100000},
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 1000000) SELECT i, i AS j FROM n", -1},
  };
  for (const Case& c : cases) {
    const auto r = dbs.select(db, c.query, nullptr);
    if (c.rows < 0) {
      ASSERT_FALSE(r.ok()) << c.query;
      EXPECT_EQ(r.error(), too_large) << c.query;
    } else {
      ASSERT_TRUE(r.ok()) << c.query << ": " << r.error();
      EXPECT_EQ(static_cast<std::int64_t>(r.value().size()), c.rows) << c.query;
    }
  }
  // No value may outgrow a result: SQLite would build it before the cap is looked at.
  EXPECT_EQ(dbs.select(db, "SELECT length(zeroblob(200000000)) AS n", nullptr).error(), "string or blob too big");
  EXPECT_EQ(dbs.execute(db, "INSERT INTO t(v) VALUES (zeroblob(20000000))", nullptr).error(), "string or blob too big");
  // The connection is free again after a refused result.
  must(dbs.execute(db, "INSERT INTO t(v) VALUES (zeroblob(10000000))", nullptr));
  EXPECT_EQ(dbs.select(db, "SELECT v FROM t", nullptr).error(), too_large);
  EXPECT_EQ(must(dbs.select(db, "SELECT length(v) AS n FROM t", nullptr)).dump(), R"([{"n":10000000}])");
}

TEST(SqlDatabases, AQueryThatNeverEndsIsStoppedAndTheConnectionWorksAfter) {
  TempDir dir;
  const std::string db = "sqlite:endless.db";
  SqlDatabases dbs(dir.path(), {{db, {{1, "t", "CREATE TABLE t(v);"}}}}, std::chrono::milliseconds(300));
  ASSERT_TRUE(dbs.load(db).ok());
  const std::string stopped = "the query ran too long and was stopped";
  const char* endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c";
  EXPECT_EQ(dbs.select(db, endless, nullptr).error(), stopped);
  EXPECT_EQ(dbs.execute(db, std::string("INSERT INTO t(v) ") + endless, nullptr).error(), stopped);
  EXPECT_EQ(must(dbs.select(db, "SELECT count(*) AS n FROM t", nullptr)).dump(), R"([{"n":0}])");
}

// edit_distance(a, b, limit) answered over a loaded connection.
Json edit_distance(SqlDatabases& dbs, const std::string& db, const Json& a, const Json& b, const Json& limit) {
  const auto rows = must(dbs.select(db, "SELECT edit_distance($1, $2, $3) AS d", Json::array({a, b, limit})));
  return rows.empty() ? Json("no row") : rows[0]["d"];
}

TEST(SqlEditDistance, CountsEditsInUtf16UnitsWithinTheLimit) {
  TempDir dir;
  const std::string db = "sqlite:words.db";
  SqlDatabases dbs(dir.path(), {{db, {}}});
  ASSERT_TRUE(dbs.load(db).ok());
  struct Case {
    Json a;
    Json b;
    Json limit;
    Json distance;  // null: more than the limit, or a NULL argument
  };
  const Json null = nullptr;
  const Case cases[] = {
      {"", "", 0, 0},
      {"", "abc", 3, 3},
      {"abc", "", 2, null},
      {"cafe", "cafe", 0, 0},
      {"cafe", "cafes", 1, 1},  // insert
      {"cafes", "cafe", 1, 1},  // delete
      {"cafe", "cafr", 1, 1},   // substitute
      {"cafe", "cafr", 0, null},
      {"cafe", "caef", 2, 2},  // a transposition is two edits
      {"cafe", "caef", 1, null},
      {"kitten", "sitting", 3, 3},
      {"kitten", "sitting", 2, null},
      {"flaw", "lawn", 2, 2},
      {"abcdef", "azcdez", 2, 2},        // edits at both ends, a shared middle
      {"café", "cafe", 1, 1},            // é is one unit
      {"a\xF0\x9F\x98\x80", "a", 2, 2},  // U+1F600 is two units
      {"a\xF0\x9F\x98\x80", "a", 1, null},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", 1, 1},  // neighbours share their high surrogate
      {"abc", "xyz", 100, 3},                          // the limit is clamped to 64
      {"abc", "abd", -5, null},                        // and to 0
      {std::string(70, 'a'), "", 70, null},
      {std::string(64, 'a'), "", 70, 64},
      {null, "a", 3, null},
      {"a", null, 3, null},
      {"a", "b", null, null},
      {12, 13, 1, 1},  // numbers are compared as their text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edit_distance(dbs, db, c.a, c.b, c.limit), c.distance)
        << c.a.dump() << " " << c.b.dump() << " limit " << c.limit.dump();
  }
  // A BLOB is read as the text of its bytes, an empty one as the empty text.
  EXPECT_EQ(
      must(dbs.select(db, "SELECT edit_distance(x'', 'ab', 2) AS d, edit_distance(x'6162', 'ab', 0) AS e", nullptr)),
      Json::parse(R"([{"d":2,"e":0}])"));
}

// The full table of the distance, without band or early exit, to check the fast one against.
int plain_edit_distance(const std::u16string& a, const std::u16string& b) {
  std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int>(i);
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
  }
  return d[a.size()][b.size()];
}

TEST(SqlEditDistance, AgreesWithThePlainTableOnManyPairs) {
  TempDir dir;
  const std::string db = "sqlite:words.db";
  SqlDatabases dbs(dir.path(), {{db, {}}});
  ASSERT_TRUE(dbs.load(db).ok());
  // Letters of one, two and four UTF-8 bytes; the last is two UTF-16 units.
  struct Letter {
    std::string utf8;
    std::u16string utf16;
  };
  const Letter letters[] = {{"a", u"a"}, {"b", u"b"}, {"\xC3\xA9", u"\u00E9"}, {"\xF0\x9F\x98\x80", u"\U0001F600"}};
  std::mt19937 random(7);
  const auto word = [&](std::string& utf8, std::u16string& utf16) {
    const int length = static_cast<int>(random() % 7);
    for (int i = 0; i < length; ++i) {
      const Letter& l = letters[random() % std::size(letters)];
      utf8 += l.utf8;
      utf16 += l.utf16;
    }
  };
  int within = 0;
  int beyond = 0;
  for (int round = 0; round < 300; ++round) {
    std::string a8, b8;
    std::u16string a16, b16;
    word(a8, a16);
    word(b8, b16);
    const int limit = static_cast<int>(random() % 5);
    const int expected = plain_edit_distance(a16, b16);
    const Json answer = edit_distance(dbs, db, a8, b8, limit);
    if (expected <= limit) {
      ++within;
      EXPECT_EQ(answer, expected) << a8 << " / " << b8 << " limit " << limit;
    } else {
      ++beyond;
      EXPECT_EQ(answer, nullptr) << a8 << " / " << b8 << " limit " << limit << " distance " << expected;
    }
  }
  // Both sides of the limit were tried.
  EXPECT_GT(within, 30);
  EXPECT_GT(beyond, 30);
}

// The schema of a file is not trusted, yet a view may call edit_distance: it
// is marked harmless.
TEST(SqlEditDistance, IsAllowedInTheSchemasViews) {
  TempDir dir;
  const std::string db = "sqlite:words.db";
  SqlDatabases dbs(dir.path(), {{db,
                                 {{1, "near words",
                                   "CREATE TABLE w(term TEXT);"
                                   "CREATE VIEW near_cafe AS SELECT term FROM w "
                                   "WHERE edit_distance(term, 'cafe', 1) IS NOT NULL;"}}}});
  ASSERT_TRUE(dbs.load(db).ok());
  must(dbs.execute(db, "INSERT INTO w(term) VALUES ('cafe'), ('cafr'), ('cart'), ('caf')", nullptr));
  EXPECT_EQ(must(dbs.select(db, "SELECT term FROM near_cafe ORDER BY term", nullptr)).dump(),
            R"([{"term":"caf"},{"term":"cafe"},{"term":"cafr"}])");
}

TEST(SqlOperations, AnswerInTheWireShapes) {
  TempDir dir;
  const std::string db = "sqlite:wire.db";
  SqlDatabases dbs(dir.path(), {{db, {{1, "t", "CREATE TABLE t(v);"}}}});
  struct Step {
    const char* operation;
    Json args;
    Json answer;
  };
  const Step steps[] = {
      {"load", {{"db", db}}, db},
      {"execute",
       {{"db", db}, {"query", "INSERT INTO t(v) VALUES (?), (?)"}, {"values", {5, "five"}}},
       Json::array({2, 2})},
      {"select",
       {{"db", db}, {"query", "SELECT v FROM t ORDER BY rowid"}},
       Json::array({Json{{"v", 5}}, Json{{"v", "five"}}})},
      {"close", {{"db", "sqlite:other.db"}}, false},
      {"close", Json::object(), true},
      {"close", Json::object(), false},
  };
  for (const Step& step : steps) {
    const auto r = sql_operation(dbs, step.operation, step.args);
    ASSERT_TRUE(r.ok()) << step.operation << ": " << r.error();
    EXPECT_EQ(r.value(), step.answer) << step.operation;
  }
}

TEST(SqlOperations, MissingOrWronglyTypedArgumentsAreRejected) {
  TempDir dir;
  const std::string db = "sqlite:wire.db";
  SqlDatabases dbs(dir.path(), {{db, {}}});
  ASSERT_TRUE(dbs.load(db).ok());
  struct Case {
    const char* operation;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"load", Json::object(), "missing argument `db`"},
      {"load", {{"db", 5}}, "argument `db` must be a string"},
      {"load", Json::array({db}), "the arguments must be an object"},
      {"execute", {{"db", db}}, "missing argument `query`"},
      {"execute", {{"db", db}, {"query", 1}}, "argument `query` must be a string"},
      {"select", {{"db", db}, {"query", "SELECT ?"}, {"values", "x"}}, "argument `values` must be an array"},
      {"close", {{"db", true}}, "argument `db` must be a string"},
      {"drop", {{"db", db}}, "unknown sql operation drop"},
  };
  for (const Case& c : cases) {
    const auto r = sql_operation(dbs, c.operation, c.args);
    ASSERT_FALSE(r.ok()) << c.operation << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.operation << " " << c.args.dump();
  }
}

}  // namespace
