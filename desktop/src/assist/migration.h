#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/services/sql.h"

namespace tavelo::assist {

// The conversation database's migration list, by database name, for the SQL service.
std::map<std::string, std::vector<platform::Migration>> migrations();

}  // namespace tavelo::assist
