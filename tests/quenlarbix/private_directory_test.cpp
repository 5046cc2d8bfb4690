// Where the service keeps its socket and pid file, and how the socket gets its sticky bit: nobody
// else may be able to rename or replace what is there, and no link is ever followed.
#include "quenlarbix/private_directory.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "../fakes/temp_directory.h"
#include "quenlarbix/control_device.h"
#include "quenlarbix/memory_engine.h"
#include "quenlarbix/service.h"

namespace quenlarbix {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PrivateDirectory, OnlyADirectoryNobodyElseCanWriteIsAccepted) {
  tarnovelle::fakes::TempDirectory dir;
  const std::string path = dir / "run";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool accepted;
    const char* says;
  };
  const Case cases[] = {
      {"mode 0700", [&] { mkdir(path.c_str(), 0700); }, true, ""},
      {"mode 0755", [&] { mkdir(path.c_str(), 0755); }, true, ""},
      {"writable by every user", [&] { mkdir(path.c_str(), 0777), chmod(path.c_str(), 0777); },
       false, "may be written by other users"},
      {"writable by every user, sticky",
       [&] { mkdir(path.c_str(), 0777), chmod(path.c_str(), 01777); }, false,
       "may be written by other users"},
      {"writable by the group", [&] { mkdir(path.c_str(), 0770), chmod(path.c_str(), 0770); },
       false, "may be written by other users"},
      {"a symbolic link to a private directory", [&] { symlink(dir.path().c_str(), path.c_str()); },
       false, "symbolic link"},
      {"a file", [&] { tarnovelle::fakes::WriteFileBytes(path, {}); }, false, "not a directory"},
      {"missing", [] {}, false, "cannot examine"},
  };
  for (const Case& c : cases) {
    c.make();
    std::string error;
    EXPECT_EQ(IsPrivateDirectory(path, &error), c.accepted) << c.name;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    std::filesystem::remove_all(path);
  }
  if (geteuid() != 0) return;  // only root can give a directory to somebody else
  mkdir(path.c_str(), 0700);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  std::string error;
  EXPECT_FALSE(IsPrivateDirectory(path, &error));
  EXPECT_NE(error.find("belongs to user 65534"), std::string::npos) << error;
}

TEST(PrivateDirectory, TheServiceDoesNotStartInADirectoryOthersCanWrite) {
  for (const bool state_open : {false, true}) {
    SCOPED_TRACE(state_open ? "state directory" : "runtime directory");
    tarnovelle::fakes::TempDirectory dir;
    const std::string run = dir / "run";
    const std::string state = dir / "state";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(chmod(state_open ? state.c_str() : run.c_str(), 0777), 0);
    bool engine_made = false;
    ServiceOptions options;
    options.runtime_dir = run;
    options.state_dir = state;
    EXPECT_EQ(RunService(options,
                         [&](boost::asio::io_context&, shaping::ProxySettings) {
                           engine_made = true;
                           return std::make_unique<MemoryEngine>();
                         }),
              3);
    EXPECT_TRUE(std::filesystem::is_empty(state)) << "no block kept or planted";
    EXPECT_FALSE(engine_made);
    EXPECT_TRUE(std::filesystem::is_empty(run)) << "neither socket nor pid file";
  }
}

TEST(MarkOwnSocketKept, SetsTheStickyBitOnTheSocketAndOnNothingInItsPlace) {
  tarnovelle::fakes::TempDirectory dir;
  std::string error;
  const std::string socket_path = dir / "quenlarbix";
  const int fd = ControlDevice::Listen(socket_path, error);
  ASSERT_GE(fd, 0) << error;
  EXPECT_EQ(ModeOf(socket_path), static_cast<mode_t>(S_ISVTX | 0600));

  // What a rename-and-link race could put where the socket was: the link's target keeps its mode.
  const std::string victim = dir / "victim";
  tarnovelle::fakes::WriteFileBytes(victim, {1});
  ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  MarkOwnSocketKept(link);
  MarkOwnSocketKept(victim);
  EXPECT_EQ(ModeOf(victim), 0644u);

  if (geteuid() == 0) {
    // Another user's socket, linked or moved in: left as it is.
    ASSERT_EQ(chmod(socket_path.c_str(), 0644), 0);
    ASSERT_EQ(chown(socket_path.c_str(), 65534, 65534), 0);
    MarkOwnSocketKept(socket_path);
    EXPECT_EQ(ModeOf(socket_path), 0644u);
  }
  close(fd);
}

}  // namespace
}  // namespace quenlarbix
