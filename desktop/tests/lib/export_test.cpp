/*
 * Checks exporting a note as Markdown: first the rule that turns a chosen path into the written
 * one, then the command that applies it. The command writes where the save dialog led, so a test
 * records a path as the dialog's choice before it calls. The record and the request are compared
 * after the extension rule, which lets "note" and "note.md" stand for the same choice. Refusals
 * and failures are checked on disk as well as in the answer, since a refused call must leave the
 * folder as it was.
 */
#include "lib/export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "../command_call.h"
#include "../temp_dir.h"
#include "platform/services/dialog.h"

namespace {

using platform::Json;

std::string read_file(const std::filesystem::path& p) {
  // A file that cannot be opened reads as "", the same as an empty one, so a test that expects
  // empty content has to check first that the file exists.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The command as the page calls it, through the shell's dispatcher.
CommandAnswer export_through_shell(const std::string& path, const std::string& content) {
  return call_command("export_markdown_file", {{"path", path}, {"content", content}});
}

// What the save dialog does when the user picks `path` (the dialog itself is
// driven in the end-to-end tests).
std::string chosen_in_dialog(const std::filesystem::path& path) {
  platform::record_save_dialog_path(path.string());
  return path.string();
}

// Everything under `dir`, relative: "name/" for a folder, "name: content" for a file.
std::vector<std::string> tree(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = std::filesystem::relative(e.path(), dir).string();
    out.push_back(e.is_directory() ? name + "/" : name + ": " + read_file(e.path()));
  }
  // Directory iteration has no fixed order; sorting makes two listings comparable with ==.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ExportPath, MakesTheExtensionExactlyMd) {
  // The part from the last dot of the file name is replaced: "v1.2 draft" loses ".2 draft" and
  // becomes "v1.md". A single leading dot belongs to the name, so ".md" has no extension and gains
  // one, while "..md" is the name "." with the extension ".md" and stays.
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/note.md", "/home/u/note.md"},
      {"/home/u/note.markdown", "/home/u/note.md"},
      {"/home/u/note.MD", "/home/u/note.md"},
      {"/home/u/note.Md", "/home/u/note.md"},
      {"/home/u/note.MARKDOWN", "/home/u/note.md"},
      {"/home/u/note.txt", "/home/u/note.md"},
      {"/home/u/note", "/home/u/note.md"},
      {"/home/u/note.", "/home/u/note.md"},
      {"/home/u/v1.2 draft", "/home/u/v1.md"},
      {"/home/u/a.b.c.markdown", "/home/u/a.b.c.md"},
      {"/home/u/a.md.txt", "/home/u/a.md.md"},
      {"/home/u/.notes", "/home/u/.notes.md"},
      {"/home/u/.md", "/home/u/.md.md"},
      {"/home/u/.notes.txt", "/home/u/.notes.md"},
      {"/home/u/..md", "/home/u/..md"},
      // A dot in a folder name is not the file's extension.
      {"/home/u/my.folder/note", "/home/u/my.folder/note.md"},
      {"/home/u/my.folder/sub.dir/note.markdown", "/home/u/my.folder/sub.dir/note.md"},
      {"My note.markdown", "My note.md"},
      {"/home/u/Übersicht – März.markdown", "/home/u/Übersicht – März.md"},
  };
  for (const auto& [chosen, written] : cases) EXPECT_EQ(tavelo::markdown_export_path(chosen), written) << chosen;
}

TEST(ExportCommand, WritesTheContentAtTheResolvedPath) {
  struct Case {
    const char* chosen;
    const char* written;
    std::string content;
  };
  // The first case names folders that the test does not create, so the command has to make them.
  // The others cover a name without extension, line endings and non-ASCII text that must arrive
  // unchanged, a path that needs no change, and empty content.
  const Case cases[] = {
      {"exports/deep/My note.markdown", "exports/deep/My note.md", "# My note\n\nSome *text*.\n"},
      {"Plain", "Plain.md", "línea uno\r\nzweite Zeile – ✓\n"},
      {"kept.md", "kept.md", "kept"},
      {"empty.txt", "empty.md", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const CommandAnswer a = export_through_shell(chosen_in_dialog(dir / c.chosen), c.content);
    ASSERT_FALSE(a.error.has_value()) << c.chosen << ": " << *a.error;
    // JSON null is the answer of a successful export; an absent value would mean that no result
    // came.
    EXPECT_EQ(a.value, Json(nullptr)) << c.chosen;
    const auto target = dir / c.written;
    ASSERT_TRUE(std::filesystem::is_regular_file(target)) << c.written;
    EXPECT_EQ(read_file(target), c.content) << c.written;
    EXPECT_EQ(std::filesystem::file_size(target), c.content.size()) << c.written;
    // Nothing else beside it: no temporary file, nothing under the chosen name.
    std::vector<std::filesystem::path> beside;
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path())) beside.push_back(entry.path());
    EXPECT_EQ(beside, std::vector<std::filesystem::path>{target}) << c.chosen;
  }
}

