#include "lib/mirror/mirror.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "../must.h"
#include "../temp_dir.h"
#include "files.h"
#include "lib/mirror/hash.h"
#include "platform/atomic_write.h"
#include "pump.h"

namespace {

namespace fs = std::filesystem;
using platform::Json;
using tavelo::MirrorState;

std::string note(const std::string& id, const std::string& body) { return "---\nid: " + id + "\n---\n" + body; }

// Everything below the folder, as relative paths with their bytes.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_symlink()) {
      files[entry.path().lexically_relative(folder).string()] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[entry.path().lexically_relative(folder).string()] = slurp(entry.path());
    }
  }
  return files;
}

class Mirror : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(vault);
    fs::create_directories(outside);
    must(tavelo::mirror_set_vault(pump.events(), state, vault.string()));
  }

  // A write as the page makes it: over the bytes it last wrote or read for the note.
  std::string write(const std::string& id, const std::string& name, const std::string& content) {
    const auto it = tokens.find(id);
    auto outcome = must(tavelo::mirror_write_note(
        state, id, name, content, it == tokens.end() ? std::nullopt : std::optional<std::string>(it->second)));
    EXPECT_TRUE(outcome.written) << id << " at " << outcome.path;
    tokens[id] = outcome.token;
    return outcome.path;
  }

  // The page has read the note's file as it is now.
  void read_as_page(const std::string& id, const fs::path& file) {
    tokens[id] = tavelo::mirror::content_token(slurp(file));
  }

  // An event as "changed a/b.md: text" or "removed a/b.md", the path below the vault.
  std::string describe(const Json& event) const {
    std::string path = event["path"].get<std::string>();
    const std::string prefix = vault.string() + "/";
    EXPECT_TRUE(path.starts_with(prefix)) << path;
    std::string text = event["kind"].get<std::string>() + " " + path.substr(prefix.size());
    if (!event["content"].is_null()) text += ": " + event["content"].get<std::string>();
    return text;
  }

  // What the page got since the last call, up to a file that "another
  // program" writes now: events come in order, so once its event is in,
  // everything the watcher saw before it is in too.
  std::vector<std::string> settle() {
    const std::string name = "zz-sentinel-" + std::to_string(sentinels_++) + ".md";
    std::vector<std::string> seen;
    put(vault / name, "sentinel");
    EXPECT_TRUE(collect_until("changed " + name + ": sentinel", seen)) << "no event for " << name;
    fs::remove(vault / name);
    EXPECT_TRUE(collect_until("removed " + name, seen)) << "no removal of " << name;
    return seen;
  }

  TempDir dir;
  const fs::path vault = dir / "vault";
  const fs::path outside = dir / "outside";
  Pump pump;
  MirrorState state;                          // after the pump: its watcher stops first
  std::map<std::string, std::string> tokens;  // by note id

 private:
  // Runs the pump until the event `last` arrives, keeping the others in `seen`.
  bool collect_until(const std::string& last, std::vector<std::string>& seen) {
    return pump.run_until([&] {
      while (cursor_ < pump.delivered.size()) {
        const std::string text = describe(pump.delivered[cursor_++]);
        if (text == last) return true;
        if (text.find("zz-sentinel-") == std::string::npos) seen.push_back(text);
      }
      return false;
    });
  }

  std::size_t cursor_ = 0;
  int sentinels_ = 0;
};

using Events = std::vector<std::string>;

TEST(MirrorCommands, FailWithTheirFixedTexts) {
  TempDir dir;
  Pump pump;
  MirrorState state;
  EXPECT_EQ(tavelo::mirror_scan(state).error(), "Mirror vault is not configured");
  EXPECT_EQ(tavelo::mirror_write_note(state, "n1", "a.md", "x").error(), "Mirror vault is not configured");
  EXPECT_EQ(tavelo::mirror_trash_note(state, "n1").error(), "Mirror vault is not configured");
  must(tavelo::mirror_stop(state));  // stopping an unconfigured mirror is fine

  must(tavelo::mirror_set_vault(pump.events(), state, dir.path().string()));
  put(dir / "file", "x");
  for (const fs::path& bad : {dir / "file", dir / "missing", fs::path()}) {
    EXPECT_EQ(tavelo::mirror_set_vault(pump.events(), state, bad.string()).error(),
              "Mirror vault must be an existing directory");
  }
  // The earlier vault still works.
  EXPECT_EQ(must(tavelo::mirror_write_note(state, "n1", "a.md", "x")).path, "a.md");
  EXPECT_EQ(slurp(dir / "a.md"), "x");
  EXPECT_TRUE(fs::is_directory(dir / ".tavelo" / "trash"));
}

