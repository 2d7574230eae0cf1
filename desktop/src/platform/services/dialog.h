#pragma once

#include <string>
#include <vector>

#include "platform/app.h"

namespace platform {

// Native open (files or a folder) and save dialogs. Both answer when the user
// closes the dialog: the chosen path (a list with `multiple`), or null.
//   open {options: {title?, directory?, multiple?, defaultPath?, filters?: [{name, extensions}]}}
//   save {options: {title?, defaultPath?, filters?}}
Service dialog_service();

// Every path the save dialog handed back in this run, oldest first. A command
// that writes where the page says writes only to one of these: the place of a
// file is the user's choice, never the page's.
std::vector<std::string> save_dialog_paths();
// Called by the save dialog with each path it hands back (main thread).
void record_save_dialog_path(std::string path);

// Every file (not folder) the open dialog handed back in this run, oldest first. A command
// that reads a file the page names reads only one of these.
std::vector<std::string> opened_file_paths();
// Called by the open dialog with each file it hands back (main thread).
void record_opened_file_path(std::string path);

}  // namespace platform
