#pragma once

#include <cstdint>
#include <span>

#include "platform/app.h"
#include "platform/services/single_instance.h"

namespace tavelo {

// Start-up: registers the services and states, builds the context and the
// application, and runs the event loop until the user quits.
void run(int argc, char** argv);

// The callbacks `run` installs; each acts on window "main" only.
platform::Result<void> setup_app(platform::App& app);
void handle_window_event(platform::Window& window, platform::WindowEvent& event);
void handle_run_event(platform::App& app, const platform::RunEvent& event);
void on_second_instance(platform::App& app, const platform::LaunchRequest& request);

// The window icon for a theme; a failed theme query counts as light.
std::span<const std::uint8_t> icon_for(const platform::Result<platform::Theme>& theme);

}  // namespace tavelo
