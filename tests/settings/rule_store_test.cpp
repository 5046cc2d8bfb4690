/*
 * Checks how a RuleStore moves the rule table between memory and its file, which holds the table's
 * bytes at fixed offsets. One fixture works on real files with real locks, the other on a fake
 * file system that fails part way. A missing file gives the defaults and is created, a read-only
 * or held one gives the defaults and stays untouched, and one that opens fills a zeroed table with
 * the bytes that arrive. Saving overwrites the front of the file and never shortens it.
 */
#include "settings/rule_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/code_page.h"
#include "common/text_field.h"
#include "fakes/fake_file_system.h"
#include "fakes/temp_directory.h"
#include "platform/linux/linux_exclusive_file.h"

namespace tarnovelle::settings {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fakes::ReadFileBytes;
using fakes::WriteFileBytes;

constexpr std::size_t kSize = sizeof(RuleTable);

// Compares the table as raw memory, so a change in field order or size shows up against the
// offsets written out in the tests.
Bytes Image(const RuleTable& table) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&table);
  return Bytes(p, p + sizeof table);
}

// Copies the bytes because an offset into a byte vector need not be aligned for a 32-bit access.
// The value keeps the machine's byte order, as the table in memory does. The caller must leave
// four bytes after offset.
void PutU32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, 4);
}

// Bytes 0, 1, 2, ... as a file's content, so that every offset shows where it came from.
Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  // Gives 1, 8, 15 and so on, modulo 256. As 7 is odd, a value comes back only after 256 bytes, so
  // content shifted by a few bytes is noticed.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

// The default table written out by hand from its offsets.
Bytes DefaultImage() {
  Bytes bytes(kSize, 0);
  const std::string name =
      "\xD5\xBE\xB5\xE3"
      "example.com";  // "站点example.com"
  const std::string hosts = "example.com;example.cn;example.net.cn";
  std::memcpy(bytes.data() + 0, name.data(), name.size());
  std::memcpy(bytes.data() + 40, hosts.data(), hosts.size());
  // A site entry is a 40-byte name, 256 bytes of hosts and a 4-byte limit, which puts the first
  // limit at 296. 153600 is 150 * 1024.
  PutU32(bytes, 296, 153600);
  // The site count follows 100 entries of 300 bytes each.
  PutU32(bytes, 30000, 1);
  // 200 * 1024 here and 350 * 1024 in the next field.
  PutU32(bytes, 31704, 204800);
  PutU32(bytes, 31708, 358400);
  return bytes;
}

// Holds an exclusive flock through an open file description of its own, as another process would.
class OtherHolder {
 public:
  // EXPECT is used because gtest's ASSERT macros return from the function, which a constructor
  // does not allow. LOCK_NB makes a lock conflict fail at once instead of hanging the test.
  explicit OtherHolder(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  // Closing the only descriptor of this open file also releases its flock.
  ~OtherHolder() { ::close(fd_); }

 private:
  int fd_;
};

class RuleFileTest : public testing::Test {
 protected:
  // Each call acts as a program start: the old store is destroyed and only the file carries over.
  // References into the earlier store's table are dead afterwards.
  RuleStore& NewStore() {
    store_ = std::make_unique<RuleStore>(files_);
    store_->SetRuleFileDirectory(dir_.dir());
    return *store_;
  }

