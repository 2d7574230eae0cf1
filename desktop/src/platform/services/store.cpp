/*
 * Holds JSON objects in memory, one per file below the config folder, and lets the page read and
 * change them through named operations. Loading a path answers a number, and the operations that
 * work on an open store pass that number to find it. Changes happen in memory first; the file
 * catches up through a delayed auto-save, an explicit save, or the final save at exit. The
 * service's init must run before any operation, because it creates the object that the operation
 * handlers share.
 */
#include "platform/services/store.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/atomic_write.h"
#include "platform/json_read.h"

namespace platform {

// Reads are answered from `data`, not from the file. `defaults` is kept after loading because
// reset, and a reload that finds no file, go back to it.
struct Stores::Entry {
  std::string path;  // as normalised from the page's path, relative to the config folder
  std::filesystem::path file;
  Json data;
  Json defaults;
  // Empty means that changes wait for an explicit save or for exit. 0 is a value like any other
  // and still schedules a save.
  std::optional<unsigned> auto_save_ms;
  // Bumped by every change: a delayed save whose number is no longer current
  // was overtaken by a later change, whose own save is on its way.
  std::uint64_t generation = 0;
  bool dirty = false;  // changed since the last read or write of the file
};

namespace {

constexpr const char* kOutside = "store path must stay inside the app's config folder";

// The page's path made plain ("./a//b.json" → "a/b.json"), or nothing when it
// could name something outside the config folder or no file at all.
std::optional<std::string> normal_store_path(const std::string& text) {
  // A NUL would end the name early in open(), so the file opened would not be the one checked
  // here.
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  const std::filesystem::path path(text);
  // Joining an absolute path to the config folder would replace the folder instead of extending
  // it.
  if (path.has_root_path()) return std::nullopt;
  // Looked for before normalising, which would fold the ".." away: "a/../b.json" is refused
  // although it would come out as "b.json".
  for (const auto& part : path) {
    if (part == "..") return std::nullopt;
  }
  const std::filesystem::path normal = path.lexically_normal();
  // "a/" keeps its trailing slash and so has no file name, and "./" comes out as "."; neither
  // names a file.
  if (!normal.has_filename() || normal.filename() == ".") return std::nullopt;
  return normal.string();
}

// The object in the store's file; nothing when there is no file yet.
Result<std::optional<Json>> read_store_file(const std::filesystem::path& file, const std::string& path) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as "no store yet". Treating a permission error the same way would
    // start from the defaults, and a later save could replace the user's data.
    if (errno == ENOENT) return std::optional<Json>();
    return Error{"cannot read the store " + path + ": " + os_error_text(errno)};
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    // A read may return fewer bytes than asked for, so only 0 marks the end of the file.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close(), which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Error{"cannot read the store " + path + ": " + os_error_text(e)};
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Json doc = read_json(bytes);
  // The file is left alone: saving defaults over it would lose what the user had.
  if (!doc.is_object()) return Error{"the store " + path + " is not a JSON object; the file was left as it is"};
  return std::optional<Json>(std::move(doc));
}

}  // namespace

// `shell_files` is compared with normalised paths, so its names must be relative to the folder and
// in the same plain form.
Stores::Stores(std::filesystem::path folder, Scheduler schedule, std::vector<std::string> shell_files)
    : folder_(std::move(folder)), schedule_(std::move(schedule)), shell_files_(std::move(shell_files)) {}

// Nothing is written here: unsaved changes must go through save_all first. Delayed saves still
// waiting then find their store gone.
Stores::~Stores() = default;

