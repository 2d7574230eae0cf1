#include "platform/services/sql.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/atomic_write.h"

namespace platform {
namespace {

constexpr std::string_view kScheme = "sqlite:";

struct FinalizeStatement {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

Error sqlite_error(sqlite3* db) { return Error{sqlite3_errmsg(db)}; }

// Runs a script of statements; the error is SQLite's own text.
Result<void> run_script(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  Error error{message != nullptr ? message : sqlite3_errmsg(db)};
  sqlite3_free(message);
  return error;
}

Result<int> user_version(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &raw, nullptr) != SQLITE_OK) return sqlite_error(db);
  Statement stmt(raw);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return sqlite_error(db);
  return sqlite3_column_int(stmt.get(), 0);
}

// Each migration newer than the file's user_version runs in its own transaction
// together with the version bump, so a failure leaves the file as it was and a
// migration that went through is never run again.
Result<void> migrate(sqlite3* db, std::vector<Migration> migrations) {
  std::stable_sort(migrations.begin(), migrations.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (std::size_t i = 1; i < migrations.size(); ++i) {
    // The second of two equal versions would be skipped for good without a word.
    if (migrations[i].version == migrations[i - 1].version) {
      return Error{"migration version " + std::to_string(migrations[i].version) + " is registered twice"};
    }
  }
  auto version = user_version(db);
  if (!version) return Error{version.error()};
  for (const Migration& m : migrations) {
    if (m.version <= version.value()) continue;
    auto r = run_script(db, "BEGIN");
    if (r) r = run_script(db, m.sql);
    if (r) r = run_script(db, "PRAGMA user_version = " + std::to_string(m.version));
    if (r) r = run_script(db, "COMMIT");
    if (!r) {
      // SQLite may have rolled back already (then this one fails, which is fine).
      (void)run_script(db, "ROLLBACK");
      return Error{"migration " + std::to_string(m.version) + " (" + m.description + ") failed: " + r.error()};
    }
  }
  return {};
}

// A result goes to the page as one JSON text built on the main thread, so its
// size is bounded: a BLOB alone (one number per byte) could take gigabytes.
constexpr std::size_t kMaxResultBytes = 16 * 1024 * 1024;
constexpr const char* kResultTooLarge =
    "the query's result is larger than 16 MiB as JSON; select fewer rows or smaller values";

// The page's SQL may read and write its own file and nothing else: no other
// file through ATTACH or VACUUM INTO, no setting of the library beyond the two
// pragmas the migrations and the store use (and data_version, which only reads
// and which FTS5 asks for on its own), and not fts3_tokenizer, which hands out
// and takes raw function pointers.
int authorize(void*, int action, const char* arg1, const char* arg2, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:  // VACUUM INTO attaches its target, so this refuses it as well
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      return arg1 != nullptr &&
                     (sqlite3_stricmp(arg1, "foreign_keys") == 0 || sqlite3_stricmp(arg1, "user_version") == 0 ||
                      sqlite3_stricmp(arg1, "data_version") == 0)
                 ? SQLITE_OK
                 : SQLITE_DENY;
    case SQLITE_FUNCTION:
      return arg2 != nullptr && sqlite3_stricmp(arg2, "fts3_tokenizer") == 0 ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

// Defensive mode keeps the page from writing the schema tables or the file's
// raw pages; an untrusted schema keeps functions with side effects out of
// views and triggers that a crafted file could bring.
Result<void> harden(sqlite3* db) {
  int on = -1;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &on) != SQLITE_OK || on != 1 ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &on) != SQLITE_OK || on != 0 ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, &on) != SQLITE_OK || on != 0 ||
      sqlite3_set_authorizer(db, authorize, nullptr) != SQLITE_OK) {
    return sqlite_error(db);
  }
  // No single value may be larger than a whole result can be: SQLite would
  // build it in memory before the result's cap is looked at.
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxResultBytes));
  return {};
}

