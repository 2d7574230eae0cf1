/*
 * Tests how a second launch finds the first through a Unix socket and hands over its arguments and
 * working folder. A claim on the socket's path ends in one of three roles: primary, which gets a
 * listening descriptor, forwarded, or standalone when no socket can be made. The server reads
 * requests from the GLib main context, so nothing is received until a test runs that context.
 * Clients that need to block or dawdle run on threads of their own while the test's thread keeps
 * the loop going.
 */
#include "platform/services/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "../temp_dir.h"

namespace {

using namespace std::chrono_literals;
using platform::LaunchRequest;
using namespace platform::single_instance;

// Only there so a broken build fails instead of hanging; no test waits this long when it passes.
constexpr auto kGiveUp = 20s;

// Runs the thread's main context until `done` holds; false when it never did.
bool run_loop_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    // The iteration does not block, so the time limit is still checked when no event comes; the
    // short sleep keeps the wait from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Opens a bare client connection, for tests that send bytes in ways a real launch would not. Gives
// -1 on failure; otherwise the caller closes the descriptor.
int connect_to(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this bound a client waiting for a server that never lets go would block in recv
  // forever, and the join after it too.
  const timeval bound{std::chrono::duration_cast<std::chrono::seconds>(kGiveUp).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return fd;
}

// A running instance: the claimed socket served from the test's main context.
struct Primary {
  // Member order matters: the path is built from the folder, and since members are destroyed in
  // reverse, the server goes before the list its callback writes to.
  TempDir dir;
  std::filesystem::path path = socket_path(dir.path(), "app.tavelo.desktop");
  std::vector<LaunchRequest> received;
  std::unique_ptr<Server> server;

  // Claims a fresh path, which must give the primary role, and starts a server on the descriptor.
  // The callback keeps a pointer to this object, so it has to stay where it was built.
  explicit Primary(std::chrono::milliseconds deadline = kRequestDeadline) {
    const Claim c = claim(path, LaunchRequest{{"tavelo"}, "/"});
    EXPECT_EQ(c.role, Role::primary);
    server = std::make_unique<Server>(
        c.fd, [this](const LaunchRequest& r) { received.push_back(r); }, deadline);
  }
};

TEST(SingleInstance, FirstLaunchListensAndALaterOneHandsOverItsRequest) {
  Primary primary;
  EXPECT_EQ(primary.path.filename(), "app.tavelo.desktop.sock");

  const Claim second = claim(primary.path, LaunchRequest{{"tavelo", "--flag", "ünï"}, "/home/someone"});
  // The loop has not run yet, so a launch counts as handed over without waiting for the server to
  // read it. The request arrives only in the wait below.
  EXPECT_EQ(second.role, Role::forwarded);

  ASSERT_TRUE(run_loop_until([&] { return !primary.received.empty(); }));
  EXPECT_EQ(primary.received[0].args, (std::vector<std::string>{"tavelo", "--flag", "ünï"}));
  EXPECT_EQ(primary.received[0].cwd, "/home/someone");
}

TEST(SingleInstance, AStaleSocketIsReplaced) {
  TempDir dir;
  const auto path = socket_path(dir.path(), "app.tavelo.desktop");
  // An instance that died without removing its socket.
  const Claim dead = claim(path, {});
  ASSERT_EQ(dead.role, Role::primary);
  ::close(dead.fd);
  // Closing a descriptor does not remove the socket's file, so the next claim meets a path on
  // which nobody listens.
  ASSERT_TRUE(std::filesystem::exists(path));

  const Claim next = claim(path, {});
  EXPECT_EQ(next.role, Role::primary);
  ::close(next.fd);
}

TEST(SingleInstance, RunsWithoutListeningWhenTheSocketCannotBeMade) {
  TempDir dir;
  // A Unix socket address has room for 108 bytes on Linux, so a name of 120 cannot fit, whatever
  // the folder.
  const std::string long_name(120, 'x');
  EXPECT_EQ(claim(socket_path(dir.path(), long_name), {}).role, Role::standalone);

  const auto missing_folder = dir / "no-such-folder";
  const Claim c = claim(socket_path(missing_folder, "app.tavelo.desktop"), {});
  EXPECT_EQ(c.role, Role::standalone);
  EXPECT_FALSE(c.error.empty());
}

TEST(SingleInstance, DecodingTakesOnlyWellFormedRequests) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> args;
    std::string cwd;
  };
  // The text must be a JSON object. Within one, bad parts are dropped and the rest is kept: list
  // entries that are not strings vanish, and a wrong type gives an empty list or an empty folder.
  const Case cases[] = {
      {"not json", std::nullopt, ""},
      {"[\"tavelo\"]", std::nullopt, ""},
      {"{\"args\":[1,\"a\",null],\"cwd\":2}", std::vector<std::string>{"a"}, ""},
      {"{\"args\":\"tavelo\",\"cwd\":\"/x\"}", std::vector<std::string>{}, "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto request = decode(c.text);
    ASSERT_EQ(request.has_value(), c.args.has_value());
    if (!request) continue;
    EXPECT_EQ(request->args, *c.args);
    EXPECT_EQ(request->cwd, c.cwd);
  }
}

TEST(SingleInstance, ArgumentsThatAreNotUtf8AreHandedOverWithReplacementCharacters) {
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    std::vector<std::string> expected_args;
    std::string expected_cwd;
  };
  // Each bad byte of the surrogate gets its own replacement character, hence three, while the
  // cut-off sequence gives one. The literal "a\xff" is split before "b" because b is a hex digit
  // and would be read as part of the escape.
  const Case cases[] = {
      {{"tavelo", "\xff"}, "/home/someone", {"tavelo", "\uFFFD"}, "/home/someone"},
      {{"tavelo",
        "a\xff"
        "b",
        "caf\xe9"},
       "/",
       {"tavelo", "a\uFFFDb", "caf\uFFFD"},
       "/"},
      {{"tavelo", "\xed\xa0\x80"}, "/", {"tavelo", "\uFFFD\uFFFD\uFFFD"}, "/"},  // an encoded surrogate
      {{"tavelo"}, "/home/\xc3", {"tavelo"}, "/home/\uFFFD"},                    // a cut-off sequence
  };
  for (const auto& c : cases) {
    // The expected text is valid UTF-8, unlike the bytes sent, so it can be printed.
    SCOPED_TRACE(c.expected_args.back());
    Primary primary;
    EXPECT_EQ(claim(primary.path, LaunchRequest{c.args, c.cwd}).role, Role::forwarded);
    ASSERT_TRUE(run_loop_until([&] { return !primary.received.empty(); }));
    EXPECT_EQ(primary.received[0].args, c.expected_args);
    EXPECT_EQ(primary.received[0].cwd, c.expected_cwd);
  }
}

