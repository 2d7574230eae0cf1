#include "platform/services/dialog.h"

#include <mutex>

namespace platform {
namespace {

struct Chosen {
  std::mutex mutex;
  std::vector<std::string> paths;
  std::vector<std::string> opened;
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

std::vector<std::string> opened_file_paths() {
  std::lock_guard lock(chosen().mutex);
  return chosen().opened;
}

void record_opened_file_path(std::string path) {
  std::lock_guard lock(chosen().mutex);
  chosen().opened.push_back(std::move(path));
}

}  // namespace platform
