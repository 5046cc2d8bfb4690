/*
 * Drives LinuxExclusiveFileSystem against real files in a temporary directory. OpenExisting and
 * Create give back a file object or null, and the tests compare that answer with the bytes left on
 * disk. The lock lasts as long as the file object, so a test has to drop one object before it can
 * open the same path again. A lock held from outside is played by LockHolder, a forked child that
 * reports through a pipe before the test goes on.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fakes/temp_directory.h"
#include "platform/linux/linux_exclusive_file.h"

namespace tarnovelle::platform {
namespace {

using fakes::ReadFileBytes;
using fakes::WriteFileBytes;
using Bytes = std::vector<std::uint8_t>;

// A second process that opens the file and holds an exclusive flock on it until released.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    // `ready` carries the child's one-byte verdict up. Nothing is ever written to `release`:
    // closing its write end is the signal to let go.
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) ADD_FAILURE() << "pipe";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDONLY);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      // The read gives 0 once no write end is left open. The child therefore had to close its own
      // copy of release[1], or it would wait here forever.
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char ok = 'n';
    // Blocks until the child has tried the lock, so no test body runs before the file is held.
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y') << "the second process could not lock " << path;
    ::close(ready[0]);
  }
  ~LockHolder() { Release(); }

  void Release() {
    // pid_ also says whether there is anything to release, which lets the destructor follow an
    // explicit Release. Closing comes before waitpid because the child exits only on end of file;
    // once it is reaped, its lock is gone.
    if (pid_ <= 0) return;
    ::close(release_fd_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

class LinuxExclusiveFileTest : public testing::Test {
 protected:
  fakes::TempDirectory dir_;
  // Built from dir_, so it must stay declared after it.
  std::string path_ = dir_ / "settings.dat";
  LinuxExclusiveFileSystem files_;
};

TEST_F(LinuxExclusiveFileTest, MissingFileDoesNotOpenAndCreateMakesAnEmptyOne) {
  EXPECT_EQ(files_.OpenExisting(path_), nullptr);
  EXPECT_FALSE(fakes::FileExists(path_));
  {
    auto file = files_.Create(path_);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadFileBytes(path_).size(), 0u);
    EXPECT_EQ(file->Write("abcdef", 6), 6u);
  }
  EXPECT_EQ(ReadFileBytes(path_), (Bytes{'a', 'b', 'c', 'd', 'e', 'f'}));
}

TEST_F(LinuxExclusiveFileTest, ReadsAndWritesFromTheStartWithoutShortening) {
  WriteFileBytes(path_, {1, 2, 3, 4, 5, 6, 7, 8});
  auto file = files_.OpenExisting(path_);
  ASSERT_NE(file, nullptr);
  std::uint8_t buffer[16] = {};
  EXPECT_EQ(file->Read(buffer, sizeof buffer), 8u);  // short: the file ends
  EXPECT_EQ(buffer[7], 8);
  file.reset();

  file = files_.OpenExisting(path_);
  ASSERT_NE(file, nullptr);
  // A new object starts at offset 0: two bytes replace 1 and 2, and the other six must survive.
  EXPECT_EQ(file->Write("\xAA\xBB", 2), 2u);
  file.reset();
  EXPECT_EQ(ReadFileBytes(path_), (Bytes{0xAA, 0xBB, 3, 4, 5, 6, 7, 8}));
}

TEST_F(LinuxExclusiveFileTest, CreateEmptiesAFileThatNobodyHolds) {
  WriteFileBytes(path_, {1, 2, 3});
  // The returned object is a temporary that dies with this statement, so nothing holds the file
  // afterwards.
  ASSERT_NE(files_.Create(path_), nullptr);
  EXPECT_TRUE(ReadFileBytes(path_).empty());
}

TEST_F(LinuxExclusiveFileTest, ReadOnlyFileCannotBeOpenedOrCreatedOver) {
  // Root may write any file; the missing write bits must still count, as the read-only
  // attribute does on Windows.
  WriteFileBytes(path_, {1, 2, 3});
  ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
  EXPECT_EQ(files_.OpenExisting(path_), nullptr);
  EXPECT_EQ(files_.Create(path_), nullptr);
  EXPECT_EQ(ReadFileBytes(path_), (Bytes{1, 2, 3}));

  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  EXPECT_NE(files_.OpenExisting(path_), nullptr);
}

TEST_F(LinuxExclusiveFileTest, FileLockedByAnotherProcessIsNeitherOpenedNorTruncated) {
  WriteFileBytes(path_, {1, 2, 3});
  LockHolder holder(path_);
  EXPECT_EQ(files_.OpenExisting(path_), nullptr);
  EXPECT_EQ(files_.Create(path_), nullptr);
  // Intact bytes show that Create empties a file only after it has the lock; truncating while
  // opening would have lost them.
  EXPECT_EQ(ReadFileBytes(path_), (Bytes{1, 2, 3}));

  holder.Release();
  EXPECT_NE(files_.OpenExisting(path_), nullptr);
}

TEST_F(LinuxExclusiveFileTest, OneHolderAtATimeUntilTheFileObjectIsGone) {
  WriteFileBytes(path_, {1});
  auto first = files_.OpenExisting(path_);
  ASSERT_NE(first, nullptr);
  // A flock belongs to the open file description, not to the process, so a second open conflicts
  // even within one process.
  EXPECT_EQ(files_.OpenExisting(path_), nullptr);
  EXPECT_EQ(files_.Create(path_), nullptr);
  EXPECT_EQ(ReadFileBytes(path_), Bytes{1});
  first.reset();
  EXPECT_NE(files_.OpenExisting(path_), nullptr);
}

TEST_F(LinuxExclusiveFileTest, WhatIsNoRegularFileOrLiesNowhereCannotBeOpened) {
  EXPECT_EQ(files_.OpenExisting(dir_.path()), nullptr);
  EXPECT_EQ(files_.Create(dir_.path()), nullptr);
  EXPECT_EQ(files_.Create(dir_ / "missing/settings.dat"), nullptr);
  EXPECT_EQ(files_.OpenExisting("/dev/null"), nullptr);
}

TEST_F(LinuxExclusiveFileTest, FileCreatedUnderAUmaskWithoutWriteBitsStaysUsable) {
  // Under umask 0222 a new file would be born read-only, and every later open would refuse it.
  for (const mode_t mask : {0222, 0277}) {
    // The umask is process-wide, so it is put back before an assertion can leave the test.
    const mode_t old_mask = ::umask(mask);
    auto file = files_.Create(path_);
    ::umask(old_mask);
    ASSERT_NE(file, nullptr) << std::oct << mask;
    EXPECT_EQ(file->Write("x", 1), 1u);
    file.reset();
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u) << std::oct << mask;
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << "nobody else gains a write bit";
    EXPECT_NE(files_.OpenExisting(path_), nullptr) << std::oct << mask;
    // A umask counts only when a file is created, so the next mask needs the path free again.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
  }
}

// What someone else may have put in the file's place: neither opened nor created over, and what
// it leads to keeps its bytes.
TEST_F(LinuxExclusiveFileTest, LinksFifosAndDirectoriesInTheFilesPlaceAreLeftAlone) {
  const std::string victim = dir_ / "victim";
  WriteFileBytes(victim, {7, 7, 7});
  struct Plant {
    const char* kind;
    std::function<void()> make;
  };
  // The hard link is a regular file sharing the victim's inode; its link count of 2 is what sets
  // it apart.
  const Plant plants[] = {
      {"symbolic link", [&] { ASSERT_EQ(::symlink(victim.c_str(), path_.c_str()), 0); }},
      {"dangling symbolic link",
       [&] { ASSERT_EQ(::symlink((dir_ / "nothing").c_str(), path_.c_str()), 0); }},
      {"hard link", [&] { ASSERT_EQ(::link(victim.c_str(), path_.c_str()), 0); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }},
      {"directory", [&] { ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0); }},
  };
  for (const Plant& plant : plants) {
    plant.make();
    EXPECT_EQ(files_.OpenExisting(path_), nullptr) << plant.kind;
    EXPECT_EQ(files_.Create(path_), nullptr) << plant.kind;
    EXPECT_EQ(ReadFileBytes(victim), (Bytes{7, 7, 7})) << plant.kind;
    EXPECT_FALSE(fakes::FileExists(dir_ / "nothing")) << plant.kind;
    // Removes the planted name itself, never a link's target, so the victim is there for the next
    // case.
    std::filesystem::remove(path_);
  }
}

}  // namespace
}  // namespace tarnovelle::platform
