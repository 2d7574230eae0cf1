/*
 * Opens libcurl at run time and hands out its functions as a table of pointers. The first call to
 * either public function loads the library and looks up each name; the outcome, good or bad, is
 * kept for later calls. Callers test curl_api() for null and then take the reason from
 * curl_load_error().
 */
#include "assist/curl_api.h"

#include <dlfcn.h>

#include <optional>

namespace tavelo::assist {
namespace {

// Either `api` is set and `error` is empty, or the other way round.
struct Loaded {
  std::optional<CurlApi> api;
  std::string error;
};

// The cast is unchecked: the pointer type in CurlApi must match the library's real signature.
template <class Fn>
bool bind(void* library, const char* name, Fn& target, std::string& error) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    error = std::string("libcurl has no ") + name;
    return false;
  }
  target = reinterpret_cast<Fn>(symbol);
  return true;
}

Loaded load() {
  Loaded out;
  // The library stays loaded for the rest of the run.
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    out.error = std::string("The HTTP library could not be loaded: ") + (why != nullptr ? why : "libcurl.so.4");
    return out;
  }
  CurlApi api{};
  std::string& e = out.error;
  // The chain stops at the first missing name, which `error` then holds, and the half-filled table
  // is dropped.
  const bool bound =
      bind(library, "curl_easy_init", api.easy_init, e) && bind(library, "curl_easy_cleanup", api.easy_cleanup, e) &&
      bind(library, "curl_easy_setopt", api.easy_setopt, e) &&
      bind(library, "curl_easy_getinfo", api.easy_getinfo, e) &&
      bind(library, "curl_easy_strerror", api.easy_strerror, e) &&
      bind(library, "curl_multi_init", api.multi_init, e) &&
      bind(library, "curl_multi_cleanup", api.multi_cleanup, e) &&
      bind(library, "curl_multi_add_handle", api.multi_add_handle, e) &&
      bind(library, "curl_multi_remove_handle", api.multi_remove_handle, e) &&
      bind(library, "curl_multi_perform", api.multi_perform, e) &&
      bind(library, "curl_multi_poll", api.multi_poll, e) &&
      bind(library, "curl_multi_info_read", api.multi_info_read, e) &&
      bind(library, "curl_slist_append", api.slist_append, e) &&
      bind(library, "curl_slist_free_all", api.slist_free_all, e) && bind(library, "curl_url", api.url, e) &&
      bind(library, "curl_url_cleanup", api.url_cleanup, e) && bind(library, "curl_url_set", api.url_set, e) &&
      bind(library, "curl_url_get", api.url_get, e) && bind(library, "curl_free", api.free, e);
  if (bound) out.api = api;
  return out;
}

// A failed load is kept too and not tried again.
const Loaded& loaded() {
  // Made once, whichever thread asks first; the others wait for it.
  static const Loaded once = load();
  return once;
}

}  // namespace

// The pointer leads into the static result, so callers need not free it.
const CurlApi* curl_api() {
  const auto& l = loaded();
  return l.api ? &*l.api : nullptr;
}

const std::string& curl_load_error() { return loaded().error; }

}  // namespace tavelo::assist
