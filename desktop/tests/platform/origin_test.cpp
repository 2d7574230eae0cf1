/*
 * Checks which URLs count as the app's own: the tavelo scheme with exactly the host localhost,
 * followed by nothing, a path, a query or a fragment.
 */
#include "platform/origin.h"

#include <gtest/gtest.h>

namespace {

TEST(AppOrigin, TakesOnlyTheAppsOwnSchemeAndHost) {
  // Several refused rows begin with the app's origin or contain it further on, so neither a bare
  // prefix test nor a search would do.
  const std::pair<const char*, bool> cases[] = {
      {"tavelo://localhost", true},
      {"tavelo://localhost/", true},
      {"tavelo://localhost/notes/50%off", true},
      {"tavelo://localhost?x=1", true},
      {"tavelo://localhost#top", true},
      {"tavelo://localhost.example.com/", false},
      {"tavelo://localhost:8080/", false},
      {"tavelo://localhost@evil.example/", false},
      {"tavelo://other/", false},
      {"http://localhost/", false},
      {"http://127.0.0.1:8790/", false},
      {"https://tavelo://localhost/", false},
      {"about:blank", false},
      {"data:text/html,tavelo://localhost/", false},
      {"", false},
  };
  for (const auto& [url, own] : cases) EXPECT_EQ(platform::is_app_url(url), own) << url;
}

}  // namespace
