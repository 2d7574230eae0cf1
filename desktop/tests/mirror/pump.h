#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "lib/mirror/mirror.h"

// The main loop as the watcher sees it: work posted from its thread is run
// here, on the test's thread, where the events reach the "page".
class Pump {
 public:
  tavelo::MirrorEvents events() {
    return {[this](std::function<void()> work) {
              std::lock_guard guard(lock_);
              queue_.push_back(std::move(work));
              ready_.notify_all();
            },
            [this](const platform::Json& payload) { delivered.push_back(payload); }};
  }

  // Runs posted work until `done` holds; false when it still does not after a generous wait.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::function<void()> work;
      {
        std::unique_lock guard(lock_);
        if (!ready_.wait_until(guard, deadline, [&] { return !queue_.empty(); })) return done();
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
    return true;
  }

  // Runs whatever has been posted so far.
  void run_posted() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard guard(lock_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  std::vector<platform::Json> delivered;

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
};
