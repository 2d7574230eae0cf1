#include "platform/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "../temp_dir.h"

namespace {

using platform::atomic_write;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AtomicWrite, TemporaryNameIsTheTargetNameWithTmp) {
  const std::pair<const char*, const char*> cases[] = {
      {"/v/note.md", "/v/note.md.tmp"},
      {"/v/archive.tar.gz", "/v/archive.tar.gz.tmp"},
      {"/v/README", "/v/README.tmp"},
      {"/v/.env", "/v/.env.tmp"},
  };
  for (const auto& [target, tmp] : cases) EXPECT_EQ(platform::temporary_path_for(target), tmp);
}

TEST(AtomicWrite, MakesMissingFoldersAndWritesTheBytes) {
  TempDir dir;
  const auto target = dir / "a/b/note.md";
  ASSERT_TRUE(atomic_write(target, "# Hello\n").ok());
  EXPECT_EQ(read_file(target), "# Hello\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/note.md.tmp"));

  ASSERT_TRUE(atomic_write(dir / "empty.md", "").ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "empty.md"));
  EXPECT_EQ(std::filesystem::file_size(dir / "empty.md"), 0u);
}

TEST(AtomicWrite, ReplacesWhileAnOpenReaderKeepsTheOldContent) {
  TempDir dir;
  const auto target = dir / "note.md";
  ASSERT_TRUE(atomic_write(target, "old").ok());
  std::ifstream reader(target, std::ios::binary);
  ASSERT_TRUE(atomic_write(target, "new content").ok());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "old");
  EXPECT_EQ(read_file(target), "new content");
}

TEST(AtomicWrite, ReusesALeftoverTemporaryFile) {
  TempDir dir;
  std::ofstream(dir / "note.md.tmp") << "a much longer leftover from a failed write";
  ASSERT_TRUE(atomic_write(dir / "note.md", "short").ok());
  EXPECT_EQ(read_file(dir / "note.md"), "short");
  EXPECT_FALSE(std::filesystem::exists(dir / "note.md.tmp"));
}

TEST(AtomicWrite, FailuresAnswerTheSystemsTextAndLeaveTheTarget) {
  TempDir dir;
  std::ofstream(dir / "plain-file") << "x";
  const auto r = atomic_write(dir / "plain-file/sub/note.md", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");

  if (::geteuid() != 0) {  // root writes anywhere
    std::filesystem::create_directory(dir / "locked");
    ASSERT_TRUE(atomic_write(dir / "locked/note.md", "old").ok());
    ::chmod((dir / "locked").c_str(), 0555);
    const auto denied = atomic_write(dir / "locked/note.md", "new");
    EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
    EXPECT_EQ(read_file(dir / "locked/note.md"), "old");
  }
}

TEST(AtomicWrite, APlantedLinkAtTheTemporaryNameDoesNotRedirectTheWrite) {
  TempDir dir;
  std::ofstream(dir / "elsewhere") << "precious";
  std::filesystem::create_symlink(dir / "elsewhere", dir / "note.md.tmp");
  const auto r = atomic_write(dir / "note.md", "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(dir / "elsewhere"), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir / "note.md"));
}

}  // namespace
