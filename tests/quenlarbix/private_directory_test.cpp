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
#include <vector>

#include "../fakes/temp_directory.h"
#include "quenlarbix/control_device.h"
#include "quenlarbix/memory_engine.h"
#include "quenlarbix/service.h"

namespace quenlarbix {
namespace {

// Checks which directories, sockets and files of its own a service accepts, on real inodes in
// temporary directories. ModeOf reads the permission bits of a name itself, through lstat, so a
// link is not mistaken for its target. Two tests walk a table: a case creates something under one
// path, the function under test gives its verdict and error text, and the path is cleared for the
// next case. One test starts RunService with a directory open to all and expects it to leave
// nothing behind. Steps that need another owner run as root and are passed over otherwise.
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
  // chmod follows mkdir in the rows open to others because the umask trims the mode given to
  // mkdir: under 022, 0777 would become 0755, which is accepted. The sticky bit does not help a
  // directory, since others can still create names in it.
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
    // remove_all deletes a symbolic link without following it; in the link case the target is the
    // temporary directory itself.
    std::filesystem::remove_all(path);
  }
  if (geteuid() != 0) return;  // only root can give a directory to somebody else
  // The mode is a private one, so the owner alone can be the reason for the refusal.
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
    // Both directories start private and one is opened in each round, so a refusal shows that this
    // one was examined. chmod is used because the umask would trim mkdir's mode.
    ASSERT_EQ(chmod(state_open ? state.c_str() : run.c_str(), 0777), 0);
    // The factory below sets this, so false shows that the start ended before an engine was built.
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
  // Nothing but Listen has run so far, so the mark is already set when it returns.
  EXPECT_EQ(ModeOf(socket_path), static_cast<mode_t>(S_ISVTX | 0600));

  // What a rename-and-link race could put where the socket was: the link's target keeps its mode.
  const std::string victim = dir / "victim";
  tarnovelle::fakes::WriteFileBytes(victim, {1});
  ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  MarkOwnSocketKept(link);
  // The same file by its own name: here no link is in the way, and it is left alone for not being
  // a socket.
  MarkOwnSocketKept(victim);
  EXPECT_EQ(ModeOf(victim), 0644u);

  if (geteuid() == 0) {
    // Another user's socket, linked or moved in: left as it is.
    ASSERT_EQ(chmod(socket_path.c_str(), 0644), 0);
    // The chmod above has cleared the bit that Listen set, so a bit set again would show.
    ASSERT_EQ(chown(socket_path.c_str(), 65534, 65534), 0);
    MarkOwnSocketKept(socket_path);
    EXPECT_EQ(ModeOf(socket_path), 0644u);
  }
  close(fd);
}

