/*
 * Pins down the rules by which notes are kept as Markdown files: the index from note ids to paths,
 * which paths count, where a note's id stands in its text, what a walk of the folder collects and
 * which names may be used. Several tests are tables of an input and its expected answer. Those
 * that touch the disk build their files in a TempDir of their own, so no state passes between
 * them. Bad input shows as an empty index, an absent id, an entry skipped with a reason or an
 * error result.
 */
#include "lib/mirror/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "../must.h"
#include "../temp_dir.h"
#include "files.h"
#include "lib/mirror/hash.h"
#include "platform/atomic_write.h"

namespace {

namespace fs = std::filesystem;
using namespace tavelo::mirror;

// An index that cannot be taken whole counts as empty: one bad member voids the good ones beside
// it, so `a` is lost when `b` is the number 2. A key given twice voids it too, even in an
// unrelated object such as `o`.
TEST(VaultIndex, ReadsOnlyWellFormedIndexes) {
  struct Case {
    const char* name;
    // No value means that no file is made, which differs from the empty text, where a file of zero
    // bytes exists.
    std::optional<std::string> file;
    MirrorIndex expected;
  };
  // What both accepted forms yield: the object with a `files` member, and the array whose single
  // element is the map itself.
  const MirrorIndex ax{{"a", "x.md"}};
  const Case cases[] = {
      {"missing", std::nullopt, {}},
      {"empty", "", {}},
      {"null", "null", {}},
      {"empty object", "{}", {}},
      {"files twice", R"({"files": {"a": "x.md"}, "files": {"b": "y.md"}})", {}},
      {"a note id twice", R"({"files": {"a": "x.md", "a": "y.md"}})", {}},
      {"a key twice elsewhere", R"({"files": {"a": "x.md"}, "o": {"k": 1, "k": 2}})", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"files\": {\"a\": \"x.md\"}}", {}},
      {"not UTF-8", "{\"files\": {\"a\": \"x\xFF.md\"}}", {}},
      {"other members skipped", R"({"n": 1, "files": {"a": "x.md"}, "z": [null]})", ax},
      {"white space around", " \t\r\n{\"files\": {\"a\": \"x.md\"}}\n ", ax},
      {"trailing characters", R"({"files": {"a": "x.md"}} x)", {}},
      {"a value that is not a text", R"({"files": {"a": "x.md", "b": 2}})", {}},
      {"files not an object", R"({"files": ["x.md"]})", {}},
      {"array of the map", R"([{"a": "x.md"}])", ax},
      {"array of two", R"([{"a": "x.md"}, {}])", {}},
      {"a number", "42", {}},
      {"malformed", R"({"files": {"a": "x.md")", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) put(index_path(dir.path()), *c.file);
    EXPECT_EQ(read_index(dir.path()), c.expected) << c.name;
  }
}

// Compared as bytes, so a changed indent or a newline added at the end fails here. An empty map
// stays on one line as `{}`.
TEST(VaultIndex, WritesTheFileFormByteForByte) {
  EXPECT_EQ(format_index({}), "{\n  \"files\": {}\n}");
  EXPECT_EQ(format_index({{"a", "x.md"}, {"b", "sub/y z.md"}}),
            "{\n  \"files\": {\n    \"a\": \"x.md\",\n    \"b\": \"sub/y z.md\"\n  }\n}");
  // Only the quotation mark, backslash and control characters are escaped.
  EXPECT_EQ(format_index({{"q\"b\\", "caf\xC3\xA9/\n\t\x01\x7F.md"}}),
            "{\n  \"files\": {\n    \"q\\\"b\\\\\": \"caf\xC3\xA9/\\n\\t\\u0001\x7F.md\"\n  }\n}");

  // The same index must survive the disk: the file holds just what format_index gives, and reading
  // it back undoes the escapes.
  TempDir dir;
  const MirrorIndex index{{"n1", "a \"b\".md"}, {"n2", "d\xC3\xA9j\xC3\xA0/x.md"}};
  must(write_index(dir.path(), index));
  EXPECT_EQ(slurp(index_path(dir.path())), format_index(index));
  EXPECT_EQ(read_index(dir.path()), index);
}

TEST(VaultPaths, IgnoresWhatTheMirrorMustNotLookAt) {
  TempDir dir;
  const fs::path vault = dir / "vault";
  for (const char* name :
       {"a.md", "photo.png", "README", "Plan.MD", ".md", ".tavelo/index.json", "deep/.tavelo/x.md", "notes/.tmp"}) {
    put(vault / name, "x");
  }
  // A folder has no `.md` extension to go by, yet it must not be ignored, since notes can lie
  // below it.
  fs::create_directories(vault / "archive");
  struct Case {
    const char* path;
    bool ignored;
  };
  // For some paths the name decides, for others what lies on disk: `photo.png` is ignored because
  // a file is there, while `gone.png` is not, as nothing at that path tells whether it was a file
  // or a folder. The extension's case counts, and `.md` alone is a name without an extension.
  const Case cases[] = {
      {".tavelo/index.json", true},
      {"deep/.tavelo/x.md", true},
      {"a.md.tmp", true},  // gone, still ignored
      {"gone.md", false},
      {"gone.png", false},
      {"photo.png", true},
      {"README", true},
      {"Plan.MD", true},
      {".md", true},
      {"archive", false},
      {"a.md", false},
      {"notes/.tmp", true},
      {"t.tmp", true},
  };
  for (const auto& c : cases) EXPECT_EQ(should_ignore(vault, vault / c.path), c.ignored) << c.path;

  // Only the components below the vault count.
  const fs::path inside_tavelo = dir / ".tavelo" / "vault";
  // The vault itself lies below a `.tavelo` folder here; a check of the whole absolute path would
  // ignore its notes.
  put(inside_tavelo / "a.md", "x");
  EXPECT_FALSE(should_ignore(inside_tavelo, inside_tavelo / "a.md"));
  EXPECT_TRUE(should_ignore(inside_tavelo, inside_tavelo / ".tavelo" / "a.md"));
}

TEST(VaultPaths, RelativePathsStripTheVaultByComponent) {
  const fs::path vault = "/home/u/vault";
  EXPECT_EQ(must(relative_path(vault, "/home/u/vault/sub/a.md")), "sub/a.md");
  EXPECT_EQ(must(relative_path("/home/u/vault/", "/home/u/vault/a.md")), "a.md");
  // The byte FF cannot occur in UTF-8, so it comes back as U+FFFD, the bytes EF BF BD. The result
  // then no longer spells the name on disk.
  EXPECT_EQ(must(relative_path(vault, "/home/u/vault/a\xFF.md")), "a\xEF\xBF\xBD.md");
  // A backslash is part of a name here, not a separator.
  EXPECT_EQ(must(relative_path(vault, "/home/u/vault/a\\b.md")), "a\\b.md");
  // As text `/home/u/vault` is a prefix of `/home/u/vault2`, but not by component, so the answer
  // is an error and not a path.
  const auto sibling = relative_path(vault, "/home/u/vault2/a.md");
  ASSERT_FALSE(sibling);
  EXPECT_EQ(sibling.error(), "prefix not found");
}

TEST(VaultFrontmatter, ReadsTheIdLine) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  // The first `id` line with a value counts, and only between the opening and closing `---`: an
  // empty `id:` is passed over and `id: def` after it gives `def`. Splitting at the first colon
  // keeps `a:b` whole. Double quotes come off before single ones, so `"'abc'"` ends as `abc` while
  // `'"abc"'` keeps its double quotes.
  const Case cases[] = {
      {"---\nid: abc\n---\nbody", "abc"},
      {"---\r\nid: abc\r\n---\r\nbody", "abc"},
      {"---\nid: abc", std::nullopt},                  // never closed: no frontmatter, as the page reads it
      {"\xEF\xBB\xBF---\nid: abc\n---\nbody", "abc"},  // after a byte-order mark
      {"---\nid: a\nid: b\n---\n", "a"},
      {"---\n---\nid: abc\n---\n", std::nullopt},
      {"--- \nid: abc\n---\n", std::nullopt},
      {"---\ntitle: x\n---\nid: abc\n", std::nullopt},
      {"---\nid:\nid: def\n---\n", "def"},
      {"---\nid: \"\"\n---\n", std::nullopt},
      {"---\nID: abc\n---\n", std::nullopt},
      {"---\nid: a:b\n---\n", "a:b"},
      {"---\n\xE2\x80\x83id\xC2\xA0 : \xE3\x80\x80x\n---\n", "x"},  // Unicode blanks trimmed
      {"---\nid: \"'abc'\"\n---\n", "abc"},
      {"---\nid: '\"abc\"'\n---\n", "\"abc\""},
      {"", std::nullopt},
      {"# Title\n---\nid: abc\n---\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(frontmatter_id(c.text), c.id) << c.text;
}

TEST(VaultFrontmatter, APathIsAvailableOnlyWhenFreeOrTheNotesOwn) {
  TempDir dir;
  put(dir / "same.md", "---\nid: n1\n---\nx");
  put(dir / "other.md", "---\nid: n2\n---\nx");
  put(dir / "plain.md", "no frontmatter");
  // Carries the right id, but the byte FF makes it no UTF-8 text, so the path does not count as
  // the note's own.
  put(dir / "binary.md", "---\nid: n1\n---\n\xFF");
  fs::create_directories(dir / "folder.md");
  fs::create_symlink(dir / "nowhere", dir / "dangling.md");
  struct Case {
    const char* name;
    bool available;
  };
  // A link is never the note's file, whatever it points at.
  for (const auto& c :
       {Case{"missing.md", true}, Case{"same.md", true}, Case{"dangling.md", false}, Case{"other.md", false},
        Case{"plain.md", false}, Case{"binary.md", false}, Case{"folder.md", false}}) {
    EXPECT_EQ(path_available_for_id(dir / c.name, "n1"), c.available) << c.name;
  }
}

TEST(VaultCollect, CollectsTheMarkdownFilesBelowTheVault) {
  TempDir dir;
  const fs::path vault = dir.path();
  // Expected to stay out are what lies in `.tavelo`, the `.txt` and `.tmp` files, and a note in a
  // folder whose own name ends in `.tmp`. A `.git` folder is walked like others.
  for (const char* name : {"a.md", "sub/b.md", ".git/c.md", ".tavelo/trash/d.md", "e.txt", "old.tmp", "x.tmp/f.md"}) {
    put(vault / name, std::string("text of ") + name);
  }
  fs::create_directory_symlink(vault / "sub", vault / "sub/loop");  // a link back up must not walk forever
  ASSERT_EQ(::mkfifo((vault / "pipe.md").c_str(), 0600), 0);        // would block a reader
  std::vector<MirrorFile> files;
  must(collect_markdown_files(vault, vault, files));
  std::vector<std::string> paths;
  for (const auto& f : files) {
    // An entry with a reason in `skipped`, as the pipe has, carries no text to compare.
    if (!f.skipped.empty()) continue;
    paths.push_back(f.path);
    EXPECT_EQ(f.content, "text of " + f.path);
    EXPECT_EQ(f.token, content_token(f.content));
  }
  // The order in which a folder lists its entries is unspecified.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{".git/c.md", "a.md", "sub/b.md"}));
}

// Files that cannot be read as a note's text are named with the reason and
// the walk goes on; none of them is read through, and none holds the walk up.
TEST(VaultCollect, NamesWhatItCannotReadAndGoesOn) {
  TempDir dir;
  const fs::path vault = dir / "vault";
  put(vault / "a.md", "fine");
  put(dir / "outside/key.md", "a private key");
  // C3 opens a two-byte character, but 28 is no continuation byte.
  put(vault / "bad.md", "\xC3\x28");
  ASSERT_EQ(::mkfifo((vault / "pipe.md").c_str(), 0600), 0);
  fs::create_symlink(dir / "outside/key.md", vault / "linked.md");
  fs::create_directory_symlink(dir / "outside", vault / "linked-folder");
  {
    // Sparse: no disk used, but reading it whole would take its length in memory.
    std::ofstream big(vault / "big.md");
    // Seeking to 134217728 and writing one byte gives a length of 134217729, far above the limit.
    big.seekp(128 * 1024 * 1024);
    big << "x";
  }
  std::vector<MirrorFile> files;
  must(collect_markdown_files(vault, vault, files));
  // Keyed by path, so the walk's order does not matter. `linked-folder` is absent from the
  // expected map: a linked folder is neither entered nor named, unlike a linked file.
  std::map<std::string, std::string> seen;
  for (const auto& f : files) seen[f.path] = f.skipped.empty() ? "read: " + f.content : "skipped: " + f.skipped;
  EXPECT_EQ(seen, (std::map<std::string, std::string>{
                      {"a.md", "read: fine"},
                      {"bad.md", "skipped: it is not UTF-8 text"},
                      {"big.md", "skipped: it is larger than 16 MB"},
                      {"linked.md", "skipped: it is a link"},
                      {"pipe.md", "skipped: it is not a regular file"},
                  }));
  // Reads of a single file refuse the same.
  EXPECT_EQ(read_file(vault / "linked.md").error(), platform::os_error_text(ELOOP));
  // Opening a FIFO for reading normally waits for a writer, so the test would hang here if the
  // read did not refuse it.
  EXPECT_EQ(read_file(vault / "pipe.md").error(), platform::os_error_text(EINVAL));
  EXPECT_EQ(read_file(vault / "big.md").error(), platform::os_error_text(EFBIG));
}

TEST(VaultConfinement, TellsUsableEntriesAndNames) {
  // Dots matter only when they make up a whole component: `a..b.md` and `...md` are ordinary
  // names.
  for (const char* entry : {"a.md", "sub/a.md", ".git/a.md", "a..b.md", "...md"}) EXPECT_TRUE(usable_entry(entry));
  for (const char* entry : {"", "/etc/a.md", "../a.md", "sub/../../a.md", "./a.md", "sub//a.md", "sub/", ".tavelo/a.md",
                            "sub/.tavelo/a.md", "sub/.."}) {
    EXPECT_FALSE(usable_entry(entry)) << entry;
  }
  // The length is passed because a plain literal would end at the NUL and leave just `a`.
  EXPECT_FALSE(usable_entry(std::string("a\0b.md", 6)));
  for (const char* name : {"a.md", "..md", "a\\b.md"}) EXPECT_TRUE(single_component(name));
  for (const char* name : {"", ".", "..", "a/b.md"}) EXPECT_FALSE(single_component(name));
  EXPECT_FALSE(single_component(std::string("a\0b", 3)));
}

TEST(VaultHash, IsSipHash) {
  // The reference vector of SipHash-2-4: key 00..0f, message 00..0e.
  std::string message;
  // Fifteen bytes make one full 8-byte block and seven bytes over; SipHash fills the last place
  // with the length.
  for (char c = 0; c < 15; ++c) message += c;
  // The sixteen key bytes are read as two little-endian words, which is why byte 00 stands last in
  // the first one.
  EXPECT_EQ(siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(hash_bytes("abc"), hash_bytes(std::string("abc")));
  EXPECT_NE(hash_bytes(""), hash_bytes(std::string(1, '\0')));  // the length is part of what is hashed
}

}  // namespace
