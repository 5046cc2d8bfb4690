/*
 * Checks how an OptionStore loads, saves and applies its six-byte option record. The fixture tests
 * use real files in a temporary directory and compare raw bytes on disk and in memory; the other
 * tests use fakes that fail on demand or log their calls. Loading must keep three outcomes apart:
 * defaults for a missing or read-only file, the bytes that arrived for a short one, and zeros when
 * the read fails. Tests that load set the directory first, since the path is built from it.
 */
#include "settings/option_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fakes/fake_autorun_entry.h"
#include "fakes/fake_file_system.h"
#include "fakes/temp_directory.h"
#include "platform/linux/linux_exclusive_file.h"
#include "platform/linux/xdg_autorun_entry.h"

namespace tarnovelle::settings {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Result = platform::AutorunEntry::Result;
using fakes::ReadFileBytes;
using fakes::WriteFileBytes;

// Copies the record's memory as it stands, so comparisons also cover the reserved byte and the
// order of the two port bytes.
Bytes Image(const OptionRecord& record) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
  return Bytes(p, p + sizeof record);
}

class OptionFileTest : public testing::Test {
 protected:
  // Stands for a program start: only the files and the fakes carry over. The previous store is
  // destroyed, so a reference from an earlier call must not be used again.
  OptionStore& NewStore() {
    store_ = std::make_unique<OptionStore>(files_, autorun_, window_order_, "/opt/tarnovelle");
    store_->SetOptionFileDirectory(dir_.dir());
    return *store_;
  }

  fakes::TempDirectory dir_;
  // Built from dir_, so it has to be declared after it.
  std::string path_ = dir_ / "ShaperOption.dat";
  platform::LinuxExclusiveFileSystem files_;
  fakes::FakeAutorunEntry autorun_;
  fakes::FakeWindowOrder window_order_;
  std::unique_ptr<OptionStore> store_;
};

TEST_F(OptionFileTest, MissingFileIsCreatedAsSixBytesWithPort80) {
  OptionStore& store = NewStore();
  EXPECT_EQ(store.OptionFilePath(), dir_.dir() + "ShaperOption.dat");
  store.LoadOptions();
  EXPECT_EQ(ReadFileBytes(path_), (Bytes{0, 0, 0, 0, 0x00, 0x50}));
  EXPECT_EQ(ServerPortHostOrder(store.GetOptionRecord()), 80);

  OptionStore& again = NewStore();
  again.LoadOptions();
  EXPECT_EQ(Image(again.GetOptionRecord()), (Bytes{0, 0, 0, 0, 0x00, 0x50}));
}

TEST_F(OptionFileTest, FourByteFileLeavesThePortZero) {
  WriteFileBytes(path_, {1, 1, 0, 9});
  OptionStore& store = NewStore();
  store.LoadOptions();
  // The port bytes the file lacks stay zero; the default of 80 does not fill in for a short file.
  EXPECT_EQ(Image(store.GetOptionRecord()), (Bytes{1, 1, 0, 9, 0, 0}));
  EXPECT_EQ(ServerPortHostOrder(store.GetOptionRecord()), 0);
  EXPECT_EQ(ReadFileBytes(path_).size(), 4u);
}

TEST_F(OptionFileTest, Port8080IsStoredHighByteFirstAndTheRestIsKept) {
  WriteFileBytes(path_, {0, 0, 0, 7, 0, 80, 0xEE, 0xFF});
  OptionStore& store = NewStore();
  store.LoadOptions();
  // 8080 is 0x1F90, so the file gets 0x1F at offset 4 and 0x90 at offset 5.
  SetServerPortHostOrder(store.GetOptionRecord(), 8080);
  store.SaveOptions();
  // The reserved byte stays as read, and bytes past the sixth are left alone.
  EXPECT_EQ(ReadFileBytes(path_), (Bytes{0, 0, 0, 7, 0x1F, 0x90, 0xEE, 0xFF}));
}

TEST_F(OptionFileTest, ReadOnlyFileRunsWithTheDefaultsAndIsNeverChanged) {
  WriteFileBytes(path_, {1, 1, 1, 0, 0x1F, 0x90});
  ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
  OptionStore& store = NewStore();
  store.LoadOptions();
  // The stored switches and port 8080 are not taken over, although mode 0444 still allows reading.
  EXPECT_EQ(Image(store.GetOptionRecord()), (Bytes{0, 0, 0, 0, 0x00, 0x50}));
  store.SaveOptions();
  EXPECT_EQ(ReadFileBytes(path_), (Bytes{1, 1, 1, 0, 0x1F, 0x90}));
}

