/*
 * Tests writing a file so that its target holds either the old or the new content, and replacing
 * it only if a check accepts what is there. The tests use real files in a TempDir and look at what
 * remains: bytes, modes, links and leftover temporary files. An fsync defined here stands in for
 * the C library's, noting each path in a shared list and failing on request. Tests that use this
 * list or the failure switch must reset them, as both last for the whole process.
 */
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
#include <functional>
#include <iterator>
#include <optional>
#include <vector>

#include "../temp_dir.h"

// Every fsync this process makes, by the path it was made on; a sync of
// `fail_sync_of` fails as a dying disk would. This test binary has its own
// process, so nothing else sees the stand-in.
namespace {
// Grows with each sync in the process, those of earlier tests included, so it is cleared just
// before the write under test.
std::vector<std::filesystem::path> synced;
// The target whose temporary file fails to sync.
std::filesystem::path fail_sync_of;

// A temporary file's path as "<target>.tmp", whatever its random part.
std::filesystem::path plain(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // The tail of a temporary name is 21 bytes: a dot, 16 random characters and `.tmp`. In
  // `note.md.0123456789abcdef.tmp`, 28 bytes long, the dot is thus at 7 and the target's name is
  // the 7 bytes before it. Shorter names cannot have this tail.
  const auto dot = name.size() >= 21 ? name.size() - 21 : std::string::npos;
  if (dot == std::string::npos || name[dot] != '.' || !name.ends_with(".tmp")) return path;
  const std::filesystem::path target = path.parent_path() / name.substr(0, dot);
  // The final word is left to the code under test, so a file that merely has a dot in the right
  // place keeps its own path.
  return platform::is_temporary_path_for(target, path) ? path.parent_path() / (name.substr(0, dot) + ".tmp") : path;
}
}  // namespace

// A definition in the program takes precedence over the shared C library's, so the code under test
// calls this one.
extern "C" int fsync(int fd) {
  std::error_code ec;
  // Only a descriptor is passed, so the path is read back from the link Linux keeps for it under
  // /proc. That path is already resolved, which is why tests that compare it start from a
  // canonical folder.
  const auto path = plain(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec));
  synced.push_back(path);
  // The test for empty matters: when the link cannot be read, `path` is empty too and would equal
  // an unset `fail_sync_of`.
  if (!fail_sync_of.empty() && path == fail_sync_of) {
    errno = EIO;
    return -1;
  }
  // Goes straight to the kernel, since calling fsync by name would come back here without end.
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
      // Four octal digits and the closing NUL fit. The mask 07777 drops the file type and keeps
      // the permission, set-id and sticky bits.
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      out.push_back(name + " (" + mode + ") " + read_file(e.path()));
    }
  }
  // Sorted so that two listings of the same folder compare equal whatever order the disk gives.
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the process's umask for one scope.
struct Umask {
  // umask can only be read by setting it; the call returns the previous value, which the
  // destructor puts back even when an assertion leaves the scope early.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(AtomicWrite, TemporaryNamesAreFreshAndFitTheNameLimit) {
  struct Case {
    std::string name;
    std::string stem;  // what of the name the temporary name starts with
  };
  // The longest name common file systems take. The 21-byte tail leaves 234 bytes of it for the
  // stem.
  const std::string long_ascii(255, 'a');
  // Two bytes, 84 three-byte characters and one byte: cut back to a whole character.
  std::string long_utf8 = "ab";
  // The name is 2 + 84 * 3 + 1 = 255 bytes. Cutting at 234 would split a character, as 2 + 77 * 3
  // = 233, so the stem ends at 233.
  for (int i = 0; i < 84; ++i) long_utf8 += "\xE2\x82\xAC";
  long_utf8 += "c";
  const Case cases[] = {
      {"note.md", "note.md"},
      {".env", ".env"},
      {long_ascii, std::string(234, 'a')},
      {long_utf8, long_utf8.substr(0, 233)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto target = dir / c.name;
    // Two names for the same target must differ, so that one writer does not meet the other's
    // temporary file.
    const auto a = platform::temporary_path_for(target);
    const auto b = platform::temporary_path_for(target);
    EXPECT_NE(a, b) << c.name;
    EXPECT_EQ(a.parent_path(), target.parent_path());
    const std::string name = a.filename().string();
    EXPECT_LE(name.size(), 255u) << c.name;
    EXPECT_TRUE(name.starts_with(c.stem + ".")) << name;
    EXPECT_TRUE(name.ends_with(".tmp")) << name;
    EXPECT_TRUE(platform::is_temporary_path_for(target, a));
    EXPECT_FALSE(platform::is_temporary_path_for(target, target));
    // A target of the longest name a folder takes can be written.
    ASSERT_TRUE(atomic_write(target, "x").ok()) << c.name;
    EXPECT_EQ(read_file(target), "x");
  }
  // The plain `.tmp` form without a random part is recognised as well. The random part must be
  // hexadecimal, so the `g` at the end of the next one rules it out, and the folder has to be the
  // target's.
  EXPECT_TRUE(platform::is_temporary_path_for(dir / "a.md", dir / "a.md.tmp"));
  EXPECT_FALSE(platform::is_temporary_path_for(dir / "a.md", dir / "a.md.0123456789abcdeg.tmp"));
  EXPECT_FALSE(platform::is_temporary_path_for(dir / "a.md", dir / "sub/a.md.tmp"));
}

TEST(AtomicWrite, MakesMissingFoldersAndWritesTheBytes) {
  TempDir dir;
  const auto target = dir / "a/b/note.md";
  ASSERT_TRUE(atomic_write(target, "# Hello\n").ok());
  EXPECT_EQ(read_file(target), "# Hello\n");
  // One entry means that the temporary file is gone and only the note is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a/b"), {}), 1);

  ASSERT_TRUE(atomic_write(dir / "empty.md", "").ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "empty.md"));
  EXPECT_EQ(std::filesystem::file_size(dir / "empty.md"), 0u);
}

