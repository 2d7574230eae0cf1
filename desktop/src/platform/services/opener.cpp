/*
 * Hands addresses to the system's default program when they match a pattern of the scope. There
 * are two ways in: open_outside, for navigations the shell has refused, and the open_url
 * operation, which the injected click script also calls. Both go through matches_scope first; the
 * first launches without waiting and the second reports the outcome to the page.
 */
#include "platform/services/opener.h"

#include <gio/gio.h>

namespace platform {
namespace {

bool glob(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    // Runs up to and including text.size(), so a star can match nothing or everything that is
    // left.
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (glob(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  return !text.empty() && pattern.front() == text.front() && glob(pattern.substr(1), text.substr(1));
}

}  // namespace

const char* const kLinkInterceptionScript = R"js((function () {
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = event.composedPath().find(function (el) { return el && el.tagName === 'A'; });
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var url;
    try { url = new URL(link.href); } catch (e) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    event.preventDefault();
    window.webkit.messageHandlers.tavelo
      .postMessage({ cmd: 'plugin:opener|open_url', args: { url: url.href } })
      .catch(function () {});
  });
})();)js";

// One matching pattern is enough; an empty scope matches nothing.
bool matches_scope(const std::vector<std::string>& scope, std::string_view url) {
  for (const auto& pattern : scope) {
    if (glob(pattern, url)) return true;
  }
  return false;
}

Service opener_service(bool intercept_links, std::vector<std::string> scope) {
  Service s;
  s.name = "opener";
  if (intercept_links) s.page_script = kLinkInterceptionScript;
  // Copies the scope, because the open_url handler below moves the original away; swapping the two
  // would leave this one empty.
  s.open_outside = [scope](App&, const std::string& url) {
    if (!matches_scope(scope, url)) return false;
    // Started without waiting: the system's handler may first have to be looked up or woken,
    // and the page's navigation is already refused.
    g_app_info_launch_default_for_uri_async(
        url.c_str(), nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          // The address may carry what the page put in it; only the reason is logged.
          if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
            g_warning("no program opened a link: %s", error != nullptr ? error->message : "unknown error");
          }
          g_clear_error(&error);
        },
        nullptr);
    return true;
  };
  s.operations["open_url"] = [scope = std::move(scope)](App&, Invoke& call) {
    const auto url = call.args.find("url");
    if (url == call.args.end() || !url->is_string()) return call.reply->reject("open_url needs a url text");
    const auto text = url->get<std::string>();
    if (!matches_scope(scope, text)) return call.reply->reject("Not allowed to open url " + text);
    GError* error = nullptr;
    // Unlike open_outside this waits for the launch, as the page is owed a resolve or a reject.
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
      // The text is copied out before the error that owns it is freed.
      const std::string message = error != nullptr ? error->message : "cannot open " + text;
      g_clear_error(&error);
      return call.reply->reject(message);
    }
    call.reply->resolve(nullptr);
  };
  return s;
}

}  // namespace platform
