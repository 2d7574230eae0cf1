/*
 * Turns a provider name, an optional base URL and a keyring result into the address, key and
 * format flags a request is built from. resolve_endpoint reads the key and endpoint_with_key
 * applies the rules, those of the key before those of the provider. endpoint_before_key runs the
 * same rules with a placeholder key, so both ways accept the same providers and URLs. host_of
 * stands apart and shortens a URL to its host for messages.
 */
#include "assist/endpoint.h"

#include <algorithm>

#include "assist/curl_api.h"
#include "assist/endpoint_seam.h"
#include "assist/keys.h"

namespace tavelo::assist {

namespace seam {
const OfficialBases* official_bases = nullptr;
}

namespace {

using platform::Error;
using platform::Result;

const seam::OfficialBases kOfficial{"https://api.anthropic.com", "https://api.openai.com/v1"};

// The pointer is looked at on each call, so what it points to must stay alive for as long as it is
// set.
const seam::OfficialBases& official() { return seam::official_bases ? *seam::official_bases : kOfficial; }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

Result<std::string> compatible_base(const std::optional<std::string>& base_url) {
  std::string base = trim(base_url.value_or(""));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Error{"Enter the base URL of the OpenAI-compatible server in Settings → Assist."};
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    return Error{"The base URL must start with http:// or https://."};
  }
  if (!lower(base).ends_with("/v1")) base += "/v1";
  return base;
}

}  // namespace

Result<Endpoint> endpoint_with_key(const std::string& provider, const std::optional<std::string>& base_url,
                                   const Result<std::optional<std::string>>& key) {
  if (!key) return Error{key.error()};
  if (key.value() && !usable_as_header(*key.value())) return Error{kKeyWithControlCharacter};
  if (provider == "openai") {
    if (!key.value()) return Error{"Add an OpenAI API key in Settings → Assist."};
    return Endpoint{official().openai, key.value(), true, true};
  }
  if (provider == "anthropic") {
    if (!key.value()) return Error{"Add an Anthropic API key in Settings → Assist."};
    return Endpoint{official().anthropic, key.value(), false, false};
  }
  if (provider == "compatible") {
    auto base = compatible_base(base_url);
    if (!base) return Error{base.error()};
    // A compatible server may need no key, so a missing one is passed on here instead of refused.
    return Endpoint{base.value(), key.value(), true, false};
  }
  return Error{"Unknown Assist provider: " + provider};
}

Result<Endpoint> resolve_endpoint(const std::string& workspace_id, const std::string& provider,
                                  const std::optional<std::string>& base_url) {
  return endpoint_with_key(provider, base_url, read_key(workspace_id, provider));
}

std::optional<Endpoint> endpoint_before_key(const std::string& provider, const std::optional<std::string>& base_url) {
  // The rules that do not depend on the key decide alone when it is any usable one.
  auto endpoint = endpoint_with_key(provider, base_url, std::optional<std::string>(std::string()));
  if (!endpoint) return std::nullopt;
  endpoint.value().key.reset();
  return endpoint.value();
}

std::string host_of(const std::string& url) {
  const CurlApi* curl = curl_api();
  if (curl == nullptr) return url;
  CURLU* parsed = curl->url();
  std::string host;
  // Stays null when parsing fails; curl_free and curl_url_cleanup both accept null, so one way out
  // serves success and failure alike.
  char* part = nullptr;
  if (parsed && curl->url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl->url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part && *part) {
    host = lower(part);
  }
  curl->free(part);
  curl->url_cleanup(parsed);
  return host.empty() ? url : host;
}

}  // namespace tavelo::assist