// A file has at most one entry. Loading "./a.json" after "a.json" answers the first number and
// ignores the new options, so unsaved changes are not replaced by a fresh read. The number is
// assigned only after the file has been read, so a failed load leaves no entry behind.
Result<std::uint32_t> Stores::load(const std::string& path, StoreOptions options) {
  const auto normal = normal_store_path(path);
  if (!normal) return Error{kOutside};
  // A store over the window state or a database would let the page write what
  // the shell reads back at the next start.
  for (const auto& f : shell_files_) {
    if (*normal == f || is_temporary_path_for(f, *normal)) {
      return Error{"store path " + *normal + " is one of the shell's own files"};
    }
  }
  if (const auto rid = find(*normal)) return *rid;
  // The defaults may become the data, and looking up a text key in an array or a number with []
  // throws.
  if (!options.defaults.is_object()) return Error{"store defaults must be an object"};

  const std::filesystem::path file = folder_ / *normal;
  auto contents = read_store_file(file, *normal);
  if (!contents) return Error{contents.error()};

  auto e = std::make_shared<Entry>();
  e->path = *normal;
  e->file = file;
  // The file's object is taken whole, without merging: {"a":1} with defaults {"b":2} gives just
  // {"a":1}. The defaults are copied here, so this has to come before the next line moves them
  // away. The entry starts clean, so defaults alone are not written at exit.
  e->data = contents.value() ? std::move(*contents.value()) : options.defaults;
  e->defaults = std::move(options.defaults);
  e->auto_save_ms = options.auto_save_ms;
  const std::uint32_t rid = next_rid_++;
  entries_.emplace(rid, std::move(e));
  return rid;
}

// A path that is refused and a store that is not open give the same empty answer.
std::optional<std::uint32_t> Stores::find(const std::string& path) const {
  const auto normal = normal_store_path(path);
  if (!normal) return std::nullopt;
  for (const auto& [rid, e] : entries_) {
    if (e->path == *normal) return rid;
  }
  return std::nullopt;
}

Result<std::shared_ptr<Stores::Entry>> Stores::entry(std::uint32_t rid) const {
  const auto it = entries_.find(rid);
  if (it == entries_.end()) return Error{"store resource " + std::to_string(rid) + " does not exist"};
  return it->second;
}

// Writes the whole object, whether or not it is dirty. A failure leaves `dirty` set, so the exit
// save tries again. Replaced UTF-8 affects only the text in the file; the data in memory stays as
// it was.
Result<void> Stores::write(Entry& e) {
  // Replacing broken UTF-8 instead of throwing: this also runs from a timer, where nothing could catch.
  auto r = atomic_write(e.file, e.data.dump(2, ' ', false, Json::error_handler_t::replace));
  if (r) e.dirty = false;
  return r;
}

// Must follow each change to `data`. With a delay of 100 ms and changes at 0 and 60 ms, the timer
// at 100 holds generation 1, sees 2 and does nothing; the one at 160 matches and writes both
// changes. Changes that keep coming faster than the delay therefore postpone the write until they
// pause.
void Stores::changed(const std::shared_ptr<Entry>& e) {
  e->dirty = true;
  ++e->generation;
  if (!e->auto_save_ms) return;
  // The timer holds the store weakly: a store gone by then has nothing to save.
  schedule_(*e->auto_save_ms, [weak = std::weak_ptr<Entry>(e), generation = e->generation] {
    const auto store = weak.lock();
    // `dirty` is tested as well because an explicit save or a reload clears it without changing
    // the generation.
    if (!store || store->generation != generation || !store->dirty) return;
    // A failed auto-save is not reported: the store stays dirty and the next change tries again.
    (void)write(*store);
  });
}

// An empty optional means the key is absent; a stored null comes back as a value. The value is a
// copy, so later changes do not affect it.
Result<std::optional<Json>> Stores::get(std::uint32_t rid, const std::string& key) const {
  auto e = entry(rid);
  if (!e) return Error{e.error()};
  const Json& data = e.value()->data;
  const auto it = data.find(key);
  if (it == data.end()) return std::optional<Json>();
  return std::optional<Json>(*it);
}

Result<void> Stores::set(std::uint32_t rid, const std::string& key, Json value) {
  auto e = entry(rid);
  if (!e) return Error{e.error()};
  // Adds the key or replaces its value. Setting an equal value still counts as a change and
  // restarts the auto-save delay.
  e.value()->data[key] = std::move(value);
  changed(e.value());
  return {};
}