  fakes::TempDirectory dir_;
  std::string path_ = dir_ / "ShaperRule.dat";
  platform::LinuxExclusiveFileSystem files_;
  std::unique_ptr<RuleStore> store_;
};

TEST_F(RuleFileTest, PathIsTheDirectoryFollowedDirectlyByTheFileName) {
  RuleStore store(files_);
  // No separator is added, so the directory has to end in a slash.
  store.SetRuleFileDirectory("/opt/tarnovelle/");
  EXPECT_EQ(store.RuleFilePath(), "/opt/tarnovelle/ShaperRule.dat");
}

TEST_F(RuleFileTest, MissingFileGivesTheDefaultsAndIsCreatedWithExactlyThem) {
  RuleStore& store = NewStore();
  store.LoadRules();
  EXPECT_EQ(Image(store.GetRuleTable()), DefaultImage());
  EXPECT_EQ(ReadFileBytes(path_), DefaultImage());

  RuleStore& again = NewStore();
  again.LoadRules();
  EXPECT_EQ(Image(again.GetRuleTable()), DefaultImage());
}

TEST_F(RuleFileTest, DefaultSiteReadsAsItsUnicodeNameAndThreeHosts) {
  RuleTable table;
  SetDefaultRules(table);
  // The name field holds CP936 bytes and needs converting before it can be compared with UTF-8
  // text.
  EXPECT_EQ(Cp936ToUtf8(ReadTextField(table.sites[0].name)), "站点example.com");
  EXPECT_EQ(ReadTextField(table.sites[0].hosts), "example.com;example.cn;example.net.cn");
  EXPECT_EQ(SitesInUse(table), 1u);
  EXPECT_EQ(ContentTypesInUse(table), 0u);
}

TEST_F(RuleFileTest, EmptyFileGivesAnAllZeroTableAndStaysEmptyUntilSaved) {
  WriteFileBytes(path_, {});
  RuleStore& store = NewStore();
  store.LoadRules();
  // An empty file counts as present, so the table is zero and the defaults are not used.
  EXPECT_EQ(Image(store.GetRuleTable()), Bytes(kSize, 0));
  EXPECT_TRUE(ReadFileBytes(path_).empty());

  store.SaveRules();
  EXPECT_EQ(ReadFileBytes(path_), Bytes(kSize, 0));
}

TEST_F(RuleFileTest, ShortFileFillsTheFrontAndLeavesZerosBehind) {
  WriteFileBytes(path_, Pattern(100));
  RuleStore& store = NewStore();
  store.LoadRules();
  Bytes expected(kSize, 0);
  // Bytes 0 to 99 come from the file; everything behind them must be zero, not default values.
  std::copy_n(Pattern(100).begin(), 100, expected.begin());
  EXPECT_EQ(Image(store.GetRuleTable()), expected);
  EXPECT_EQ(ReadFileBytes(path_), Pattern(100));  // neither repaired nor rewritten
}

TEST_F(RuleFileTest, LongerFileGivesItsFrontAndSaveKeepsTheRest) {
  const Bytes original = Pattern(kSize + 50);
  WriteFileBytes(path_, original);
  RuleStore& store = NewStore();
  store.LoadRules();
  EXPECT_EQ(Image(store.GetRuleTable()), Bytes(original.begin(), original.begin() + kSize));

  store.GetRuleTable().per_ip_limit = 0x11223344;
  store.SaveRules();
  Bytes expected = original;
  // 31704 is the offset of per_ip_limit. Apart from these four bytes the file must be unchanged,
  // including the 50 bytes past the table.
  PutU32(expected, 31704, 0x11223344);
  EXPECT_EQ(ReadFileBytes(path_), expected);
}

TEST_F(RuleFileTest, ReadOnlyFileRunsWithTheDefaultsAndIsNeverChanged) {
  const Bytes original = Pattern(kSize);
  WriteFileBytes(path_, original);
  ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
  RuleStore& store = NewStore();
  store.LoadRules();
  EXPECT_EQ(Image(store.GetRuleTable()), DefaultImage());
  store.GetRuleTable().site_count = 0;
  store.SaveRules();
  EXPECT_EQ(ReadFileBytes(path_), original);
}

TEST_F(RuleFileTest, FileHeldElsewhereRunsWithTheDefaultsAndIsNeitherTruncatedNorWritten) {
  const Bytes original = Pattern(kSize);
  WriteFileBytes(path_, original);
  {
    // The holder lives only in this block, so its lock is gone before the last save. LoadRules and
    // the first SaveRules both run into it.
    OtherHolder holder(path_);
    RuleStore& store = NewStore();
    store.LoadRules();
    EXPECT_EQ(Image(store.GetRuleTable()), DefaultImage());
    store.SaveRules();
    EXPECT_EQ(ReadFileBytes(path_), original);
  }
  // The store still has the defaults from the failed load, and it is these that now replace the
  // old content.
  store_->SaveRules();  // once the other holder is gone the save goes through
  EXPECT_EQ(ReadFileBytes(path_), DefaultImage());
}

TEST_F(RuleFileTest, SaveCreatesAMissingFileAtExactSize) {
  RuleStore& store = NewStore();
  store.GetRuleTable().file_length_threshold = 1500;
  store.SaveRules();
  const Bytes bytes = ReadFileBytes(path_);
  ASSERT_EQ(bytes.size(), kSize);
  std::uint32_t threshold;
  // The threshold comes right after the content type count at 31684.
  std::memcpy(&threshold, bytes.data() + 31688, 4);
  EXPECT_EQ(threshold, 1500u);
}

TEST_F(RuleFileTest, FewerSitesKeepTheOldEntriesBehindTheCount) {
  RuleStore& store = NewStore();
  RuleTable& table = store.GetRuleTable();
  for (int i = 0; i < 5; ++i) {
    WriteTextField(table.sites[i].name, "site" + std::to_string(i));
    WriteTextField(table.sites[i].hosts, "h" + std::to_string(i) + ".example.com");
    table.sites[i].limit = 1024u * (i + 1);
  }
  table.site_count = 5;
  store.SaveRules();
  table.site_count = 2;
  // The whole table is written whatever the count says, so sites 2 to 4 reach the file again.
  store.SaveRules();

  RuleStore& reloaded = NewStore();
  reloaded.LoadRules();
  const RuleTable& back = reloaded.GetRuleTable();
  EXPECT_EQ(back.site_count, 2u);
  EXPECT_EQ(ReadTextField(back.sites[4].name), "site4");
  EXPECT_EQ(ReadTextField(back.sites[4].hosts), "h4.example.com");
  EXPECT_EQ(back.sites[4].limit, 5120u);
}

TEST_F(RuleFileTest, FullWidthNameIsNotJoinedWithTheHostList) {
  RuleStore& store = NewStore();
  RuleTable& table = store.GetRuleTable();
  // Forty characters fill the field and leave no room for a NUL; the next byte in the file is the
  // first of the hosts.
  const std::string name(40, 'N');
  WriteTextField(table.sites[0].name, name);
  WriteTextField(table.sites[0].hosts, "example.com");
  table.site_count = 1;
  store.SaveRules();

  RuleStore& reloaded = NewStore();
  reloaded.LoadRules();
  EXPECT_EQ(ReadTextField(reloaded.GetRuleTable().sites[0].name), name);
  EXPECT_EQ(ReadTextField(reloaded.GetRuleTable().sites[0].hosts), "example.com");
}

TEST_F(RuleFileTest, CountsPastTheArraysAreClampedOnUse) {
  Bytes image = DefaultImage();
  PutU32(image, 30000, 0xFFFFFFFF);
  // The count follows 20 content type entries of 84 bytes that start at 30004: 30004 + 1680 =
  // 31684. 21 is one too many.
  PutU32(image, 31684, 21);
  WriteFileBytes(path_, image);
  RuleStore& store = NewStore();
  store.LoadRules();
  const RuleTable& table = store.GetRuleTable();
  EXPECT_EQ(table.site_count, 0xFFFFFFFFu);  // taken as it is
  EXPECT_EQ(SitesInUse(table), kMaxSites);
  EXPECT_EQ(ContentTypesInUse(table), kMaxContentTypes);
}

// Faults that a real disk seldom shows on demand.
class RuleFileFaultTest : public testing::Test {
 protected:
  RuleFileFaultTest() { store_.SetRuleFileDirectory("/settings/"); }

