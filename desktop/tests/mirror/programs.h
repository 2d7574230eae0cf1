#pragma once

// Other programs run for real on the vault: the git binary, with its output
// kept out of the test's own.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

// git's exit status in `repository` (-1 when it could not be started). Its
// identity comes from the command line, so no user configuration is needed.
inline int run_git(const std::filesystem::path& repository, const std::vector<std::string>& args) {
  // No housekeeping left running in the background, holding the repository's locks.
  std::vector<std::string> words = {"git",
                                    "-C",
                                    repository.string(),
                                    "-c",
                                    "user.name=Model",
                                    "-c",
                                    "user.email=model@example.invalid",
                                    "-c",
                                    "commit.gpgsign=false",
                                    "-c",
                                    "gc.auto=0",
                                    "-c",
                                    "maintenance.auto=false"};
  words.insert(words.end(), args.begin(), args.end());
  // Only one git runs here at a time, so a lock on the index is a stale one (a failed `stash
  // pop` was seen to leave it); as git's own message asks the user, it is removed first.
  std::error_code ignored;
  std::filesystem::remove(repository / ".git" / "index.lock", ignored);
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int started = posix_spawnp(&child, "git", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
