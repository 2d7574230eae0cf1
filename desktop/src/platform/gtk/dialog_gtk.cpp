/*
 * Serves the "dialog" service's open and save operations with native GTK file choosers. Both
 * operations go through show, which reads the call's options, configures a chooser and returns
 * without waiting for the user. A heap-allocated Pending carries the reply and the chosen mode to
 * on_response, which records the picked paths, resolves the reply and frees both the dialog and
 * the Pending.
 */
#include <gtk/gtk.h>

#include <filesystem>

#include "platform/gtk/native_gtk.h"
#include "platform/services/dialog.h"

namespace platform {

namespace {

struct Pending {
  GtkFileChooserNative* dialog;
  std::shared_ptr<Reply> reply;
  bool multiple;
  bool save;
  bool files;  // an open dialog for files, not a folder
  bool directory;
};

// A missing key and a value of the wrong type both give an empty string, so callers cannot tell
// them from an option that was set to "".
std::string text_option(const Json& options, const char* key) {
  const auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_option(const Json& options, const char* key) {
  const auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

void add_filters(GtkFileChooser* chooser, const Json& options) {
  const auto filters = options.find("filters");
  if (filters == options.end() || !filters->is_array()) return;
  for (const auto& f : *filters) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_option(f, "name").c_str());
    const auto extensions = f.find("extensions");
    if (extensions != f.end() && extensions->is_array()) {
      for (const auto& e : *extensions) {
        // Extensions come without a dot or wildcard: "png" becomes the pattern "*.png".
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Runs when the user accepts or dismisses the dialog. It deletes the Pending it was given, so it
// must run only once per dialog.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Stays null unless the user accepts, so a cancelled multiple selection yields null rather than
  // an empty array.
  Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* f = files; f != nullptr; f = f->next) {
      paths.push_back(static_cast<char*>(f->data));
      if (pending->files) record_opened_file_path(static_cast<char*>(f->data));
      if (pending->directory) {
        // A failure to keep the folder is only logged; the caller still receives the path.
        if (auto kept = record_folder_dialog_path(static_cast<char*>(f->data)); !kept) {
          g_warning("the chosen folder is not kept for the next run: %s", kept.error().c_str());
        }
      }
      // GTK hands over both the list and its strings, so each name is freed here and the list
      // cells after the loop.
      g_free(f->data);
    }
    g_slist_free(files);
    if (pending->multiple) {
      result = paths;
    } else if (!paths.empty()) {
      result = paths.front();
      if (pending->save) record_save_dialog_path(paths.front().get<std::string>());
    }
  }
  // Resolving comes after the recording above, so the paths are already recorded when the caller
  // gets them.
  pending->reply->resolve(result);
  g_object_unref(pending->dialog);
  delete pending;
}

void show(Invoke& call, GtkFileChooserAction action) {
  const auto o = call.args.find("options");
  const Json options = o != call.args.end() && o->is_object() ? *o : Json::object();
  const std::string default_path = text_option(options, "defaultPath");
  // The GTK calls take C strings, which would end the path at the NUL.
  if (default_path.find('\0') != std::string::npos) {
    return call.reply->reject("the option `defaultPath` holds a NUL character");
  }
  const bool directory = action == GTK_FILE_CHOOSER_ACTION_OPEN && flag_option(options, "directory");
  // Changing the action here matters for the rest of the function: the later checks against OPEN
  // and SAVE see a folder dialog as neither.
  if (directory) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkWindow* parent = nullptr;
  if (call.window != nullptr) parent = GTK_WINDOW(call.window->native().window);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(text_option(options, "title").c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  const bool multiple = action != GTK_FILE_CHOOSER_ACTION_SAVE && flag_option(options, "multiple");
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options);

  const std::filesystem::path start = default_path;
  if (!start.empty()) {
    std::error_code ec;
    // The error_code overload does not throw; a path that is missing or cannot be examined is
    // handled as a file name below.
    if (std::filesystem::is_directory(start, ec)) {
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    } else {
      // For "/home/u/a.txt" the dialog starts in /home/u, and a save dialog also suggests "a.txt".
      // A bare "a.txt" has no parent, so the starting folder is left alone.
      if (start.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_current_name(chooser, start.filename().c_str());
      }
    }
  }
  // Ownership passes to on_response, since the dialog outlives this call. The reference from
  // gtk_file_chooser_native_new is kept until then because GTK does not own native dialogs.
  auto* pending = new Pending{dialog,
                              call.reply,
                              multiple,
                              action == GTK_FILE_CHOOSER_ACTION_SAVE,
                              action == GTK_FILE_CHOOSER_ACTION_OPEN && !directory,
                              directory};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

Service dialog_service() {
  Service s;
  s.name = "dialog";
  // The same constant builds the path in init, so the declared file and the one used stay in step.
  s.config_files = {kChosenFoldersFile};
  s.init = [](App& app) -> Result<void> {
    keep_folder_dialog_paths(app.paths().config / kChosenFoldersFile);
    return {};
  };
  s.operations["open"] = [](App&, Invoke& call) { show(call, GTK_FILE_CHOOSER_ACTION_OPEN); };
  s.operations["save"] = [](App&, Invoke& call) { show(call, GTK_FILE_CHOOSER_ACTION_SAVE); };
  return s;
}

}  // namespace platform