// edit_distance(a, b, limit): the Levenshtein distance between two texts in
// UTF-16 code units (a code point above U+FFFF counts two, as in JavaScript
// strings), or NULL when it is more than `limit` (clamped to 0..64) or an
// argument is NULL. A typo-tolerant lookup runs it over every candidate word
// for each keystroke, so it only fills the cells within `limit` of the
// diagonal, stops once a whole row is past the limit, and allocates nothing
// after the first calls on a thread.
constexpr std::int64_t kMaxEditLimit = 64;

// A byte that does not start a well-formed UTF-8 sequence counts as one unit.
void to_utf16(const unsigned char* text, std::size_t size, std::vector<char16_t>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = text[i];
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || i + length > size) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    bool valid = true;
    for (std::size_t k = 1; k < length; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (text[i + k] & 0x3F);
    }
    if (!valid || c > 0x10FFFF) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    if (c > 0xFFFF) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += length;
  }
}

// The distance between a and b when it is at most `limit`, else limit + 1.
int bounded_edit_distance(std::u16string_view a, std::u16string_view b, int limit, std::vector<int>& row) {
  // A shared start or end never changes the distance and is cheap to drop.
  while (!a.empty() && !b.empty() && a.front() == b.front()) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  while (!a.empty() && !b.empty() && a.back() == b.back()) {
    a.remove_suffix(1);
    b.remove_suffix(1);
  }
  const int n = static_cast<int>(a.size());
  const int m = static_cast<int>(b.size());
  const int over = limit + 1;
  if (std::abs(n - m) > limit) return over;
  if (n == 0 || m == 0) return std::max(n, m);

  // row[j] is the distance between a[0, i) and b[0, j); cells out of the band hold `over`.
  row.assign(static_cast<std::size_t>(m) + 1, over);
  for (int j = 0; j <= std::min(m, limit); ++j) row[j] = j;
  for (int i = 1; i <= n; ++i) {
    const int lo = std::max(1, i - limit);
    const int hi = std::min(m, i + limit);
    int diagonal = row[lo - 1];
    row[lo - 1] = lo == 1 ? std::min(i, over) : over;
    int best = row[lo - 1];
    for (int j = lo; j <= hi; ++j) {
      const int up = row[j];
      const int cell = std::min({diagonal + (a[i - 1] == b[j - 1] ? 0 : 1), up + 1, row[j - 1] + 1, over});
      diagonal = up;
      row[j] = cell;
      best = std::min(best, cell);
    }
    if (best > limit) return over;
  }
  return row[m];
}

