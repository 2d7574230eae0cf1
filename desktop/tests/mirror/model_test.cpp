// A model of a user and other programs at the vault at once, over the mirror's commands and
// watcher: seeded random runs of typing in notes (each keystroke written as the page writes),
// other programs' writes of every kind, new files, moves and copies of files and folders,
// removals, a real git repository's stash, pop and checkout of older versions, restarts, and
// a shell killed with SIGKILL in the middle of its writes. Every piece of text carries a
// marker; at the end every marker is in a note, a vault file or the trash, and notes and files
// have converged: one file per note, holding its text. MIRROR_MODEL_RUNS sets how many runs
// (the long form); the result line gives runs, operations, markers and markers lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "../must.h"
#include "../temp_dir.h"
#include "files.h"
#include "lib/mirror/mirror.h"
#include "programs.h"
#include "pump.h"

namespace {

namespace fs = std::filesystem;
using platform::Json;

struct Note {
  std::vector<std::string> lines;  // the note's text, one marker a line
  std::optional<std::string> token;
  std::optional<std::string> adopt;
};

std::vector<std::string> body_lines(const std::string& content) {
  std::string body = content;
  if (body.starts_with("\xEF\xBB\xBF")) body.erase(0, 3);
  if (body.starts_with("---")) {
    const auto close = body.find("\n---", 3);
    if (close != std::string::npos) body = body.substr(body.find('\n', close + 1) + 1);
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(start, end - start);
    if (line.ends_with('\r')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Every entry below the vault but git's own (and, unless `with_tavelo`, the mirror's), in
// listing order.
template <typename Visit>
void each_entry(const fs::path& vault, bool with_tavelo, Visit visit) {
  for (auto it = fs::recursive_directory_iterator(vault); it != fs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    if (it.depth() == 0 && (name == ".git" || (!with_tavelo && name == ".tavelo"))) {
      it.disable_recursion_pending();
      continue;
    }
    visit(*it);
  }
}

class Model {
 public:
  explicit Model(unsigned seed) : random_(seed) {
    fs::create_directories(vault_);
    restart();
  }

  void run(int operations) {
    for (int i = 0; i < operations; ++i) {
      step();
      ++operations_;
    }
    settle();
    // The final reconcile: every file read, every note written.
    for (const auto& file : must(tavelo::mirror_scan(*state_))) {
      if (file.skipped.empty()) take_in(file.path, file.content, file.token, file.duplicate);
    }
    for (auto& [id, note] : notes_) write(id);
  }

  // Notes and files as one: every note has exactly one file, which holds the note's text, and
  // every Markdown file in the vault is some note's.
  std::vector<std::string> unconverged() {
    std::vector<std::string> faults;
    std::map<std::string, std::vector<std::string>> files_of;
    for (const auto& file : must(tavelo::mirror_scan(*state_))) {
      if (file.path.starts_with(".git/")) continue;
      const auto id = file.skipped.empty() ? tavelo::mirror::frontmatter_id(file.content) : std::nullopt;
      if (!id || !notes_.count(*id)) {
        faults.push_back(file.path + " is no note's file");
        continue;
      }
      files_of[*id].push_back(file.path);
      const auto lines = body_lines(file.content);
      const std::set<std::string> in_file(lines.begin(), lines.end());
      const auto& note = notes_.at(*id).lines;
      if (in_file != std::set<std::string>(note.begin(), note.end())) {
        faults.push_back(file.path + " does not hold the text of note " + *id);
      }
    }
    for (const auto& [id, note] : notes_) {
      const auto it = files_of.find(id);
      if (it == files_of.end()) {
        faults.push_back("note " + id + " has no file");
      } else if (it->second.size() > 1) {
        faults.push_back("note " + id + " has " + std::to_string(it->second.size()) + " files, one is " +
                         it->second.back());
      }
    }
    return faults;
  }

  std::size_t markers() const { return markers_.size(); }

  std::vector<std::string> lost() const {
    std::string everything = stashed_ + dropped_;
    for (const auto& [id, note] : notes_) {
      for (const auto& line : note.lines) everything += line + "\n";
    }
    each_entry(vault_, true, [&](const fs::directory_entry& entry) {
      if (entry.is_regular_file() && !entry.is_symlink()) {
        std::ifstream in(entry.path(), std::ios::binary);
        everything += std::string(std::istreambuf_iterator<char>(in), {});
      }
    });
    std::vector<std::string> missing;
    for (const auto& marker : markers_) {
      if (everything.find(marker + "\n") == std::string::npos && everything.find(marker + "\r") == std::string::npos) {
        missing.push_back(marker);
      }
    }
    return missing;
  }

  int operations() const { return operations_; }

 private:
  std::string marker() {
    const std::string m = "marker-" + std::to_string(markers_.size());
    markers_.insert(m);
    return m;
  }

  std::string id_of(int n) const {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
    return buffer;
  }

  std::string content_of(const std::string& id) const {
    std::string text = "---\nid: " + id + "\n---\n";
    for (const auto& line : notes_.at(id).lines) text += line + "\n";
    return text;
  }

  void merge(Note& note, const std::string& content) {
    for (const auto& line : body_lines(content)) {
      if (std::find(note.lines.begin(), note.lines.end(), line) == note.lines.end()) note.lines.push_back(line);
    }
  }

  // As the page writes: over the bytes it read; a refusal is merged and written again.
  void write(const std::string& id) {
    Note& note = notes_[id];
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto outcome = tavelo::mirror_write_note(*state_, id, "note.md", content_of(id), note.token, note.adopt);
      if (!outcome) return;  // the vault is gone or full: nothing was written
      if (outcome.value().written) {
        note.token = outcome.value().token;
        note.adopt.reset();
        return;
      }
      if (!outcome.value().content) return;  // unreadable: left as it is
      merge(note, *outcome.value().content);
      note.token = outcome.value().token;
    }
  }

  // A file's text reaches the page: the note it names, or a new note made in that very file.
  void take_in(const std::string& relative, const std::string& content, const std::string& token, bool copy) {
    const auto id = tavelo::mirror::frontmatter_id(content);
    std::string note_id;
    if (id && !copy && notes_.count(*id)) {
      note_id = *id;
    } else if (id && !copy && id->starts_with("00000000-")) {
      note_id = *id;
    } else {
      // A second notice of a new file is the note already made from it; a copy of a note's
      // file (whatever path it holds) is another file, and another note.
      const auto known = adopted_.find(relative);
      const bool again = known != adopted_.end() && !copy;
      note_id = again ? known->second : id_of(next_note_++);
      adopted_[relative] = note_id;
      notes_[note_id].adopt = relative;
    }
    Note& note = notes_[note_id];
    merge(note, content);
    note.token = token;
    write(note_id);
  }

  void settle() {
    pump_.run_posted();
    for (std::size_t i = seen_; i < pump_.delivered.size(); ++i) {
      const Json& event = pump_.delivered[i];
      if (event["kind"] != "changed" || !event["content"].is_string()) continue;
      std::string path = event["path"].get<std::string>();
      const std::string prefix = vault_.string() + "/";
      if (!path.starts_with(prefix)) continue;
      take_in(path.substr(prefix.size()), event["content"].get<std::string>(), event["token"].get<std::string>(),
              false);
    }
    seen_ = pump_.delivered.size();
  }

  void restart() {
    if (state_) settle();
    state_.reset();
    state_ = std::make_unique<tavelo::MirrorState>();
    must(tavelo::mirror_set_vault(pump_.events(), *state_, vault_.string()));
    // The page of the new run knows no file's bytes yet.
    for (auto& [id, note] : notes_) note.token.reset();
    seen_ = pump_.delivered.size();
  }

  std::vector<fs::path> note_files() const {
    std::vector<fs::path> files;
    each_entry(vault_, false, [&](const fs::directory_entry& entry) {
      if (entry.is_regular_file() && entry.path().extension() == ".md") files.push_back(entry.path());
    });
    std::sort(files.begin(), files.end());
    return files;
  }

  std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void replace_by_rename(const fs::path& file, const std::string& bytes) {
    const fs::path tmp = file.string() + ".swp";
    put(tmp, bytes);
    fs::rename(tmp, file);
  }

  // Folders below the vault that hold notes (never the mirror's own, nor git's).
  std::vector<fs::path> folders() const {
    std::vector<fs::path> found;
    each_entry(vault_, false, [&](const fs::directory_entry& entry) {
      if (entry.is_directory() && !entry.is_symlink()) found.push_back(entry.path());
    });
    std::sort(found.begin(), found.end());
    return found;
  }

  // Everything in the vault committed, as a user does before asking git for older versions.
  void commit_all() {
    if (!git_) {
      ASSERT_EQ(run_git(vault_, {"init", "-q"}), 0);
      put(vault_ / ".gitignore", ".tavelo/\n");
      git_ = true;
    }
    ASSERT_EQ(run_git(vault_, {"add", "-A"}), 0);
    ASSERT_EQ(run_git(vault_, {"commit", "-q", "--allow-empty", "-m", "step"}), 0);
    ++commits_;
  }

  // The shell is killed in the middle of its writes: a shell of its own (this one has stopped,
  // as a killed shell's successor starts afresh) types into every note and writes each line as
  // the page does, until SIGKILL. What it got into a file counts as written.
  void kill_mid_writes() {
    settle();
    state_.reset();  // no watcher thread is left running across the fork
    const std::string tag = "killed-" + std::to_string(kills_++) + "-";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const tavelo::MirrorEvents quiet{[](std::function<void()>) {}, [](const Json&) {}};
      state_ = std::make_unique<tavelo::MirrorState>();
      if (!tavelo::mirror_set_vault(quiet, *state_, vault_.string())) _exit(2);
      for (auto& [id, note] : notes_) note.token.reset();
      for (long line = 0;; ++line) {
        for (auto& [id, note] : notes_) {
          note.lines.push_back(tag + std::to_string(line));
          write(id);
        }
        if (notes_.empty()) pause();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random_)));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the shell stopped by itself";
    each_entry(vault_, true, [&](const fs::directory_entry& entry) {
      if (!entry.is_regular_file() || entry.is_symlink()) return;
      const std::string bytes = read(entry.path());
      if (entry.path().extension() == ".md") {
        EXPECT_TRUE(bytes.empty() || bytes.ends_with('\n')) << entry.path() << " is torn";
      }
      for (const auto& line : body_lines(bytes)) {
        if (line.starts_with(tag)) markers_.insert(line);
      }
    });
    const fs::path index = tavelo::mirror::index_path(vault_);
    if (fs::exists(index)) {
      EXPECT_TRUE(nlohmann::json::accept(read(index))) << "the index is torn";
    }
    state_ = std::make_unique<tavelo::MirrorState>();
    must(tavelo::mirror_set_vault(pump_.events(), *state_, vault_.string()));
    for (auto& [id, note] : notes_) note.token.reset();
    seen_ = pump_.delivered.size();
  }

