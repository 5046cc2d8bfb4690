/*
 * Writes desktop entries into a temporary directory, reads the files back and checks that a
 * desktop would start exactly the path that was put in. Reading back takes two steps in a fixed
 * order: EntryValue finds a key and undoes the string escapes of the file, then ExecArguments
 * undoes the quoting and doubled percent signs of the Exec value. Other tests put obstacles in the
 * way of Write and Delete and compare both the result and what is left on disk. The last one hands
 * an entry to the gio launcher, as a check that does not depend on the parsers here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_directory.h"
#include "platform/linux/xdg_autorun_entry.h"

namespace tarnovelle::platform {
namespace {

using Result = AutorunEntry::Result;

// A file that cannot be opened reads as an empty string, so a missing entry shows up as a failed
// comparison in the caller.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of a key in the [Desktop Entry] group, with the string escapes undone.
std::optional<std::string> EntryValue(const std::string& entry, const std::string& key) {
  std::istringstream lines(entry);
  std::string line;
  bool in_group = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    // The search is tied to position 0, so "Exec" does not match a line such as "TryExec=...".
    // Keys of other groups are passed over.
    if (!in_group || line.rfind(key + "=", 0) != 0) continue;
    std::string value;
    for (std::size_t i = key.size() + 1; i < line.size(); ++i) {
      if (line[i] != '\\' || i + 1 == line.size()) {
        value += line[i];
        continue;
      }
      // The escaped character is consumed together with its backslash. So a doubled backslash
      // before an "s" gives one backslash and a plain "s", not a backslash and a space.
      const char next = line[++i];
      value += next == 's'   ? ' '
               : next == 'n' ? '\n'
               : next == 't' ? '\t'
               : next == 'r' ? '\r'
                             : next;
    }
    return value;
  }
  // No value at all is kept apart from an empty one: "Exec=" gives an empty string, a missing key
  // gives nothing.
  return std::nullopt;
}

// The arguments of an Exec value as a desktop would pass them on: quoting undone, then "%%" as
// the one field code allowed here. Any other field code or a bad quote fails the test.
std::vector<std::string> ExecArguments(const std::string& exec) {
  std::vector<std::string> args;
  std::string current;
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    // Inside quotes a space belongs to the argument, and a backslash escapes only the four
    // characters listed below; before anything else it stands for itself. One backslash in a path
    // takes four in the file: EntryValue leaves two, and this step leaves one.
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() &&
                 std::string("\"`$\\").find(exec[i + 1]) != std::string::npos) {
        current += exec[++i];
      } else {
        current += c;
      }
    } else if (c == ' ') {
      // in_arg, not the length of current, decides whether there is an argument: a quoted empty
      // string counts as one, while a run of spaces adds none.
      if (in_arg) args.push_back(current);
      current.clear();
      in_arg = false;
    } else {
      in_arg = true;
      if (c == '"') {
        quoted = true;
      } else {
        current += c;
      }
    }
  }
  EXPECT_FALSE(quoted) << "unterminated quote in " << exec;
  if (in_arg) args.push_back(current);
  // Percent signs come last, on arguments already split and unquoted. "/srv/100%%/x" becomes
  // "/srv/100%/x", and skipping the second sign makes "%%%%" come out as two.
  for (std::string& arg : args) {
    std::string expanded;
    for (std::size_t i = 0; i < arg.size(); ++i) {
      if (arg[i] != '%') {
        expanded += arg[i];
      } else if (i + 1 < arg.size() && arg[i + 1] == '%') {
        expanded += '%';
        ++i;
      } else {
        ADD_FAILURE() << "field code in " << exec;
      }
    }
    arg = expanded;
  }
  return args;
}

class XdgAutorunEntryTest : public testing::Test {
 protected:
  std::string EntryPath() const { return dir_ / "Tarnovelle.desktop"; }

  // Must stay before entry_: members are initialised in the order of declaration, and entry_ takes
  // its path from here.
  fakes::TempDirectory dir_;
  XdgAutorunEntry entry_{dir_.path()};
};

TEST_F(XdgAutorunEntryTest, ExecStartsExactlyThePathHowEverItIsSpelt) {
  // Each path holds something that one of the layers could misread: spaces, quotes, shell
  // expansions, field codes, text that looks like an escape, bytes outside ASCII.
  const std::string paths[] = {
      "/opt/tarnovelle/bin/tarnovelle", "/home/admin/My Programs/tarnovelle",
      "/srv/a\"b'c/tarnovelle",         "/srv/$HOME/`id`/tarnovelle",
      "/srv/100%/%f %u %%/tarnovelle",  "/srv/back\\slash\\\\two/\\s\\n/tarnovelle",
      "/srv/站点 程序/tarnovelle",      "/srv/;|&<>~*?#()/tarnovelle",
  };
  for (const std::string& path : paths) {
    ASSERT_EQ(entry_.Write("Tarnovelle", path), Result::kDone) << path;
    const std::string entry = ReadText(EntryPath());
    EXPECT_EQ(EntryValue(entry, "Type"), "Application");
    const std::optional<std::string> exec = EntryValue(entry, "Exec");
    ASSERT_TRUE(exec.has_value()) << entry;
    // Comparing the whole list also catches a path that fell apart into several arguments.
    EXPECT_EQ(ExecArguments(*exec), std::vector<std::string>{path}) << "Exec=" << *exec;
  }
}

TEST_F(XdgAutorunEntryTest, WritingAgainReplacesTheEntryWithTheNewPath) {
  ASSERT_EQ(entry_.Write("Tarnovelle", "/old/place/tarnovelle"), Result::kDone);
  ASSERT_EQ(entry_.Write("Tarnovelle", "/new/place/tarnovelle"), Result::kDone);
  EXPECT_EQ(ExecArguments(*EntryValue(ReadText(EntryPath()), "Exec")),
            std::vector<std::string>{"/new/place/tarnovelle"});
  struct stat st {};
  ASSERT_EQ(::stat(EntryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // readable by the desktop of every user
}

TEST_F(XdgAutorunEntryTest, PathThatAnEntryCannotHoldIsAFailedWriteAndLeavesTheOldEntry) {
  ASSERT_EQ(entry_.Write("Tarnovelle", "/good/tarnovelle"), Result::kDone);
  const std::string before = ReadText(EntryPath());
  // Unescaped, the newline would add a second Exec line of the path's choosing. The bytes B5 E3
  // are not valid UTF-8, as B5 cannot begin a character.
  for (const std::string path : {"/bad\nExec=/evil/tarnovelle", "/bad\tpath", "/a=b/tarnovelle",
                                 "/bad/\xB5\xE3/tarnovelle", ""}) {
    EXPECT_EQ(entry_.Write("Tarnovelle", path), Result::kWriteFailed)
        << testing::PrintToString(path);
  }
  EXPECT_EQ(ReadText(EntryPath()), before);
}

TEST_F(XdgAutorunEntryTest, FailedWriteAndFailedDeleteAreToldApartAndLeaveNoTemporaryFile) {
  // A directory in the entry's place can neither be replaced by a file nor unlinked.
  ASSERT_EQ(::mkdir(EntryPath().c_str(), 0755), 0);
  EXPECT_EQ(entry_.Write("Tarnovelle", "/opt/tarnovelle"), Result::kWriteFailed);
  EXPECT_EQ(entry_.Delete("Tarnovelle"), Result::kDeleteFailed);
  std::vector<std::string> names;
  // Listing the directory finds a leftover whatever its name; the one name expected is the
  // obstacle itself.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"Tarnovelle.desktop"});
}

TEST_F(XdgAutorunEntryTest, DeleteRemovesTheEntryAndAMissingOneIsNoError) {
  ASSERT_EQ(entry_.Write("Tarnovelle", "/opt/tarnovelle"), Result::kDone);
  EXPECT_EQ(entry_.Delete("Tarnovelle"), Result::kDone);
  EXPECT_FALSE(fakes::FileExists(EntryPath()));
  EXPECT_EQ(entry_.Delete("Tarnovelle"), Result::kDone);
}

TEST_F(XdgAutorunEntryTest, MissingDirectoryIsMadePrivateWithItsParentsWhenAnEntryIsWritten) {
  const std::string config = dir_ / "config";
  const std::string missing = config + "/autostart";
  XdgAutorunEntry entry(missing);
  EXPECT_EQ(entry.Delete("Tarnovelle"), Result::kDone);  // nothing there to delete
  EXPECT_FALSE(fakes::FileExists(config)) << "a delete makes nothing";

  ASSERT_EQ(entry.Write("Tarnovelle", "/opt/tarnovelle"), Result::kDone);
  EXPECT_TRUE(fakes::FileExists(missing + "/Tarnovelle.desktop"));
  for (const std::string& made : {config, missing}) {
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    // The mask takes in the setuid, setgid and sticky bits too, so 0700 has to be the whole mode.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
  }
}

TEST_F(XdgAutorunEntryTest, FileInTheDirectorysPlaceIsNoList) {
  const std::string file = dir_ / "autostart";
  fakes::WriteFileBytes(file, {1, 2});
  XdgAutorunEntry entry(file);
  // kNoList means the directory itself cannot be used, unlike kWriteFailed and kDeleteFailed,
  // which concern the entry in it.
  EXPECT_EQ(entry.Write("Tarnovelle", "/opt/tarnovelle"), Result::kNoList);
  EXPECT_EQ(entry.Delete("Tarnovelle"), Result::kNoList);
  EXPECT_EQ(fakes::ReadFileBytes(file), (std::vector<std::uint8_t>{1, 2}));
}

// Someone else's directory or file behind a link stays as it was, whatever the entry does.
TEST_F(XdgAutorunEntryTest, SymbolicLinksAreNeverFollowed) {
  const std::string elsewhere = dir_ / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  const std::string victim = elsewhere + "/Tarnovelle.desktop";
  fakes::WriteFileBytes(victim, {'v'});

  const std::string linked_dir = dir_ / "linked";
  ASSERT_EQ(::symlink(elsewhere.c_str(), linked_dir.c_str()), 0);
  XdgAutorunEntry through_link(linked_dir);
  EXPECT_EQ(through_link.Write("Tarnovelle", "/opt/tarnovelle"), Result::kNoList);
  EXPECT_EQ(through_link.Delete("Tarnovelle"), Result::kNoList);

  ASSERT_EQ(::symlink(victim.c_str(), EntryPath().c_str()), 0);
  EXPECT_EQ(entry_.Write("Tarnovelle", "/opt/tarnovelle"), Result::kDone);
  struct stat st {};
  ASSERT_EQ(::lstat(EntryPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the entry replaces the link";
  // The write left a regular file here, so the link is put back to let Delete meet one as well.
  ASSERT_EQ(::unlink(EntryPath().c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), EntryPath().c_str()), 0);
  EXPECT_EQ(entry_.Delete("Tarnovelle"), Result::kDone);
  EXPECT_FALSE(fakes::FileExists(EntryPath()));
  EXPECT_EQ(fakes::ReadFileBytes(victim), std::vector<std::uint8_t>{'v'});
  EXPECT_EQ(std::filesystem::directory_iterator(elsewhere)->path(), victim);
}

TEST_F(XdgAutorunEntryTest, DirectoryWithoutWriteAccessIsNoListForOrdinaryUsers) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any directory";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0555), 0);
  // An EXPECT, so that a failure still reaches the chmod below that gives write access back.
  EXPECT_EQ(entry_.Write("Tarnovelle", "/opt/tarnovelle"), Result::kNoList);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
}

TEST(DefaultAutostartDirectory, RootUsesTheSystemWideListOthersTheirOwn) {
  const std::string directory = DefaultAutostartDirectory();
  if (::geteuid() == 0) {
    EXPECT_EQ(directory, "/etc/xdg/autostart");
    return;
  }
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  // A value that is unset, empty or relative does not count, and the directory under the home is
  // expected instead.
  if (config_home != nullptr && config_home[0] == '/') {
    EXPECT_EQ(directory, std::string(config_home) + "/autostart");
  } else {
    EXPECT_TRUE(directory.ends_with("/.config/autostart")) << directory;
  }
}

// A real desktop launcher reads the entry and must start exactly the program at the odd path.
TEST_F(XdgAutorunEntryTest, DesktopLauncherStartsTheProgramAtAnOddPath) {
  if (::system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "gio is not installed";
  // No "%" here: GLib checks that the program exists before it expands "%%" back to "%", so it
  // refuses such an entry although it would start the right file; the parse test above covers "%".
  const std::string program_dir = dir_ / "we ird\"$`\\x 站点";
  ASSERT_TRUE(std::filesystem::create_directory(program_dir));
  const std::string program = program_dir + "/p'r;o g";
  const std::string marker = dir_ / "started";
  {
    // The inner block closes the script before it is launched: its text is flushed by then, and
    // Linux refuses to run a file still open for writing.
    std::ofstream script(program);
    // The script records $0, the path it was started by, so the marker shows which program ran and
    // not just that one did.
    script << "#!/bin/sh\necho \"$0\" > '" << marker << "'\n";
  }
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(entry_.Write("Tarnovelle", program), Result::kDone);

  const std::string command = "gio launch '" + EntryPath() + "' >/dev/null 2>&1";
  ASSERT_EQ(::system(command.c_str()), 0) << ReadText(EntryPath());
  // The launcher does not wait for the program; give it time to write its mark.
  for (int i = 0; i < 200 && !fakes::FileExists(marker); ++i) {
    // 200 rounds of 50 ms wait ten seconds at most; a marker that never comes then reads as empty
    // and fails the comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ReadText(marker), program + "\n");
}

}  // namespace
}  // namespace tarnovelle::platform
