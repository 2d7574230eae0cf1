// What a crafted note could make the page send to the shell. Each line of an
// input is one bridge message, read as the bridge reads it and routed to what
// it reaches without a window: the shell's commands, the store and SQL
// services on a private folder, event names and the permission check. A line
// starting with "/" is a request path of the embedded files instead, one
// starting with "@" the text of a window-state file, and one starting with "!"
// a later launch's arguments, split at NUL, for the single-instance hand-over.
//
// Besides the sanitizers, it stops when the page got something it must not:
// a file made outside the config folder, the store writing a file of the
// shell's own, or an export landing anywhere but the save dialog's choice.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/commands.h"
#include "lib/embedded.h"
#include "lib/export.h"
#include "lib/states.h"
#include "platform/asset_table.h"
#include "platform/ipc.h"
#include "platform/permissions.h"
#include "platform/services/dialog.h"
#include "platform/services/single_instance.h"
#include "platform/services/sql.h"
#include "platform/services/store.h"
#include "platform/services/window_state.h"

namespace {

namespace fs = std::filesystem;
using platform::Json;

[[noreturn]] void found(const std::string& what) {
  std::fprintf(stderr, "\n==fuzz== %s\n", what.c_str());
  std::abort();
}

struct Sandbox {
  fs::path root;
  fs::path config;  // the app's config folder
  fs::path cwd;     // the process's folder: whatever lands here was written by a relative path
  fs::path chosen;  // the one path the save dialog handed back
  platform::AppContext context;
  std::map<std::string, std::vector<platform::Migration>> migrations = {
      {"sqlite:assist.db",
       {{1, "notes", "CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT, n INTEGER, data BLOB)"}}}};
  std::vector<std::string> shell_files;
};

Sandbox* sandbox = nullptr;

void remove_sandbox() {
  std::error_code ec;
  if (sandbox != nullptr) fs::remove_all(sandbox->root, ec);
}

class RecordingReply final : public platform::Reply {
 public:
  bool resolved = false;

 protected:
  void send_value(const Json&) override { resolved = true; }
  void send_error(const std::string&) override {}
};

// Work of async commands runs at once; main-loop work waits for `drain`.
struct Loop {
  std::deque<std::function<void()>> main;
  platform::Runtime runtime() {
    return {[](std::function<void()> f) { f(); }, [this](std::function<void()> f) { main.push_back(std::move(f)); }};
  }
  void drain() {
    while (!main.empty()) {
      auto f = std::move(main.front());
      main.pop_front();
      f();
    }
  }
};

// Only the export runs its body: the others reach the keyring, the vault or
// the network, so only their argument readers are driven.
void shell_command(platform::Invoke& call, Loop& loop) {
  for (const char* key : {"path", "content", "vault", "id", "preferredName", "workspaceId", "provider", "key",
                          "requestId", "token", "baseUrl"}) {
    (void)tavelo::args::text(call, key);
    (void)tavelo::args::path(call, key);
    (void)tavelo::args::optional_text(call, key);
  }
  (void)tavelo::args::record(call, "request", "struct AssistChatRequest");
  (void)tavelo::args::channel(call, "onEvent");
  loop.drain();

  if (call.command != "export_markdown_file") return;
  tavelo::MirrorState mirror;
  tavelo::AssistState assist;
  tavelo::CommandContext context;
  context.mirror = &mirror;
  context.assist = &assist;
  auto reply = std::make_shared<RecordingReply>();
  call.reply = reply;
  tavelo::invoke_commands(call, context);
  loop.drain();
  if (!reply->resolved) return;
  const auto path = call.args.find("path");
  if (path == call.args.end() || !path->is_string() ||
      tavelo::markdown_export_path(path->get<std::string>()) !=
          tavelo::markdown_export_path(sandbox->chosen.string())) {
    found("the export wrote where the save dialog did not lead");
  }
}

struct Services {
  std::unique_ptr<platform::SqlDatabases> sql;
  std::unique_ptr<platform::Stores> stores;
  std::deque<std::function<void()>> saves;  // the stores' delayed saves