TEST_F(Mirror, NamesFilesFromThePreferredName) {
  struct Case {
    const char* preferred;
    const char* written;
  };
  const Case cases[] = {
      {"Plan.md", "Plan.md"},
      {" a/b:c.md ", "a-b-c.md"},
      {"...", "note.md"},
      {"", "note-note-3.md"},
      {"notes", "notes.md"},
      {"Plan.MD", "Plan.MD.md"},
      {"x*?<>|\"\\.md", "x-------.md"},
      {". dotted .", " dotted .md"},
      {"\xE2\x80\x83 caf\xC3\xA9 .md", "caf\xC3\xA9 .md"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "note-" + std::to_string(n++);
    EXPECT_EQ(write(id, c.preferred, note(id, "x")), c.written) << c.preferred;
    EXPECT_EQ(slurp(vault / c.written), note(id, "x"));
  }
  // The stem drops every trailing ".md": a taken "x.md.md" moves on to "x-<short id>.md".
  put(vault / "x.md.md", "someone else's");
  EXPECT_EQ(write("1a2b3c4d-e", "x.md.md", "y"), "x-1a2b3c4d.md");
  EXPECT_EQ(tavelo::short_id("ab\xC3\xA9\xC3\xA9\xC3\xA9xyz"), "ab\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(tavelo::short_id("abcdefg\xC3\xA9"), "abcdefg");  // never half a character
  EXPECT_EQ(tavelo::short_id("abc"), "abc");
}

TEST_F(Mirror, SharesNoFileBetweenNotesOrWithOtherPrograms) {
  EXPECT_EQ(write("11111111-aaaa", "todo.md", note("11111111-aaaa", "one")), "todo.md");
  EXPECT_EQ(write("1a2b3c4d-bbbb", "todo.md", note("1a2b3c4d-bbbb", "two")), "todo-1a2b3c4d.md");
  // Later writes keep their files.
  EXPECT_EQ(write("11111111-aaaa", "todo.md", note("11111111-aaaa", "one again")), "todo.md");
  EXPECT_EQ(write("1a2b3c4d-bbbb", "todo.md", note("1a2b3c4d-bbbb", "two again")), "todo-1a2b3c4d.md");
  EXPECT_EQ(slurp(vault / "todo.md"), note("11111111-aaaa", "one again"));

  // A file of another program, without id, is never written over.
  put(vault / "plan.md", "mine");
  EXPECT_EQ(write("5e6f7a8b-cccc", "plan.md", note("5e6f7a8b-cccc", "x")), "plan-5e6f7a8b.md");
  EXPECT_EQ(slurp(vault / "plan.md"), "mine");

  // Every candidate taken: nothing is written.
  put(vault / "busy.md", "taken");
  put(vault / "busy-99999999.md", "taken");
  for (int n = 1; n <= 99; ++n) put(vault / ("busy-99999999-" + std::to_string(n) + ".md"), "taken");
  const auto before = tree(vault);
  EXPECT_EQ(tavelo::mirror_write_note(state, "99999999-dddd", "busy.md", "x").error(),
            "Could not find a safe mirror filename");
  EXPECT_EQ(tree(vault), before);
}

TEST_F(Mirror, ANoteKeepsTheFileWhereverTheUserPutsIt) {
  EXPECT_EQ(write("n1", "draft.md", note("n1", "v1")), "draft.md");
  // A file the mirror named follows the note's new title.
  EXPECT_EQ(write("n1", "final.md", note("n1", "v2")), "final.md");
  EXPECT_FALSE(fs::exists(vault / "draft.md"));

  struct Case {
    const char* name;
    std::function<void()> move;
    const char* lives_at;
  };
  const Case cases[] = {
      // Once the user names or moves it, it stays where they put it, whatever the title.
      {"renamed", [&] { fs::rename(vault / "final.md", vault / "plan.bak.md"); }, "plan.bak.md"},
      {"into a subfolder",
       [&] {
         fs::create_directories(vault / "sub");
         fs::rename(vault / "plan.bak.md", vault / "sub/plan.md");
       },
       "sub/plan.md"},
      {"its folder renamed", [&] { fs::rename(vault / "sub", vault / "archive"); }, "archive/plan.md"},
  };
  int n = 3;
  for (const auto& c : cases) {
    c.move();
    settle();
    EXPECT_EQ(write("n1", "later.md", note("n1", "v" + std::to_string(n))), c.lives_at) << c.name;
    EXPECT_EQ(slurp(vault / c.lives_at), note("n1", "v" + std::to_string(n++))) << c.name;
    EXPECT_EQ(tavelo::mirror::read_index(vault), (tavelo::mirror::MirrorIndex{{"n1", c.lives_at}})) << c.name;
    EXPECT_FALSE(fs::exists(vault / "final.md")) << c.name;
    EXPECT_FALSE(fs::exists(vault / "later.md")) << c.name;
  }

  // A copy beside it is not the note's file: the scan marks it, and the note stays put.
  fs::copy_file(vault / "archive/plan.md", vault / "plan-backup.md");
  const auto files = must(tavelo::mirror_scan(state));
  std::map<std::string, bool> duplicate;
  for (const auto& f : files) duplicate[f.path] = f.duplicate;
  EXPECT_EQ(duplicate, (std::map<std::string, bool>{{"archive/plan.md", false}, {"plan-backup.md", true}}));
  EXPECT_EQ(tavelo::mirror::read_index(vault), (tavelo::mirror::MirrorIndex{{"n1", "archive/plan.md"}}));
  EXPECT_EQ(write("n1", "final.md", note("n1", "after the copy")), "archive/plan.md");
  EXPECT_EQ(slurp(vault / "plan-backup.md"), note("n1", "v5"));

  // Its frontmatter taken out by another program: still the note's file.
  put(vault / "archive/plan.md", "no frontmatter now");
  for (const auto& f : must(tavelo::mirror_scan(state))) {
    EXPECT_EQ(f.note_id, f.path == "archive/plan.md" ? "n1" : "") << f.path;
  }
  EXPECT_EQ(tavelo::mirror::read_index(vault), (tavelo::mirror::MirrorIndex{{"n1", "archive/plan.md"}}));
  read_as_page("n1", vault / "archive/plan.md");
  EXPECT_EQ(write("n1", "final.md", note("n1", "merged")), "archive/plan.md");
}

TEST_F(Mirror, WritesOnlyOverTheBytesThePageRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;  // another program, after the page's last write
  };
  const Case cases[] = {
      {"edit in place", [](const fs::path& f) { std::ofstream(f, std::ios::app) << " and theirs"; }},
      {"save by rename",
       [](const fs::path& f) {
         put(f.string() + ".swp", note("n1", "theirs"));
         fs::rename(f.string() + ".swp", f);
       }},
      {"truncated", [](const fs::path& f) { put(f, ""); }},
      {"not UTF-8 any more", [](const fs::path& f) { put(f, note("n1", "caf\xE9")); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(vault / "a.md");
    tokens.erase("n1");
    write("n1", "a.md", note("n1", "mine"));
    c.edit(vault / "a.md");
    const std::string theirs = slurp(vault / "a.md");
    const auto refused = must(tavelo::mirror_write_note(state, "n1", "a.md", note("n1", "typed"), tokens["n1"]));
    EXPECT_FALSE(refused.written) << c.name;
    EXPECT_EQ(refused.path, "a.md") << c.name;
    EXPECT_EQ(slurp(vault / "a.md"), theirs) << c.name;
    if (tavelo::mirror::valid_utf8(theirs)) {
      EXPECT_EQ(refused.content, theirs) << c.name;
      EXPECT_EQ(refused.token, tavelo::mirror::content_token(theirs)) << c.name;
      // Merged by the page and written over what it read.
      const auto merged = must(tavelo::mirror_write_note(state, "n1", "a.md", note("n1", "merged"), refused.token));
      EXPECT_TRUE(merged.written) << c.name;
      EXPECT_EQ(slurp(vault / "a.md"), note("n1", "merged")) << c.name;
      tokens["n1"] = merged.token;
    } else {
      EXPECT_EQ(refused.content, std::nullopt) << c.name;
      EXPECT_EQ(refused.skipped, "it is not UTF-8 text") << c.name;
    }
  }
  // After a restart the page knows no bytes: a file that is there is read first.
  const std::string now = slurp(vault / "a.md");
  EXPECT_FALSE(must(tavelo::mirror_write_note(state, "n1", "a.md", note("n1", "x"))).written);
  EXPECT_EQ(slurp(vault / "a.md"), now);
}

// The token of a file's bytes stays the same from run to run of the same vault, so a scan
// leaves out the text of every note file that still holds the bytes the page knows; a file
// changed since, a copy and a file of another vault's keys come with their text.
TEST_F(Mirror, AScanLeavesOutTheTextOfFilesThePageHoldsAlready) {
  write("n1", "a.md", note("n1", "kept"));
  write("n2", "b.md", note("n2", "changed later"));
  const auto kept = tokens["n1"];
  const auto before_b = tokens["n2"];
  put(vault / "b.md", note("n2", "changed by another program"));
  put(vault / "copy.md", note("n1", "kept"));

  MirrorState next;  // the next run of the app, on the same vault
  must(tavelo::mirror_set_vault(pump.events(), next, vault.string()));
  EXPECT_EQ(tavelo::mirror::content_token(note("n1", "kept")), kept);
  const std::map<std::string, std::string> known{{"a.md", kept}, {"b.md", before_b}, {"copy.md", kept}};
  std::map<std::string, tavelo::mirror::MirrorFile> scanned;
  for (auto& file : must(tavelo::mirror_scan(next, known))) scanned[file.path] = file;
  EXPECT_TRUE(scanned["a.md"].unchanged);
  EXPECT_EQ(scanned["a.md"].content, "");
  EXPECT_EQ(scanned["a.md"].note_id, "n1");
  EXPECT_EQ(scanned["a.md"].token, kept);
  EXPECT_FALSE(scanned["b.md"].unchanged);
  EXPECT_EQ(scanned["b.md"].content, note("n2", "changed by another program"));
  EXPECT_TRUE(scanned["copy.md"].duplicate);
  EXPECT_FALSE(scanned["copy.md"].unchanged);
  EXPECT_EQ(scanned["copy.md"].content, note("n1", "kept"));

  // Another vault has keys of its own: the same bytes there give another token.
  const fs::path other = dir / "other";
  fs::create_directories(other);
  MirrorState elsewhere;
  must(tavelo::mirror_set_vault(pump.events(), elsewhere, other.string()));
  EXPECT_NE(tavelo::mirror::content_token(note("n1", "kept")), kept);
  must(tavelo::mirror_set_vault(pump.events(), next, vault.string()));
  EXPECT_EQ(tavelo::mirror::content_token(note("n1", "kept")), kept);
}

// Old bytes put back (git stash and pop, sed one way and back) are another
// program's write: only the very file of the mirror's latest write is its own.
TEST_F(Mirror, OldBytesPutBackAreNews) {
  write("n1", "a.md", note("n1", "v1"));
  write("n1", "a.md", note("n1", "v2"));
  settle();
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"an earlier write's bytes by rename",
       [&] {
         put(vault / "a.md.orig", note("n1", "v1"));
         fs::rename(vault / "a.md.orig", vault / "a.md");
       }},
      {"the latest write's bytes in place", [&] { put(vault / "a.md", note("n1", "v2")); }},
  };
  for (const auto& c : cases) {
    write("n1", "a.md", note("n1", "v2"));
    settle();
    c.act();
    const auto seen = settle();
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back(), "changed a.md: " + slurp(vault / "a.md")) << c.name;
    read_as_page("n1", vault / "a.md");
  }
}