TEST(AtomicWrite, ReplacesWhileAnOpenReaderKeepsTheOldContent) {
  TempDir dir;
  const auto target = dir / "note.md";
  ASSERT_TRUE(atomic_write(target, "old").ok());
  // Opened before the second write. An open file stays tied to its inode, so the reader sees "old"
  // only if the new content came as another file under the same name; writing in place would
  // change what it reads.
  std::ifstream reader(target, std::ios::binary);
  ASSERT_TRUE(atomic_write(target, "new content").ok());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "old");
  EXPECT_EQ(read_file(target), "new content");
}

TEST(AtomicWrite, WhatLiesAtAnOldTemporaryNameIsNeverOpened) {
  TempDir dir;
  std::ofstream(dir / "note.md.tmp") << "someone's file";
  std::ofstream(dir / "elsewhere") << "precious";
  std::filesystem::create_symlink(dir / "elsewhere", dir / "index.json.tmp");
  // Opening a FIFO to write waits until someone reads, so a writer that used this fixed name would
  // hang rather than fail.
  ASSERT_EQ(::mkfifo((dir / "plan.md.tmp").c_str(), 0600), 0);
  for (const char* name : {"note.md", "index.json", "plan.md"}) {
    ASSERT_TRUE(atomic_write(dir / name, "new").ok()) << name;
    EXPECT_EQ(read_file(dir / name), "new");
  }
  EXPECT_EQ(read_file(dir / "note.md.tmp"), "someone's file");
  EXPECT_EQ(read_file(dir / "elsewhere"), "precious");
  struct stat st;
  // lstat looks at the entry itself without opening it.
  ASSERT_EQ(::lstat((dir / "plan.md.tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(AtomicWrite, FailuresAnswerTheSystemsTextAndLeaveTheTarget) {
  TempDir dir;
  std::ofstream(dir / "plain-file") << "x";
  // A plain file stands where a folder is needed, so making `sub` fails before anything is
  // written.
  const auto r = atomic_write(dir / "plain-file/sub/note.md", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");

  if (::geteuid() != 0) {  // root writes anywhere
    std::filesystem::create_directory(dir / "locked");
    ASSERT_TRUE(atomic_write(dir / "locked/note.md", "old").ok());
    ::chmod((dir / "locked").c_str(), 0555);
    // The mode 0555 takes away the right to add names to the folder. The temporary file cannot be
    // made there, even though `note.md` itself could be written.
    const auto denied = atomic_write(dir / "locked/note.md", "new");
    EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
    EXPECT_EQ(read_file(dir / "locked/note.md"), "old");
  }
}

TEST(AtomicWrite, EveryNewFolderIsSyncedInItsParent) {
  struct Case {
    const char* existing;  // folder made before the write, under the test folder ("" for none)
    const char* target;
    std::vector<std::string> synced;  // in order, relative to the test folder ("." is the test folder)
  };
  // A new folder lasts only once its parent is synced, and the file's bytes must be on disk before
  // its name points at them. For `a/b/note.md` with nothing there, the test folder is synced for
  // `a`, then `a` for `b`, then the temporary file, and last `a/b` for the rename. Folders that
  // already exist add no sync of their parents.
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
    // The listing holds names, modes and bytes, so comparing it afterwards shows both a changed
    // target and a leftover temporary file.
    const auto before = tree(root);

    const std::string bytes(300, 'n');
    // Starts as a failure only to have a value; each branch below assigns the real result.
    platform::Result<void> r = platform::Error{""};
    // The case's name picks the way to fail, so a renamed case falls through to the plain write at
    // the end.
    if (std::string_view(c.name) == "the file outgrows its limit") {
      // A real short write: the kernel stops the file at 100 bytes.
      const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit old_limit;
      ::getrlimit(RLIMIT_FSIZE, &old_limit);
      rlimit limit = old_limit;
      // Only the soft limit is lowered. The hard limit stays, so an ordinary user may raise it
      // again. The limit holds for the whole process and is restored right after the write, before
      // assertions can leave the test. Of the 300 bytes, 100 fit.
      limit.rlim_cur = 100;
      ::setrlimit(RLIMIT_FSIZE, &limit);
      r = atomic_write(root / c.target, bytes);
      ::setrlimit(RLIMIT_FSIZE, &old_limit);
      std::signal(SIGXFSZ, old_handler);
    } else if (std::string_view(c.name) == "the sync fails") {
      fail_sync_of = root / "note.md.tmp";  // any temporary name of note.md
      r = atomic_write(root / c.target, bytes);
      // Left set, it would make later writes to this path fail as well.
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
  // An existing mode is kept as it is, even where the umask would remove bits: 0755 stays 0755
  // under 077. A new file gets 0666 without the umask's bits, hence 0644 under 022 and 0600 under
  // 077. A target of mode 0444 can be replaced because the rename needs write permission on the
  // folder, not on the file.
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
      // Covers only the write, so the listing and the next case's setup run under the process's
      // own umask.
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
  // The new file has mode 0644 from the umask and not 0600, so the mode is not taken from the file
  // behind the link.
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"elsewhere (0600) precious", "note.md (0644) new"}));
}

// The file a compare-and-replace finds, and what it must do with it.
TEST(AtomicReplace, ReplacesOnlyWhatTheCheckAccepts) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the target's bytes, or none
    bool accept;
    platform::Replaced result;
    std::string after;
  };
  const Case cases[] = {
      {"accepted file", "old", true, platform::Replaced::written, "new"},
      {"refused file", "old", false, platform::Replaced::refused, "old"},
      {"no file, accepted", std::nullopt, true, platform::Replaced::written, "new"},
      {"no file, refused", std::nullopt, false, platform::Replaced::refused, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto target = dir / "note.md";
    if (c.before) std::ofstream(target) << *c.before;
    std::vector<std::string> seen;
    // The check is given a descriptor of the file found, or a negative one when there is none.
    // pread reads from the start without moving the descriptor's offset.
    const auto r = platform::atomic_replace(target, "new", [&](int fd) {
      std::string bytes(64, '\0');
      const ssize_t n = fd < 0 ? -1 : ::pread(fd, bytes.data(), bytes.size(), 0);
      seen.push_back(n < 0 ? "(none)" : bytes.substr(0, static_cast<std::size_t>(n)));
      return c.accept;
    });
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r.value(), c.result) << c.name;
    // A file that does not exist reads as the empty string, which is what the refused case without
    // a file expects.
    EXPECT_EQ(read_file(target), c.after) << c.name;
    // Only the first look is compared, because the check may be called again after the swap.
    EXPECT_EQ(seen.front(), c.before.value_or("(none)")) << c.name;
    // Nothing is left beside the target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), c.before || c.accept ? 1 : 0)
        << c.name;
  }
}

