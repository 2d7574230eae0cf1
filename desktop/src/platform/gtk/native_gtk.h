#pragma once

// The GTK objects behind App and Window, shared by the backend's files.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/gtk/theme_gtk.h"
#include "platform/worker_pool.h"

namespace platform {

struct App::Native {
  WebKitWebsiteDataManager* data_manager = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::unique_ptr<gtk::ThemeWatcher> theme;
  std::optional<std::string> first_paint_script;  // benchmark hook: TAVELO_BENCH_FIRST_PAINT
  guint signal_sources[2] = {0, 0};
  bool running = false;
  std::unique_ptr<WorkerPool> workers;
};

struct Window::Native {
  App* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Messages for the page not handed over yet, as their JSON texts joined by
  // commas, and the source that will hand them over at the next turn of the
  // main loop (0 when none is scheduled).
  std::string outbox;
  guint flush_source = 0;
  // Batches handed over that the page has not finished taking. While one is
  // in the page, messages wait for it and then go over together.
  int batches_in_page = 0;
};

}  // namespace platform
