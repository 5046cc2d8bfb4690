// The service's command line and the check of its settings file: what an administrator types
// before a start, and what they read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quenlarbix/service.h"

namespace quenlarbix {
namespace {

// Puts a program name in front, because the parser is handed an argc and argv pair as main gets
// it: {"--check"} becomes a count of 2. The vector is taken by value, so the insertion leaves the
// caller's table row as it was.
std::optional<ServiceOptions> Parse(std::vector<const char*> args, std::string* error) {
  args.insert(args.begin(), "quenlarbix");
  return ParseServiceOptions(static_cast<int>(args.size()), args.data(), error);
}

TEST(ServiceOptions, CommandLines) {
  struct Case {
    std::vector<const char*> args;
    // When not empty, a piece of text that the parser's error must contain, not the whole message.
    const char* error;  // empty: accepted
  } cases[] = {
      {{"--runtime-dir", "/r"}, ""},
      {{"--runtime-dir=/r", "--service-name", "q2", "--state-dir", "/s", "--config", "/c"}, ""},
      {{"--check"}, ""},
      {{"--check", "--config", "/c"}, ""},
      {{"-t", "--config=/c"}, ""},
      {{"--version"}, ""},
      {{}, "--runtime-dir is required"},
      {{"--runtime-dir", "/r", "--config"}, "--config needs a value"},
      {{"--check", "--config="}, "--config needs a value"},
      {{"--runtime-dir", "/r", "--bogus"}, "unknown argument: --bogus"},
      {{"--runtime-dir", "/r", "--service-name", "../x"}, "not a usable service name"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto options = Parse(c.args, &error);
    // Labels failures with the row's first argument; the row with no arguments has no element 0 to
    // read, hence the check.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(options) << error;
    } else {
      EXPECT_FALSE(options);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  // The table only shows that a line is accepted. This part checks that values land in the
  // options, from both the "--name=value" and the "--name value" form.
  std::string error;
  const auto full = Parse({"--runtime-dir=/r", "--state-dir", "/s", "--config", "/c"}, &error);
  // Stops the test here on a refusal, since the lines below dereference the optional.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->state_dir, "/s");
  EXPECT_EQ(SettingsFile(*full), "/c");
}

class SettingsCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory;
    // tests within one process reuse the name, which TearDown clears between them.
    dir_ = std::filesystem::temp_directory_path() / ("settings-check-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs --check on text and returns its exit status, with what it printed.
  int Check(const std::string& text, std::string* printed) {
    const auto file = dir_ / "quenlarbix.conf";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before CheckSettings reads it.
    std::ofstream(file) << text;
    ServiceOptions options;
    options.config_file = file.string();
    // Serves as both output streams, so the caller sees everything printed in one text, whichever
    // stream it went to.
    std::FILE* out = std::tmpfile();
    const int status = CheckSettings(options, out, out);
    // Going from writing to reading on one stream needs a reposition, and the read must start at
    // the first byte.
    std::rewind(out);
    char buffer[4096];
    // Takes the length from fread, as the buffer has no terminator; output past 4096 bytes would
    // be cut off.
    printed->assign(buffer, std::fread(buffer, 1, sizeof buffer, out));
    std::fclose(out);
    return status;
  }

  std::filesystem::path dir_;
};

TEST_F(SettingsCheck, NamesEachErrorWithItsLineAndFails) {
  std::string printed;
  // The two literals join into six lines: 1 is a comment, 3 is valid, and 2, 4, 5 and 6 each hold
  // a different mistake.
  EXPECT_EQ(Check("# the proxy\nlisen_address = 127.0.0.1\nlisten_port = 8001\n"
                  "listen_address = www.example\nmax_connections = 0\nnot a line\n",
                  &printed),
            1);
  const std::string file = (dir_ / "quenlarbix.conf").string();
  for (const std::string& expected :
       {file + ":2: unknown key lisen_address", file + ":4: bad value for listen_address",
        file + ":5: bad value for max_connections", file + ":6: not \"key = value\"",
        std::string("test failed")}) {
    EXPECT_NE(printed.find(expected), std::string::npos) << expected << "\n" << printed;
  }
  EXPECT_EQ(printed.find(":3:"), std::string::npos) << printed;
}

TEST_F(SettingsCheck, AcceptsAGoodFileAndNamesAMissingOne) {
  std::string printed;
  EXPECT_EQ(Check("listen_address = ::1\nlisten_port = 8001\n", &printed), 0) << printed;
  EXPECT_NE(printed.find("test is successful"), std::string::npos) << printed;

  ServiceOptions named;
  named.config_file = (dir_ / "missing.conf").string();
  std::vector<std::string> errors;
  EXPECT_FALSE(ReadSettings(named, &errors));
  // Must hold before errors[0] is read.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("missing.conf: cannot read it"), std::string::npos) << errors[0];
}

// The file steers a service that may run as root: one that others may write is not used at all,
// neither by --check nor by a start, which then runs on every default.
TEST_F(SettingsCheck, RefusesAFileOthersMayWrite) {
  const auto file = dir_ / "quenlarbix.conf";
  // The content is valid, so only the permissions can be the reason for a refusal.
  std::ofstream(file) << "listen_port = 8001\n";
  std::filesystem::permissions(file, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  ServiceOptions options;
  options.config_file = file.string();
  std::vector<std::string> errors;
  EXPECT_FALSE(ReadSettings(options, &errors));
  ASSERT_EQ(errors.size(), 1u);
  // Position 0 means that the message begins with the file's path.
  EXPECT_EQ(errors[0].find(file.string() + " may be written by other users"), 0u) << errors[0];
}

}  // namespace
}  // namespace quenlarbix
