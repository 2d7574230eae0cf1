#pragma once

#include <filesystem>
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
// The shell's own record of the folders the open dialog handed back, in the config folder: the
// page's store leaves it alone, so a folder the user chose stays chosen across runs and a page
// can add none.
inline constexpr const char* kChosenFoldersFile = "chosen-folders.json";
// Starts from the folders kept in `file` (none when it is missing or unreadable) and keeps every
// later choice there too.
void keep_folder_dialog_paths(const std::filesystem::path& file);
// Every folder the open dialog handed back, in this run or an earlier one, newest last (at most
// the last 64). A command that works in a folder the page names works only in one of these.
std::vector<std::string> folder_dialog_paths();
// Called by the open dialog with each folder it hands back (main thread); fails when the record
// cannot be written, though the folder counts as chosen in this run.
Result<void> record_folder_dialog_path(const std::string& path);
// Whether the record's file exists (it does once anything was chosen or the record was saved).
bool folder_dialog_record_exists();
// Writes the record as it stands, also when nothing was chosen.
Result<void> save_folder_dialog_record();

}  // namespace platform
