/*
 * Keeps the assistant's API keys in the keyring, one entry for each pair of workspace and
 * provider. Reading, storing and deleting all build the entry's name with account(), so they meet
 * at the same item. Errors of the keyring are passed up and not taken for a missing key.
 */
#include "assist/keys.h"

#include "lib/keyring.h"

namespace tavelo::assist {
namespace {

using platform::Error;
using platform::Result;

constexpr const char* kService = "app.tavelo.assist";

std::string account(const std::string& workspace_id, const std::string& provider) {
  return workspace_id + ":" + provider;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

const char* const kKeyWithControlCharacter =
    "The API key holds a line break or another control character; enter it again in Settings → Assist.";

std::string trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool usable_as_header(const std::string& key) {
  for (const char c : key) {
    // Where char is signed, a byte of 0x80 or more would be negative and count as below 0x20; the
    // cast lets such bytes pass.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

Result<std::optional<std::string>> read_key(const std::string& workspace_id, const std::string& provider) {
  return read_secret(kService, account(workspace_id, provider));
}

Result<bool> has_key(const std::string& workspace_id, const std::string& provider) {
  auto key = read_key(workspace_id, provider);
  if (!key) return Error{key.error()};
  return key.value().has_value();
}

Result<void> set_key(const std::string& workspace_id, const std::string& provider, const std::string& key) {
  // Trimming comes before the check, so a pasted "abc\n" is stored as "abc", while "a\nbc" is
  // refused. The entry's label carries the name, not the key.
  const std::string trimmed = trim(key);
  if (trimmed.empty()) return delete_key(workspace_id, provider);
  if (!usable_as_header(trimmed)) return Error{kKeyWithControlCharacter};
  const std::string name = account(workspace_id, provider);
  return store_secret(kService, name, "Tavelo Assist API key (" + name + ")", trimmed);
}

Result<void> delete_key(const std::string& workspace_id, const std::string& provider) {
  return delete_secret(kService, account(workspace_id, provider));
}

}  // namespace tavelo::assist
