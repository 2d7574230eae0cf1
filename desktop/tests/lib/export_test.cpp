#include "lib/export.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "../command_call.h"
#include "../temp_dir.h"

namespace {

using platform::Json;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The command as the page calls it, through the shell's dispatcher.
CommandAnswer export_through_shell(const std::string& path, const std::string& content) {
  return call_command("export_markdown_file", {{"path", path}, {"content", content}});
}

TEST(ExportPath, MakesTheExtensionExactlyMd) {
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
  const Case cases[] = {
      {"exports/deep/My note.markdown", "exports/deep/My note.md", "# My note\n\nSome *text*.\n"},
      {"Plain", "Plain.md", "línea uno\r\nzweite Zeile – ✓\n"},
      {"kept.md", "kept.md", "kept"},
      {"empty.txt", "empty.md", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const CommandAnswer a = export_through_shell((dir / c.chosen).string(), c.content);
    ASSERT_FALSE(a.error.has_value()) << c.chosen << ": " << *a.error;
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
  ASSERT_FALSE(export_through_shell((dir / "note.markdown").string(), "first, longer version").error.has_value());
  ASSERT_FALSE(export_through_shell((dir / "note").string(), "second").error.has_value());
  EXPECT_EQ(read_file(dir / "note.md"), "second");
}

TEST(ExportCommand, AnswersTheWriteFailure) {
  TempDir dir;
  std::ofstream(dir / "file") << "a regular file where a folder is needed";
  const CommandAnswer a = export_through_shell((dir / "file/sub/note.markdown").string(), "text");
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(*a.error, "Not a directory (os error 20)");
  EXPECT_FALSE(a.value.has_value());
  EXPECT_EQ(read_file(dir / "file"), "a regular file where a folder is needed");
}

}  // namespace
