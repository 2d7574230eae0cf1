/*
 * Builds two services that have names but no page operations; the sql init keeps its migration
 * lists and simply succeeds.
 */
#include "platform/services/services.h"

namespace platform {

Service sql_service(std::map<std::string, std::vector<Migration>> migrations) {
  Service s;
  s.name = "sql";
  s.init = [migrations = std::move(migrations)](App&) -> Result<void> { return {}; };
  return s;
}

Service store_service() {
  Service s;
  s.name = "store";
  return s;
}

}  // namespace platform
