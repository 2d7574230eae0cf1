// A model of a user and other programs at the vault at once, over the mirror's commands and
// watcher: seeded random runs of typing in notes (each keystroke written as the page writes),
// other programs' writes of every kind, new files, moves and copies, old bytes put back, and
// restarts. Every piece of text carries a marker; at the end every marker is in a note, a
// vault file or the trash. MIRROR_MODEL_RUNS sets how many runs (the long form); the result
// line gives runs, operations, markers and markers lost.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <set>

#include "../must.h"
#include "../temp_dir.h"
#include "files.h"
#include "lib/mirror/mirror.h"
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

  std::size_t markers() const { return markers_.size(); }

  std::vector<std::string> lost() const {
    std::string everything = stashed_;
    for (const auto& [id, note] : notes_) {
      for (const auto& line : note.lines) everything += line + "\n";
    }
    for (const auto& entry : fs::recursive_directory_iterator(vault_)) {
      if (entry.is_regular_file() && !entry.is_symlink()) {
        std::ifstream in(entry.path(), std::ios::binary);
        everything += std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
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
      const auto known = adopted_.find(relative);
      note_id = known != adopted_.end() ? known->second : id_of(next_note_++);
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
    for (const auto& entry : fs::recursive_directory_iterator(vault_)) {
      const auto relative = entry.path().lexically_relative(vault_).string();
      if (relative.starts_with(".tavelo")) continue;
      if (entry.is_regular_file() && entry.path().extension() == ".md") files.push_back(entry.path());
    }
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

  void step() {
    const auto pick = std::uniform_int_distribution<int>(0, 11)(random_);
    if (std::getenv("MIRROR_MODEL_TRACE"))
      std::printf("step %d: %d (next marker %zu)\n", operations_, pick, markers_.size());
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
  for (int run = 0; run < runs; ++run) {
    Model model(static_cast<unsigned>(1000 + run));
    model.run(60);
    operations += model.operations();
    markers += model.markers();
    const auto missing = model.lost();
    lost += missing.size();
    for (const auto& m : missing) ADD_FAILURE() << "run " << run << " lost " << m;
  }
  std::printf("mirror model: %d runs, %d operations, %zu markers, %zu markers lost\n", runs, operations, markers, lost);
  EXPECT_EQ(lost, 0u);
}

}  // namespace