TEST_F(Mirror, WritesTheIndexAndRebuildsItFromTheFiles) {
  write("n1", "a.md", note("n1", "a"));
  write("n2", "b.md", note("n2", "b"));
  EXPECT_EQ(slurp(vault / ".tavelo/index.json"),
            "{\n  \"files\": {\n    \"n1\": \"a.md\",\n    \"n2\": \"b.md\"\n  }\n}");

  put(vault / "sub" / "c.md", note("n3", "c"));
  put(vault / "plain.md", "no id");
  put(vault / "photo.png", "png");
  std::remove((vault / "b.md").c_str());
  const auto files = must(tavelo::mirror_scan(state));
  std::map<std::string, std::string> scanned;
  for (const auto& f : files) scanned[f.path] = f.content;
  EXPECT_EQ(scanned, (std::map<std::string, std::string>{
                         {"a.md", note("n1", "a")}, {"plain.md", "no id"}, {"sub/c.md", note("n3", "c")}}));
  EXPECT_EQ(tavelo::mirror::read_index(vault), (tavelo::mirror::MirrorIndex{{"n1", "a.md"}, {"n3", "sub/c.md"}}));

  std::remove((vault / "plain.md").c_str());
  std::remove((vault / "a.md").c_str());
  std::remove((vault / "sub/c.md").c_str());
  EXPECT_EQ(must(tavelo::mirror_scan(state)).size(), 0u);
  EXPECT_EQ(slurp(vault / ".tavelo/index.json"), "{\n  \"files\": {}\n}");
}

