#include "platform/services/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "../temp_dir.h"

namespace {

using platform::LaunchRequest;
using namespace platform::single_instance;

TEST(SingleInstance, FirstLaunchListensAndALaterOneHandsOverItsRequest) {
  TempDir dir;
  const auto path = socket_path(dir.path(), "app.tavelo.desktop");
  EXPECT_EQ(path.filename(), "app.tavelo.desktop.sock");

  const Claim first = claim(path, LaunchRequest{{"tavelo"}, "/"});
  ASSERT_EQ(first.role, Role::primary);

  const Claim second = claim(path, LaunchRequest{{"tavelo", "--flag", "ünï"}, "/home/someone"});
  EXPECT_EQ(second.role, Role::forwarded);

  const int connection = ::accept(first.fd, nullptr, nullptr);
  ASSERT_GE(connection, 0);
  const auto request = receive(connection);
  ::close(connection);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->args, (std::vector<std::string>{"tavelo", "--flag", "ünï"}));
  EXPECT_EQ(request->cwd, "/home/someone");
  ::close(first.fd);
}

TEST(SingleInstance, AStaleSocketIsReplaced) {
  TempDir dir;
  const auto path = socket_path(dir.path(), "app.tavelo.desktop");
  // An instance that died without removing its socket.
  const Claim dead = claim(path, {});
  ASSERT_EQ(dead.role, Role::primary);
  ::close(dead.fd);
  ASSERT_TRUE(std::filesystem::exists(path));

  const Claim next = claim(path, {});
  EXPECT_EQ(next.role, Role::primary);
  ::close(next.fd);
}

TEST(SingleInstance, RunsWithoutListeningWhenTheSocketCannotBeMade) {
  TempDir dir;
  const std::string long_name(120, 'x');
  EXPECT_EQ(claim(socket_path(dir.path(), long_name), {}).role, Role::standalone);

  const auto missing_folder = dir / "no-such-folder";
  const Claim c = claim(socket_path(missing_folder, "app.tavelo.desktop"), {});
  EXPECT_EQ(c.role, Role::standalone);
  EXPECT_FALSE(c.error.empty());
}

TEST(SingleInstance, GarbageFromAClientIsNoRequest) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const std::string junk = "not json";
  ASSERT_EQ(::write(pair[0], junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  ::close(pair[0]);
  EXPECT_FALSE(receive(pair[1]).has_value());
  ::close(pair[1]);
}

}  // namespace