void edit_distance(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL || sqlite3_value_type(args[1]) == SQLITE_NULL ||
      sqlite3_value_type(args[2]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const int limit = static_cast<int>(std::clamp<std::int64_t>(sqlite3_value_int64(args[2]), 0, kMaxEditLimit));
  thread_local std::vector<char16_t> a;
  thread_local std::vector<char16_t> b;
  thread_local std::vector<int> row;
  // Text first, then its size: asking for the size first could convert the value twice.
  const unsigned char* a_text = sqlite3_value_text(args[0]);
  const auto a_size = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
  const unsigned char* b_text = sqlite3_value_text(args[1]);
  const auto b_size = static_cast<std::size_t>(sqlite3_value_bytes(args[1]));
  if (a_text == nullptr || b_text == nullptr) {  // out of memory
    sqlite3_result_error_nomem(context);
    return;
  }
  to_utf16(a_text, a_size, a);
  to_utf16(b_text, b_size, b);
  const int distance = bounded_edit_distance({a.data(), a.size()}, {b.data(), b.size()}, limit, row);
  if (distance > limit) {
    sqlite3_result_null(context);
  } else {
    sqlite3_result_int(context, distance);
  }
}

// Functions every connection has besides SQLite's own.
Result<void> add_functions(sqlite3* db) {
  if (sqlite3_create_function_v2(db, "edit_distance", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 edit_distance, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return sqlite_error(db);
  }
  return {};
}

// Queries run on the main thread, so one that never ends (a recursive query
// without a limit) would freeze the window for good: a page's query is stopped
// once SQLite has worked on it for the connection's time limit.
constexpr const char* kQueryTooLong = "the query ran too long and was stopped";
using Clock = std::chrono::steady_clock;

// Only SQLite's own work counts, not the building of rows between steps.
class TimeLimit {
 public:
  TimeLimit(sqlite3* db, Clock::duration limit) : db_(db), left_(limit) {
    sqlite3_progress_handler(db_, 1000, &TimeLimit::spent, this);
  }
  ~TimeLimit() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  int step(sqlite3_stmt* stmt) {
    started_ = Clock::now();
    const int rc = sqlite3_step(stmt);
    left_ -= Clock::now() - started_;
    return rc;
  }

 private:
  static int spent(void* self) {
    const auto* t = static_cast<const TimeLimit*>(self);
    return Clock::now() - t->started_ > t->left_ ? 1 : 0;
  }

  sqlite3* db_;
  Clock::duration left_;
  Clock::time_point started_;
};

Error step_error(sqlite3* db, int rc) { return rc == SQLITE_INTERRUPT ? Error{kQueryTooLong} : sqlite_error(db); }

// "sqlite:<file name>" → the file name, when it names a plain file in the config folder.
std::optional<std::string> file_name_of(const std::string& name) {
  if (!name.starts_with(kScheme)) return std::nullopt;
  std::string file = name.substr(kScheme.size());
  if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
      file.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return file;
}

// "$N" names the N-th value, as the page's SQL API writes parameters; any other
// parameter ("?", "?N", ":name") takes the value at its own index.
std::size_t value_index(sqlite3_stmt* stmt, int parameter) {
  const char* name = sqlite3_bind_parameter_name(stmt, parameter);
  if (name != nullptr && name[0] == '$') {
    const std::string_view digits(name + 1);
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size() && n > 0) return n - 1;
  }
  return static_cast<std::size_t>(parameter - 1);
}

int bind_value(sqlite3_stmt* stmt, int parameter, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return sqlite3_bind_null(stmt, parameter);
    case Json::value_t::boolean:
      return sqlite3_bind_int64(stmt, parameter, value.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
      return sqlite3_bind_int64(stmt, parameter, value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return sqlite3_bind_double(stmt, parameter, static_cast<double>(n));
      }
      return sqlite3_bind_int64(stmt, parameter, static_cast<std::int64_t>(n));
    }
    case Json::value_t::number_float:
      return sqlite3_bind_double(stmt, parameter, value.get<double>());
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return sqlite3_bind_text64(stmt, parameter, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    default: {  // arrays and objects are stored as their JSON text
      const std::string text = value.dump();
      return sqlite3_bind_text64(stmt, parameter, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
}

// The one statement of `query`, prepared, with `values` bound.
Result<Statement> prepare(sqlite3* db, const std::string& query, const Json& values) {
  if (!values.is_null() && !values.is_array()) return Error{"values must be an array"};
  // SQLite would stop reading at the NUL, and the text after it would escape the one-statement check.
  if (query.find('\0') != std::string::npos) return Error{"the query holds a NUL character"};
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, query.data(), static_cast<int>(query.size()), &raw, &tail) != SQLITE_OK) {
    return sqlite_error(db);
  }
  Statement stmt(raw);
  if (!stmt) return Error{"the query holds no SQL statement"};

  // Whatever follows the first statement would be dropped silently; only
  // whitespace and comments may.
  const int rest = static_cast<int>(query.data() + query.size() - tail);
  sqlite3_stmt* next = nullptr;
  if (sqlite3_prepare_v2(db, tail, rest, &next, nullptr) != SQLITE_OK) return sqlite_error(db);
  if (next != nullptr) {
    sqlite3_finalize(next);
    return Error{"the query must be one SQL statement"};
  }

  const std::size_t given = values.is_array() ? values.size() : 0;
  for (int p = 1; p <= sqlite3_bind_parameter_count(stmt.get()); ++p) {
    const std::size_t index = value_index(stmt.get(), p);
    if (index >= given) {
      const char* name = sqlite3_bind_parameter_name(stmt.get(), p);
      return Error{"the query's parameter " + (name != nullptr ? std::string(name) : "?" + std::to_string(p)) +
                   " has no value (" + std::to_string(given) + " given)"};
    }
    if (bind_value(stmt.get(), p, values[index]) != SQLITE_OK) return sqlite_error(db);
  }
  return stmt;
}

// About what the value adds to the JSON text, known before it is read:
// sqlite3_column_bytes does not expand a zeroblob.
std::size_t json_size(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return 24;
    case SQLITE_TEXT:
      return static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)) + 2;
    case SQLITE_BLOB:
      return static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)) * 4 + 2;  // "255," per byte
    default:
      return 4;
  }
}