TEST_F(Mirror, RewritesTheIndexOnlyWhenItsBytesChange) {
  const fs::path index = vault / ".tavelo/index.json";
  // Every rewrite renames a new file over the index: the same inode means it was not written.
  const auto inode = [&] { return fs::exists(index) ? tavelo::mirror::file_stamp(index)->inode : 0; };
  write("n1", "a.md", note("n1", "a"));
  const auto first = inode();
  write("n1", "a.md", note("n1", "a, typed on"));
  must(tavelo::mirror_scan(state));
  EXPECT_EQ(inode(), first);

  write("n2", "b.md", note("n2", "b"));
  EXPECT_NE(inode(), first);
  EXPECT_EQ(tavelo::mirror::read_index(vault), (tavelo::mirror::MirrorIndex{{"n1", "a.md"}, {"n2", "b.md"}}));
  put(vault / "c.md", note("n3", "c"));
  const auto before_scan = inode();
  must(tavelo::mirror_scan(state));
  EXPECT_NE(inode(), before_scan);
  EXPECT_EQ(tavelo::mirror::read_index(vault),
            (tavelo::mirror::MirrorIndex{{"n1", "a.md"}, {"n2", "b.md"}, {"n3", "c.md"}}));

  // Changed by another program, in place: what the file says now counts.
  put(index, tavelo::mirror::format_index({{"n4", "d.md"}}));
  write("n1", "a.md", note("n1", "a again"));
  EXPECT_EQ(tavelo::mirror::read_index(vault), (tavelo::mirror::MirrorIndex{{"n1", "a.md"}, {"n4", "d.md"}}));
  // A file that is not in the index's own form is written anew, even with no entry changed.
  put(index, "{\"files\":{\"n1\":\"a.md\",\"n4\":\"d.md\"}}");
  write("n1", "a.md", note("n1", "a once more"));
  EXPECT_EQ(slurp(index), tavelo::mirror::format_index({{"n1", "a.md"}, {"n4", "d.md"}}));
  // Gone: a scan writes it again.
  fs::remove(index);
  must(tavelo::mirror_scan(state));
  EXPECT_EQ(tavelo::mirror::read_index(vault),
            (tavelo::mirror::MirrorIndex{{"n1", "a.md"}, {"n2", "b.md"}, {"n3", "c.md"}}));
}