TEST(AtomicReplace, AFileThatCameInBetweenIsPutBack) {
  struct Case {
    const char* name;
    // Run from inside the check, which puts the change between the look at the file and its
    // replacement.
    std::function<void(const std::filesystem::path&)> meanwhile;  // right after the first check
    std::string after;
  };
  const Case cases[] = {
      {"renamed over",
       [](const std::filesystem::path& t) {
         // Made beside the target and renamed onto it, so the name leads to a different inode than
         // the one that was checked. The next case changes the same inode instead, which comparing
         // inodes alone would not notice.
         std::ofstream(t.string() + ".theirs") << "theirs";
         std::filesystem::rename(t.string() + ".theirs", t);
       },
       "theirs"},
      {"written in place", [](const std::filesystem::path& t) { std::ofstream(t, std::ios::app) << " and more"; },
       "old and more"},
      {"made where there was none", [](const std::filesystem::path& t) { std::ofstream(t) << "theirs"; }, "theirs"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto target = dir / "note.md";
    const bool existed = std::string_view(c.name) != "made where there was none";
    if (existed) std::ofstream(target) << "old";
    int checks = 0;
    const auto r = platform::atomic_replace(target, "new", [&](int fd) {
      if (checks++ == 0) {
        c.meanwhile(target);
        // Accepts on the strength of what was there before the change, so the replacement goes
        // ahead with an outdated answer.
        return true;
      }
      // Looked at again after the swap: only the bytes that were checked may go.
      std::string bytes(64, '\0');
      const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
      // The descriptor is tested first, as a failed pread returns -1, which would turn into a huge
      // length. For "written in place" the bytes are "old and more", so the second check refuses
      // and the file is put back.
      return fd >= 0 && bytes.substr(0, static_cast<std::size_t>(n)) == "old";
    });
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r.value(), platform::Replaced::refused) << c.name;
    EXPECT_EQ(read_file(target), c.after) << c.name;
    // Only the target is left: neither the new content's temporary file nor a copy set aside
    // remains.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << c.name;
  }
}

TEST(AtomicReplace, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  std::ofstream(dir / "elsewhere") << "precious";
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.md");
  ASSERT_EQ(::mkfifo((dir / "fifo.md").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.md");
  for (const char* name : {"link.md", "fifo.md", "folder.md"}) {
    // The check would accept anything, so the refusal must come from the kind of file and not from
    // the answer.
    const auto r = platform::atomic_replace(dir / name, "new", [](int) { return true; });
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    EXPECT_EQ(r.value(), platform::Replaced::refused) << name;
  }
  EXPECT_EQ(read_file(dir / "elsewhere"), "precious");
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo.md"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.md"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "folder.md"));
  // The four entries made above and nothing more, so refusing leaves no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 4);
}

}  // namespace
