#pragma once

#include <optional>
#include <string>

#include "platform/result.h"

namespace tavelo::assist {

// Where and how one provider is reached.
struct Endpoint {
  std::string base;  // without a trailing "/"
  std::optional<std::string> key;
  bool openai_format = false;    // the OpenAI Chat Completions format
  bool official_openai = false;  // the model list is filtered
};

// Reads the key first, so a keyring failure answers whatever the provider.
platform::Result<Endpoint> resolve_endpoint(const std::string& workspace_id, const std::string& provider,
                                            const std::optional<std::string>& base_url);

// The same with the key's reading already done: its failure first, then the
// key's and the provider's own rules.
platform::Result<Endpoint> endpoint_with_key(const std::string& provider, const std::optional<std::string>& base_url,
                                             const platform::Result<std::optional<std::string>>& key);

// Where and in which format a provider is reached, without its key: nothing
// when the provider or its base URL fails whatever the key.
std::optional<Endpoint> endpoint_before_key(const std::string& provider, const std::optional<std::string>& base_url);

// The host of a URL for messages (no scheme, port or path); the whole text
// when it has none.
std::string host_of(const std::string& url);

}  // namespace tavelo::assist
