#pragma once

// libcurl, opened the first time the assistant needs it. Linked to the binary it
// would be loaded at every start, with the few dozen libraries it brings (TLS,
// LDAP, SSH, ...), and their loading costs about 14 ms before main() runs; only
// the assistant's requests use it.

#include <curl/curl.h>

#include <string>

namespace tavelo::assist {

struct CurlApi {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  // The two variadic ones are declared as they are exported; curl.h's checking
  // macros of the same names apply only to calls of those names.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_free) free;
};

// The library's functions, opened once per run (from any thread); nullptr when it
// could not be opened, and then curl_load_error() says why.
const CurlApi* curl_api();
const std::string& curl_load_error();

}  // namespace tavelo::assist
