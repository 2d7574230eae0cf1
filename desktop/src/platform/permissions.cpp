/*
 * Turns a JSON document into nested maps and answers lookups in them, refusing at the first level
 * that has no entry.
 */
#include "platform/permissions.h"

#include <stdexcept>

namespace platform {

Permissions parse_permissions(const nlohmann::json& doc) {
  Permissions p;
  for (const auto& [window, services] : doc.items()) {
    for (const auto& [service, operations] : services.items()) {
      // The entry is made even for an empty operation list; such a service is present but allows
      // nothing.
      auto& set = p.windows[window][service];
      for (const auto& op : operations) set.insert(op.get<std::string>());
    }
  }
  return p;
}

bool allowed(const Permissions& permissions, const std::string& window, const std::string& service,
             const std::string& operation) {
  const auto w = permissions.windows.find(window);
  if (w == permissions.windows.end()) return false;
  const auto s = w->second.find(service);
  return s != w->second.end() && s->second.contains(operation);
}

}  // namespace platform
