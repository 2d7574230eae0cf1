#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "assist/chat.h"
#include "assist/commands.h"
#include "assist/endpoint_seam.h"
#include "assist/keys.h"
#include "fake_provider.h"
#include "lib/states.h"

// Points the vendors' fixed addresses at a fake for the life of the object.
class OfficialAt {
 public:
  explicit OfficialAt(const FakeProvider& fake) : bases_{fake.base(), fake.base() + "/v1"} {
    tavelo::assist::seam::official_bases = &bases_;
  }
  ~OfficialAt() { tavelo::assist::seam::official_bases = nullptr; }

 private:
  tavelo::assist::seam::OfficialBases bases_;
};

// The page's end of a channel: every frame in order, from any thread.
struct PageEnd {
  std::mutex lock;
  std::vector<platform::Json> frames;

  std::shared_ptr<platform::Channel> channel() {
    platform::Runtime runtime{[](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }};
    return std::make_shared<platform::Channel>(1, runtime, [this](std::string frame) {
      std::lock_guard guard(lock);
      frames.push_back(platform::Json::parse(frame));
    });
  }
  std::vector<std::string> tokens() {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const auto& f : frames) {
      if (!f.contains("messages")) continue;
      for (const auto& m : f["messages"]) out.push_back(m["text"].get<std::string>());
    }
    return out;
  }
};
