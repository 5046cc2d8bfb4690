// Where the settings files go: beside a program that owns its directory, in a configuration
// directory for an installed copy.
#include "platform/linux/install_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "fakes/temp_directory.h"

namespace tarnovelle::platform {
namespace {

constexpr uid_t kNobody = 65534;

// Runs `what` in a child process that has become another user, and gives back what it returned;
// "<failed>" when the child could not become that user.
std::string AsUser(uid_t uid, const std::function<std::string()>& what) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "<failed>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    std::string answer = "<failed>";
    // The group has to change first: once the user id is no longer root's, setresgid would be
    // refused.
    if (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0) answer = what();
    [[maybe_unused]] ssize_t w = write(pipe_fds[1], answer.data(), answer.size());
    // Leaves without running destructors or exit handlers, so the child cannot remove temporary
    // directories that the parent still uses.
    _exit(0);
  }
  // While the parent kept this write end open, the read loop below would never see end of file.
  close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  // Drains the pipe before waiting; a child with more to say than the pipe holds could otherwise
  // never finish.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  close(pipe_fds[0]);
  waitpid(pid, nullptr, 0);
  return answer;
}

// Sets one environment variable, or unsets it for a null value, and restores the earlier state at
// the end of the scope.
class EnvironmentValue {
 public:
  EnvironmentValue(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Copied, because the pointer from getenv need not stay valid after setenv. had_ keeps "was
    // unset" apart from "was empty".
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvironmentValue() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied: the name must outlive this object, as the string literals used here do.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(InstallPaths, ADirectoryIsTheProgramsOwnOnlyOutsideUsrAndWhenItIsAUsableDirectory) {
  fakes::TempDirectory temp;
  fakes::WriteFileBytes(temp / "file", {});
  struct Case {
    std::string dir;
    bool own;
  };
  const Case cases[] = {
      {temp.dir(), true},
      {temp.path(), true},
      {"/usr/lib/tarnovelle/", false},
      {"/usr/", false},
      {"/usr", false},
      {temp / "missing/", false},
      {temp / "file/", false},
      {"relative/dir/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsProgramOwnDirectory(c.dir), c.own) << c.dir;
  }
}

TEST(InstallPaths, AnotherUsersDirectoryIsOwnOnlyWhenTheyMayWriteItOrOwnIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to look through another user's eyes";
  fakes::TempDirectory temp;
  // The other user must be able to pass through the parent directory, or every lookup below it
  // would fail for the wrong reason.
  chmod(temp.path().c_str(), 0755);
  const std::string roots = temp / "roots/";
  const std::string open = temp / "open/";
  const std::string theirs = temp / "theirs/";
  mkdir(roots.c_str(), 0755);
  mkdir(open.c_str(), 0777);
  // mkdir's mode is cut by the umask, 0777 becoming 0755 under 022; chmod's is not.
  chmod(open.c_str(), 0777);
  // Without any write bit, only ownership can make this directory count as the user's own.
  mkdir(theirs.c_str(), 0555);
  ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);

  const auto own = [](const std::string& dir) {
    // Captures dir by value, since the returned function outlives the reference. The answer is a
    // word because AsUser carries only strings, and "<failed>" then matches neither.
    return [dir] { return std::string(IsProgramOwnDirectory(dir) ? "own" : "installed"); };
  };
  EXPECT_EQ(AsUser(kNobody, own(roots)), "installed");
  EXPECT_EQ(AsUser(kNobody, own(open)), "own");
  EXPECT_EQ(AsUser(kNobody, own(theirs)), "own");
  // Root may write anywhere, so outside /usr every directory is root's own.
  EXPECT_TRUE(IsProgramOwnDirectory(theirs));
}

TEST(InstallPaths, AnInstalledCopysSettingsGoToTheUsersConfigurationDirectory) {
  if (geteuid() == 0) {
    EXPECT_EQ(InstalledSettingsDirectory(), "/etc/tarnovelle/");
    EXPECT_EQ(AsUser(kNobody,
                     [] {
                       // Set inside the child, so the parent's environment stays as it was.
                       EnvironmentValue config("XDG_CONFIG_HOME", "/srv/config");
                       return InstalledSettingsDirectory();
                     }),
              "/srv/config/tarnovelle/");
    return;
  }
  struct Case {
    const char* config_home;
    const char* home;
    std::string expected;
  };
  // A closing slash is not doubled, and a relative XDG_CONFIG_HOME counts as unset, which leads to
  // .config under HOME.
  const Case cases[] = {
      {"/srv/config", "/home/someone", "/srv/config/tarnovelle/"},
      {"/srv/config/", "/home/someone", "/srv/config/tarnovelle/"},
      {"relative", "/home/someone", "/home/someone/.config/tarnovelle/"},
      {nullptr, "/home/someone", "/home/someone/.config/tarnovelle/"},
  };
  for (const Case& c : cases) {
    EnvironmentValue config("XDG_CONFIG_HOME", c.config_home);
    EnvironmentValue home("HOME", c.home);
    EXPECT_EQ(InstalledSettingsDirectory(), c.expected) << (c.config_home ? c.config_home : "-");
  }
}

TEST(InstallPaths, TheSettingsStayBesideAProgramThatOwnsItsDirectory) {
  fakes::TempDirectory program;
  fakes::TempDirectory config;
  const std::string installed = config / "tarnovelle/";
  EXPECT_EQ(SettingsDirectory(program.dir(), installed), program.dir());
  EXPECT_EQ(SettingsDirectory(program.path(), installed), program.dir());
  EXPECT_FALSE(fakes::FileExists(installed)) << "made although unused";
}

TEST(InstallPaths, AnInstalledCopysDirectoryIsMadeWhenMissing) {
  fakes::TempDirectory config;
  // Two levels are missing here and both must be made. The path has no closing slash, while the
  // result has one.
  const std::string installed = config / "deeper/tarnovelle";
  EXPECT_EQ(SettingsDirectory("/usr/lib/tarnovelle/", installed), installed + "/");
  struct stat st {};
  ASSERT_EQ(stat(installed.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 022 covers the write bits of group and others.
  EXPECT_EQ(st.st_mode & 022, 0u) << "others may write the settings";
  // Made already: found again, unchanged.
  EXPECT_EQ(SettingsDirectory("/usr/lib/tarnovelle/", installed + "/"), installed + "/");
}

TEST(InstallPaths, WithNoConfigurationDirectoryTheSettingsStayBesideTheProgram) {
  // Neither an empty nor a relative directory is usable, so the program's own directory is
  // returned even though it lies under /usr.
  EXPECT_EQ(SettingsDirectory("/usr/lib/tarnovelle/", ""), "/usr/lib/tarnovelle/");
  EXPECT_EQ(SettingsDirectory("/usr/lib/tarnovelle/", "relative/"), "/usr/lib/tarnovelle/");
}

}  // namespace
}  // namespace tarnovelle::platform
