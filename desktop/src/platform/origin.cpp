#include "platform/origin.h"

namespace platform {

bool is_app_url(std::string_view url) {
  if (!url.starts_with(kAppOrigin)) return false;
  // "tavelo://localhost.example", "tavelo://localhost:1" and "tavelo://localhost@host" are
  // other origins that merely start with the same letters.
  const std::string_view rest = url.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace platform
