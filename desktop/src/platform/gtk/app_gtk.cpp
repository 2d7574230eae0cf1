// GTK 3 + WebKitGTK 4.1 backend of the framework: the event loop, windows with
// their web view, the embedded-files scheme and persistent browser storage.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "platform/app.h"
#include "platform/gtk/native_gtk.h"
#include "platform/origin.h"
#include "platform/startup_phases.h"

namespace platform {

namespace {

const std::string kScheme(kAppScheme);
const std::string kOrigin(kAppOrigin);

constexpr const char* kBridgeHandler = "tavelo";
constexpr unsigned kWorkerThreads = 4;

void post_main(std::function<void()> fn) {
  // An idle source even on the main thread: work posted in order runs in order,
  // after the current call has returned.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// From this size an answer (and the work that made it: a scan of the vault reads every file)
// leaves megabytes of freed heap behind, which the allocator keeps from the system.
constexpr std::size_t kLargeAnswerBytes = 256 * 1024;

// Gives the freed heap of every thread back to the system once the loop has nothing else to
// do; asked for several times before then, it runs once.
void give_back_heap_when_idle() {
  static bool asked = false;
  if (asked) return;
  asked = true;
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer) -> gboolean {
        asked = false;
        ::malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

void on_batch_taken(GObject* view, GAsyncResult* result, gpointer native_ptr);

// The page's side of a batch: `batch` is the JSON text of an array of messages.
constexpr const char* kReceiveBatch = "window.__TAVELO__ && window.__TAVELO__.receive(JSON.parse(batch));";

// Hands every queued message to the page in one script. A script per message
// costs the page far more than the messages themselves, so a burst of channel
// messages goes over as one array, in sending order.
void flush_to_page(Window::Native& native) {
  if (native.flush_source != 0) {
    g_source_remove(native.flush_source);
    native.flush_source = 0;
  }
  if (native.outbox.empty()) return;
  if (native.view == nullptr) {
    native.outbox.clear();
    return;
  }
  std::string batch;
  batch.reserve(native.outbox.size() + 2);
  batch.append("[").append(native.outbox).append("]");
  native.outbox.clear();
  // The batch goes over as an argument of a fixed function, not as part of a
  // script's text: nothing the shell sends is ever read as code, and the page
  // reads the JSON text once, with its JSON reader, instead of first lexing it
  // as a string literal. A string argument must be UTF-8: the JSON library
  // writes the messages so, and a text from elsewhere is mended rather than
  // dropped.
  if (!g_utf8_validate(batch.data(), static_cast<gssize>(batch.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(batch.data(), static_cast<gssize>(batch.size()));
    batch = valid;
    g_free(valid);
  }
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "batch", g_variant_new_string(batch.c_str()));
  ++native.batches_in_page;
  webkit_web_view_call_async_javascript_function(native.view, kReceiveBatch, -1, g_variant_builder_end(&arguments),
                                                 nullptr, nullptr, nullptr, on_batch_taken, &native);
}

// The page has run a batch (or can no longer: WebKit answers every script,
// also when its page goes away). What came meanwhile goes over at once.
void on_batch_taken(GObject* view, GAsyncResult* result, gpointer native_ptr) {
  auto* native = static_cast<Window::Native*>(native_ptr);
  // A handler of the page that threw is the page's own affair.
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    g_object_unref(value);
  }
  if (native->batches_in_page > 0) --native->batches_in_page;
  if (native->batches_in_page == 0) flush_to_page(*native);
}

gboolean on_flush(gpointer native_ptr) {
  auto* native = static_cast<Window::Native*>(native_ptr);
  native->flush_source = 0;
  flush_to_page(*native);
  return G_SOURCE_REMOVE;
}

// Answers one call of the page through WebKit's message reply. Made, answered
// and deleted on the main thread only: main_thread_reply carries answers and
// the last release from worker threads to the main loop. Whatever the shell
// queued for the calling page goes first, so a command's channel messages and
// events reach the page before its answer.
class GtkReply final : public Reply {
 public:
  GtkReply(WebKitScriptMessageReply* reply, JSCContext* context, Window::Native& page)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))), page_(page) {}
  ~GtkReply() override {
    // A call dropped without an answer would leave the page's promise pending forever.
    if (!answered()) {
      flush_to_page(page_);
      webkit_script_message_reply_return_error_message(reply_, "the call was dropped");
    }
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

 protected:
  void send_value(const Json& value) override {
    flush_to_page(page_);
    // The answer crosses as JSON text that the page parses: WebKit's own
    // conversion of an object does not keep its keys in order, and a row's
    // columns must arrive in the order they were selected.
    const std::string text = page_text(value);
    JSCValue* v = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
    if (text.size() >= kLargeAnswerBytes) give_back_heap_when_idle();
  }
  void send_error(const std::string& message) override {
    flush_to_page(page_);
    webkit_script_message_reply_return_error_message(reply_, message.c_str());
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  Window::Native& page_;  // windows live as long as the app
};

gboolean on_script_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer window_ptr) {
  auto* window = static_cast<Window*>(window_ptr);
  // The bridge reaches the files, the keyring and the database: only the app's own page may use
  // it. Its view never leaves that origin (on_decide_policy), so a message while the view shows
  // anything else is not the app's, and is refused before it is even read.
  WebKitWebView* view = window->native().view;
  const char* shown = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  if (shown == nullptr || !is_app_url(shown)) {
    webkit_script_message_reply_return_error_message(reply, "calls are taken only from the app's own page");
    return TRUE;
  }
  App& app = *window->native().app;
  Invoke call;
  call.window = window;
  call.reply = main_thread_reply(std::make_unique<GtkReply>(reply, jsc_value_get_context(value), window->native()),
                                 MainLoop{post_main, on_main_thread});
  call.runtime = app.runtime();
  call.sink = [window](std::string message) { window->send_to_page(std::move(message)); };

  // The page posts the call as its JSON text, which crosses from the web process far more
  // cheaply than the same call as an object (a vault's thousands of [path, token] pairs take
  // tens of milliseconds to clone); a call posted as an object is read the same way.
  gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  const bool is_call = read_call_message(text != nullptr ? text : "", call);
  g_free(text);
  if (!is_call) {
    call.reply->reject("invalid call: expected {cmd, args}");
    return TRUE;
  }
  app.handle_call(call);
  return TRUE;
}

std::string start_url(const WindowConfig& config) {
  // The router routes by path, so the start page is asked for as "/".
  std::string path = config.url == "index.html" ? "" : config.url;
  return std::string(kOrigin) + "/" + path;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer app_ptr) {
  auto* app = static_cast<App*>(app_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Compared as text, not parsed: a URI parser refuses a path with an invalid percent sequence
  // ("/notes/50%off"), which the asset lookup serves by its own rule.
  const bool own_host = uri != nullptr && is_app_url(uri);

  std::optional<Asset> asset;
  if (own_host && path != nullptr) asset = lookup_asset(app->context().assets, path);
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path != nullptr ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes_copy = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(
      bytes_copy->data(), bytes_copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes_copy);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  const std::string mime(asset->mime_type);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // fetch() sees only the headers, not the response's own MIME type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  if (phases_enabled()) mark_phase("asset", asset->path + " " + std::to_string(g_bytes_get_size(bytes)));
  g_bytes_unref(bytes);
}

// Benchmark hook: with TAVELO_BENCH_FIRST_PAINT naming a script, that script
// reports the first painted frame of the start page; the shell then prints
// "first-paint" and quits. Used only by `make bench` to time cold starts.
std::optional<std::string> read_first_paint_script() {
  const char* path = std::getenv("TAVELO_BENCH_FIRST_PAINT");
  if (path == nullptr || path[0] == '\0') return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void on_first_paint(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer app_ptr) {
  // The script's own timings (a JSON text), for the bench's phase table.
  if (phases_enabled()) {
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::printf("page %s\n", text != nullptr ? text : "");
    g_free(text);
  }
  std::fputs("first-paint\n", stdout);
  std::fflush(stdout);
  static_cast<App*>(app_ptr)->quit();
}

void mark_load_phase(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static constexpr const char* names[] = {"load-started", "load-redirected", "load-committed", "load-finished"};
  mark_phase(names[event]);
}

// The view shows the app's own page and nothing else: a link, a script's navigation or a new
// window that would go to another origin (in any frame) is refused, and the address is offered
// to the services (the opener hands web and mail addresses to the user's own programs). Without
// this one click on a link in a shared note would hand a stranger's page the whole bridge.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer app_ptr) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = target != nullptr ? target : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_url(url)) return FALSE;
  webkit_policy_decision_ignore(decision);
  // A new window on the app's own origin has no window to open in; the page stays as it is.
  if (!is_app_url(url)) static_cast<App*>(app_ptr)->open_outside(url);
  return TRUE;
}

// A script's window.open asks for a new view without a policy decision: the address goes the
// same way, and no view is made.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer app_ptr) {
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (target != nullptr && !is_app_url(target)) static_cast<App*>(app_ptr)->open_outside(target);
  return nullptr;
}

WebKitWebView* create_web_view(App& app, Window& window, bool automation) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_script_call), &window);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);
  // The services' scripts talk to the bridge: they go into the app's own page only.
  const std::string own_pages = kOrigin + "/*";
  const gchar* const allowed[] = {own_pages.c_str(), nullptr};
  for (const std::string& source : app.page_scripts()) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (app.native().first_paint_script) {
    WebKitUserScript* script =
        webkit_user_script_new(app.native().first_paint_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-received::benchFirstPaint", G_CALLBACK(on_first_paint), &app);
    webkit_user_content_manager_register_script_message_handler(content, "benchFirstPaint");
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.native().web_context,
                                            "user-content-manager", content, "is-controlled-by-automation", automation,
                                            nullptr));
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(view, "create", G_CALLBACK(on_create_view), &app);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // A page left for another would be kept suspended in the back-forward cache with its IndexedDB
  // work under way, and the next page's requests on those databases would wait behind it for good.
  webkit_settings_set_enable_page_cache(settings, FALSE);

  Window::Native& native = window.native();
  native.view = view;
  // Composited from the first frame. Turned on later in a page's life (to spare a machine
  // without a GPU the compositor's first frames), WebKit went on moving a scrolled box's
  // position and scroll bar but no longer drew its content, until the next relayout.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  gtk_container_add(GTK_CONTAINER(native.window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  // A page whose web process died would stay blank for good: say why, and load it again. The
  // notes are in the browser database, so a reload loses nothing that was stored.
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* terminated, WebKitWebProcessTerminationReason reason, gpointer native_ptr) {
        // No batch is in a page that is gone, whether or not its answer is still to come.
        static_cast<Window::Native*>(native_ptr)->batches_in_page = 0;
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        g_warning("the page's web process %s; loading the page again",
                  reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed");
        webkit_web_view_reload(terminated);
      }),
      &native);
  // The driver closes the view when its session ends; in automation mode that ends the app.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer app_ptr) {
                     auto* owner = static_cast<App*>(app_ptr);
                     if (owner->options().automation) owner->quit();
                   }),
                   &app);
  if (phases_enabled()) {
    g_signal_connect(view, "load-changed", G_CALLBACK(mark_load_phase), nullptr);
  }
  webkit_web_view_load_uri(view, start_url(window.config()).c_str());
  mark_phase("load-requested");
  return view;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer window_ptr) {
  auto* window = static_cast<Window*>(window_ptr);
  WindowEvent event{WindowEvent::Kind::close_requested};
  window->native().app->dispatch_window_event(*window, event);
  if (event.prevent_close) return TRUE;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer window_ptr) {
  auto* window = static_cast<Window*>(window_ptr);
  Window::Native& native = window->native();
  native.window = nullptr;
  native.view = nullptr;
  WindowEvent event{WindowEvent::Kind::destroyed};
  native.app->dispatch_window_event(*window, event);
  // Without a window there is nothing left to show: end the run.
  native.app->quit();
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer window_ptr) {
  auto* window = static_cast<Window*>(window_ptr);
  WindowEvent event{WindowEvent::Kind::resized};
  window->native().app->dispatch_window_event(*window, event);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer window_ptr) {
  return on_configure(nullptr, nullptr, window_ptr);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer window_ptr) {
  auto* window = static_cast<Window*>(window_ptr);
  WindowEvent event{WindowEvent::Kind::focused};
  window->native().app->dispatch_window_event(*window, event);
  return FALSE;
}

