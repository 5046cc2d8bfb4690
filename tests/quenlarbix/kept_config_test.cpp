// The kept configuration: what a restart finds, what a damaged file does, and that the engine is
// given exactly what was accepted last.
#include "quenlarbix/kept_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "quenlarbix/memory_engine.h"

namespace quenlarbix {
namespace {

namespace fs = std::filesystem;
namespace drv = tarnovelle::driver;

// Saves, reloads and damages a configuration record on the real file system, then checks the
// engine wrapper that relies on it. Each test starts from an empty directory of its own, and path_
// names the record inside it. Record tests go through KeptConfigFile's Save and Load and look at
// what is left on disk. Wrapper tests put a KeepingEngine in front of a MemoryEngine and compare
// the engine's state, the lines gathered in log_ and the file.
class KeptConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kept-config-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run killed before TearDown, under a process id since reused, may have left files here; a
    // stale record would then be loaded as if this test had saved it.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "quenlarbix.config").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static drv::DriverConfig Config(std::uint8_t fill) {
    drv::DriverConfig config;
    // Filling the raw bytes covers any padding too, so memcmp over the whole struct gives a
    // definite answer: equal for the same fill, different for another.
    std::memset(&config, fill, sizeof config);
    return config;
  }
  void Write(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  LogSink Collect() {
    // Copies each line, as the view need not outlive the call. The sink points at the fixture,
    // which outlives the engines that tests create in their bodies.
    return [this](std::string_view line) { log_.emplace_back(line); };
  }
  std::string Log() const {
    std::string all;
    for (const auto& line : log_) all += line + "\n";
    return all;
  }

  fs::path dir_;
  std::string path_;
  std::vector<std::string> log_;
};

TEST_F(KeptConfigTest, SavedRecordReadsBackWholeAndPrivate) {
  KeptConfig kept{Config(0x5A), 1, 1'700'000'000};
  std::string error;
  ASSERT_TRUE(KeptConfigFile(path_).Save(kept, &error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), kKeptConfigFileSize);
  EXPECT_FALSE(fs::exists(path_ + ".new"));

  const auto loaded = KeptConfigFile(path_).Load();
  ASSERT_TRUE(loaded.kept) << loaded.problem;
  EXPECT_EQ(std::memcmp(&loaded.kept->config, &kept.config, sizeof kept.config), 0);
  EXPECT_EQ(loaded.kept->flag, 1u);
  EXPECT_EQ(loaded.kept->accepted_at, 1'700'000'000);
}

// Planted under the record's name or its temporary one: nothing blocks, no link is followed, and
// no other file is written through a name left in the directory.
TEST_F(KeptConfigTest, PlantedFilesNeitherBlockNorRedirectTheRecord) {
  const std::string victim = (dir_ / "victim").string();
  // Has to be the name Save writes to first; under any other name the last four cases would plant
  // something Save never meets.
  const std::string temporary = path_ + ".new";
  const KeptConfig kept{Config(0x33), 1, 7};
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a FIFO as the record", [&] { mkfifo(path_.c_str(), 0600); }},
      {"a link to another file as the record", [&] { symlink(victim.c_str(), path_.c_str()); }},
      {"a FIFO as the temporary file", [&] { mkfifo(temporary.c_str(), 0600); }},
      {"a link as the temporary file", [&] { symlink(victim.c_str(), temporary.c_str()); }},
      {"a hard link to another file as the temporary file",
       [&] { link(victim.c_str(), temporary.c_str()); }},
      {"a file readable by all as the temporary file",
       [&] { std::ofstream(temporary) << "old", chmod(temporary.c_str(), 0666); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, since the clean-up at the end of the loop removes it, and before
    // planting, because link() needs an existing target.
    std::ofstream(victim) << "victim";
    c.plant();
    // A FIFO opened for reading or writing would hang here.
    const auto loaded = KeptConfigFile(path_).Load();
    EXPECT_FALSE(loaded.kept);
    EXPECT_TRUE(loaded.set_aside_as.empty()) << loaded.set_aside_as;
    std::string error;
    ASSERT_TRUE(KeptConfigFile(path_).Save(kept, &error)) << error;
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "victim");
    struct stat st {};
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Writing into the planted hard link and renaming it would leave the record sharing the
    // victim's inode, with a count of 2.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(fs::exists(temporary));
    const auto again = KeptConfigFile(path_).Load();
    ASSERT_TRUE(again.kept) << again.problem;
    EXPECT_EQ(again.kept->accepted_at, 7);
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
  }
}

TEST_F(KeptConfigTest, DamagedFileIsSetAsideNeverUsed) {
  const std::string good = EncodeKeptConfig({Config(1), 1, 42});
  std::string flipped = good;
  flipped[100] ^= 0x01;
  // A flag of 2 under a checksum that matches it: still refused.
  const std::string bad_flag = EncodeKeptConfig({Config(1), 2, 42});
  std::string wrong_magic = good;
  wrong_magic[0] = 'X';
  std::string wrong_version = good;
  // Neither this edit nor the one to the magic renews the checksum, yet the expected messages name
  // version and magic: those findings come ahead of a checksum mismatch.
  wrong_version[4] = 9;
  const struct {
    const char* what;
    std::string bytes;
    const char* problem;
  } cases[] = {
      {"empty", "", "0 bytes"},
      {"one byte short", good.substr(0, good.size() - 1), "6335 bytes"},
      {"one byte long", good + "x", "6337 bytes"},
      {"a bit flipped", flipped, "checksum"},
      {"flag 2", bad_flag, "shaping flag 2"},
      {"wrong magic", wrong_magic, "not a kept configuration"},
      {"unknown version", wrong_version, "version 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the check for a .damaged file below could pass on one left by the previous
    // round.
    fs::remove(path_ + ".damaged");
    Write(c.bytes);
    const auto loaded = KeptConfigFile(path_).Load();
    EXPECT_FALSE(loaded.kept);
    EXPECT_NE(loaded.problem.find(c.problem), std::string::npos) << loaded.problem;
    EXPECT_EQ(loaded.set_aside_as, path_ + ".damaged");
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_TRUE(fs::exists(path_ + ".damaged"));
  }
}

TEST_F(KeptConfigTest, RestartShapesByWhatWasAcceptedLast) {
  std::int64_t clock = 1000;
  const auto now = [&clock] { return clock; };
  {
    // The block ends the first engine's life as a stop of the service would; what reaches the
    // second one has to come through the file at path_.
    MemoryEngine engine;
    KeepingEngine keeping(engine, KeptConfigFile(path_), Collect(), now);
    keeping.Restore();
    EXPECT_NE(Log().find("502 Bad Gateway"), std::string::npos);
    EXPECT_NE(Log().find("tarnovelle-ctl apply"), std::string::npos);
    EXPECT_FALSE(keeping.config_since());

    keeping.SetShapingFlag(1);  // a flag before any block: nothing to keep yet
    EXPECT_FALSE(fs::exists(path_));
    keeping.SetConfig(Config(7));
    clock = 2000;
    keeping.SetConfig(Config(7));  // sent again: still in use since the first time
    // Config(7) arrives at 1000 and again, byte for byte the same, at 2000: the time stays 1000.
    // Config(8) at 2000 differs, so the time moves to 2000.
    EXPECT_EQ(keeping.config_since(), 1000);
    keeping.SetConfig(Config(8));
    keeping.SetShapingFlag(0);
    EXPECT_EQ(keeping.config_since(), 2000);
    EXPECT_EQ(engine.flag(), 0u);
  }
  log_.clear();
  MemoryEngine engine;
  KeepingEngine keeping(engine, KeptConfigFile(path_), Collect(), now);
  keeping.Restore();
  EXPECT_EQ(engine.config_count(), 1);
  const drv::DriverConfig expected = Config(8);
  EXPECT_EQ(std::memcmp(&engine.config(), &expected, sizeof expected), 0);
  EXPECT_EQ(engine.flag(), 0u);
  EXPECT_EQ(keeping.config_since(), 2000);
  // 2000 seconds after the epoch are 33 minutes and 20 seconds.
  EXPECT_NE(Log().find("since 1970-01-01T00:33:20Z"), std::string::npos) << Log();
}

TEST_F(KeptConfigTest, UnwritableStateDirectoryIsLoggedOnceAndShapingGoesOn) {
  MemoryEngine engine;
  // The parent directory is never created, so opening a file in it fails even for root, whom a
  // read-only mode would not stop.
  KeepingEngine keeping(engine, KeptConfigFile((dir_ / "missing" / "q.config").string()), Collect(),
                        [] { return std::int64_t{1}; });
  keeping.SetConfig(Config(1));
  keeping.SetConfig(Config(2));
  EXPECT_EQ(engine.config_count(), 2);
  EXPECT_EQ(log_.size(), 1u) << Log();
  EXPECT_NE(Log().find("not kept"), std::string::npos);
}

}  // namespace
}  // namespace quenlarbix