TEST_F(Mirror, TrashesIntoTheNextFreeName) {
  write("n1", "plan.md", note("n1", "x"));
  put(vault / ".tavelo/trash/plan.md", "older");
  put(vault / ".tavelo/trash/plan-1.md", "older still");
  EXPECT_TRUE(must(tavelo::mirror_trash_note(state, "n1")));
  EXPECT_FALSE(fs::exists(vault / "plan.md"));
  EXPECT_EQ(slurp(vault / ".tavelo/trash/plan-2.md"), note("n1", "x"));
  EXPECT_EQ(slurp(vault / ".tavelo/trash/plan.md"), "older");
  EXPECT_FALSE(must(tavelo::mirror_trash_note(state, "n1")));
  EXPECT_EQ(tavelo::mirror::read_index(vault), tavelo::mirror::MirrorIndex{});

  // A listed file that is gone: false, and the index forgets it.
  write("n2", "gone.md", note("n2", "x"));
  std::remove((vault / "gone.md").c_str());
  EXPECT_FALSE(must(tavelo::mirror_trash_note(state, "n2")));
  EXPECT_EQ(tavelo::mirror::read_index(vault), tavelo::mirror::MirrorIndex{});

  // Only the deletion by hand is reported.
  EXPECT_EQ(settle(), Events{"removed gone.md"});
}

