#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/commands.h"
#include "lib/states.h"
#include "platform/ipc.h"
#include "platform/worker_pool.h"

namespace {

using platform::Json;

// What happened to one reply, and on which thread.
struct Record {
  std::optional<Json> value;
  std::optional<std::string> error;
  std::thread::id answered_on, released_on;
};

// The test's own thread plays the main loop: work posted from any thread runs
// here in posting order and is destroyed here too.
class StandInMainLoop {
 public:
  platform::MainLoop loop() {
    return {[this](std::function<void()> work) { post(std::move(work)); },
            [this] { return std::this_thread::get_id() == main_; }};
  }
  void post(std::function<void()> work) {
    std::lock_guard guard(lock_);
    queue_.push_back(std::move(work));
  }
  // Runs posted work until `done` holds (checked under the lock `note` takes).
  // It polls instead of sleeping, so posted work runs as soon as it can, even
  // while the worker that posted it is still finishing its task.
  bool run_until(const std::function<bool()>& done) {
    // Only a guard against a hang: nothing here should take a fraction of this.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::unique_lock guard(lock_);
    while (!done()) {
      if (queue_.empty()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        guard.unlock();
        std::this_thread::yield();
        guard.lock();
        continue;
      }
      auto work = std::move(queue_.front());
      queue_.pop_front();
      guard.unlock();
      work();
      work = nullptr;
      guard.lock();
    }
    return true;
  }
  // Records under the loop's lock, from any thread.
  void note(const std::function<void()>& change) {
    std::lock_guard guard(lock_);
    change();
  }

 private:
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex lock_;
  std::deque<std::function<void()>> queue_;
};

class RecordedReply final : public platform::Reply {
 public:
  RecordedReply(StandInMainLoop& loop, Record& record, int& released)
      : loop_(loop), record_(record), released_(released) {}
  ~RecordedReply() override {
    loop_.note([&] {
      record_.released_on = std::this_thread::get_id();
      ++released_;
    });
  }

 protected:
  void send_value(const Json& value) override {
    loop_.note([&] {
      record_.value = value;
      record_.answered_on = std::this_thread::get_id();
    });
  }
  void send_error(const std::string& message) override {
    loop_.note([&] {
      record_.error = message;
      record_.answered_on = std::this_thread::get_id();
    });
  }

 private:
  StandInMainLoop& loop_;
  Record& record_;
  int& released_;
};

// Async commands answer from worker threads, and a worker may be the last to
// let go of a call: every reply must still be answered and released on the
// main thread, where the web view's objects live.
TEST(Replies, AreAnsweredAndReleasedOnTheMainThreadWhateverThreadHeldThem) {
  constexpr int kCalls = 20000;
  struct Case {
    const char* what;
    std::function<void(platform::Invoke&, tavelo::CommandContext&)> start;
    std::optional<Json> value;
    std::optional<std::string> error;
    int page_messages = 0;  // per call
  };
  const Case cases[] = {
      {"assist_list_models through the dispatcher",
       [](platform::Invoke& call, tavelo::CommandContext& context) {
         call.command = "assist_list_models";
         call.args = {{"workspaceId", "w"}, {"provider", "openai"}, {"baseUrl", 7}};
         EXPECT_TRUE(tavelo::invoke_commands(call, context));
       },
       std::nullopt,
       "invalid args `baseUrl` for command `assist_list_models`: invalid type: integer `7`, expected a string"},
      {"a bad async call through the dispatcher",
       [](platform::Invoke& call, tavelo::CommandContext& context) {
         call.command = "assist_list_models";
         call.args = {{"workspaceId", "w"}};
         EXPECT_TRUE(tavelo::invoke_commands(call, context));
       },
       std::nullopt,
       "invalid args `provider` for command `assist_list_models`: command assist_list_models missing required key "
       "provider"},
      {"an async call with a channel",
       [](platform::Invoke& call, tavelo::CommandContext& context) {
         call.command = "assist_chat";
         call.args = {{"request", Json::object()}, {"onEvent", "__CHANNEL__:7"}};
         EXPECT_TRUE(tavelo::invoke_commands(call, context));
       },
       std::nullopt, "invalid args `request` for command `assist_chat`: missing field `requestId`", 1},
      {"answered on a worker and dropped there",
       [](platform::Invoke& call, tavelo::CommandContext&) {
         call.runtime.spawn([reply = call.reply] { reply->resolve(Json{{"from", "worker"}}); });
       },
       Json{{"from", "worker"}}, std::nullopt},
      {"dropped on a worker unanswered",
       [](platform::Invoke& call, tavelo::CommandContext&) { call.runtime.spawn([reply = call.reply] {}); },
       std::nullopt, std::nullopt},
      {"answered on the main thread, released by a worker",
       [](platform::Invoke& call, tavelo::CommandContext&) {
         call.reply->reject("at once");
         call.runtime.spawn([reply = call.reply] {});
       },
       std::nullopt, "at once"},
  };

  const auto main = std::this_thread::get_id();
  for (const Case& c : cases) {
    StandInMainLoop loop;
    std::vector<Record> records(kCalls);
    std::vector<std::thread::id> page_threads;
    int released = 0;
    tavelo::MirrorState mirror;
    tavelo::AssistState assist;
    tavelo::CommandContext context{&mirror, &assist};
    {
      platform::WorkerPool workers(4);
      const platform::Runtime runtime{[&](std::function<void()> task) { workers.spawn(std::move(task)); },
                                      [&](std::function<void()> work) { loop.post(std::move(work)); }};
      // Calls arrive on the main loop, as the page's do, between the answers of earlier ones.
      for (Record& record : records) {
        loop.post([&] {
          platform::Invoke call;
          call.reply =
              platform::main_thread_reply(std::make_unique<RecordedReply>(loop, record, released), loop.loop());
          call.runtime = runtime;
          call.sink = [&](std::string) { page_threads.push_back(std::this_thread::get_id()); };
          c.start(call, context);
        });
      }
      const bool finished = loop.run_until([&] { return released == kCalls; });
      ASSERT_TRUE(finished) << c.what << ": " << released << " of " << kCalls << " replies released";
    }
    int released_off_main = 0, answered_off_main = 0, wrong_answers = 0;
    for (const Record& r : records) {
      released_off_main += r.released_on != main ? 1 : 0;
      answered_off_main += (r.value || r.error) && r.answered_on != main ? 1 : 0;
      wrong_answers += r.value != c.value || r.error != c.error ? 1 : 0;
    }
    EXPECT_EQ(released_off_main, 0) << c.what;
    EXPECT_EQ(answered_off_main, 0) << c.what;
    EXPECT_EQ(wrong_answers, 0) << c.what;
    EXPECT_EQ(page_threads.size(), static_cast<std::size_t>(c.page_messages * kCalls)) << c.what;
    EXPECT_EQ(std::count(page_threads.begin(), page_threads.end(), main),
              static_cast<std::ptrdiff_t>(page_threads.size()))
        << c.what;
  }
}

}  // namespace
