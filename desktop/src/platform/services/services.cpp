#include "platform/services/services.h"

namespace platform {

Service sql_service(std::map<std::string, std::vector<Migration>> migrations) {
  Service s;
  s.name = "sql";
  s.init = [migrations = std::move(migrations)](App&) -> Result<void> { return {}; };
  return s;
}

Service opener_service(bool intercept_links) {
  Service s;
  s.name = "opener";
  s.init = [intercept_links](App&) -> Result<void> { return {}; };
  return s;
}

Service dialog_service() { return Service{"dialog", {}, {}, {}, {}}; }

Service store_service() { return Service{"store", {}, {}, {}, {}}; }

}  // namespace platform