TEST_F(Mirror, NothingLandsOutsideTheVault) {
  put(outside / "victim.md", note("evil", "keep me"));
  fs::create_directory_symlink(outside, vault / "link");
  const auto outside_before = tree(outside);
  put(vault / "todo.md", "taken by another program");

  struct Case {
    const char* name;
    std::string id;
    std::string preferred;
    std::optional<std::string> entry;  // planted in the index for the id
  };
  const Case cases[] = {
      {"id that climbs", "../../outside/x", "todo.md", std::nullopt},
      {"id that is absolute", outside.string(), "todo.md", std::nullopt},
      {"name with NUL", "n1", std::string("a\0b.md", 6), std::nullopt},
      {"entry that climbs", "evil", "todo.md", "../outside/victim.md"},
      {"entry that is absolute", "evil", "todo.md", (outside / "victim.md").string()},
      {"entry that climbs inside", "evil", "todo.md", "sub/../../outside/victim.md"},
      {"entry under .tavelo", "evil", "todo.md", ".tavelo/index.md"},
      {"entry through a link", "evil", "todo.md", "link/victim.md"},
  };
  for (const auto& c : cases) {
    if (c.entry) must(tavelo::mirror::write_index(vault, {{c.id, *c.entry}}));
    const auto written = tavelo::mirror_write_note(state, c.id, c.preferred, note(c.id, "text"));
    if (written) {
      EXPECT_TRUE(tavelo::mirror::single_component(written.value().path)) << c.name << ": " << written.value().path;
      EXPECT_TRUE(fs::exists(vault / written.value().path)) << c.name;
    } else {
      EXPECT_EQ(written.error(), "Could not find a safe mirror filename") << c.name;
    }
    if (c.entry) {
      must(tavelo::mirror::write_index(vault, {{c.id, *c.entry}}));
      EXPECT_FALSE(must(tavelo::mirror_trash_note(state, c.id))) << c.name;
    }
    EXPECT_EQ(tree(outside), outside_before) << c.name;
  }
  EXPECT_EQ(slurp(vault / "todo.md"), "taken by another program");

  // A ".tavelo" that leads elsewhere carries neither index nor trash out.
  fs::remove_all(vault / ".tavelo");
  fs::create_directory_symlink(outside, vault / ".tavelo");
  EXPECT_EQ(tavelo::mirror_write_note(state, "n9", "n9.md", "x").error(), "Mirror path is outside the vault");
  EXPECT_EQ(tavelo::mirror_scan(state).error(), "Mirror path is outside the vault");
  EXPECT_EQ(tree(outside), outside_before);
  fs::remove(vault / ".tavelo");

  // A link planted at a temporary name, or at the note's name, is not written through.
  fs::create_symlink(outside / "victim.md", vault / "planted.md.tmp");
  fs::create_symlink(outside / "victim.md", vault / "linked.md");
  EXPECT_EQ(must(tavelo::mirror_write_note(state, "n8", "planted.md", "x")).path, "planted.md");
  EXPECT_EQ(must(tavelo::mirror_write_note(state, "n7", "linked.md", "x")).path, "linked-n7.md");
  EXPECT_EQ(tree(outside), outside_before);
}

TEST_F(Mirror, OwnWritesAndRemovalsDoNotComeBack) {
  for (int i = 0; i < 30; ++i) write("n1", "a.md", note("n1", std::to_string(i)));
  write("n2", "sub/deep.md", note("n2", "x"));  // "/" in a name becomes "-"
  write("n3", "c.md", note("n3", "x"));
  EXPECT_TRUE(must(tavelo::mirror_trash_note(state, "n3")));
  EXPECT_EQ(settle(), Events{});

  // Another program's edit comes through; writing the mirror's last bytes again does not.
  put(vault / "a.md", note("n1", "edited"));
  EXPECT_EQ(settle(), Events{"changed a.md: " + note("n1", "edited")});
  read_as_page("n1", vault / "a.md");
  write("n1", "a.md", note("n1", "v31"));
  // The watcher reads the file for the mirror's own write when it comes to that event. A
  // rewrite in place started before then can be read half done (the kernel shortens or fills
  // the file before it queues the event that says so), which is another program's change.
  EXPECT_EQ(settle(), Events{});
  // The same bytes written again by another program are its write, and read.
  put(vault / "a.md", note("n1", "v31"));
  EXPECT_EQ(settle(), Events{"changed a.md: " + note("n1", "v31")});
}

