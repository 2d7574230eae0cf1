#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace platform {

// Which service operations each window's page may call, as data: window
// label -> service -> operations. Anything not listed is refused.
struct Permissions {
  std::map<std::string, std::map<std::string, std::set<std::string>>> windows;
};

// {"main": {"event": ["listen", …], …}, …}; throws on another shape.
Permissions parse_permissions(const nlohmann::json& doc);

bool allowed(const Permissions& permissions, const std::string& window, const std::string& service,
             const std::string& operation);

}  // namespace platform
