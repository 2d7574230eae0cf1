/*
 * Exercises the record of folders picked in the folder dialog, working on real files in a
 * temporary folder. A record call adds a path to the list, which can be read back at once or
 * loaded again from its file. The record in use is shared by the whole process, so each test first
 * points it at a file of its own.
 */
#include "platform/services/dialog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../temp_dir.h"

namespace {

// Pointing the record at a file loads what that file holds, so a second call with the same file
// stands in for the next run.
std::vector<std::string> folders_from(const std::filesystem::path& file) {
  platform::keep_folder_dialog_paths(file);
  return platform::folder_dialog_paths();
}

TEST(FolderDialogRecord, KeepsTheChosenFoldersForTheNextRun) {
  TempDir dir;
  const auto file = dir / "config" / platform::kChosenFoldersFile;
  EXPECT_TRUE(folders_from(file).empty());
  ASSERT_TRUE(platform::record_folder_dialog_path("/home/u/Notes").ok());
  ASSERT_TRUE(platform::record_folder_dialog_path("/home/u/Work").ok());
  // Choosing a folder again makes it the newest, once.
  ASSERT_TRUE(platform::record_folder_dialog_path("/home/u/Notes").ok());
  const std::vector<std::string> expected = {"/home/u/Work", "/home/u/Notes"};
  EXPECT_EQ(platform::folder_dialog_paths(), expected);
  EXPECT_EQ(folders_from(file), expected);
}

TEST(FolderDialogRecord, KeepsOnlyTheLatestSixtyFour) {
  TempDir dir;
  const auto file = dir / platform::kChosenFoldersFile;
  platform::keep_folder_dialog_paths(file);
  // Seventy paths go in, 0 to 69; with room for 64, the six oldest, 0 to 5, fall out and /f/6
  // comes first.
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(platform::record_folder_dialog_path("/f/" + std::to_string(i)).ok());
  const auto kept = folders_from(file);
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.front(), "/f/6");
  EXPECT_EQ(kept.back(), "/f/69");
}

TEST(FolderDialogRecord, ADamagedRecordCountsAsNothingChosen) {
  TempDir dir;
  const auto file = dir / platform::kChosenFoldersFile;
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {"{\"folders\": [\"/a\"", {}},
      {"[\"/a\"]", {}},
      {"{\"folders\": \"/a\"}", {}},
      {"{\"folders\": [\"/a\", 7, null, \"\", {\"p\": 1}, \"/b\"]}", {"/a", "/b"}},
  };
  for (const auto& [text, expected] : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is loaded.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(folders_from(file), expected) << text;
  }
  platform::keep_folder_dialog_paths(dir / "missing.json");
  EXPECT_TRUE(platform::folder_dialog_paths().empty());
}

}  // namespace
