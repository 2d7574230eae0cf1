#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace platform {

// Opens addresses in the system (browser, mail, telephony) when they match
// one of `scope`'s patterns ("*" matches any run of characters). With
// `intercept_links`, every page gets a script that hands links meant for a
// new window to the opener instead of navigating the web view. Every other
// navigation away from the app's origin that matches `scope` (a plain link, a
// script's navigation, a new window) is opened in the system as well.
Service opener_service(bool intercept_links, std::vector<std::string> scope);

bool matches_scope(const std::vector<std::string>& scope, std::string_view url);

// The click handler put into each page.
extern const char* const kLinkInterceptionScript;

}  // namespace platform