  // An older version of a file checked out, over what was just committed.
  void git_checkout(const fs::path& file) {
    commit_all();
    if (commits_ < 2) return;
    stashed_ += read(file);  // committed: git keeps it
    const int back = std::uniform_int_distribution<int>(1, commits_ - 1)(random_);
    (void)run_git(vault_,
                  {"checkout", "-q", "HEAD~" + std::to_string(back), "--", file.lexically_relative(vault_).string()});
  }

  // An edit, git stash, maybe a read by the mirror, git stash pop.
  void git_stash_and_pop(const fs::path& file) {
    commit_all();
    const std::string changed = read(file) + marker() + "\n";
    put(file, changed);
    if (run_git(vault_, {"stash", "-q"}) != 0) return;
    stashed_ += changed;  // git keeps what it stashes, until it is popped back
    if (random_() % 2) settle();
    (void)run_git(vault_, {"stash", "pop", "-q"});
  }

  void step() {
    const auto pick = std::uniform_int_distribution<int>(0, 17)(random_);
    if (std::getenv("MIRROR_MODEL_TRACE"))
      std::fprintf(stderr, "step %d: %d (next marker %zu)\n", operations_, pick, markers_.size());
    auto files = note_files();
    const auto any_file = [&]() -> std::optional<fs::path> {
      if (files.empty()) return std::nullopt;
      return files[std::uniform_int_distribution<std::size_t>(0, files.size() - 1)(random_)];
    };
    switch (pick) {
      case 0:
      case 1:
      case 2: {  // the user types a line into a note
        if (notes_.empty() || pick == 2) {
          const std::string id = id_of(next_note_++);
          notes_[id].lines.push_back(marker());
          write(id);
        } else {
          auto it = notes_.begin();
          std::advance(it, std::uniform_int_distribution<std::size_t>(0, notes_.size() - 1)(random_));
          it->second.lines.push_back(marker());
          write(it->first);
        }
        break;
      }
      case 3:
        if (auto f = any_file()) std::ofstream(*f, std::ios::app) << marker() << "\n";  // in place
        break;
      case 4:
        if (auto f = any_file()) {  // truncate, close, write again
          const std::string old = read(*f);
          put(*f, "");
          put(*f, old + marker() + "\n");
        }
        break;
      case 5:
        if (auto f = any_file()) replace_by_rename(*f, read(*f) + marker() + "\r\n");  // CRLF by an editor
        break;
      case 6:
        if (auto f = any_file()) {  // moved into a folder, or renamed
          const fs::path to = vault_ / ("sub" + std::to_string(random_() % 3)) / f->filename();
          fs::create_directories(to.parent_path());
          if (!fs::exists(to)) fs::rename(*f, to);
        }
        break;
      case 7:
        if (auto f = any_file()) {  // copied, and the copy edited
          const fs::path to = f->parent_path() / ("copy-" + std::to_string(random_() % 1000) + ".md");
          if (!fs::exists(to)) put(to, read(*f) + marker() + "\n");
        }
        break;
      case 8:
        if (auto f = any_file()) {  // git stash, then pop: old bytes back
          const std::string saved = read(*f);
          const std::string changed = saved + marker() + "\n";
          replace_by_rename(*f, changed);
          settle();
          stashed_ += changed;  // git keeps what it stashes
          replace_by_rename(*f, saved);
        }
        break;
      case 9: {  // a new file, with or without frontmatter, with a byte-order mark or not
        const std::string name = "new-" + std::to_string(random_() % 1000) + ".md";
        if (fs::exists(vault_ / name)) break;
        std::string text = (random_() % 2 ? "\xEF\xBB\xBF" : "");
        if (random_() % 2) text += "---\ntags: x\n---\n";
        put(vault_ / name, text + marker() + "\n");
        break;
      }
      case 10:
        restart();
        break;
      case 11:
        if (auto f = any_file()) {  // rm: what the file held and nobody read yet, its user threw away
          dropped_ += read(*f);
          fs::remove(*f);
        }
        break;
      case 12: {  // a whole folder moved, to the vault or into another folder
        const auto all = folders();
        if (all.empty()) break;
        const fs::path from = all[random_() % all.size()];
        const fs::path into = random_() % 2 ? vault_ : all[random_() % all.size()];
        const fs::path to = into / ("moved-" + std::to_string(random_() % 1000));
        if (fs::exists(to) || to.string().starts_with(from.string() + "/")) break;
        fs::rename(from, to);
        break;
      }
      case 13: {  // a whole folder copied, and a file of the copy edited
        const auto all = folders();
        if (all.empty()) break;
        const fs::path from = all[random_() % all.size()];
        const fs::path to = vault_ / ("copied-" + std::to_string(random_() % 1000));
        if (fs::exists(to)) break;
        fs::copy(from, to, fs::copy_options::recursive);
        for (const auto& entry : fs::recursive_directory_iterator(to)) {
          if (entry.is_regular_file() && entry.path().extension() == ".md") {
            std::ofstream(entry.path(), std::ios::app) << marker() << "\n";
            break;
          }
        }
        break;
      }
      case 14:  // git, the slowest program to start: one of its two operations
        if (auto f = any_file()) random_() % 2 ? git_checkout(*f) : git_stash_and_pop(*f);
        break;
      case 15:
        kill_mid_writes();
        break;
      default:
        settle();
    }
  }

