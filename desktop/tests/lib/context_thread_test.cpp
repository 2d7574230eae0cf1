/*
 * Checks that the application context is built on a separate, named thread with a large enough
 * stack and handed back to the caller, and that an exception during the build ends the process.
 */
#include "lib/context_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace {

using tavelo::build_context_on_thread;

TEST(ContextThread, BuildsOnANamedThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  char name[32] = {};
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  const auto context = build_context_on_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    other_thread = !pthread_equal(caller, pthread_self());
    platform::AppContext c;
    c.identity.product_name = "Tavelo";
    return c;
  });
  EXPECT_EQ(context.identity.product_name, "Tavelo");
  EXPECT_TRUE(other_thread);
  // At least, not equal: the system may give a thread more stack than was asked for.
  EXPECT_GE(stack, tavelo::kContextThreadStack);
  EXPECT_STREQ(name, "app-context");
}

TEST(ContextThreadDeathTest, AFailingContextEndsTheProcessWith101AndOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern has to match all of stderr, so the exception's own "bad config" must not appear
  // there.
  EXPECT_EXIT(build_context_on_thread([]() -> platform::AppContext { throw std::runtime_error("bad config"); }),
              testing::ExitedWithCode(101),
              testing::MatchesRegex("the generated application context failed during its creation\n"));
}

}  // namespace
