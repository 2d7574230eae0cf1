#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavelo {

namespace assist {
class Abort;
}

// The vault mirror's state: no vault and no watcher until the page sets one.
struct MirrorRuntime {};

struct MirrorState {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<MirrorRuntime> runtime = std::make_shared<MirrorRuntime>();
};

// The assistant's running chats, by request id. The lock is held only to
// insert, remove or abort an entry, never while a chat waits.
struct AssistState {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<assist::Abort>> running;
};

}  // namespace tavelo