// There is no application menu with Quit on Linux, and closing only hides the
// window, so Ctrl+Q is the way to end the app. Handled on the window before
// the page sees the key.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer window_ptr) {
  const bool ctrl = (event->state & gtk_accelerator_get_default_mod_mask()) == GDK_CONTROL_MASK;
  if (ctrl && (event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q)) {
    static_cast<Window*>(window_ptr)->native().app->quit();
    return TRUE;
  }
  return FALSE;
}

// Whether the kernel offers a GPU to render with: a DRM render node.
bool has_render_node() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// Without a GPU, WebKit's GPU painting runs on Mesa's software rasteriser, which draws every
// tile through an emulated GL pipeline (and compiles a shader program for each new kind of
// drawing): a window of text takes seconds to paint. Painting straight on the CPU is several
// times faster there; the layers are still composited, so what needs it (a blurred backdrop)
// shows. Set before the web context starts its processes, which inherit the environment; a
// value the user set is kept.
void paint_on_cpu_without_gpu() {
  if (!has_render_node()) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

gboolean on_quit_signal(gpointer app_ptr) {
  static_cast<App*>(app_ptr)->quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

// --- Window -----------------------------------------------------------------

Window::Window(App& app, WindowConfig config) : config_(std::move(config)), native_(std::make_unique<Native>()) {
  native_->app = &app;
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  native_->window = w;
  gtk_window_set_title(GTK_WINDOW(w), config_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w), config_.width, config_.height);
  if (config_.min_width > 0 || config_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config_.min_width;
    hints.min_height = config_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(w), config_.decorations);
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(w, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(w, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(w, "key-press-event", G_CALLBACK(on_key_press), this);
}

Window::~Window() {
  if (native_->flush_source != 0) g_source_remove(native_->flush_source);
  if (native_->window != nullptr) {
    g_signal_handlers_disconnect_by_data(native_->window, this);
    gtk_widget_destroy(native_->window);
  }
}

Result<void> Window::show() {
  if (native_->window == nullptr) return Error{"window is gone"};
  gtk_widget_show(native_->window);
  return {};
}

Result<void> Window::hide() {
  if (native_->window == nullptr) return Error{"window is gone"};
  gtk_widget_hide(native_->window);
  return {};
}

Result<void> Window::set_focus() {
  if (native_->window == nullptr) return Error{"window is gone"};
  gtk_window_present(GTK_WINDOW(native_->window));
  if (native_->view != nullptr) gtk_widget_grab_focus(GTK_WIDGET(native_->view));
  return {};
}

Result<Theme> Window::theme() const {
  if (native_->window == nullptr) return Error{"window is gone"};
  auto& theme = native_->app->native().theme;
  if (!theme) return Error{"no theme watcher"};
  return theme->current();
}

bool Window::is_visible() const { return native_->window != nullptr && gtk_widget_get_visible(native_->window); }

bool Window::is_maximized() const {
  return native_->window != nullptr && gtk_window_is_maximized(GTK_WINDOW(native_->window));
}

bool Window::is_fullscreen() const {
  if (native_->window == nullptr) return false;
  GdkWindow* gdk = gtk_widget_get_window(native_->window);
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

WindowGeometry Window::geometry() const {
  WindowGeometry g;
  if (native_->window == nullptr) return g;
  gtk_window_get_position(GTK_WINDOW(native_->window), &g.x, &g.y);
  gtk_window_get_size(GTK_WINDOW(native_->window), &g.width, &g.height);
  return g;
}

void Window::restore_geometry(const WindowGeometry& g) {
  if (native_->window == nullptr) return;
  gtk_window_resize(GTK_WINDOW(native_->window), std::max(g.width, config_.min_width),
                    std::max(g.height, config_.min_height));
  // A monitor that is gone would leave the window out of reach.
  GdkDisplay* display = gtk_widget_get_display(native_->window);
  const GdkRectangle saved{g.x, g.y, g.width, g.height};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    if (gdk_rectangle_intersect(&saved, &area, nullptr)) {
      gtk_window_move(GTK_WINDOW(native_->window), g.x, g.y);
      return;
    }
  }
}

void Window::send_to_page(std::string json_text) {
  if (native_->view == nullptr) return;
  if (native_->outbox.empty()) {
    native_->outbox = std::move(json_text);
  } else {
    native_->outbox.append(",").append(json_text);
  }
  // While the page is still taking a batch, the next one waits for it: a page
  // slow to take a stream then gets it in fewer, larger batches.
  if (native_->flush_source == 0 && native_->batches_in_page == 0) {
    native_->flush_source = g_idle_add_full(G_PRIORITY_DEFAULT, on_flush, native_.get(), nullptr);
  }
}

void Window::request_close() {
  if (native_->window != nullptr) gtk_window_close(GTK_WINDOW(native_->window));
}

// The move takes the pointer away from the web view for the rest of the press, so the view
// never sees the button come up and would take the next press for a second button held down
// (no pointerdown, sometimes no mousedown). It is told the press ended as the move begins.
namespace {

void end_press_in_view(WebKitWebView* view, GdkDevice* pointer) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(view));
  if (surface == nullptr) return;
  double x = 0, y = 0, root_x = 0, root_y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position_double(surface, pointer, &x, &y, &mask);
  gdk_device_get_position_double(pointer, nullptr, &root_x, &root_y);
  GdkEvent* event = gdk_event_new(GDK_BUTTON_RELEASE);
  event->button.window = GDK_WINDOW(g_object_ref(surface));
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  event->button.x = x;
  event->button.y = y;
  event->button.x_root = root_x;
  event->button.y_root = root_y;
  event->button.state = mask;
  event->button.button = 1;
  gdk_event_set_device(event, pointer);
  gtk_main_do_event(event);
  gdk_event_free(event);
}

}  // namespace

void Window::start_dragging() {
  if (native_->window == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(native_->window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkModifierType mask{};
  gdk_window_get_device_position(gdk_get_default_root_window(), pointer, nullptr, nullptr, &mask);
  // Only a press still held can move the window; without one, a window manager-less move would
  // follow the pointer until the next click.
  if ((mask & GDK_BUTTON1_MASK) == 0) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  if (native_->view != nullptr) end_press_in_view(native_->view, pointer);
  gtk_window_begin_move_drag(GTK_WINDOW(native_->window), 1, x, y, GDK_CURRENT_TIME);
}

void Window::toggle_maximize() {
  if (native_->window == nullptr) return;
  if (is_maximized()) {
    gtk_window_unmaximize(GTK_WINDOW(native_->window));
  } else {
    gtk_window_maximize(GTK_WINDOW(native_->window));
  }
}

void Window::maximize() {
  if (native_->window != nullptr) gtk_window_maximize(GTK_WINDOW(native_->window));
}

void Window::set_fullscreen() {
  if (native_->window != nullptr) gtk_window_fullscreen(GTK_WINDOW(native_->window));
}

// --- App --------------------------------------------------------------------

App::App(AppContext context, Options options)
    : context_(std::move(context)),
      options_(options),
      paths_(app_paths(context_.identity.identifier)),
      native_(std::make_unique<Native>()) {}

App::~App() {
  native_->workers.reset();
  for (guint id : native_->signal_sources) {
    if (id != 0) g_source_remove(id);
  }
  windows_.clear();
  native_->theme.reset();
  if (native_->web_context != nullptr) g_object_unref(native_->web_context);
  if (native_->data_manager != nullptr) g_object_unref(native_->data_manager);
}

Window* App::get_window(std::string_view label) {
  for (auto& w : windows_) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

void App::dispatch_window_event(Window& window, WindowEvent& event) {
  for (auto& s : services_) {
    if (s.on_window_event) s.on_window_event(*this, window, event);
  }
  if (window_handler_) window_handler_(window, event);
}

void App::dispatch_run_event(const RunEvent& event) {
  if (run_handler_) run_handler_(*this, event);
}

Runtime App::runtime() {
  return Runtime{[this](std::function<void()> task) {
                   if (!native_->workers) native_->workers = std::make_unique<WorkerPool>(kWorkerThreads);
                   native_->workers->spawn(std::move(task));
                 },
                 post_main};
}

std::vector<std::string> App::page_scripts() const {
  std::vector<std::string> scripts;
  for (const auto& s : services_) {
    if (!s.page_script.empty()) scripts.push_back(s.page_script);
  }
  return scripts;
}

void App::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  native_->signal_sources[0] = g_unix_signal_add(SIGTERM, on_quit_signal, this);
  native_->signal_sources[1] = g_unix_signal_add(SIGINT, on_quit_signal, this);
  native_->running = true;
  dispatch_run_event(RunEvent{RunEvent::Kind::ready});
  mark_phase("main-loop");
  if (!quitting_) gtk_main();
  native_->running = false;
  dispatch_run_event(RunEvent{RunEvent::Kind::exit});
}

namespace {

// Ending the run does not unload the pages, and the web view's processes go with the shell,
// taking with them whatever a page had not yet stored in its browser database. So each page
// is told first ("tavelo:quit"); it hands over the work to wait for, and the run ends once
// every page's work has settled, or after kQuitWaitMs at most.
constexpr guint kQuitWaitMs = 5000;
constexpr const char* kQuitScript = R"(
  const work = [];
  dispatchEvent(new CustomEvent('tavelo:quit', { detail: { waitFor: (p) => work.push(p) } }));
  await Promise.allSettled(work);
)";

struct QuitWait {
  App* app = nullptr;
  int pages = 0;  // answers still to come
  guint timer = 0;
  bool ended = false;
};

// A late answer after the time ran out finds the run ended; only the last one frees the record.
void end_quit_wait(QuitWait* wait) {
  if (!wait->ended) {
    wait->ended = true;
    if (wait->timer != 0) g_source_remove(wait->timer);
    wait->timer = 0;
    wait->app->end_run();
  }
  if (wait->pages == 0) delete wait;
}

void on_page_quit_settled(GObject* view, GAsyncResult* result, gpointer wait_ptr) {
  auto* wait = static_cast<QuitWait*>(wait_ptr);
  // A page that failed or is gone has nothing more to wait for.
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    g_object_unref(value);
  }
  --wait->pages;
  if (wait->pages == 0) end_quit_wait(wait);
}

gboolean on_quit_wait_over(gpointer wait_ptr) {
  auto* wait = static_cast<QuitWait*>(wait_ptr);
  wait->timer = 0;
  end_quit_wait(wait);
  return G_SOURCE_REMOVE;
}

}  // namespace

void App::quit() {
  if (quitting_) return;
  quitting_ = true;
  auto* wait = new QuitWait{this};
  if (native_->running) {
    for (auto& window : windows_) {
      WebKitWebView* view = window->native().view;
      if (view == nullptr) continue;
      ++wait->pages;
      webkit_web_view_call_async_javascript_function(view, kQuitScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                     on_page_quit_settled, wait);
    }
  }
  if (wait->pages == 0) {
    end_quit_wait(wait);
    return;
  }
  wait->timer = g_timeout_add(kQuitWaitMs, on_quit_wait_over, wait);
}

void App::end_run() {
  dispatch_run_event(RunEvent{RunEvent::Kind::exit_requested});
  for (auto& s : services_) {
    if (s.on_exit) s.on_exit(*this);
  }
  if (native_->running) gtk_main_quit();
}

// --- Builder ----------------------------------------------------------------

Builder& Builder::service(Service service) {
  services_.push_back(std::move(service));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(AppContext context) {
  // Before any thread of the services or of GTK could read the environment.
  paint_on_cpu_without_gpu();
  std::unique_ptr<App> app(new App(std::move(context), options_));
  app->services_ = std::move(services_);
  app->states_ = std::move(states_);
  app->setup_ = std::move(setup_);
  app->window_handler_ = std::move(window_handler_);
  app->invoke_handler_ = std::move(invoke_handler_);

  for (auto& s : app->services_) {
    if (!s.init) continue;
    auto r = s.init(*app);
    if (!r) return Error{"service " + s.name + ": " + r.error()};
  }
  mark_phase("services");

  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open a display (is DISPLAY set?)"};
  g_set_application_name(app->context().identity.product_name.c_str());
  mark_phase("gtk-init");

  App::Native& native = app->native();
  const AppPaths& paths = app->paths();
  native.data_manager = webkit_website_data_manager_new("base-data-directory", paths.data.c_str(),
                                                        "base-cache-directory", paths.cache.c_str(), nullptr);
  native.web_context = webkit_web_context_new_with_website_data_manager(native.data_manager);
  webkit_web_context_register_uri_scheme(native.web_context, kScheme.c_str(), serve_asset, app.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(native.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.c_str());
  native.first_paint_script = read_first_paint_script();
  mark_phase("web-context");
  native.theme = std::make_unique<gtk::ThemeWatcher>([a = app.get()](Theme theme) {
    for (auto& w : a->windows_) {
      WindowEvent event{WindowEvent::Kind::theme_changed, theme};
      a->dispatch_window_event(*w, event);
    }
  });

  mark_phase("theme");
  for (const auto& config : app->context().windows) {
    app->windows_.push_back(std::make_unique<Window>(*app, config));
  }
  mark_phase("windows");
  Window* first = app->windows_.empty() ? nullptr : app->windows_.front().get();

  if (app->options().automation) {
    // The driver's session asks for the web view; the app's one view is made then.
    webkit_web_context_set_automation_allowed(native.web_context, TRUE);
    g_signal_connect(native.web_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer app_ptr) {
                       auto* a = static_cast<App*>(app_ptr);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, a->context().identity.product_name.c_str());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                                          auto* owner = static_cast<App*>(p);
                                          Window* w = owner->get_window("main");
                                          if (w == nullptr) return nullptr;
                                          if (w->native().view == nullptr) create_web_view(*owner, *w, true);
                                          return w->native().view;
                                        }),
                                        a);
                     }),
                     app.get());
  } else {
    for (auto& w : app->windows_) create_web_view(*app, *w, false);
  }

  for (auto& w : app->windows_) {
    for (auto& s : app->services_) {
      if (s.on_window_created) s.on_window_created(*app, *w);
    }
    gtk_widget_show(w->native().window);
  }
  if (first != nullptr) gtk_window_present(GTK_WINDOW(first->native().window));
  mark_phase("shown");

  if (app->setup_) {
    auto r = app->setup_(*app);
    if (!r) return Error{"setup: " + r.error()};
  }
  return app;
}

void set_app_icon(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr) {
    gtk_window_set_default_icon(pixbuf);
    // The default icon reaches windows made later; set it on the open ones too.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) gtk_window_set_icon(GTK_WINDOW(l->data), pixbuf);
    g_list_free(toplevels);
  }
  g_object_unref(loader);
}

}  // namespace platform