Json column_value(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, column);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, column);
    case SQLITE_TEXT: {
      // Bytes that are not UTF-8 are kept; the bridge replaces them when it writes the reply.
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      const int size = sqlite3_column_bytes(stmt, column);
      Json bytes = Json::array();
      for (int i = 0; i < size; ++i) bytes.push_back(data[i]);
      return bytes;
    }
    default:
      return nullptr;
  }
}

}  // namespace

void SqlDatabases::CloseConnection::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

SqlDatabases::SqlDatabases(std::filesystem::path folder, std::map<std::string, std::vector<Migration>> migrations,
                           std::chrono::milliseconds query_time_limit)
    : folder_(std::move(folder)), migrations_(std::move(migrations)), query_time_limit_(query_time_limit) {}

SqlDatabases::~SqlDatabases() = default;

Result<std::string> SqlDatabases::load(const std::string& name) {
  const auto registered = migrations_.find(name);
  if (registered == migrations_.end()) return Error{"database " + name + " is not registered"};
  if (open_.contains(name)) return name;
  const auto file = file_name_of(name);
  if (!file) return Error{"database name " + name + " must be \"sqlite:\" followed by a plain file name"};

  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) return Error{"cannot make the folder " + folder_.string() + ": " + os_error_text(ec.value())};

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2((folder_ / *file).c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Connection db(raw);  // closed on every early return, even when the open failed
  if (rc != SQLITE_OK) return Error{raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};

  if (auto r = harden(db.get()); !r) return Error{r.error()};
  if (auto r = add_functions(db.get()); !r) return Error{r.error()};
  // SQLite keeps foreign keys off unless each connection asks; it is a no-op
  // inside a transaction, so it comes before the migrations.
  if (auto r = run_script(db.get(), "PRAGMA foreign_keys = ON"); !r) return Error{r.error()};
  if (auto r = migrate(db.get(), registered->second); !r) return Error{r.error()};

  open_.emplace(name, std::move(db));
  return name;
}

Result<sqlite3*> SqlDatabases::connection(const std::string& name) {
  const auto it = open_.find(name);
  if (it == open_.end()) return Error{"database " + name + " is not loaded"};
  return it->second.get();
}