TEST(SingleInstance, TheSocketIsMadeOnlyInAPrivateRuntimeFolderOfThisUser) {
  enum class Setup { missing, private_folder, group_readable, world_writable, sticky, other_owner, link, file };
  struct Case {
    const char* name;
    Setup setup;
    bool listens;
  };
  const Case cases[] = {
      {"missing: made private", Setup::missing, true},
      {"private", Setup::private_folder, true},
      {"mode 0750", Setup::group_readable, false},
      {"mode 0777", Setup::world_writable, false},
      {"mode 1700", Setup::sticky, false},
      {"another user's", Setup::other_owner, false},
      {"a link to a private folder", Setup::link, false},
      {"a file", Setup::file, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this row is left out; the loop goes on so the others still run without root.
    if (c.setup == Setup::other_owner && ::geteuid() != 0) {
      std::cout << "skipping \"" << c.name << "\": giving a folder away needs root\n";
      continue;
    }
    TempDir dir;
    const auto runtime = dir / "runtime";
    const auto target = dir / "target";  // where a link points
    switch (c.setup) {
      case Setup::missing:
        break;
      case Setup::private_folder:
      case Setup::other_owner:
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        if (c.setup == Setup::other_owner) {
          ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
        }
        break;
      case Setup::group_readable:
      case Setup::world_writable:
      case Setup::sticky:
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        // The mode given to mkdir is cut by the umask: 0777 under a umask of 022 would come out as
        // 0755. A separate chmod sets the exact bits.
        ASSERT_EQ(::chmod(runtime.c_str(), c.setup == Setup::group_readable   ? 0750
                                           : c.setup == Setup::world_writable ? 0777
                                                                              : 01700),
                  0);
        break;
      case Setup::link:
        // The target itself would be accepted, so a refusal can only come from the link.
        ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        std::filesystem::create_directory_symlink(target, runtime);
        break;
      case Setup::file:
        std::ofstream(runtime) << "x";
        break;
    }
    // Taken with lstat, so for the link row it describes the link and not its target. In the
    // missing row there is nothing to look at, but that row never compares it.
    struct stat before {};
    ::lstat(runtime.c_str(), &before);

    const Claim claimed = claim_in(runtime, "app.tavelo.desktop", LaunchRequest{{"tavelo"}, "/"});
    const auto socket_in = [&](const std::filesystem::path& folder) {
      return std::filesystem::exists(socket_path(folder, "app.tavelo.desktop"));
    };
    if (c.listens) {
      EXPECT_EQ(claimed.role, Role::primary);
      EXPECT_TRUE(socket_in(runtime));
      struct stat st {};
      ASSERT_EQ(::lstat(runtime.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // The mask includes the set-id and sticky bits, so the folder must have exactly mode 0700.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      ::close(claimed.fd);
      continue;
    }
    EXPECT_EQ(claimed.role, Role::standalone);
    EXPECT_FALSE(claimed.error.empty());
    EXPECT_FALSE(socket_in(runtime));
    // Matters for the link row, where a socket made through the link would turn up here.
    EXPECT_FALSE(socket_in(target));
    // Someone else's folder is left exactly as it was.
    struct stat after {};
    ::lstat(runtime.c_str(), &after);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
}

TEST(SingleInstance, ASlowClientHoldsNeitherTheLoopNorALaterLaunch) {
  // A deadline far off, so only the server's way of reading is under test.
  Primary primary(60s);
  const std::string slow_request = encode(LaunchRequest{{"tavelo", "slow"}, "/"});
  // These two flags order the threads: the client raises the first when all but its last byte is
  // sent, and the test raises the second when the later launch was received.
  std::atomic<bool> slow_waiting{false};
  std::atomic<bool> later_served{false};

  // One byte at a time; the last only once the later launch was served.
  std::thread slow([&] {
    const int fd = connect_to(primary.path);
    // Stops one byte short, so the server holds an open connection with an unfinished request.
    for (std::size_t i = 0; fd >= 0 && i + 1 < slow_request.size(); ++i) {
      ::send(fd, &slow_request[i], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(1ms);
    }
    // Raised even when connecting failed, so the test's loop need not wait out its limit.
    slow_waiting = true;
    const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
    while (!later_served && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    if (fd < 0) return;
    ::send(fd, &slow_request.back(), 1, MSG_NOSIGNAL);
    ::close(fd);
  });

  // EXPECT and not ASSERT up to the join: leaving the test with a joinable thread would terminate
  // the program.
  EXPECT_TRUE(run_loop_until([&] { return slow_waiting.load(); }));
  EXPECT_TRUE(primary.received.empty());
  EXPECT_EQ(claim(primary.path, LaunchRequest{{"tavelo", "later"}, "/"}).role, Role::forwarded);
  EXPECT_TRUE(run_loop_until([&] { return !primary.received.empty(); }));
  // Lets the slow client send its last byte; before this the list can hold only the later launch.
  later_served = true;

  EXPECT_TRUE(run_loop_until([&] { return primary.received.size() == 2; }));
  slow.join();
  ASSERT_EQ(primary.received.size(), 2u);
  // Requests are received in the order they were completed, not in the order the clients
  // connected.
  EXPECT_EQ(primary.received[0].args[1], "later");
  EXPECT_EQ(primary.received[1].args[1], "slow");  // a slow client still gets through within its deadline
}

TEST(SingleInstance, AClientIsDroppedWithoutARequestAtItsDeadlineOrLimitOrOnGarbage) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    std::string sent;     // at once
    bool trickle;         // then one byte after another until the server lets go
    bool ends_its_write;  // shuts its side after `sent`
  };
  // The 100ms rows must end by the deadline. The 60s rows must end for another reason, since the
  // client gives up after 20 seconds. The large one sends 1048576 + 16 spaces and "{}", 1048594
  // bytes in all; leading spaces are valid JSON, so its size is what sets it apart.
  const Case cases[] = {
      {"silent", 100ms, "", false, false},
      {"half a request", 100ms, R"({"args":["tavelo")", false, false},
      {"trickling forever", 100ms, R"({"args":[")", true, false},
      {"more than a launch sends", 60s, std::string((1 << 20) + 16, ' ') + "{}", false, true},
      {"garbage", 60s, "not json", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Primary primary(c.deadline);
    std::atomic<bool> done{false};
    std::atomic<bool> dropped{false};
    std::thread client([&] {
      const int fd = connect_to(primary.path);
      std::size_t at = 0;
      // A send may take only part of a large text, so it goes on from where it stopped. An error
      // ends the loop, as the server may have let go midway.
      while (fd >= 0 && at < c.sent.size()) {
        const ssize_t n = ::send(fd, c.sent.data() + at, c.sent.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      // Closes only the sending side: the server sees the end of the request, and the client can
      // still wait for the server's close.
      if (fd >= 0 && c.ends_its_write) ::shutdown(fd, SHUT_WR);
      const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
      while (fd >= 0 && c.trickle && std::chrono::steady_clock::now() < give_up) {
        if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(5ms);
      }
      char byte;
      // A failed connection yields 1, which counts as not dropped, so the test fails instead of
      // passing without a client.
      const ssize_t n = fd >= 0 ? ::recv(fd, &byte, 1, 0) : 1;
      // Zero is an orderly close; errors such as a reset count as a drop too. EAGAIN or
      // EWOULDBLOCK means the client's own receive limit ran out while the server still held on.
      dropped = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      if (fd >= 0) ::close(fd);
      done = true;
    });
    // The loop has to run while the client waits, because the server reads and drops connections
    // from it; joining first would leave the client waiting for nothing.
    EXPECT_TRUE(run_loop_until([&] { return done.load(); }));
    client.join();
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(primary.received.empty());
  }
}

}  // namespace
