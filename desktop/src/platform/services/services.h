#pragma once

// Services whose page operations arrive with the command bridge. They are
// registered now so that start-up already has its final order.

#include <map>
#include <string>
#include <vector>

#include "platform/app.h"

namespace platform {

struct Migration {
  int version;
  std::string description;
  std::string sql;  // forward script; there are no down scripts
};

// Migration lists by database name ("sqlite:assist.db"); nothing is opened at start.
Service sql_service(std::map<std::string, std::vector<Migration>> migrations);
// No store file is opened at start: the page loads its own.
Service store_service();

}  // namespace platform