Result<SqlDatabases::Executed> SqlDatabases::execute(const std::string& name, const std::string& query,
                                                     const Json& values) {
  auto db = connection(name);
  if (!db) return Error{db.error()};
  auto stmt = prepare(db.value(), query, values);
  if (!stmt) return Error{stmt.error()};
  TimeLimit limit(db.value(), query_time_limit_);
  int rc;
  // Rows of "… RETURNING" are not asked for here, but the statement must still run to its end.
  while ((rc = limit.step(stmt.value().get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return step_error(db.value(), rc);
  return Executed{sqlite3_changes64(db.value()), sqlite3_last_insert_rowid(db.value())};
}

Result<Json> SqlDatabases::select(const std::string& name, const std::string& query, const Json& values) {
  auto db = connection(name);
  if (!db) return Error{db.error()};
  auto stmt = prepare(db.value(), query, values);
  if (!stmt) return Error{stmt.error()};
  sqlite3_stmt* s = stmt.value().get();
  const int columns = sqlite3_column_count(s);
  std::vector<std::string> names;
  for (int c = 0; c < columns; ++c) {
    const char* name = sqlite3_column_name(s, c);
    names.emplace_back(name != nullptr ? name : "");
  }
  Json rows = Json::array();
  std::size_t size = 2;
  TimeLimit limit(db.value(), query_time_limit_);
  int rc;
  while ((rc = limit.step(s)) == SQLITE_ROW) {
    size += 3;
    for (int c = 0; c < columns; ++c) size += names[c].size() + 4 + json_size(s, c);
    if (size > kMaxResultBytes) return Error{kResultTooLarge};
    Json row = Json::object();
    for (int c = 0; c < columns; ++c) row[names[c]] = column_value(s, c);
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return step_error(db.value(), rc);
  return rows;
}

bool SqlDatabases::close(const std::string& name) { return open_.erase(name) > 0; }

bool SqlDatabases::close_all() {
  const bool any = !open_.empty();
  open_.clear();
  return any;
}

namespace {

Result<Json> values_field(const Json& args) {
  auto v = field(args, "values");
  if (!v) return Error{v.error()};
  if (v.value() == nullptr) return Json::array();
  if (!v.value()->is_array()) return Error{"argument `values` must be an array"};
  return *v.value();
}

Result<Json> load_op(SqlDatabases& dbs, const Json& args) {
  auto db = text_field(args, "db");
  if (!db) return Error{db.error()};
  auto r = dbs.load(db.value());
  if (!r) return Error{r.error()};
  return Json(r.value());
}

// The arguments of `execute` and `select`: {db, query, values?}.
struct Query {
  std::string db;
  std::string query;
  Json values;
};

Result<Query> query_args(const Json& args) {
  auto db = text_field(args, "db");
  if (!db) return Error{db.error()};
  auto query = text_field(args, "query");
  if (!query) return Error{query.error()};
  auto values = values_field(args);
  if (!values) return Error{values.error()};
  return Query{std::move(db.value()), std::move(query.value()), std::move(values.value())};
}

Result<Json> execute_op(SqlDatabases& dbs, const Json& args) {
  auto q = query_args(args);
  if (!q) return Error{q.error()};
  auto r = dbs.execute(q->db, q->query, q->values);
  if (!r) return Error{r.error()};
  return Json::array({r->rows_affected, r->last_insert_id});
}

Result<Json> select_op(SqlDatabases& dbs, const Json& args) {
  auto q = query_args(args);
  if (!q) return Error{q.error()};
  return dbs.select(q->db, q->query, q->values);
}

Result<Json> close_op(SqlDatabases& dbs, const Json& args) {
  auto v = field(args, "db");
  if (!v) return Error{v.error()};
  if (v.value() == nullptr) return Json(dbs.close_all());
  if (!v.value()->is_string()) return Error{"argument `db` must be a string"};
  return Json(dbs.close(v.value()->get<std::string>()));
}

using Handler = Result<Json> (*)(SqlDatabases&, const Json&);

const std::map<std::string, Handler>& operations() {
  static const std::map<std::string, Handler> table = {
      {"load", load_op},
      {"execute", execute_op},
      {"select", select_op},
      {"close", close_op},
  };
  return table;
}

}  // namespace

Result<Json> sql_operation(SqlDatabases& databases, const std::string& operation, const Json& args) {
  const auto& table = operations();
  const auto it = table.find(operation);
  if (it == table.end()) return Error{"unknown sql operation " + operation};
  return it->second(databases, args);
}

Service sql_service(std::map<std::string, std::vector<Migration>> migrations) {
  // Made in init, when the config folder is known.
  auto databases = std::make_shared<std::unique_ptr<SqlDatabases>>();
  Service s;
  s.name = "sql";
  // The databases and the files SQLite keeps beside them.
  for (const auto& [name, list] : migrations) {
    if (const auto file = file_name_of(name)) {
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) s.config_files.push_back(*file + suffix);
    }
  }
  s.init = [databases, migrations = std::move(migrations)](App& app) -> Result<void> {
    *databases = std::make_unique<SqlDatabases>(app.paths().config, migrations);
    return {};
  };
  for (const auto& [name, handler] : operations()) {
    s.operations[name] = [databases, operation = name](App&, Invoke& call) {
      answer(call, sql_operation(**databases, operation, call.args));
    };
  }
  s.on_exit = [databases](App&) {
    if (*databases) (*databases)->close_all();
  };
  return s;
}

}  // namespace platform
