// Vault mirror benchmark: `mirror_scan` of a vault of 10,000 notes (goal:
// at most 5 s) and one `mirror_write_note` of a note being typed into
// (it runs on the main thread on every keystroke), median and p99. The
// watcher runs as in the app, so its reading of each write is included.
//
//   mirror_bench [notes] [writes]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/mirror/mirror.h"
#include "platform/atomic_write.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// A note of about 1.5 kB, as the mirror writes them.
std::string note_text(int n) {
  std::string text =
      "---\nid: 0000" + std::to_string(100000 + n) + "-note-id\ncreated: 2026-01-01T00:00:00.000Z\n---\n";
  text += "# Note " + std::to_string(n) + "\n\n";
  while (text.size() < 1500) text += "Some words of a note that is long enough to look like one. ";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int notes = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int writes = argc > 2 ? std::atoi(argv[2]) : 500;
  std::string pattern = (fs::temp_directory_path() / "tavelo-mirror-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path vault = pattern;

  // A tenth of the notes in folders, as a user's vault would have some.
  for (int n = 0; n < notes; ++n) {
    const fs::path file = n % 10 == 0
                              ? vault / ("folder-" + std::to_string(n % 7)) / ("note-" + std::to_string(n) + ".md")
                              : vault / ("note-" + std::to_string(n) + ".md");
    fs::create_directories(file.parent_path());
    std::FILE* f = std::fopen(file.c_str(), "wb");
    const std::string text = note_text(n);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  tavelo::MirrorState state;
  const tavelo::MirrorEvents quiet{[](std::function<void()>) {}, [](const platform::Json&) {}};
  if (auto r = tavelo::mirror_set_vault(quiet, state, vault.string()); !r) {
    std::fprintf(stderr, "mirror_set_vault: %s\n", r.error().c_str());
    return 1;
  }

  std::vector<double> scans;
  std::size_t found = 0;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    auto files = tavelo::mirror_scan(state);
    scans.push_back(ms_since(start));
    if (!files) {
      std::fprintf(stderr, "mirror_scan: %s\n", files.error().c_str());
      return 1;
    }
    found = files.value().size();
  }
  std::printf("mirror_scan of %zu notes: %.0f ms, then %.0f ms and %.0f ms (goal: at most 5000 ms)\n", found, scans[0],
              scans[1], scans[2]);

  std::vector<double> times;
  std::string text = "---\nid: typing-note\n---\n# Typing\n\n";
  std::optional<std::string> token;  // of the bytes last written, as the page passes it
  for (int i = 0; i < writes; ++i) {
    text += static_cast<char>('a' + i % 26);  // one keystroke
    const auto start = Clock::now();
    auto r = tavelo::mirror_write_note(state, "typing-note", "typing.md", text, token);
    times.push_back(ms_since(start));
    if (!r || !r.value().written) {
      std::fprintf(stderr, "mirror_write_note: %s\n", r ? "refused" : r.error().c_str());
      return 1;
    }
    token = r.value().token;
  }
  std::printf("mirror_write_note (%d writes, index of %zu notes): median %.2f ms, p99 %.2f ms, max %.2f ms\n", writes,
              found, percentile(times, 0.5), percentile(times, 0.99), percentile(times, 1.0));

  (void)tavelo::mirror_stop(state);
  std::error_code ec;
  fs::remove_all(vault, ec);
  return 0;
}
