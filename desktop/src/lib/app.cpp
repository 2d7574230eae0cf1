/*
 * Assembles the desktop application and runs its event loop. run() registers services and managed
 * states, builds the app from its context, then connects the commands to those states before the
 * loop starts. Closing the main window hides it, and a second launch or a reopen event shows it
 * again through show_and_focus. The app icon follows the window's theme, at setup and on each
 * change.
 */
#include "lib/app.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "assist/migration.h"
#include "lib/commands.h"
#include "lib/context_thread.h"
#include "lib/embedded.h"
#include "lib/search_db.h"
#include "lib/states.h"
#include "platform/services/dialog.h"
#include "platform/services/opener.h"
#include "platform/services/sql.h"
#include "platform/services/store.h"
#include "platform/services/window_state.h"
#include "platform/startup_phases.h"

namespace tavelo {
namespace {

constexpr std::string_view kMainWindow = "main";

void show_and_focus(platform::App& app) {
  platform::Window* window = app.get_window(kMainWindow);
  if (window == nullptr) return;
  (void)window->show();
  (void)window->set_focus();
}

platform::Options options_from(int argc, char** argv) {
  platform::Options options;
  // Starts at 1 because argv[0] is the program; arguments other than the one compared here are
  // ignored.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  return options;
}

}  // namespace

std::span<const std::uint8_t> icon_for(const platform::Result<platform::Theme>& theme) {
  // ok() is tested first, since a failed theme query has no value; it gives the light icon.
  return theme.ok() && theme.value() == platform::Theme::dark ? embedded::app_icon_dark : embedded::app_icon_light;
}

platform::Result<void> setup_app(platform::App& app) {
  platform::Window* window = app.get_window(kMainWindow);
  // A missing main window is not an error: setup succeeds and the icon is not set here.
  if (window == nullptr) return {};
  platform::set_app_icon(icon_for(window->theme()));
  return {};
}

void handle_window_event(platform::Window& window, platform::WindowEvent& event) {
  // Other windows keep their default behaviour: they are not hidden on closing, and their theme
  // does not touch the icon.
  if (window.label() != kMainWindow) return;
  switch (event.kind) {
    case platform::WindowEvent::Kind::close_requested:
      // Closing only hides: the page and its state stay alive.
      event.prevent_close = true;
      (void)window.hide();
      break;
    case platform::WindowEvent::Kind::theme_changed:
      platform::set_app_icon(icon_for(event.theme));
      break;
    default:
      break;
  }
}

void handle_run_event(platform::App& app, const platform::RunEvent& event) {
  // With a window still visible, a reopen changes nothing here.
  if (event.kind == platform::RunEvent::Kind::reopen && !event.has_visible_windows) show_and_focus(app);
}

void on_second_instance(platform::App& app, const platform::LaunchRequest&) { show_and_focus(app); }

void run(int argc, char** argv) {
  platform::mark_phase("main");
  platform::Builder builder(options_from(argc, argv));
  builder.service(platform::single_instance_service(on_second_instance));
  builder.service(platform::window_state_service());
  auto databases = assist::migrations();
  // merge does not overwrite: if both maps named the same database, the assistant's list would
  // stay.
  databases.merge(search_migrations());
  builder.service(platform::sql_service(std::move(databases)));
  if (!builder.manage<AssistState>()) fatal("state AssistState is already managed");
  if (!builder.manage<MirrorState>()) fatal("state MirrorState is already managed");
  builder.service(platform::opener_service(true, {"mailto:*", "tel:*", "http://*", "https://*"}));
  builder.service(platform::dialog_service());
  builder.service(platform::store_service());
  // The commands reach the managed states through this, filled in once the app exists.
  static CommandContext commands;
  // The handler captures nothing because commands is static. It is registered while the pointers
  // in commands are still unset, which holds only as long as no call comes in before they are
  // filled below.
  builder.setup(setup_app).on_window_event(handle_window_event).invoke_handler([](platform::Invoke& call) {
    return invoke_commands(call, commands);
  });

  platform::AppContext context = build_context_on_thread(embedded::generate_context);
  platform::mark_phase("context");

  auto app = builder.build(std::move(context));
  if (!app) fatal("error while building the application", app.error());
  platform::mark_phase("built");
  // Before the event loop runs, so before any call of the page is taken: the page must not get
  // to pick the folder taken over.
  if (auto adopted = adopt_earlier_mirror_folder(app.value()->paths().config); !adopted) {
    // A failure here is only reported, and the start goes on.
    std::fprintf(stderr, "the mirror folder of the earlier version is not kept: %s\n", adopted.error().c_str());
  }
  // The states can be reached only through the built app, so these pointers are taken after
  // build() and before run() lets the page call commands.
  commands.mirror = &app.value()->state<MirrorState>();
  commands.assist = &app.value()->state<AssistState>();
  // Captures a plain pointer: the app is owned by the local variable in run(), so emit may be
  // called only until run() returns, although commands itself lives on.
  commands.emit = [app = app.value().get()](const std::string& event, const platform::Json& payload) {
    app->emit(event, payload);
  };
  app.value()->run(handle_run_event);
}

}  // namespace tavelo
