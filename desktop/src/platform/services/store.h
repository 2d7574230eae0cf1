#pragma once

// The page's key-value stores: each a JSON object in a file inside the app's
// config folder, held in memory while the app runs and written back whole with
// the atomic write, shortly after the last change or when asked.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/ipc.h"
#include "platform/result.h"

namespace platform {

struct StoreOptions {
  static constexpr unsigned kDefaultSaveDelayMs = 100;
  // Delay of the save after the last change; none: only explicit saves and the end of the run.
  std::optional<unsigned> auto_save_ms = kDefaultSaveDelayMs;
  Json defaults = Json::object();  // the contents of a store without a file, and after reset
};

class Stores {
 public:
  // Runs `task` once on the main loop after `delay_ms`.
  using Scheduler = std::function<void(unsigned delay_ms, std::function<void()> task)>;

  // `shell_files`: names in the folder that the shell itself writes; no store
  // may be one of them (nor their temporary files).
  Stores(std::filesystem::path folder, Scheduler schedule, std::vector<std::string> shell_files = {});
  ~Stores();
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;

  // The store's resource id. `path` is relative to the config folder; a file
  // that is there but is not a JSON object fails the load and stays untouched.
  // A path already loaded gives its id again (the options are not looked at).
  Result<std::uint32_t> load(const std::string& path, StoreOptions options);
  std::optional<std::uint32_t> find(const std::string& path) const;

  Result<std::optional<Json>> get(std::uint32_t rid, const std::string& key) const;
  Result<void> set(std::uint32_t rid, const std::string& key, Json value);
  Result<bool> remove(std::uint32_t rid, const std::string& key);  // whether the key was there
  Result<void> clear(std::uint32_t rid);
  Result<void> reset(std::uint32_t rid);  // back to the defaults
  // The whole object, keys in insertion order; valid until the store changes.
  Result<const Json*> contents(std::uint32_t rid) const;
  Result<void> reload(std::uint32_t rid);  // drops unsaved changes
  Result<void> save(std::uint32_t rid);
  // Writes every store with unsaved changes; for the end of the run, when no
  // one is left to hear of a failure.
  void save_all();

 private:
  struct Entry;
  Result<std::shared_ptr<Entry>> entry(std::uint32_t rid) const;
  void changed(const std::shared_ptr<Entry>& e);
  static Result<void> write(Entry& e);

  std::filesystem::path folder_;
  Scheduler schedule_;
  std::vector<std::string> shell_files_;
  std::map<std::uint32_t, std::shared_ptr<Entry>> entries_;
  std::uint32_t next_rid_ = 1;
};

// One page operation ("load", "get", "set", …) with its wire arguments; the
// JSON answer, or the text the call is rejected with.
Result<Json> store_operation(Stores& stores, const std::string& operation, const Json& args);

// No store file is opened at start: the page loads its own.
Service store_service();

}  // namespace platform