// The watcher may read a note's new file, then the note is trashed before it looks up the
// write's hash: that is still the mirror's own write. A trashed file put back is reported.
TEST_F(Mirror, ANoteTrashedRightAfterItsWriteDoesNotComeBack) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = "t" + std::to_string(i);
    write(id, "c.md", note(id, "x"));
    EXPECT_TRUE(must(tavelo::mirror_trash_note(state, id)));
  }
  EXPECT_EQ(settle(), Events{});

  fs::rename(vault / ".tavelo/trash/c-7.md", vault / "c.md");
  EXPECT_EQ(settle(), Events{"changed c.md: " + note("t7", "x")});
}

TEST_F(Mirror, ReportsOutsideEditsOfEachKind) {
  struct Step {
    const char* name;
    std::function<void()> act;
    Events expected;
  };
  put(vault / "keep/old.md", "old");
  put(vault / "gone/x.md", "x");
  put(vault / "gone/y/z.md", "z");
  put(vault / "out.md", "out");
  put(vault / "photo.png", "png");
  put(outside / "in.md", "moved in");
  put(outside / "folder/f.md", "f");
  put(outside / "linked.md", "linked");
  fs::create_directory_symlink(outside, vault / "link");
  settle();  // what making these files reported

  const Step steps[] = {
      {"direct write", [&] { put(vault / "a.md", "hello"); }, {"changed a.md: hello"}},
      {"save by rename",
       [&] {
         put(vault / ".b.md.swp", "saved");
         fs::rename(vault / ".b.md.swp", vault / "b.md");
       },
       {"changed b.md: saved"}},
      {"mkdir -p then write", [&] { put(vault / "p/q/r.md", "deep"); }, {"changed p/q/r.md: deep"}},
      {"move in", [&] { fs::rename(outside / "in.md", vault / "in.md"); }, {"changed in.md: moved in"}},
      {"folder moved in", [&] { fs::rename(outside / "folder", vault / "folder"); }, {"changed folder/f.md: f"}},
      {"move out", [&] { fs::rename(vault / "out.md", outside / "out.md"); }, {"removed out.md"}},
      {"folder rename", [&] { fs::rename(vault / "keep", vault / "kept"); }, {}},
      {"file in the renamed folder", [&] { put(vault / "kept/old.md", "new"); }, {"changed kept/old.md: new"}},
      {"rm -r", [&] { fs::remove_all(vault / "gone"); }, {"removed gone/y/z.md", "removed gone/x.md"}},
      {".tmp files",
       [&] {
         put(vault / "e.md.tmp", "tmp");
         put(vault / "t.tmp/f.md", "in a tmp folder");
         fs::remove(vault / "e.md.tmp");
       },
       {}},
      {"under .tavelo",
       [&] {
         put(vault / ".tavelo/x.md", "hidden");
         put(vault / "sub/.tavelo/y.md", "hidden");
         fs::remove(vault / ".tavelo/x.md");
       },
       {}},
      {"other files",
       [&] {
         put(vault / "notes.txt", "txt");
         fs::remove(vault / "photo.png");
       },
       {}},
      {"an editor's scratch files",
       [&] {
         put(vault / ".a.md.swp", "swap");
         put(vault / "4913", "");
         put(vault / ".git/index.lock", "lock");
         fs::remove(vault / ".a.md.swp");
         fs::remove(vault / "4913");
         fs::remove_all(vault / ".git");
       },
       {}},
      {"linked folder not followed", [&] { put(outside / "linked.md", "changed"); }, {}},
  };
  for (const auto& step : steps) {
    step.act();
    auto seen = settle();
    // A new folder's files may be read while still being written, then again once closed.
    if (std::string(step.name) == "mkdir -p then write" && seen.size() > 1) {
      EXPECT_EQ(seen.back(), step.expected.back()) << step.name;
      continue;
    }
    if (std::string(step.name) == "rm -r") {
      std::sort(seen.begin(), seen.end());
      auto expected = step.expected;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(seen, expected) << step.name;
      continue;
    }
    EXPECT_EQ(seen, step.expected) << step.name;
  }
}

