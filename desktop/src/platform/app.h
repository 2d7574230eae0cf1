#pragma once

// The shell's own small webview framework: one application, its windows with
// one web view each, the services registered at start-up and the event loop.
// Everything here is platform-neutral; the GTK/WebKitGTK backend lives in gtk/.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/context.h"
#include "platform/ipc.h"
#include "platform/paths.h"
#include "platform/result.h"

namespace platform {

enum class Theme { light, dark };

struct WindowEvent {
  enum class Kind { close_requested, theme_changed, resized, moved, focused, destroyed };
  Kind kind;
  Theme theme = Theme::light;  // with theme_changed
  bool prevent_close = false;  // set by a handler of close_requested to keep the window
};

struct RunEvent {
  enum class Kind { ready, reopen, exit_requested, exit };
  Kind kind;
  bool has_visible_windows = false;  // with reopen
};

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class App;

class Window {
 public:
  struct Native;
  Window(App& app, WindowConfig config);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return config_.label; }
  const WindowConfig& config() const { return config_; }

  Result<void> show();
  Result<void> hide();
  Result<void> set_focus();
  Result<Theme> theme() const;
  bool is_visible() const;
  bool is_maximized() const;
  bool is_fullscreen() const;
  WindowGeometry geometry() const;  // outer position and inner size
  // Size always; position only when the rectangle lies on a monitor.
  void restore_geometry(const WindowGeometry& g);
  void maximize();
  void set_fullscreen();

  Native& native() { return *native_; }
  // Queues a message for the page's bridge (main thread). The queue is handed
  // over in sending order at the next turn of the main loop, or before the
  // next answer to one of the page's calls, whichever comes first.
  void send_to_page(std::string json_text);
  void start_dragging();
  void toggle_maximize();
  // Asks the window to close, as its close button would.
  void request_close();

 private:
  WindowConfig config_;
  std::unique_ptr<Native> native_;
};

// One operation a page may call as "plugin:<service>|<name>". It answers
// through `call.reply`, at once or later from the main loop.
using Operation = std::function<void(App&, Invoke& call)>;

// A unit registered at start-up. `init` runs while the application is built,
// in registration order and before any window exists; the first failure makes
// the build fail. The hooks let a service follow windows and the end of the run.
struct Service {
  std::string name;
  std::function<Result<void>(App&)> init;
  std::function<void(App&, Window&)> on_window_created;
  std::function<void(App&, Window&, const WindowEvent&)> on_window_event;
  std::function<void(App&)> on_exit;
  std::map<std::string, Operation> operations;
  // Script put into the app's own page at document start, when not empty.
  std::string page_script;
  // Offered an address the page tried to go to outside the app's origin (a link, a script's
  // navigation, a new window): true when the service opens it elsewhere. The page itself never
  // leaves its origin, whether or not a service takes the address.
  std::function<bool(App&, const std::string& url)> open_outside;
  // The files the service itself writes in the config folder (their names
  // there), which the page's key-value store must leave alone.
  std::vector<std::string> config_files;
};

using SetupHook = std::function<Result<void>(App&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

// The shell's own commands: true when the name is one of them (the call is
// then answered by the command, now or later).
using InvokeHandler = std::function<bool(Invoke&)>;

struct Options {
  bool automation = false;  // let a WebDriver session control the one web view
};

class App {
 public:
  struct Native;
  ~App();

  const AppContext& context() const { return context_; }
  const AppPaths& paths() const { return paths_; }
  const Options& options() const { return options_; }

  Window* get_window(std::string_view label);
  // Every service's `config_files`.
  std::vector<std::string> config_files() const;

  template <class T>
  T& state() {
    return *static_cast<T*>(states_.at(std::type_index(typeid(T))).get());
  }

  // Runs the event loop until quit(); calls `handler` for the loop's events.
  void run(RunEventHandler handler);
  // Ends the run: the pages are told and waited for (see app_gtk.cpp), then
  // end_run(): exit_requested, services' on_exit, and the loop stops.
  void quit();
  void end_run();

  // Broadcasts an event to every page listening for its name.
  void emit(const std::string& event, const Json& payload);
  Runtime runtime();
  std::vector<std::string> page_scripts() const;
  // Hands an address outside the app's origin to the first service that takes it.
  void open_outside(const std::string& url);

  // For the backend: routes one call of a page (permission check, service
  // operation or command) and delivers window events to services and the handler.
  void handle_call(Invoke& call);
  void dispatch_window_event(Window& window, WindowEvent& event);
  void dispatch_run_event(const RunEvent& event);
  Native& native() { return *native_; }

 private:
  friend class Builder;
  App(AppContext context, Options options);

  AppContext context_;
  Options options_;
  AppPaths paths_;
  std::vector<Service> services_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  SetupHook setup_;
  WindowEventHandler window_handler_;
  RunEventHandler run_handler_;
  InvokeHandler invoke_handler_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::unique_ptr<Native> native_;
  bool quitting_ = false;

  struct Listener {
    std::uint32_t id;
    std::string event;
    std::uint32_t handler;  // the page's callback id
    Window* window;
  };
  std::vector<Listener> listeners_;
  std::uint32_t next_listener_ = 1;
  void handle_event_call(const std::string& operation, Invoke& call);
  void handle_window_call(const std::string& operation, Invoke& call);
  void handle_app_call(const std::string& operation, Invoke& call);
};

class Builder {
 public:
  explicit Builder(Options options = {}) : options_(options) {}

  Builder& service(Service service);
  // Makes one value of T, reachable through App::state<T>(); false when a
  // value of this type is already managed.
  template <class T, class... Args>
  bool manage(Args&&... args) {
    const auto key = std::type_index(typeid(T));
    if (states_.contains(key)) return false;
    states_.emplace(key, std::make_shared<T>(std::forward<Args>(args)...));
    return true;
  }
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);

  // Initialises the platform and the services, then creates the configured
  // windows and runs the setup hook.
  Result<std::unique_ptr<App>> build(AppContext context);

 private:
  Options options_;
  std::vector<Service> services_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  SetupHook setup_;
  WindowEventHandler window_handler_;
  InvokeHandler invoke_handler_;
};

// Event names a page may listen to and emit: 1 to 256 letters, digits, "-",
// "/", ":" and "_".
constexpr std::size_t kMaxEventName = 256;
bool valid_event_name(std::string_view name);

// Sets the application's icon (all windows) from PNG bytes; bytes that are
// not an image leave the current icon as it is.
void set_app_icon(std::span<const std::uint8_t> png);

}  // namespace platform