  const std::string path_ = "/settings/ShaperRule.dat";
  fakes::FakeFileSystem files_;
  // Takes files_ in its initializer, so it must stay declared after it.
  RuleStore store_{files_};
};

TEST_F(RuleFileFaultTest, ReadFailingPartWayKeepsWhatArrivedAndDoesNotRewrite) {
  // The read breaks off after 1000 bytes, in the middle of the fourth site entry.
  files_.Put(path_, Pattern(kSize)).read_limit = 1000;
  store_.LoadRules();
  Bytes expected(kSize, 0);
  std::copy_n(Pattern(1000).begin(), 1000, expected.begin());
  EXPECT_EQ(Image(store_.GetRuleTable()), expected);
  // A failed read must not be mistaken for a missing file, which would be created with the
  // defaults.
  EXPECT_EQ(files_.create_calls, 0);
  EXPECT_EQ(files_.Find(path_)->bytes, Pattern(kSize));
}

TEST_F(RuleFileFaultTest, FailedCreateKeepsTheDefaultsInMemory) {
  files_.create_fails = true;
  store_.LoadRules();
  EXPECT_EQ(Image(store_.GetRuleTable()), DefaultImage());
  store_.SaveRules();
  // The save tries to create the file as well, fails in the same way and leaves nothing behind.
  EXPECT_FALSE(files_.Exists(path_));
}

TEST_F(RuleFileFaultTest, WriteFailingPartWayLeavesTheRestOfTheFileAndTheTable) {
  files_.Put(path_, Pattern(kSize + 10));
  store_.LoadRules();
  // 300 bytes reach just past the first site's limit at 296 to 299, but not per_ip_limit at 31704.
  // One of the two changes is therefore written and the other is not.
  files_.Find(path_)->write_limit = 300;
  store_.GetRuleTable().sites[0].limit = 0;
  store_.GetRuleTable().per_ip_limit = 1;
  store_.SaveRules();
  Bytes expected = Pattern(kSize + 10);
  PutU32(expected, 296, 0);  // within the first 300 bytes, the rest never arrived
  EXPECT_EQ(files_.Find(path_)->bytes, expected);
  EXPECT_EQ(store_.GetRuleTable().per_ip_limit, 1u);
  // The file must be closed on the failure path too.
  EXPECT_FALSE(files_.Find(path_)->open);
}

}  // namespace
}  // namespace tarnovelle::settings
