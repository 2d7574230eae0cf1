/*
 * Checks the key-value stores both through the Stores object and through store_operation, which
 * takes an operation name and JSON arguments. Each test works in its own temporary folder and
 * gives Stores a scheduler that only queues delayed saves, so no test waits on a clock and the
 * test decides whether a save runs. The resource id that load returns ties later calls to one
 * store. Results are compared with the bytes on disk as well as with the values in memory, and a
 * restart is played by a second Stores over the same folder.
 */
#include "platform/services/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "../must.h"
#include "../temp_dir.h"
#include "platform/atomic_write.h"
#include "platform/services/sql.h"
#include "platform/services/window_state.h"

namespace {

using namespace platform;

std::string read_file(const std::filesystem::path& p) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
  // string, so absence is checked with exists() instead.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  // The unnamed stream closes at the end of the statement, so the bytes are in the file before the
  // caller reads it.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Holds the delayed saves until the test runs them, in any order.
struct FakeTimers {
  struct Pending {
    unsigned delay_ms;
    std::function<void()> task;
  };
  // Fired entries stay in the list, so an index keeps meaning the order of scheduling: 0 is the
  // first save queued, whatever has run since.
  std::vector<Pending> pending;

  Stores::Scheduler scheduler() {
    // The lambda holds this, so the timers must outlive the Stores that uses them. The tests
    // declare them first for that reason.
    return [this](unsigned delay_ms, std::function<void()> task) { pending.push_back({delay_ms, std::move(task)}); };
  }
  void fire(std::size_t i) { pending.at(i).task(); }
};

// Without a delay no change queues a save, so the file is written only by save or save_all.
StoreOptions manual_save() {
  StoreOptions options;
  options.auto_save_ms.reset();
  return options;
}

TEST(Stores, ChangesAreWrittenWhenTheLastChangesTimerFires) {
  TempDir dir;
  FakeTimers timers;
  Stores stores(dir.path(), timers.scheduler());
  const auto rid = must(stores.load("settings.json", {}));
  const auto file = dir / "settings.json";

  must(stores.set(rid, "a", 1));
  ASSERT_EQ(timers.pending.size(), 1u);
  // The load passed no options, so this is the default delay.
  EXPECT_EQ(timers.pending[0].delay_ms, 100u);
  EXPECT_FALSE(std::filesystem::exists(file));

  // The second change queues a save of its own. The scheduler returns no handle to cancel the
  // first one, so the overtaken task must find out by itself that it has nothing to do.
  must(stores.set(rid, "b", "two"));
  ASSERT_EQ(timers.pending.size(), 2u);
  timers.fire(0);  // overtaken by the second change
  EXPECT_FALSE(std::filesystem::exists(file));

  timers.fire(1);
  // One write carries both changes, indented by two spaces, in the order the keys were set and
  // without a final newline.
  EXPECT_EQ(read_file(file), "{\n  \"a\": 1,\n  \"b\": \"two\"\n}");
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
}

TEST(Stores, ValuesAndTheirOrderComeBackAfterRestartAndReload) {
  TempDir dir;
  FakeTimers timers;
  Stores first(dir.path(), timers.scheduler());
  const auto rid = must(first.load("settings.json", manual_save()));
  must(first.set(rid, "z", 1));
  must(first.set(rid, "a", Json{{"nested", {1, 2}}}));
  must(first.set(rid, "m", nullptr));
  must(first.set(rid, "z", 3));  // a new value keeps the key's place
  must(first.save(rid));

  // A new object over the same folder shares no memory with the first, so what it returns must
  // have come from the file.
  Stores second(dir.path(), timers.scheduler());
  const auto again = must(second.load("settings.json", {}));
  // The keys stand in the order they were first set, z, a, m, not sorted. The null under m is kept
  // as a value.
  EXPECT_EQ(must(second.contents(again))->dump(), R"({"z":3,"a":{"nested":[1,2]},"m":null})");

  // A change made behind the first object's back is picked up by reload, and
  // unsaved changes are dropped.
  must(first.set(rid, "unsaved", true));
  ASSERT_TRUE(platform::atomic_write(dir / "settings.json", R"({"y":1,"b":2})").ok());
  must(first.reload(rid));
  EXPECT_EQ(must(first.contents(rid))->dump(), R"({"y":1,"b":2})");
}

TEST(Stores, AutoSaveOptionSetsTheDelayOrTurnsItOff) {
  TempDir dir;
  struct Case {
    Json options;
    // Empty means that no save may be queued at all, which differs from a delay of 0.
    std::optional<unsigned> delay_ms;
  };
  // Null options, an empty object and autoSave true all give the default of 100. A number is the
  // delay itself, so 0 still queues a save while false queues none.
  const Case cases[] = {
      {nullptr, 100},
      {Json::object(), 100},
      {{{"autoSave", true}}, 100},
      {{{"autoSave", 250}}, 250},
      {{{"autoSave", 0}}, 0},
      {{{"autoSave", false}}, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeTimers timers;
    Stores stores(dir.path(), timers.scheduler());
    const Json rid = must(store_operation(stores, "load", {{"path", "auto.json"}, {"options", c.options}}));
    // Each of the four counts as a change and queues one save, even clear and reset, which here
    // find the store already empty. The key and value that some of them do not need are accepted.
    for (const char* op : {"set", "delete", "clear", "reset"}) {
      must(store_operation(stores, op, {{"rid", rid}, {"key", "k"}, {"value", 1}}));
    }
    if (!c.delay_ms) {
      EXPECT_TRUE(timers.pending.empty()) << c.options.dump();
      // The delay is empty here and must not be dereferenced below.
      continue;
    }
    ASSERT_EQ(timers.pending.size(), 4u) << c.options.dump();
    for (const auto& p : timers.pending) EXPECT_EQ(p.delay_ms, *c.delay_ms) << c.options.dump();
  }
}

TEST(Stores, SaveWritesAtOnceAndTheEndOfTheRunWritesWhatIsUnsaved) {
  TempDir dir;
  FakeTimers timers;
  Stores stores(dir.path(), timers.scheduler());
  const auto now = must(stores.load("now.json", manual_save()));
  must(stores.set(now, "k", "v"));
  must(stores.save(now));
  EXPECT_EQ(read_file(dir / "now.json"), "{\n  \"k\": \"v\"\n}");

  // The folder nested does not exist yet; saving has to create it.
  const auto later = must(stores.load("nested/later.json", manual_save()));
  const auto untouched = must(stores.load("untouched.json", manual_save()));
  must(stores.set(later, "x", 1));
  // Writes the changed store although its automatic saving is off, and skips the one without
  // changes, so untouched.json never appears.
  stores.save_all();
  EXPECT_EQ(read_file(dir / "nested/later.json"), "{\n  \"x\": 1\n}");
  EXPECT_FALSE(std::filesystem::exists(dir / "untouched.json"));
  EXPECT_TRUE(timers.pending.empty());
  (void)untouched;
}

TEST(Stores, DefaultsFillAMissingFileAndResetGoesBackToThem) {
  TempDir dir;
  FakeTimers timers;
  StoreOptions options = manual_save();
  options.defaults = {{"theme", "dark"}, {"size", 14}};
  Stores stores(dir.path(), timers.scheduler());
  const auto rid = must(stores.load("prefs.json", options));
  EXPECT_EQ(must(stores.get(rid, "theme")), Json("dark"));
  // The defaults live in memory only; loading them is not a change that creates a file.
  EXPECT_FALSE(std::filesystem::exists(dir / "prefs.json"));

  must(stores.set(rid, "theme", "light"));
  EXPECT_TRUE(must(stores.remove(rid, "size")));
  must(stores.set(rid, "extra", 1));
  // Undoes three kinds of change at once: theme is dark again, the removed size is back and extra
  // is gone.
  must(stores.reset(rid));
  EXPECT_EQ(must(stores.contents(rid))->dump(), R"({"theme":"dark","size":14})");
  must(stores.set(rid, "theme", "light"));
  // Saves the whole contents, so size 14, which came from the defaults, is now in the file too.
  must(stores.save(rid));

  // With a file present the defaults are not used.
  Stores restarted(dir.path(), timers.scheduler());
  // The same defaults are passed again, so a theme of dark here would mean that they had won over
  // the saved light.
  const auto again = must(restarted.load("prefs.json", options));
  EXPECT_EQ(must(restarted.contents(again))->dump(), R"({"theme":"light","size":14})");
}

TEST(StoreOperations, AnswerInTheWireShapes) {
  TempDir dir;
  FakeTimers timers;
  Stores stores(dir.path(), timers.scheduler());
  // Asking for a store that is not loaded is answered with null, not with an error, and does not
  // load it.
  EXPECT_EQ(must(store_operation(stores, "get_store", {{"path", "s.json"}})), Json(nullptr));
  const Json rid = must(store_operation(stores, "load", {{"path", "s.json"}}));
  EXPECT_EQ(must(store_operation(stores, "get_store", {{"path", "s.json"}})), rid);

  struct Step {
    const char* operation;
    Json args;  // the rid is added
    Json answer;
  };
  // The steps share one store and build on each other. A get answers [value, exists], which tells
  // a stored null, [null, true], from an absent key, [null, false]. After a is deleted, b and c
  // are saved, then cleared in memory. The timers never fire, so the file still holds both and
  // reload brings them back.
  const Step steps[] = {
      {"set", {{"key", "a"}, {"value", 1}}, nullptr},
      {"set", {{"key", "b"}, {"value", {true}}}, nullptr},
      {"set", {{"key", "c"}, {"value", nullptr}}, nullptr},
      {"has", {{"key", "a"}}, true},
      {"has", {{"key", "c"}}, true},
      {"has", {{"key", "x"}}, false},
      {"get", {{"key", "a"}}, Json::array({1, true})},
      {"get", {{"key", "c"}}, Json::array({nullptr, true})},
      {"get", {{"key", "x"}}, Json::array({nullptr, false})},
      {"delete", {{"key", "a"}}, true},
      {"delete", {{"key", "a"}}, false},
      {"keys", Json::object(), Json::array({"b", "c"})},
      {"values", Json::object(), Json::array({Json::array({true}), nullptr})},
      {"entries", Json::object(), Json::array({Json::array({"b", Json::array({true})}), Json::array({"c", nullptr})})},
      {"length", Json::object(), 2},
      {"save", Json::object(), nullptr},
      {"clear", Json::object(), nullptr},
      {"length", Json::object(), 0},
      {"reload", Json::object(), nullptr},
      {"keys", Json::object(), Json::array({"b", "c"})},
  };
  for (const Step& step : steps) {
    Json args = step.args;
    args["rid"] = rid;
    const auto r = store_operation(stores, step.operation, args);
    // Stops at the first failure, because later answers depend on the state this step leaves.
    ASSERT_TRUE(r.ok()) << step.operation << " " << args.dump() << ": " << r.error();
    EXPECT_EQ(r.value(), step.answer) << step.operation << " " << args.dump();
  }
}

TEST(StoreOperations, MissingOrWronglyTypedArgumentsAreRejected) {
  TempDir dir;
  FakeTimers timers;
  Stores stores(dir.path(), timers.scheduler());
  const Json rid = must(store_operation(stores, "load", {{"path", "s.json"}}));
  struct Case {
    const char* operation;
    Json args;
    const char* error;
  };
  // An id of the right type that is unknown gives a different error from one of the wrong type,
  // such as "1" or -1. 4294967296 is 2^32 and would become 0 if cut to 32 bits, so the message
  // must show it whole. A set without a value is refused although an explicit null is a valid
  // value. Options are checked even when the store is already loaded, as with s.json.
  const Case cases[] = {
      {"get", {{"rid", 99}, {"key", "a"}}, "store resource 99 does not exist"},
      {"length", {{"rid", 4294967296}}, "store resource 4294967296 does not exist"},
      {"get", {{"key", "a"}}, "missing argument `rid`"},
      {"get", {{"rid", "1"}, {"key", "a"}}, "argument `rid` must be a store resource number"},
      {"get", {{"rid", -1}, {"key", "a"}}, "argument `rid` must be a store resource number"},
      {"get", {{"rid", rid}}, "missing argument `key`"},
      {"set", {{"rid", rid}, {"key", 3}, {"value", 1}}, "argument `key` must be a string"},
      {"set", {{"rid", rid}, {"key", "a"}}, "missing argument `value`"},
      {"load", Json::object(), "missing argument `path`"},
      {"load", {{"path", "s.json"}, {"options", 5}}, "argument `options` must be an object"},
      {"load",
       {{"path", "t.json"}, {"options", {{"autoSave", "soon"}}}},
       "option `autoSave` must be a boolean or a number of milliseconds"},
      {"load",
       {{"path", "t.json"}, {"options", {{"autoSave", -1}}}},
       "option `autoSave` must be a boolean or a number of milliseconds"},
      {"load", {{"path", "t.json"}, {"options", {{"defaults", {1, 2}}}}}, "option `defaults` must be an object"},
      {"keys", Json::array({rid}), "the arguments must be an object"},
      {"frobnicate", {{"rid", rid}}, "unknown store operation frobnicate"},
  };
  for (const Case& c : cases) {
    const auto r = store_operation(stores, c.operation, c.args);
    ASSERT_FALSE(r.ok()) << c.operation << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.operation << " " << c.args.dump();
  }
  // The refused loads of t.json must not leave a half-made store behind.
  EXPECT_FALSE(stores.find("t.json").has_value());
}

TEST(Stores, DamagedFileFailsTheLoadAndIsLeftByteForByte) {
  TempDir dir;
  FakeTimers timers;
  Stores stores(dir.path(), timers.scheduler());
  // Broken or cut-off syntax, valid JSON that is not an object, an empty file, two objects in a
  // row, and a string with a byte that is not valid UTF-8.
  const char* contents[] = {"not json", "[1,2]", "\"text\"", "", "{\"a\":", "null", "{} {}", "{\"a\":\"\xff\"}"};
  for (const char* bytes : contents) {
    write_file(dir / "bad.json", bytes);
    const auto r = stores.load("bad.json", {});
    ASSERT_FALSE(r.ok()) << bytes;
    EXPECT_EQ(r.error(), "the store bad.json is not a JSON object; the file was left as it is");
    // If the failed load had left a store behind, this could write over the damaged file.
    stores.save_all();
    EXPECT_EQ(read_file(dir / "bad.json"), bytes);
    EXPECT_FALSE(stores.find("bad.json").has_value());
  }

  // A folder under the store's name exists but cannot be read as a file, which gives the system's
  // error instead of the one about JSON.
  std::filesystem::create_directory(dir / "folder.json");
  const auto r = stores.load("folder.json", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot read the store folder.json: " + platform::os_error_text(EISDIR));
}

TEST(Stores, PathsMustStayInsideTheConfigFolder) {
  TempDir dir;
  FakeTimers timers;
  // One level below the temporary folder, so that a path escaping by ".." would land where the
  // last check can see it.
  const auto folder = dir / "config";
  Stores stores(folder, timers.scheduler());
  // Any ".." is refused, even in a/../x.json, which would end up inside again. The empty path, "."
  // and "a/" name no file.
  for (const char* path : {"/etc/x.json", "../x.json", "a/../../x.json", "a/../x.json", "", ".", "a/", ".."}) {
    const auto r = stores.load(path, {});
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), "store path must stay inside the app's config folder") << path;
  }
  // The length is given because the text holds a zero byte: 6 characters, the zero and 8 more make
  // 15. Without it the string would end at x.json, an acceptable path.
  const std::string with_nul("x.json\0/../../y", 15);
  EXPECT_EQ(stores.load(with_nul, {}).error(), "store path must stay inside the app's config folder");

  // Spellings of one path name one store.
  const auto rid = must(stores.load("sub/s.json", {}));
  EXPECT_EQ(must(stores.load("./sub//s.json", {})), rid);
  EXPECT_EQ(stores.find("sub/./s.json"), rid);
  EXPECT_NE(must(stores.load("s.json", {})), rid);
  must(stores.set(rid, "k", 1));
  must(stores.save(rid));
  EXPECT_TRUE(std::filesystem::exists(folder / "sub/s.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "x.json"));
}

// Everything under `dir`, relative: "name/" for a folder, "name: content" for a file.
std::vector<std::string> tree(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = std::filesystem::relative(e.path(), dir).string();
    out.push_back(e.is_directory() ? name + "/" : name + ": " + read_file(e.path()));
  }
  // The order in which a folder is listed is unspecified; sorting makes two listings comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Stores, TheShellsOwnFilesAreNoStores) {
  TempDir dir;
  const auto folder = dir / "config";
  // What the shell's services say they write, as the app registers them.
  std::vector<std::string> shell_files = window_state_service().config_files;
  for (const auto& f : sql_service({{"sqlite:assist.db", {}}}).config_files) shell_files.push_back(f);
  // This comes before write_file because it creates the config folder, which an output stream
  // would not do.
  must(window_state::write(folder / window_state::kFileName, {{"main", WindowState{{10, 20, 800, 600}}}}));
  write_file(folder / "assist.db", "not really a database");
  const auto before = tree(folder);

  FakeTimers timers;
  Stores stores(folder, timers.scheduler(), shell_files);
  struct Case {
    const char* path;
    // The spelling the error must show, or null where the path is refused earlier for containing
    // "..".
    const char* normal;
  };
  const Case cases[] = {
      {".window-state.json", ".window-state.json"},
      {"./.window-state.json", ".window-state.json"},
      {"sub/../.window-state.json", nullptr},  // refused before: it leaves by ".."
      {".window-state.json.tmp", ".window-state.json.tmp"},
      {"assist.db", "assist.db"},
      {"assist.db-journal", "assist.db-journal"},
      {"assist.db-wal", "assist.db-wal"},
      {".//assist.db-shm", "assist.db-shm"},
  };
  for (const auto& c : cases) {
    const auto r = store_operation(stores, "load", {{"path", c.path}});
    ASSERT_FALSE(r.ok()) << c.path;
    // The message names the cleaned-up path, so .//assist.db-shm is reported as assist.db-shm.
    EXPECT_EQ(r.error(), c.normal ? std::string("store path ") + c.normal + " is one of the shell's own files"
                                  : "store path must stay inside the app's config folder")
        << c.path;
    EXPECT_EQ(stores.find(c.path), std::nullopt) << c.path;
  }
  stores.save_all();
  // Compares names and contents, so a new, missing or rewritten file would show.
  EXPECT_EQ(tree(folder), before);

  // Names that only look alike are the page's own.
  for (const char* path : {"sub/.window-state.json", ".window-state.json.bak", "assist.db2", "tavelo.json"}) {
    const auto rid = must(stores.load(path, manual_save()));
    must(stores.set(rid, "k", 1));
    must(stores.save(rid));
    EXPECT_EQ(read_file(folder / path), "{\n  \"k\": 1\n}") << path;
  }
  EXPECT_EQ(window_state::read(folder / window_state::kFileName).at("main").geometry.width, 800);
}

TEST(Stores, FailedSavesReportForSaveAndRetryWithTheNextChange) {
  TempDir dir;
  FakeTimers timers;
  Stores stores(dir.path(), timers.scheduler());
  const auto rid = must(stores.load("sub/s.json", {}));
  // A plain file named sub keeps the folder from being created, so saves fail until it is removed.
  write_file(dir / "sub", "a file where the folder should be");

  must(stores.set(rid, "x", 1));
  timers.fire(0);  // fails without a word
  const auto r = stores.save(rid);
  ASSERT_FALSE(r.ok());
  // The expected text comes from making the same write fail directly, so the test does not depend
  // on the system's wording.
  EXPECT_EQ(r.error(), platform::atomic_write(dir / "sub/s.json", "{}").error());

  std::filesystem::remove(dir / "sub");
  must(stores.set(rid, "y", 2));
  timers.fire(1);
  // x is here too: the failed saves kept it in memory as unsaved, and the save after the next
  // change wrote both.
  EXPECT_EQ(read_file(dir / "sub/s.json"), "{\n  \"x\": 1,\n  \"y\": 2\n}");
}

}  // namespace
