#pragma once

#include <string_view>

namespace platform {

// The origin the shell serves its own page from. Browser storage is keyed by
// it: never change it.
inline constexpr std::string_view kAppScheme = "tavelo";
inline constexpr std::string_view kAppOrigin = "tavelo://localhost";

// Whether `url` (as the web view normalises it: scheme and host in lower case)
// lies on the app's own origin: exactly that scheme and host, no port, no
// user, followed by nothing, a path, a query or a fragment.
bool is_app_url(std::string_view url);

}  // namespace platform
