/*
 * Remembers which paths the dialogs handed back, in one process-wide record behind a mutex. Saved
 * and opened files live in memory for the run, while folders are also written to a JSON file once
 * keep_folder_dialog_paths has named it. Readers get copies, so no caller holds a reference into
 * the guarded lists.
 */
#include "platform/services/dialog.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/atomic_write.h"

namespace platform {
namespace {

// A user who switched folders often still needs only the last few.
constexpr std::size_t kMaxFolders = 64;

struct Chosen {
  std::mutex mutex;
  std::vector<std::string> paths;
  std::vector<std::string> opened;
  std::vector<std::string> folders;
  std::optional<std::filesystem::path> folders_file;
};

Chosen& chosen() {
  static Chosen c;
  return c;
}

// The file is the shell's own, but a damaged one must not stop the start: what cannot be read
// counts as nothing chosen.
std::vector<std::string> read_folders(const std::filesystem::path& file) {
  std::vector<std::string> folders;
  std::ifstream in(file, std::ios::binary);
  if (!in) return folders;
  // With exceptions turned off, a parse failure gives a discarded value, which is_object() then
  // rejects.
  const auto doc = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  if (!doc.is_object() || !doc.contains("folders") || !doc["folders"].is_array()) return folders;
  for (const auto& folder : doc["folders"]) {
    if (folder.is_string() && !folder.get<std::string>().empty()) folders.push_back(folder.get<std::string>());
  }
  // The oldest come first, so they are dropped: of 70 folders the first 6 go.
  if (folders.size() > kMaxFolders) folders.erase(folders.begin(), folders.end() - kMaxFolders);
  return folders;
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

void keep_folder_dialog_paths(const std::filesystem::path& file) {
  // Read before the lock is taken, so other callers do not wait for the disk.
  auto folders = read_folders(file);
  std::lock_guard lock(chosen().mutex);
  // Replaces the list instead of merging, so call this before the first folder is recorded.
  chosen().folders = std::move(folders);
  chosen().folders_file = file;
}

std::vector<std::string> folder_dialog_paths() {
  std::lock_guard lock(chosen().mutex);
  return chosen().folders;
}

bool folder_dialog_record_exists() {
  std::lock_guard lock(chosen().mutex);
  std::error_code error;
  // With the error code, a failed lookup counts as false instead of throwing.
  return chosen().folders_file && std::filesystem::exists(*chosen().folders_file, error);
}

Result<void> record_folder_dialog_path(const std::string& path) {
  std::lock_guard lock(chosen().mutex);
  auto& folders = chosen().folders;
  // A folder chosen again moves to the end: [a, b, c] with a becomes [b, c, a], so it is neither
  // doubled nor dropped early.
  std::erase(folders, path);
  folders.push_back(path);
  if (folders.size() > kMaxFolders) folders.erase(folders.begin(), folders.end() - kMaxFolders);
  // Without a file the choice is held in memory only, and that is a success.
  if (!chosen().folders_file) return {};
  return atomic_write(*chosen().folders_file, nlohmann::json{{"folders", folders}}.dump());
}

Result<void> save_folder_dialog_record() {
  std::lock_guard lock(chosen().mutex);
  if (!chosen().folders_file) return {};
  return atomic_write(*chosen().folders_file, nlohmann::json{{"folders", chosen().folders}}.dump());
}

}  // namespace platform
