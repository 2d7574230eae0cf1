// A kill at any moment of a stream of note writes leaves every file whole:
// the old content or the new, never a part of either.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>

#include "../command_call.h"
#include "../must.h"
#include "../temp_dir.h"
#include "lib/mirror/mirror.h"
#include "platform/services/dialog.h"

namespace {

namespace fs = std::filesystem;

constexpr int kNotes = 3;

// Version v of note k: a header naming the version, then a body whose length
// and letter depend on both, so any mix of two versions shows.
std::string id_of(int k) {
  std::string id = "n";
  id += std::to_string(k);
  return id;
}

std::string version(int k, long v) {
  const std::string body(20000 + 7919 * k + static_cast<int>(v % 13) * 1031, static_cast<char>('a' + v % 26));
  return "---\nid: n" + std::to_string(k) + "\n---\nv" + std::to_string(v) + "\n" + body + "\nend";
}

bool whole_version(int k, const std::string& text) {
  const std::string head = "---\nid: n" + std::to_string(k) + "\n---\nv";
  if (!text.starts_with(head)) return false;
  const auto line_end = text.find('\n', head.size());
  if (line_end == std::string::npos) return false;
  try {
    return text == version(k, std::stol(text.substr(head.size(), line_end - head.size())));
  } catch (...) {
    return false;
  }
}

[[noreturn]] void write_forever(const fs::path& vault, long first) {
  tavelo::MirrorState state;
  const tavelo::MirrorEvents quiet{[](std::function<void()>) {}, [](const platform::Json&) {}};
  if (!tavelo::mirror_set_vault(quiet, state, vault.string())) _exit(2);
  // As the page writes: over the bytes it last wrote, or, after a restart, over what it read.
  std::map<int, std::string> tokens;
  for (long v = first;; ++v) {
    for (int k = 0; k < kNotes; ++k) {
      const auto name = "note-" + std::to_string(k) + ".md";
      const auto known = tokens.count(k) ? std::optional<std::string>(tokens[k]) : std::nullopt;
      auto r = tavelo::mirror_write_note(state, id_of(k), name, version(k, v), known);
      if (r && !r.value().written) r = tavelo::mirror_write_note(state, id_of(k), name, version(k, v), r.value().token);
      if (r && r.value().written) tokens[k] = r.value().token;
    }
  }
}

TEST(MirrorCrash, AKilledWriterLeavesEveryFileOldOrNew) {
  TempDir dir;
  const fs::path vault = dir / "vault";
  fs::create_directories(vault);
  const auto seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  for (int round = 0; round < 8; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) write_forever(vault, round * 1000000L);
    // Once the stream runs, stop it at a moment of chance.
    for (int i = 0; i < 2000 && !fs::exists(vault / "note-0.md"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 80000)(random)));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";

    ASSERT_TRUE(fs::exists(vault / "note-0.md"));
    for (int k = 0; k < kNotes; ++k) {
      const fs::path file = vault / ("note-" + std::to_string(k) + ".md");
      if (!fs::exists(file)) continue;
      EXPECT_TRUE(whole_version(k, must(tavelo::mirror::read_file(file)))) << file << " in round " << round;
    }
    const fs::path index = tavelo::mirror::index_path(vault);
    if (fs::exists(index)) {
      EXPECT_TRUE(nlohmann::json::accept(must(tavelo::mirror::read_file(index)))) << "round " << round;
    }
  }
}

// Through the bridge: the commands answer with the mirror's own texts.
TEST(MirrorCommands, AnswerThroughTheDispatcher) {
  EXPECT_EQ(*call_command("mirror_scan", platform::Json::object()).error, "Mirror vault is not configured");
  EXPECT_EQ(*call_command("mirror_trash_note", {{"id", "n1"}}).error, "Mirror vault is not configured");
  EXPECT_EQ(*call_command("mirror_write_note", {{"id", "n1"}, {"preferredName", "a.md"}, {"content", "x"}}).error,
            "Mirror vault is not configured");
  EXPECT_EQ(call_command("mirror_stop", platform::Json::object()).value, platform::Json(nullptr));
  // A folder chosen in the folder dialog that is gone since.
  TempDir config;
  platform::keep_folder_dialog_paths(config / platform::kChosenFoldersFile);
  ASSERT_TRUE(platform::record_folder_dialog_path("/nonexistent/vault").ok());
  EXPECT_EQ(*call_command("mirror_set_vault", {{"vault", "/nonexistent/vault"}}).error,
            "Mirror vault must be an existing directory");
  EXPECT_EQ(*call_command("mirror_set_vault", {{"vault", std::string("/tmp\0/x", 7)}}).error,
            "invalid args `vault` for command `mirror_set_vault`: the path holds a NUL character");
}

}  // namespace