TEST(ExportCommand, ReplacesAnEarlierExport) {
  TempDir dir;
  // Both chosen names resolve to note.md. The second text is shorter, so any rest of the first
  // would show at its end.
  ASSERT_FALSE(
      export_through_shell(chosen_in_dialog(dir / "note.markdown"), "first, longer version").error.has_value());
  ASSERT_FALSE(export_through_shell(chosen_in_dialog(dir / "note"), "second").error.has_value());
  EXPECT_EQ(read_file(dir / "note.md"), "second");
}

TEST(ExportCommand, AnswersTheWriteFailure) {
  TempDir dir;
  std::ofstream(dir / "file") << "a regular file where a folder is needed";
  // The path is recorded as chosen, so the call gets past that check and fails where a folder
  // would be needed below a regular file.
  const CommandAnswer a = export_through_shell(chosen_in_dialog(dir / "file/sub/note.markdown"), "text");
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(*a.error, "Not a directory (os error 20)");
  EXPECT_FALSE(a.value.has_value());
  EXPECT_EQ(read_file(dir / "file"), "a regular file where a folder is needed");
}

TEST(ExportCommand, WritesOnlyWhereTheSaveDialogLed) {
  TempDir dir;
  std::ofstream(dir / "victim") << "keep me";
  std::ofstream(dir / "chosen.md") << "old export";
  chosen_in_dialog(dir / "chosen.md");
  // Neither the folder "sub" nor the file exists yet. Recording a choice creates nothing, which
  // the listing taken below relies on.
  chosen_in_dialog(dir / "sub/picked.txt");
  const std::string not_chosen = "The export path was not chosen in the save dialog";
  const std::string nul = "invalid args `path` for command `export_markdown_file`: the path holds a NUL character";
  struct Case {
    std::string path;  // as the page sends it
    std::string answer;
  };
  const Case cases[] = {
      // The NUL would end the name at "victim" for the system.
      {(dir / "victim").string() + std::string("\0.md", 4), nul},
      {(dir / "chosen.md").string() + std::string("\0", 1), nul},
      {(dir / "made/by/page/notes").string(), not_chosen},
      {(dir / "victim").string(), not_chosen},
      {(dir / "other.md").string(), not_chosen},
      {(dir / "sub/../chosen.md").string(), not_chosen},
      {(dir / "chosen.md/").string(), not_chosen},
      {"chosen.md", not_chosen},
      {"", not_chosen},
  };
  // Taken after the choices are recorded and before the refused calls, so a folder such as "made"
  // or a changed byte in "victim" would show in the comparison.
  const auto before = tree(dir.path());
  for (const auto& c : cases) {
    const CommandAnswer a = call_command("export_markdown_file", {{"path", c.path}, {"content", "from the page"}});
    ASSERT_TRUE(a.error.has_value()) << c.path;
    EXPECT_EQ(*a.error, c.answer) << c.path;
  }
  EXPECT_EQ(tree(dir.path()), before);

  // What the dialog led to is written, after the extension rule on both sides.
  for (const auto& path : {dir / "chosen.md", dir / "chosen", dir / "sub/picked.md", dir / "sub/picked.markdown"}) {
    // The dialog's "picked.txt" and the page's "picked.markdown" both become "picked.md", so they
    // match although neither text equals the other.
    const CommandAnswer a = export_through_shell(path.string(), "from the page");
    EXPECT_FALSE(a.error.has_value()) << path << ": " << *a.error;
  }
  // Four calls leave two exports, because each pair of spellings writes to one file. "sub/" is
  // made by the write, and "victim" keeps its text.
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"chosen.md: from the page", "sub/",
                                                        "sub/picked.md: from the page", "victim: keep me"}));
}

}  // namespace