  platform::SqlDatabases& databases() {
    if (!sql) sql = std::make_unique<platform::SqlDatabases>(sandbox->config, sandbox->migrations);
    return *sql;
  }
  platform::Stores& store() {
    if (!stores) {
      stores = std::make_unique<platform::Stores>(
          sandbox->config, [this](unsigned, std::function<void()> task) { saves.push_back(std::move(task)); },
          sandbox->shell_files);
    }
    return *stores;
  }
  void run_saves() {
    while (!saves.empty()) {
      auto task = std::move(saves.front());
      saves.pop_front();
      task();
    }
  }
};

// Twice the SQL service's cap on a result, which it counts before the JSON is built.
constexpr std::size_t kResultBound = 32 << 20;

void service_call(const platform::Invoke& call, Services& services) {
  const std::string rest = call.command.substr(std::string_view("plugin:").size());
  const auto bar = rest.find('|');
  if (bar == std::string::npos) return;
  const std::string service = rest.substr(0, bar);
  const std::string operation = rest.substr(bar + 1);
  (void)platform::allowed(sandbox->context.permissions, "main", service, operation);
  if (service == "sql") {
    const auto answer = platform::sql_operation(services.databases(), operation, call.args);
    const auto query = call.args.find("query");
    if (answer && query != call.args.end() && query->is_string() &&
        query->get_ref<const std::string&>().find('\0') != std::string::npos) {
      found("a query holding NUL was run");
    }
    if (answer && answer.value().is_array() && answer.value().dump().size() > kResultBound) {
      found("a result far past the size cap was built");
    }
  } else if (service == "store") {
    (void)platform::store_operation(services.store(), operation, call.args);
    services.run_saves();
  } else if (service == "event") {
    const auto event = call.args.find("event");
    if (event != call.args.end() && event->is_string()) (void)platform::valid_event_name(event->get<std::string>());
  }
}

// Whatever the file holds, what comes back is a window an X server can place.
void read_window_state(const fs::path& file) {
  for (const auto& [label, state] : platform::window_state::read(file)) {
    const auto& g = state.geometry;
    const auto position = [](int v) { return v >= -32768 && v <= 32767; };
    const auto size = [](int v) { return v >= 0 && v <= 32767; };
    if (!position(g.x) || !position(g.y) || !size(g.width) || !size(g.height)) found("a window state out of range");
  }
}

void launch(std::string_view text) {
  platform::LaunchRequest request;
  std::size_t start = 0;
  for (std::size_t nul; (nul = text.find('\0', start)) != std::string_view::npos; start = nul + 1) {
    request.args.emplace_back(text.substr(start, nul - start));
  }
  request.args.emplace_back(text.substr(start));
  request.cwd = text;
  const auto back = platform::single_instance::decode(platform::single_instance::encode(request));
  if (!back || back->args.size() != request.args.size()) found("a launch's arguments did not survive the hand-over");
  (void)platform::single_instance::decode(text);
}

void line(std::string_view text, Services& services, Loop& loop) {
  (void)platform::percent_decode(text);
  if (text.starts_with("/")) {
    (void)platform::lookup_asset(sandbox->context.assets, text);
    return;
  }
  if (text.starts_with("!")) return launch(text.substr(1));
  if (text.starts_with("@")) {
    const fs::path file = sandbox->root / "window-state.json";
    std::ofstream(file, std::ios::binary) << text.substr(1);
    read_window_state(file);
    return;
  }
  platform::Invoke call;
  call.reply = std::make_shared<RecordingReply>();
  call.runtime = loop.runtime();
  call.sink = [](std::string) {};
  if (!platform::read_call_message(text, call)) return;
  if (call.command.starts_with("plugin:")) {
    service_call(call, services);
  } else {
    shell_command(call, loop);
  }
}

void check_and_clear_folders() {
  std::error_code ec;
  if (!fs::is_empty(sandbox->cwd, ec)) found("a file was made outside the config folder");
  if (fs::exists(sandbox->config / platform::window_state::kFileName, ec)) {
    found("the store wrote the window state's own file");
  }
  // Whatever the page stored is then read as the window state would read it.
  for (const auto& entry : fs::directory_iterator(sandbox->config, ec)) {
    if (entry.path().extension() == ".json") read_window_state(entry.path());
  }
  fs::remove_all(sandbox->config, ec);
  fs::remove(sandbox->chosen.string() + ".md", ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "tavelo-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) found("cannot make the sandbox folder");
  sandbox = new Sandbox;
  sandbox->root = pattern;
  sandbox->config = sandbox->root / "config";
  sandbox->cwd = sandbox->root / "cwd";
  // Relative, so that seeds can name it: the process works in `cwd`.
  sandbox->chosen = "../export/note";
  fs::create_directories(sandbox->cwd);
  fs::create_directories(sandbox->root / "export");
  std::atexit(remove_sandbox);
  // Relative paths land in the sandbox, and so would anything keyed by these.
  if (chdir(sandbox->cwd.c_str()) != 0) found("cannot enter the sandbox folder");
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    setenv(name, sandbox->root.c_str(), 1);
  }
  sandbox->context = tavelo::embedded::generate_context();
  for (const auto& s : {platform::window_state_service(), platform::sql_service(sandbox->migrations)}) {
    sandbox->shell_files.insert(sandbox->shell_files.end(), s.config_files.begin(), s.config_files.end());
  }
  platform::record_save_dialog_path(sandbox->chosen.string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    Services services;
    Loop loop;
    std::size_t start = 0;
    while (start <= input.size()) {
      const std::size_t end = std::min(input.find('\n', start), input.size());
      line(input.substr(start, end - start), services, loop);
      start = end + 1;
    }
    if (services.stores) services.stores->save_all();  // as at the end of the run
  }
  check_and_clear_folders();
  return 0;
}
