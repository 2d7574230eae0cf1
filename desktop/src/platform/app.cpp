// The backend-independent half of the framework: routing a page's calls to
// the permission check, the built-in services and the registered ones.

#include "platform/app.h"

namespace platform {

// Compares bytes with ASCII ranges, so the locale plays no part and every byte of a multi-byte
// UTF-8 character is refused: "note:saved" passes, "note.saved" fails at the dot.
bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxEventName) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '/' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

namespace {

// `args` must already be an object, which `handle_call` sees to. The type is tested before the
// value is read as a string; a missing, non-string or malformed name gives the same error.
Result<std::string> event_name(const Invoke& call) {
  const auto it = call.args.find("event");
  if (it == call.args.end() || !it->is_string() || !valid_event_name(it->get<std::string>())) {
    return Error{"invalid event name"};
  }
  return it->get<std::string>();
}

}  // namespace

void App::handle_call(Invoke& call) {
  constexpr std::string_view kPlugin = "plugin:";
  if (!call.command.starts_with(kPlugin)) {
    // False from the handler means it has not answered, so the rejection here is the call's one
    // reply; after true the reply belongs to the command.
    if (!invoke_handler_ || !invoke_handler_(call)) call.reply->reject("Command " + call.command + " not found");
    return;
  }
  const std::string rest = call.command.substr(kPlugin.size());
  // The first bar splits: "plugin:event|listen" gives service "event" and operation "listen". A
  // later bar would stay in the operation's name.
  const auto bar = rest.find('|');
  if (bar == std::string::npos) {
    call.reply->reject("Command " + call.command + " not found");
    return;
  }
  const std::string service = rest.substr(0, bar);
  const std::string operation = rest.substr(bar + 1);
  const std::string label = call.window != nullptr ? call.window->label() : "";
  if (!allowed(context_.permissions, label, service, operation)) {
    call.reply->reject(service + "." + operation + " not allowed on window " + label);
    return;
  }
  // Null, an array or a bare value becomes an empty object, so the operations can look arguments
  // up by key without testing the shape first.
  if (!call.args.is_object()) call.args = Json::object();

  // The built-in names are taken first: a registered service called "event", "window" or "app" is
  // not reached from here.
  if (service == "event") return handle_event_call(operation, call);
  if (service == "window") return handle_window_call(operation, call);
  if (service == "app") return handle_app_call(operation, call);
  for (auto& s : services_) {
    if (s.name != service) continue;
    const auto op = s.operations.find(operation);
    // A service without the operation does not end the search, so a later one of the same name can
    // still supply it.
    if (op != s.operations.end()) return op->second(*this, call);
  }
  call.reply->reject(service + "." + operation + " is not available");
}

// When no service takes the address, it is dropped without an error.
void App::open_outside(const std::string& url) {
  for (auto& s : services_) {
    if (s.open_outside && s.open_outside(*this, url)) return;
  }
}

std::vector<std::string> App::config_files() const {
  std::vector<std::string> files;
  for (const auto& s : services_) files.insert(files.end(), s.config_files.begin(), s.config_files.end());
  return files;
}

// The message is built anew for each listener, as handler and id differ: a page that listens twice
// to one name gets two messages.
void App::emit(const std::string& event, const Json& payload) {
  for (const auto& l : listeners_) {
    if (l.event != event || l.window == nullptr) continue;
    l.window->send_to_page(page_text(
        Json{{"kind", "event"}, {"handler", l.handler}, {"event", event}, {"id", l.id}, {"payload", payload}}));
  }
}

void App::handle_event_call(const std::string& operation, Invoke& call) {
  // Checked before the operation is looked at, so "unlisten" needs a valid event name too,
  // although it removes by id alone.
  const auto name = event_name(call);
  if (!name) return call.reply->reject(name.error());
  if (operation == "listen") {
    const auto handler = call.args.find("handler");
    // The id is stored in 32 bits; without the upper bound 0x100000000 would be cut to 0 and name
    // another callback.
    if (handler == call.args.end() || !handler->is_number_unsigned() || handler->get<std::uint64_t>() > 0xFFFFFFFFu) {
      return call.reply->reject("invalid handler id");
    }
    const std::uint32_t id = next_listener_++;
    listeners_.push_back(Listener{id, name.value(), handler->get<std::uint32_t>(), call.window});
    return call.reply->resolve(id);
  }
  if (operation == "unlisten") {
    const auto id = call.args.find("eventId");
    if (id == call.args.end() || !id->is_number_unsigned()) return call.reply->reject("invalid event id");
    // Compared in 64 bits, so an oversized id matches nothing instead of wrapping onto a listener.
    // Removing an unknown id still resolves.
    std::erase_if(listeners_, [&](const Listener& l) { return l.id == id->get<std::uint64_t>(); });
    return call.reply->resolve(nullptr);
  }
  if (operation == "emit" || operation == "emit_to") {
    const auto payload = call.args.find("payload");
    // A missing payload is sent as null. Emitting before resolving queues the event first, so a
    // page listening to its own event gets it before the answer.
    emit(name.value(), payload == call.args.end() ? Json() : *payload);
    return call.reply->resolve(nullptr);
  }
  call.reply->reject("event." + operation + " is not available");
}

void App::handle_window_call(const std::string& operation, Invoke& call) {
  Window* w = call.window;
  if (w == nullptr) return call.reply->reject("window not found");
  if (operation == "close") {
    // Resolving only says that the close was asked for: a handler of `close_requested` can still
    // keep the window.
    w->request_close();
    return call.reply->resolve(nullptr);
  }
  if (operation == "start_dragging") {
    w->start_dragging();
    return call.reply->resolve(nullptr);
  }
  if (operation == "internal_toggle_maximize") {
    w->toggle_maximize();
    return call.reply->resolve(nullptr);
  }
  if (operation == "theme") {
    const auto theme = w->theme();
    if (!theme) return call.reply->reject(theme.error());
    return call.reply->resolve(theme.value() == Theme::dark ? "dark" : "light");
  }
  if (operation == "is_visible") return call.reply->resolve(w->is_visible());
  if (operation == "is_maximized") return call.reply->resolve(w->is_maximized());
  if (operation == "is_fullscreen") return call.reply->resolve(w->is_fullscreen());
  if (operation == "title") return call.reply->resolve(w->config().title);
  if (operation == "inner_size") {
    // `geometry` mixes outer position with inner size, so this operation takes only the size from
    // it and "outer_position" only the coordinates.
    const auto g = w->geometry();
    return call.reply->resolve(Json{{"width", g.width}, {"height", g.height}});
  }
  if (operation == "outer_position") {
    const auto g = w->geometry();
    return call.reply->resolve(Json{{"x", g.x}, {"y", g.y}});
  }
  call.reply->reject("window." + operation + " is not available");
}

void App::handle_app_call(const std::string& operation, Invoke& call) {
  const Identity& id = context_.identity;
  const std::map<std::string, Json> values = {
      {"name", id.product_name},      {"version", id.version},  {"identifier", id.identifier},
      {"framework_version", "1.0.0"}, {"bundle_type", nullptr}, {"supports_multiple_windows", false},
  };
  // Looking the name up keeps a known null apart from an unknown name: "bundle_type" resolves with
  // null, while a name not in the map is rejected.
  const auto it = values.find(operation);
  if (it == values.end()) return call.reply->reject("app." + operation + " is not available");
  call.reply->resolve(it->second);
}

}  // namespace platform