// What another local user could leave where the service reads its settings, its admin
// credentials or its Redis password: each is refused without blocking, and nothing of a refused
// file reaches the caller.
TEST(ReadOwnFile, PlantedFilesAreRefusedAndNeverBlock) {
  tarnovelle::fakes::TempDirectory dir;
  const std::string path = dir / "file";
  const auto write = [](const std::string& at, const std::string& text, mode_t mode) {
    tarnovelle::fakes::WriteFileBytes(at, std::vector<std::uint8_t>(text.begin(), text.end()));
    // Sets the exact mode whatever the umask or an earlier file left; rows such as 0666 depend on
    // it.
    chmod(at.c_str(), mode);
  };
  const std::string target = dir / "target";
  using R = OwnFile::Result;
  struct Case {
    const char* name;
    std::function<void()> make;
    FileTrust trust;
    R result;
    const char* says;  // in the error, or the text read
    bool root_only = false;
  };
  // The two kinds of trust differ: a secret must be unreadable to group and others and may not be
  // a link at all, while settings may be readable and may be a link, whose target is then judged.
  // /dev/zero never ends, so as settings it has to be refused by its type, not by its size.
  const Case cases[] = {
      {"secret, mode 0600", [&] { write(path, "a:b\n", 0600); }, FileTrust::kSecret, R::kRead,
       "a:b\n"},
      {"secret, mode 0640", [&] { write(path, "a:b\n", 0640); }, FileTrust::kSecret, R::kRefused,
       "can be read by others"},
      {"secret, mode 0604", [&] { write(path, "a:b\n", 0604); }, FileTrust::kSecret, R::kRefused,
       "can be read by others"},
      {"secret, a link to a private file",
       [&] { write(target, "a:b\n", 0600), symlink(target.c_str(), path.c_str()); },
       FileTrust::kSecret, R::kRefused, "symbolic link"},
      {"secret, a FIFO", [&] { mkfifo(path.c_str(), 0600); }, FileTrust::kSecret, R::kRefused,
       "not a regular file"},
      {"secret, a directory", [&] { mkdir(path.c_str(), 0700); }, FileTrust::kSecret, R::kRefused,
       "not a regular file"},
      {"secret, /dev/zero by a link", [&] { symlink("/dev/zero", path.c_str()); },
       FileTrust::kSecret, R::kRefused, "symbolic link"},
      {"secret, larger than allowed", [&] { write(path, std::string(5000, 'x'), 0600); },
       FileTrust::kSecret, R::kRefused, "more than the 4096"},
      {"secret, missing", [] {}, FileTrust::kSecret, R::kMissing, "cannot open"},
      {"secret, another user's", [&] { write(path, "a:b\n", 0600), chown(path.c_str(), 65534, 0); },
       FileTrust::kSecret, R::kRefused, "belongs to user 65534", true},
      {"settings, mode 0644", [&] { write(path, "k = v\n", 0644); }, FileTrust::kSettings, R::kRead,
       "k = v\n"},
      {"settings, writable by the group", [&] { write(path, "k = v\n", 0664); },
       FileTrust::kSettings, R::kRefused, "may be written by other users"},
      {"settings, writable by all", [&] { write(path, "k = v\n", 0646); }, FileTrust::kSettings,
       R::kRefused, "may be written by other users"},
      {"settings, a link to a sound file",
       [&] { write(target, "k = v\n", 0644), symlink(target.c_str(), path.c_str()); },
       FileTrust::kSettings, R::kRead, "k = v\n"},
      {"settings, a link to a file all may write",
       [&] { write(target, "k = v\n", 0666), symlink(target.c_str(), path.c_str()); },
       FileTrust::kSettings, R::kRefused, "may be written by other users"},
      {"settings, a FIFO", [&] { mkfifo(path.c_str(), 0644); }, FileTrust::kSettings, R::kRefused,
       "not a regular file"},
      {"settings, /dev/zero by a link", [&] { symlink("/dev/zero", path.c_str()); },
       FileTrust::kSettings, R::kRefused, "not a regular file"},
      {"settings, another user's",
       [&] { write(path, "k = v\n", 0644), chown(path.c_str(), 65534, 0); }, FileTrust::kSettings,
       R::kRefused, "belongs to user 65534", true},
  };
  for (const Case& c : cases) {
    if (c.root_only && geteuid() != 0) continue;  // only root can give a file to somebody else
    c.make();
    // Opening a FIFO for reading blocks until a writer appears, and none does here, so an ordinary
    // open would hang the test. The limit of 4096 bytes is what the 5000-byte row exceeds.
    const OwnFile file = ReadOwnFile(path, 4096, c.trust);
    EXPECT_EQ(file.result, c.result) << c.name << ": " << file.error;
    if (c.result == R::kRead) {
      EXPECT_EQ(file.text, c.says) << c.name;
    } else {
      EXPECT_TRUE(file.text.empty()) << c.name;
      EXPECT_NE(file.error.find(c.says), std::string::npos) << c.name << ": " << file.error;
      // The path asked for is named even when its link's target is what was refused.
      EXPECT_NE(file.error.find(path), std::string::npos) << c.name << ": " << file.error;
    }
    std::filesystem::remove_all(path);
    // Clearing path leaves a link's target behind, so it goes separately; remove does not fail
    // when a case made no target.
    std::filesystem::remove(target);
  }
}

}  // namespace
}  // namespace quenlarbix
