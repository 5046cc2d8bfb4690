// The single-instance guard: held by one process at a time, freed by a crash, and harmless when
// it cannot be made.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fakes/temp_directory.h"
#include "platform/linux/linux_instance_guard.h"

namespace tarnovelle::platform {
namespace {

using Result = InstanceGuard::CreateResult;
constexpr const char* kName = "Tarnovelle_Mutex";

// A child process that tries to create the guard and, when it could, holds it until it is
// killed. Its pid when it holds the guard, else -1.
pid_t HoldInChild(const std::string& dir) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    LinuxInstanceGuard guard(dir);
    const bool created = guard.Create(kName) == Result::kCreated;
    const char verdict = created ? 'y' : 'n';
    if (write(ready[1], &verdict, 1) != 1 || !created) _exit(0);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char verdict = 0;
  const bool created = read(ready[0], &verdict, 1) == 1 && verdict == 'y';
  close(ready[0]);
  if (created) return pid;
  waitpid(pid, nullptr, 0);
  return -1;
}

void Kill(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(LinuxInstanceGuard, ASecondHolderFindsItTakenUntilReleased) {
  fakes::TempDirectory dir;
  LinuxInstanceGuard first(dir.path());
  ASSERT_EQ(first.Create(kName), Result::kCreated);

  LinuxInstanceGuard second(dir.path());
  EXPECT_EQ(second.Create(kName), Result::kAlreadyExisted);

  first.Release();
  EXPECT_EQ(second.Create(kName), Result::kCreated);
  first.Close();
  EXPECT_EQ(first.Create(kName), Result::kAlreadyExisted);
}

TEST(LinuxInstanceGuard, AnotherProcessHoldsItUntilItDies) {
  fakes::TempDirectory dir;
  const pid_t holder = HoldInChild(dir.path());
  ASSERT_GT(holder, 0);
  LinuxInstanceGuard guard(dir.path());
  EXPECT_EQ(guard.Create(kName), Result::kAlreadyExisted);

  // A crash frees the guard: no stale lock is left for the next start.
  Kill(holder);
  EXPECT_EQ(guard.Create(kName), Result::kCreated);

  const pid_t late = HoldInChild(dir.path());
  EXPECT_EQ(late, -1);  // now we hold it
  if (late > 0) Kill(late);
}

TEST(LinuxInstanceGuard, TheLockFileCarriesTheStickyBit) {
  fakes::TempDirectory dir;
  LinuxInstanceGuard guard(dir.path());
  ASSERT_EQ(guard.Create(kName), Result::kCreated);
  struct stat st {};
  ASSERT_EQ(stat((dir / kName).c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_ISVTX);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LinuxInstanceGuard, AGuardThatCannotBeMadeFailsAndItsReleaseAndCloseDoNothing) {
  fakes::TempDirectory dir;
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / kName).c_str()), 0);
  struct Case {
    const char* what;
    std::string directory;
    std::string name;
  };
  const Case cases[] = {
      {"no runtime directory", "", kName},
      {"a directory that does not exist", dir / "missing", kName},
      {"a link planted under the guard's name", dir.path(), kName},
      {"a name with a separator", dir.path(), "a/b"},
  };
  for (const Case& c : cases) {
    LinuxInstanceGuard guard(c.directory);
    EXPECT_EQ(guard.Create(c.name), Result::kFailed) << c.what;
    guard.Release();
    guard.Close();
  }
  EXPECT_FALSE(fakes::FileExists(dir / "elsewhere"));
}

}  // namespace
}  // namespace tarnovelle::platform
