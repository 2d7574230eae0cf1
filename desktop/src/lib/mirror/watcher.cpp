#include "lib/mirror/watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/mirror/vault.h"
#include "platform/atomic_write.h"

namespace tavelo::mirror {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMask =
    IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// The two halves of a rename are queued one right after the other; a move
// out whose other half has not come within this wait left the tree.
constexpr int kMoveWaitMs = 20;

std::atomic<std::uint64_t> next_id{1};

bool below_or_at(const fs::path& path, const fs::path& folder) {
  const std::string& p = path.native();
  const std::string& f = folder.native();
  return p == f || (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '/');
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Watcher::Watcher(fs::path root, Callback callback, int inotify, int stop)
    : id_(next_id++), root_(std::move(root)), callback_(std::move(callback)), inotify_(inotify), stop_(stop) {}

platform::Result<std::unique_ptr<Watcher>> Watcher::start(const fs::path& root, Callback callback) {
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return platform::Error{platform::os_error_text(errno)};
  const int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    const int e = errno;
    ::close(inotify);
    return platform::Error{platform::os_error_text(e)};
  }
  std::unique_ptr<Watcher> watcher(new Watcher(root, std::move(callback), inotify, stop));
  if (auto r = watcher->watch_tree(root, false, true); !r) return platform::Error{r.error()};
  watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
  return watcher;
}

Watcher::~Watcher() {
  stopping_ = true;
  const std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(inotify_);
  ::close(stop_);
}

// `strict`: at start every failure counts (running out of watches above
// all); later a folder that vanished or cannot be read is passed over.
platform::Result<void> Watcher::watch_tree(const fs::path& folder, bool report_files, bool strict) {
  const int wd = ::inotify_add_watch(inotify_, folder.c_str(), kMask);
  if (wd < 0) {
    const int e = errno;
    const bool top = folder == root_;
    if (!strict || (!top && (e == ENOENT || e == EACCES || e == ENOTDIR))) return {};
    return platform::Error{platform::os_error_text(e)};
  }
  folders_[wd] = folder;
  // Listed after the watch is in place, so nothing made meanwhile is missed.
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return {};
  while (const dirent* entry = ::readdir(dir.get())) {
    if (stopping_) return {};
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = folder / name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (ignored_name(root_, path)) continue;
      if (auto r = watch_tree(path, report_files, strict); !r) return r;
    } else if (report_files) {
      report(Kind::changed, path);
    }
  }
  return {};
}

void Watcher::forget_tree(const fs::path& folder, bool remove_watches) {
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (!below_or_at(it->second, folder)) {
      ++it;
      continue;
    }
    if (remove_watches) ::inotify_rm_watch(inotify_, it->first);
    it = folders_.erase(it);
  }
}

void Watcher::report(Kind kind, const fs::path& path, const fs::path& from) {
  try {
    callback_(id_, kind, path, from);
  } catch (...) {
    // The callback's failures are its own; the watching goes on.
  }
}

void Watcher::run() {
  alignas(struct inotify_event) char buffer[64 * 1024];
  while (!stopping_) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, pending_ ? kMoveWaitMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    if (ready == 0) {
      const Move move = *pending_;
      pending_.reset();
      moved_out(move);
      continue;
    }
    for (;;) {
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n && !stopping_;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        handle(*event);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
      if (stopping_) return;
    }
  }
}

void Watcher::handle(const ::inotify_event& event) {
  if (event.mask & IN_Q_OVERFLOW) return;  // a watcher error: nothing to report
  if (event.mask & IN_IGNORED) {
    folders_.erase(event.wd);
    return;
  }
  const auto folder = folders_.find(event.wd);
  if (folder == folders_.end() || event.len == 0) return;
  const fs::path path = folder->second / event.name;
  const bool is_folder = event.mask & IN_ISDIR;

  if (pending_ && !((event.mask & IN_MOVED_TO) && event.cookie == pending_->cookie)) {
    const Move move = *pending_;
    pending_.reset();
    moved_out(move);
  }
  if (event.mask & IN_MOVED_FROM) {
    pending_ = Move{event.cookie, path, is_folder};
  } else if (event.mask & IN_MOVED_TO) {
    if (pending_) {
      const Move move = *pending_;
      pending_.reset();
      moved(move, path);
    } else if (!is_folder) {
      report(Kind::changed, path);
    } else if (!ignored_name(root_, path)) {
      (void)watch_tree(path, true, false);
    }
  } else if (event.mask & IN_CREATE) {
    if (is_folder && !ignored_name(root_, path)) (void)watch_tree(path, true, false);
  } else if (event.mask & IN_CLOSE_WRITE) {
    report(Kind::changed, path);
  } else if (event.mask & IN_DELETE) {
    report(Kind::removed, path);
  }
}

void Watcher::moved_out(const Move& move) {
  // The folder's watches would go on reporting from wherever it went.
  if (move.folder) forget_tree(move.from, true);
  report(Kind::removed, move.from);
}

// A rename inside the tree. A file counts as changed under its new name (the
// old name no longer exists); a folder keeps its watches, under the new path.
// Into an ignored name counts as out of the tree, out of one as into it.
void Watcher::moved(const Move& move, const fs::path& to) {
  if (ignored_name(root_, to)) return moved_out(move);
  if (!move.folder) return report(Kind::changed, to, move.from);
  report(Kind::changed, to, move.from);
  bool watched = false;
  for (auto& [wd, folder] : folders_) {
    if (!below_or_at(folder, move.from)) continue;
    watched = true;
    folder = folder == move.from ? to : to / folder.lexically_relative(move.from);
  }
  if (!watched) (void)watch_tree(to, true, false);
}

}  // namespace tavelo::mirror