Result<bool> Stores::remove(std::uint32_t rid, const std::string& key) {
  auto e = entry(rid);
  if (!e) return Error{e.error()};
  const bool existed = e.value()->data.erase(key) > 0;
  // Removing an absent key changes nothing, so it neither marks the store dirty nor delays a save
  // already waiting.
  if (existed) changed(e.value());
  return existed;
}

Result<void> Stores::clear(std::uint32_t rid) {
  auto e = entry(rid);
  if (!e) return Error{e.error()};
  // An empty object rather than null, because erasing by key throws on null.
  e.value()->data = Json::object();
  changed(e.value());
  return {};
}

Result<void> Stores::reset(std::uint32_t rid) {
  auto e = entry(rid);
  if (!e) return Error{e.error()};
  // Copied, so that the defaults are still there for the next reset.
  e.value()->data = e.value()->defaults;
  changed(e.value());
  return {};
}

// Points into the live data without copying, so use it before the store changes again.
Result<const Json*> Stores::contents(std::uint32_t rid) const {
  auto e = entry(rid);
  if (!e) return Error{e.error()};
  return static_cast<const Json*>(&e.value()->data);
}

// Drops unsaved changes in favour of the file, or of the defaults when there is no file. If
// reading fails, data and `dirty` stay as they were. A delayed save still waiting does nothing
// afterwards, since the store is clean.
Result<void> Stores::reload(std::uint32_t rid) {
  auto e = entry(rid);
  if (!e) return Error{e.error()};
  Entry& store = *e.value();
  auto contents = read_store_file(store.file, store.path);
  if (!contents) return Error{contents.error()};
  store.data = contents.value() ? std::move(*contents.value()) : store.defaults;
  store.dirty = false;
  return {};
}

Result<void> Stores::save(std::uint32_t rid) {
  auto e = entry(rid);
  if (!e) return Error{e.error()};
  // Done even for a clean store, which is how one holding only its defaults gets a file.
  return write(*e.value());
}

void Stores::save_all() {
  for (const auto& [rid, e] : entries_) {
    // A failed write is passed over so that the remaining stores still get their turn.
    if (e->dirty) (void)write(*e);
  }
}

