#pragma once

#include <optional>
#include <string>

#include "platform/result.h"

namespace tavelo::assist {

// One API key per workspace and provider, kept in the desktop keyring and
// never handed back to the page.

// The key, or nullopt when none is stored. A locked keyring is an error.
platform::Result<std::optional<std::string>> read_key(const std::string& workspace_id, const std::string& provider);
platform::Result<bool> has_key(const std::string& workspace_id, const std::string& provider);
// Stores the key trimmed of blanks; nothing left deletes the item instead.
platform::Result<void> set_key(const std::string& workspace_id, const std::string& provider, const std::string& key);
platform::Result<void> delete_key(const std::string& workspace_id, const std::string& provider);

// A key travels in a request header: a line break in it would start another
// header (or request), so keys holding control characters are refused.
bool usable_as_header(const std::string& key);
extern const char* const kKeyWithControlCharacter;

// Whitespace at both ends removed.
std::string trim(const std::string& text);

}  // namespace tavelo::assist