  std::mt19937 random_;
  TempDir dir_;
  const fs::path vault_ = dir_ / "vault";
  Pump pump_;
  std::unique_ptr<tavelo::MirrorState> state_;
  std::map<std::string, Note> notes_;
  std::map<std::string, std::string> adopted_;  // vault-relative path of a new file to its note
  std::set<std::string> markers_;
  std::string stashed_;
  std::string dropped_;
  bool git_ = false;
  int commits_ = 0;
  int kills_ = 0;
  std::size_t seen_ = 0;
  int next_note_ = 1;
  int operations_ = 0;
};

TEST(MirrorModel, EveryMarkerSurvivesTypingOtherProgramsAndRestarts) {
  const char* configured = std::getenv("MIRROR_MODEL_RUNS");
  const int runs = configured ? std::atoi(configured) : 12;
  int operations = 0;
  std::size_t markers = 0;
  std::size_t lost = 0;
  // MIRROR_MODEL_FIRST starts at a later run, to look again at one that failed.
  const char* first = std::getenv("MIRROR_MODEL_FIRST");
  int done = 0;
  for (int run = first ? std::atoi(first) : 0; run < runs; ++run, ++done) {
    Model model(static_cast<unsigned>(1000 + run));
    model.run(60);
    operations += model.operations();
    markers += model.markers();
    const auto missing = model.lost();
    lost += missing.size();
    for (const auto& m : missing) ADD_FAILURE() << "run " << run << " lost " << m;
    for (const auto& fault : model.unconverged()) ADD_FAILURE() << "run " << run << ": " << fault;
  }
  std::printf("mirror model: %d runs, %d operations, %zu markers, %zu markers lost\n", done, operations, markers, lost);
  EXPECT_EQ(lost, 0u);
}

}  // namespace