TEST_F(Mirror, NoEventAfterStopReturns) {
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; writing; ++i) put(vault / ("burst-" + std::to_string(i % 50) + ".md"), std::to_string(i));
  });
  ASSERT_TRUE(pump.run_until([&] { return pump.delivered.size() >= 20; }));
  must(tavelo::mirror_stop(state));
  const auto at_stop = pump.delivered.size();
  writing = false;
  writer.join();
  for (int i = 0; i < 5; ++i) {
    pump.run_posted();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(pump.delivered.size(), at_stop);
  EXPECT_EQ(tavelo::mirror_scan(state).error(), "Mirror vault is not configured");
}

TEST_F(Mirror, AReplacedWatcherSendsNothingMore) {
  const fs::path second = dir / "second";
  fs::create_directories(second);
  for (int i = 0; i < 200; ++i) put(vault / ("old-" + std::to_string(i) + ".md"), "x");
  must(tavelo::mirror_set_vault(pump.events(), state, second.string() + "/"));
  const auto at_switch = pump.delivered.size();
  put(second / "new.md", "new");
  ASSERT_TRUE(pump.run_until([&] { return pump.delivered.size() > at_switch; }));
  pump.run_posted();
  ASSERT_EQ(pump.delivered.size(), at_switch + 1);
  // The vault's text without its trailing "/", joined with the relative path.
  EXPECT_EQ(pump.delivered.back(), (Json{{"kind", "changed"},
                                         {"path", (second / "new.md").string()},
                                         {"content", "new"},
                                         {"token", tavelo::mirror::content_token("new")}}));
}

// Run in a user namespace of its own, where the watch limit can be set low
// without touching anyone else's.
TEST(MirrorVault, RunningOutOfWatchesFailsWithTheSystemsText) {
  TempDir dir;
  for (int i = 0; i < 6; ++i) fs::create_directories(dir / "big" / ("folder-" + std::to_string(i)));
  fs::create_directories(dir / "small");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string uid_map = "0 " + std::to_string(getuid()) + " 1";
    const auto write_text = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (unshare(CLONE_NEWUSER) != 0 || !write_text("/proc/self/uid_map", uid_map) ||
        !write_text("/proc/sys/user/max_inotify_watches", "3")) {
      _exit(2);
    }
    Pump pump;
    int failures = 0;
    {
      MirrorState state;
      if (!tavelo::mirror_set_vault(pump.events(), state, (dir / "small").string())) _exit(3);
      const auto failed = tavelo::mirror_set_vault(pump.events(), state, (dir / "big").string());
      if (failed || failed.error() != platform::os_error_text(ENOSPC)) ++failures;
      // The earlier vault is still the one written to.
      const auto written = tavelo::mirror_write_note(state, "n1", "a.md", "x");
      if (!written || !fs::exists(dir / "small" / "a.md")) ++failures;
    }
    _exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no user namespace to lower the watch limit in";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the small vault failed; 1: the big one did not fail with ENOSPC's text";
}

TEST(MirrorVault, MirrorsAVaultInsideAFolderNamedTavelo) {
  TempDir dir;
  const fs::path vault = dir / ".tavelo" / "notes";
  fs::create_directories(vault);
  Pump pump;
  MirrorState state;
  must(tavelo::mirror_set_vault(pump.events(), state, vault.string()));
  EXPECT_EQ(must(tavelo::mirror_write_note(state, "n1", "a.md", note("n1", "x"))).path, "a.md");
  put(vault / "b.md", "outside edit");
  ASSERT_TRUE(pump.run_until([&] { return !pump.delivered.empty(); }));
  EXPECT_EQ(pump.delivered[0]["path"], (vault / "b.md").string());
  EXPECT_EQ(must(tavelo::mirror_scan(state)).size(), 2u);
}

}  // namespace
