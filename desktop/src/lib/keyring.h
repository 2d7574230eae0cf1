#pragma once

#include <optional>
#include <string>

#include "platform/result.h"

namespace tavelo {

// Secrets kept in the desktop keyring (the Secret Service on the session bus),
// one item per (service, account). Error texts never carry the secret. A text
// holding NUL is refused: the keyring would keep only what comes before it.

// The secret, or nullopt when there is no such item. A locked keyring is an
// error, not "no secret": it looks the same to a lookup.
platform::Result<std::optional<std::string>> read_secret(const std::string& service, const std::string& account);

// Puts the secret into the default collection, replacing an earlier one.
platform::Result<void> store_secret(const std::string& service, const std::string& account, const std::string& label,
                                    const std::string& secret);

// Removes the item; removing one that is not there succeeds. A locked keyring
// is an error, since the item may be behind the lock.
platform::Result<void> delete_secret(const std::string& service, const std::string& account);

}  // namespace tavelo