TEST(OptionFileFaultTest, FailedReadLeavesTheRecordZeroAndTheFileAlone) {
  fakes::FakeFileSystem files;
  // With read_limit at 0 the file exists but yields no byte. That differs from a missing file: no
  // port 80 is filled in and nothing is created.
  files.Put("/s/ShaperOption.dat", {1, 1, 1, 1, 1, 1}).read_limit = 0;
  fakes::FakeAutorunEntry autorun;
  fakes::FakeWindowOrder window_order;
  OptionStore store(files, autorun, window_order, "/opt/tarnovelle");
  store.SetOptionFileDirectory("/s/");
  store.LoadOptions();
  EXPECT_EQ(Image(store.GetOptionRecord()), Bytes(6, 0));
  EXPECT_EQ(files.create_calls, 0);
  EXPECT_EQ(files.Find("/s/ShaperOption.dat")->bytes, Bytes(6, 1));
}

struct ApplyCase {
  std::uint8_t autorun;
  std::uint8_t always_on_top;
  std::vector<std::string> calls;
};

// Values such as 2 and 0xFF count as off, so the store has to compare with exactly 1, not with
// nonzero.
TEST(ApplyOptions, OnlyTheValueOneSwitchesAnOptionOn) {
  const ApplyCase cases[] = {
      {1, 1, {"AutorunWrite(Tarnovelle,/opt/my programs/tarnovelle)", "AlwaysOnTop(1)"}},
      {0, 0, {"AutorunDelete(Tarnovelle)", "AlwaysOnTop(0)"}},
      {2, 2, {"AutorunDelete(Tarnovelle)", "AlwaysOnTop(0)"}},
      {0xFF, 1, {"AutorunDelete(Tarnovelle)", "AlwaysOnTop(1)"}},
  };
  for (const ApplyCase& c : cases) {
    // Both fakes write to one log, so the order between them is checked too: autorun first, then
    // the window order.
    fakes::CallLog log;
    fakes::FakeFileSystem files;
    fakes::FakeAutorunEntry autorun(log);
    fakes::FakeWindowOrder window_order(log);
    OptionStore store(files, autorun, window_order, "/opt/my programs/tarnovelle");
    store.GetOptionRecord().autorun = c.autorun;
    store.GetOptionRecord().always_on_top = c.always_on_top;
    EXPECT_EQ(store.ApplyOptions(), Result::kDone);
    EXPECT_EQ(log.entries(), c.calls)
        << "autorun " << int(c.autorun) << ", on top " << int(c.always_on_top);
  }
}

TEST(ApplyOptions, FailedAutorunWriteIsReturnedAndTheWindowOrderStillApplied) {
  fakes::FakeFileSystem files;
  fakes::FakeAutorunEntry autorun;
  fakes::FakeWindowOrder window_order;
  OptionStore store(files, autorun, window_order, "/opt/tarnovelle");
  store.GetOptionRecord().autorun = 1;
  store.GetOptionRecord().always_on_top = 1;
  // The failure must not cut ApplyOptions short: the window order is still set, and the autorun
  // result is what comes back.
  autorun.set_result(Result::kWriteFailed);
  EXPECT_EQ(store.ApplyOptions(), Result::kWriteFailed);
  EXPECT_TRUE(window_order.on_top());
  autorun.set_result(Result::kNoList);
  EXPECT_EQ(store.ApplyOptions(), Result::kNoList);
}

TEST(ApplyOptions, AutorunEntryFollowsTheOptionInARealAutostartDirectory) {
  fakes::TempDirectory dir;
  const std::string entry = dir / "Tarnovelle.desktop";
  fakes::FakeFileSystem files;
  platform::XdgAutorunEntry autorun(dir.path());
  fakes::FakeWindowOrder window_order;

  // Another copy of the program left an entry; starting with autorun off removes it.
  WriteFileBytes(entry, {'x'});
  // The fake file system holds no option file, so loading gives the defaults, where autorun is 0
  // and applying deletes the entry.
  OptionStore store(files, autorun, window_order, "/opt/tarnovelle/tarnovelle");
  store.SetOptionFileDirectory("/opt/tarnovelle/");
  store.LoadOptions();
  EXPECT_EQ(store.ApplyOptions(), Result::kDone);
  EXPECT_FALSE(fakes::FileExists(entry));

  store.GetOptionRecord().autorun = 1;
  EXPECT_EQ(store.ApplyOptions(), Result::kDone);
  const Bytes bytes = ReadFileBytes(entry);
  // The line breaks on both sides make this the whole Exec line, with the path in quotes.
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("\nExec=\"/opt/tarnovelle/tarnovelle\"\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnovelle::settings