namespace {

Result<std::uint32_t> rid_field(const Json& args) {
  auto v = field(args, "rid");
  if (!v) return Error{v.error()};
  if (v.value() == nullptr) return Error{"missing argument `rid`"};
  const Json& rid = *v.value();
  // The sign is tested before the unsigned read below, where -1 would turn into a huge positive
  // number.
  if (!rid.is_number_integer() || rid.get<std::int64_t>() < 0) {
    return Error{"argument `rid` must be a store resource number"};
  }
  const auto n = rid.get<std::uint64_t>();
  // Without this check 4294967296 would be cut down to 0 and could name a different store.
  if (n > std::numeric_limits<std::uint32_t>::max()) return Error{"store resource " + rid.dump() + " does not exist"};
  return static_cast<std::uint32_t>(n);
}

Result<StoreOptions> options_field(const Json& args) {
  StoreOptions options;
  auto v = field(args, "options");
  if (!v) return Error{v.error()};
  if (v.value() == nullptr) return options;
  // The two lookups below use their results without testing for failure, so they rely on an object
  // here.
  if (!v.value()->is_object()) return Error{"argument `options` must be an object"};
  auto auto_save = field(*v.value(), "autoSave");
  if (auto_save.value() != nullptr) {
    const Json& a = *auto_save.value();
    // false turns auto-save off, true takes the default delay, and a whole number is the delay
    // itself: 250 waits 250 ms, while 1.5 and -1 are refused. The upper limit keeps the conversion
    // to unsigned from wrapping.
    if (a.is_boolean()) {
      options.auto_save_ms = a.get<bool>() ? std::optional<unsigned>(StoreOptions::kDefaultSaveDelayMs) : std::nullopt;
    } else if (a.is_number_integer() && a.get<std::int64_t>() >= 0 &&
               a.get<std::uint64_t>() <= std::numeric_limits<unsigned>::max()) {
      options.auto_save_ms = a.get<unsigned>();
    } else {
      return Error{"option `autoSave` must be a boolean or a number of milliseconds"};
    }
  }
  auto defaults = field(*v.value(), "defaults");
  if (defaults.value() != nullptr) {
    if (!defaults.value()->is_object()) return Error{"option `defaults` must be an object"};
    options.defaults = *defaults.value();
  }
  return options;
}

// Reads rid, and key when `with_key`, then runs `body`; the first failure answers.
template <class Body>
Result<Json> with_rid(const Json& args, bool with_key, Body body) {
  // The number is checked before the key, so when both are bad the error is about the number.
  // Without `with_key` the body gets an empty key, which it should ignore.
  auto rid = rid_field(args);
  if (!rid) return Error{rid.error()};
  std::string key;
  if (with_key) {
    auto k = text_field(args, "key");
    if (!k) return Error{k.error()};
    key = std::move(k.value());
  }
  return body(rid.value(), key);
}

// For the operations that answer from the whole object.
template <class Read>
Result<Json> reading(Stores& s, const Json& args, Read read) {
  // Capturing by reference works because the body runs before with_rid returns. `read` must build
  // its answer at once and not keep the reference it is given.
  return with_rid(args, false, [&](std::uint32_t rid, const std::string&) -> Result<Json> {
    auto data = s.contents(rid);
    if (!data) return Error{data.error()};
    return read(*data.value());
  });
}

// null for operations that answer nothing, or the failure.
Result<Json> nothing(const Result<void>& r) {
  if (!r) return Error{r.error()};
  return Json(nullptr);
}

using Handler = std::function<Result<Json>(Stores&, const Json&)>;

// Built once, on first use. Both the dispatch in store_operation and the registration in
// store_service read this table, so an operation added here is reachable through both.
const std::map<std::string, Handler>& operations() {
  static const std::map<std::string, Handler> table = {
      {"load",
       [](Stores& s, const Json& args) -> Result<Json> {
         auto path = text_field(args, "path");
         if (!path) return Error{path.error()};
         auto options = options_field(args);
         if (!options) return Error{options.error()};
         auto rid = s.load(path.value(), std::move(options.value()));
         if (!rid) return Error{rid.error()};
         return Json(rid.value());
       }},
      {"get_store",
       [](Stores& s, const Json& args) -> Result<Json> {
         auto path = text_field(args, "path");
         if (!path) return Error{path.error()};
         const auto rid = s.find(path.value());
         // Only looks the store up; null tells the page that it still has to load it.
         return rid ? Json(*rid) : Json(nullptr);
       }},
      {"get",
       [](Stores& s, const Json& args) {
         return with_rid(args, true, [&](std::uint32_t rid, const std::string& key) -> Result<Json> {
           auto value = s.get(rid, key);
           if (!value) return Error{value.error()};
           const auto& v = value.value();
           // The flag separates a stored null, [null, true], from a missing key, [null, false].
           return Json::array({v ? *v : Json(nullptr), v.has_value()});
         });
       }},
      {"set",
       [](Stores& s, const Json& args) {
         return with_rid(args, true, [&](std::uint32_t rid, const std::string& key) -> Result<Json> {
           // Unlike the other fields, a null value is a value.
           const auto it = args.find("value");
           if (it == args.end()) return Error{"missing argument `value`"};
           return nothing(s.set(rid, key, *it));
         });
       }},
      {"delete",
       [](Stores& s, const Json& args) {
         return with_rid(args, true, [&](std::uint32_t rid, const std::string& key) -> Result<Json> {
           auto existed = s.remove(rid, key);
           if (!existed) return Error{existed.error()};
           return Json(existed.value());
         });
       }},
      {"has",
       [](Stores& s, const Json& args) {
         return with_rid(args, true, [&](std::uint32_t rid, const std::string& key) -> Result<Json> {
           auto value = s.get(rid, key);
           if (!value) return Error{value.error()};
           // Tests presence, not content: a key holding null answers true.
           return Json(value.value().has_value());
         });
       }},
      {"clear",
       [](Stores& s, const Json& args) {
         return with_rid(args, false, [&](std::uint32_t rid, const std::string&) { return nothing(s.clear(rid)); });
       }},
      {"reset",
       [](Stores& s, const Json& args) {
         return with_rid(args, false, [&](std::uint32_t rid, const std::string&) { return nothing(s.reset(rid)); });
       }},
      {"reload",
       [](Stores& s, const Json& args) {
         return with_rid(args, false, [&](std::uint32_t rid, const std::string&) { return nothing(s.reload(rid)); });
       }},
      {"save",
       [](Stores& s, const Json& args) {
         return with_rid(args, false, [&](std::uint32_t rid, const std::string&) { return nothing(s.save(rid)); });
       }},
      {"keys",
       [](Stores& s, const Json& args) {
         return reading(s, args, [](const Json& data) {
           Json keys = Json::array();
           // keys, values and entries walk the object in the same order, so the n-th key belongs
           // to the n-th value as long as the store does not change between the calls.
           for (const auto& [key, value] : data.items()) keys.push_back(key);
           return keys;
         });
       }},
      {"values",
       [](Stores& s, const Json& args) {
         return reading(s, args, [](const Json& data) {
           Json values = Json::array();
           for (const auto& [key, value] : data.items()) values.push_back(value);
           return values;
         });
       }},
      {"entries",
       [](Stores& s, const Json& args) {
         return reading(s, args, [](const Json& data) {
           Json entries = Json::array();
           // {"a":1,"b":2} becomes [["a",1],["b",2]].
           for (const auto& [key, value] : data.items()) entries.push_back(Json::array({key, value}));
           return entries;
         });
       }},
      {"length", [](Stores& s,
                    const Json& args) { return reading(s, args, [](const Json& data) { return Json(data.size()); }); }},
  };
  return table;
}

// Delayed saves on the GLib main loop, where every store operation runs.
void schedule_on_main_loop(unsigned delay_ms, std::function<void()> task) {
  using Task = std::function<void()>;
  // The task moves to the heap because it must outlive this call. GLib runs the last function when
  // the source goes away, so the task is freed even if the timer is removed before it fires.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, delay_ms,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        // Makes the timer fire once; otherwise GLib would repeat it at every interval.
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
}

}  // namespace

Result<Json> store_operation(Stores& stores, const std::string& operation, const Json& args) {
  const auto& table = operations();
  const auto it = table.find(operation);
  if (it == table.end()) return Error{"unknown store operation " + operation};
  return it->second(stores, args);
}

Service store_service() {
  // Made in init, when the config folder is known.
  auto stores = std::make_shared<std::unique_ptr<Stores>>();
  // The handlers below each hold a copy of the same shared pointer, so the Stores that init puts
  // behind it is visible to all of them.
  Service s;
  s.name = "store";
  s.init = [stores](App& app) -> Result<void> {
    *stores = std::make_unique<Stores>(app.paths().config, schedule_on_main_loop, app.config_files());
    return {};
  };
  for (const auto& [name, handler] : operations()) {
    // The name is copied into the handler, which looks it up again at each call. The double
    // dereference needs init to have run.
    s.operations[name] = [stores, operation = name](App&, Invoke& call) {
      answer(call, store_operation(**stores, operation, call.args));
    };
  }
  s.on_exit = [stores](App&) {
    // Also covers stores with auto-save off and changes whose timer has not fired yet. The test is
    // for an exit without a completed init.
    if (*stores) (*stores)->save_all();
  };
  return s;
}

}  // namespace platform
