#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc.h"

// A call's answer, kept for the test to read.
class RecordingReply : public platform::Reply {
 public:
  std::optional<platform::Json> value;
  std::optional<std::string> error;
  std::vector<std::string>* log = nullptr;  // shared order of answers and page messages

 protected:
  void send_value(const platform::Json& v) override {
    value = v;
    if (log) log->push_back("answer");
  }
  void send_error(const std::string& e) override {
    error = e;
    if (log) log->push_back("answer");
  }
};

// Worker and main-loop queues the test drains by hand, so order is visible.
struct FakeLoop {
  std::deque<std::function<void()>> workers, main;
  std::vector<platform::Json> page;  // frames delivered to the page
  std::vector<std::string> log;      // one "message" per message of a run, "end", "answer"

  platform::Runtime runtime() {
    return platform::Runtime{[this](std::function<void()> f) { workers.push_back(std::move(f)); },
                             [this](std::function<void()> f) { main.push_back(std::move(f)); }};
  }
  platform::PageSink sink() {
    return [this](std::string text) {
      const auto frame = platform::Json::parse(text);
      page.push_back(frame);
      if (frame.contains("end")) {
        log.push_back("end");
      } else {
        for (std::size_t i = 0; i < frame["messages"].size(); ++i) log.push_back("message");
      }
    };
  }
  void drain() {
    while (!workers.empty() || !main.empty()) {
      while (!workers.empty()) {
        auto f = std::move(workers.front());
        workers.pop_front();
        f();
      }
      while (!main.empty()) {
        auto f = std::move(main.front());
        main.pop_front();
        f();
      }
    }
  }
};
