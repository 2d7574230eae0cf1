#include "platform/services/dialog.h"

#include <mutex>

namespace platform {
namespace {

struct Chosen {
  std::mutex mutex;
  std::vector<std::string> paths;
};

Chosen& chosen() {
  static Chosen c;
  return c;
}

}  // namespace

std::vector<std::string> save_dialog_paths() {
  std::lock_guard lock(chosen().mutex);
  return chosen().paths;
}

void record_save_dialog_path(std::string path) {
  std::lock_guard lock(chosen().mutex);
  chosen().paths.push_back(std::move(path));
}

}  // namespace platform
