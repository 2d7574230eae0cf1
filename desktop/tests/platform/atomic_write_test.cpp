#include "platform/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "../temp_dir.h"

// Every fsync this process makes, by the path it was made on; a sync of
// `fail_sync_of` fails as a dying disk would. This test binary has its own
// process, so nothing else sees the stand-in.
namespace {
std::vector<std::filesystem::path> synced;
std::filesystem::path fail_sync_of;
}  // namespace

extern "C" int fsync(int fd) {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  synced.push_back(path);
  if (!fail_sync_of.empty() && path == fail_sync_of) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

using platform::atomic_write;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything under `dir`, relative: "name/" for a folder, "name -> target"
// for a link, "name (mode) content" for a file.
std::vector<std::string> tree(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = std::filesystem::relative(e.path(), dir).string();
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out.push_back(name + " -> " + std::filesystem::read_symlink(e.path()).string());
    } else if (S_ISDIR(st.st_mode)) {
      out.push_back(name + "/");
    } else {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      out.push_back(name + " (" + mode + ") " + read_file(e.path()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the process's umask for one scope.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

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

TEST(AtomicWrite, EveryNewFolderIsSyncedInItsParent) {
  struct Case {
    const char* existing;  // folder made before the write, under the test folder ("" for none)
    const char* target;
    std::vector<std::string> synced;  // in order, relative to the test folder ("." is the test folder)
  };
  const Case cases[] = {
      {"", "note.md", {"note.md.tmp", "."}},
      {"", "a/b/note.md", {".", "a", "a/b/note.md.tmp", "a/b"}},
      {"a", "a/b/c/note.md", {"a", "a/b", "a/b/c/note.md.tmp", "a/b/c"}},
      {"a/b", "a/b/note.md", {"a/b/note.md.tmp", "a/b"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto root = std::filesystem::canonical(dir.path());
    if (*c.existing != '\0') std::filesystem::create_directories(root / c.existing);
    synced.clear();
    ASSERT_TRUE(atomic_write(root / c.target, "x").ok()) << c.target;
    std::vector<std::string> seen;
    for (const auto& p : synced) seen.push_back(std::filesystem::relative(p, root).string());
    EXPECT_EQ(seen, c.synced) << c.target;
    EXPECT_EQ(read_file(root / c.target), "x");
  }
}

TEST(AtomicWrite, AFailedWriteRemovesItsTemporaryFileAndKeepsTheTarget) {
  struct Case {
    const char* name;
    const char* target;  // under the test folder, which holds "note.md" (old) and "full/" (a folder with a file)
    const char* error;
  };
  const Case cases[] = {
      {"the file outgrows its limit", "note.md", "File too large (os error 27)"},
      {"the sync fails", "note.md", "Input/output error (os error 5)"},
      {"a folder is in the way", "full", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto root = std::filesystem::canonical(dir.path());
    ASSERT_TRUE(atomic_write(root / "note.md", "old").ok());
    ASSERT_TRUE(atomic_write(root / "full/inside", "kept").ok());
    const auto before = tree(root);

    const std::string bytes(300, 'n');
    platform::Result<void> r = platform::Error{""};
    if (std::string_view(c.name) == "the file outgrows its limit") {
      // A real short write: the kernel stops the file at 100 bytes.
      const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit old_limit;
      ::getrlimit(RLIMIT_FSIZE, &old_limit);
      rlimit limit = old_limit;
      limit.rlim_cur = 100;
      ::setrlimit(RLIMIT_FSIZE, &limit);
      r = atomic_write(root / c.target, bytes);
      ::setrlimit(RLIMIT_FSIZE, &old_limit);
      std::signal(SIGXFSZ, old_handler);
    } else if (std::string_view(c.name) == "the sync fails") {
      fail_sync_of = root / "note.md.tmp";
      r = atomic_write(root / c.target, bytes);
      fail_sync_of.clear();
    } else {
      r = atomic_write(root / c.target, bytes);
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(tree(root), before) << c.name;
  }
}

TEST(AtomicWrite, AReplacedFileKeepsItsModeAndANewOneFollowsTheUmask) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> before;  // the target's mode, or no target
    const char* after;
  };
  const Case cases[] = {
      {022, 0600, "0600"}, {022, 0640, "0640"},         {077, 0755, "0755"},
      {022, 0444, "0444"}, {022, std::nullopt, "0644"}, {077, std::nullopt, "0600"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto target = dir / "secret.json";
    if (c.before) {
      std::ofstream(target) << "old";
      ::chmod(target.c_str(), *c.before);
    }
    {
      Umask mask(c.umask);
      ASSERT_TRUE(atomic_write(target, "new").ok());
    }
    EXPECT_EQ(tree(dir.path()), std::vector<std::string>{std::string("secret.json (") + c.after + ") new"})
        << std::oct << c.umask;
  }
}

TEST(AtomicWrite, ALinkAtTheTargetIsReplacedAndWhatItPointsAtIsLeftAlone) {
  TempDir dir;
  std::ofstream(dir / "elsewhere") << "precious";
  ::chmod((dir / "elsewhere").c_str(), 0600);
  std::filesystem::create_symlink(dir / "elsewhere", dir / "note.md");
  Umask mask(022);
  ASSERT_TRUE(atomic_write(dir / "note.md", "new").ok());
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"elsewhere (0600) precious", "note.md (0644) new"}));
}

}  // namespace
