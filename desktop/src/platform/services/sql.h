#pragma once

// The page's SQLite databases. Each is a file in the app's config folder, named
// on the wire "sqlite:<file name>", and only the names the shell registered with
// a migration list may be opened. Values always travel as bound parameters.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/ipc.h"
#include "platform/result.h"

struct sqlite3;

namespace platform {

struct Migration {
  int version;
  std::string description;
  std::string sql;  // forward script; there are no down scripts
};

class SqlDatabases {
 public:
  struct Executed {
    std::int64_t rows_affected = 0;
    std::int64_t last_insert_id = 0;
  };

  // A query SQLite has worked on for longer than `query_time_limit` is stopped.
  SqlDatabases(std::filesystem::path folder, std::map<std::string, std::vector<Migration>> migrations,
               std::chrono::milliseconds query_time_limit = std::chrono::seconds(10));
  ~SqlDatabases();
  SqlDatabases(const SqlDatabases&) = delete;
  SqlDatabases& operator=(const SqlDatabases&) = delete;

  // Opens the database and brings it to its latest migration; the name back.
  // A database already open is returned as it is.
  Result<std::string> load(const std::string& name);
  // `values` is a JSON array (or null) bound to the query's parameters in order;
  // "$N" takes the N-th value.
  Result<Executed> execute(const std::string& name, const std::string& query, const Json& values);
  // The rows as objects whose keys follow the result's column order.
  Result<Json> select(const std::string& name, const std::string& query, const Json& values);
  bool close(const std::string& name);  // false when it was not open
  bool close_all();                     // false when none was open

 private:
  struct CloseConnection {
    void operator()(sqlite3* db) const;
  };
  using Connection = std::unique_ptr<sqlite3, CloseConnection>;

  Result<sqlite3*> connection(const std::string& name);

  std::filesystem::path folder_;
  std::map<std::string, std::vector<Migration>> migrations_;
  std::map<std::string, Connection> open_;
  std::chrono::milliseconds query_time_limit_;
};

// One page operation ("load", "execute", "select", "close") with its wire
// arguments; the JSON answer, or the text the call is rejected with.
Result<Json> sql_operation(SqlDatabases& databases, const std::string& operation, const Json& args);

// Migration lists by database name ("sqlite:assist.db"); nothing is opened at start.
Service sql_service(std::map<std::string, std::vector<Migration>> migrations);

}  // namespace platform
