// A settings file that cannot be written whole: a file-size limit (RLIMIT_FSIZE) or a full
// disk stops the save part-way. The program goes on, the file keeps every byte that the save
// did not get to, and a later save, once there is room, writes the whole record. The service,
// too, goes on when its log cannot grow.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include "fault_support.h"
#include "platform/linux/linux_exclusive_file.h"
#include "settings/rule_store.h"
#include "settings/rule_table.h"

namespace tarnovelle::fault {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A full table whose every site carries `tag` in its name, so that old and new bytes differ.
settings::RuleTable Table(const std::string& tag) {
  settings::RuleTable table{};
  table.site_count = settings::kMaxSites;
  for (std::size_t i = 0; i < settings::kMaxSites; ++i) {
    const std::string name = tag + std::to_string(i);
    std::memcpy(table.sites[i].name, name.data(), name.size());
    std::memset(table.sites[i].hosts, 'a' + static_cast<int>(i % 26), 200);
    table.sites[i].limit = static_cast<std::uint32_t>(i) << 10;
  }
  table.per_ip_limit = 7 << 10;
  return table;
}

Bytes Image(const settings::RuleTable& table) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&table);
  return Bytes(bytes, bytes + sizeof table);
}

// The new image up to `cut`, the old one behind it.
Bytes Mixed(const Bytes& fresh, const Bytes& old, std::size_t cut) {
  Bytes mixed(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(cut));
  mixed.insert(mixed.end(), old.begin() + static_cast<std::ptrdiff_t>(cut), old.end());
  return mixed;
}

constexpr rlim_t kLimit = 10000;

void LimitFileSize(rlim_t bytes) {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limit);
}

TEST(FaultSettingsFile, AFileSizeLimitCutsTheSaveShortAndALaterSaveRepairsIt) {
  fakes::TempDirectory dir;
  const std::string file = dir / settings::kRuleFileName;
  const Bytes old = Image(Table("old"));
  const Bytes fresh = Image(Table("new"));
  fakes::WriteFileBytes(file, old);

  // The controller's store in a process of its own, whose limit can be lowered.
  int to_test[2];
  int to_child[2];
  ASSERT_EQ(pipe(to_test), 0);
  ASSERT_EQ(pipe(to_child), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(to_test[0]);
    close(to_child[1]);
    platform::LinuxExclusiveFileSystem files;
    settings::RuleStore store(files);
    store.SetRuleFileDirectory(dir.dir());
    store.LoadRules();
    store.GetRuleTable() = Table("new");
    LimitFileSize(kLimit);
    store.SaveRules();
    char go = 0;
    if (write(to_test[1], "1", 1) != 1 || read(to_child[0], &go, 1) != 1) _exit(3);
    LimitFileSize(RLIM_INFINITY);
    store.SaveRules();
    _exit(0);
  }
  close(to_test[1]);
  close(to_child[0]);
  char saved = 0;
  const bool went_on = read(to_test[0], &saved, 1) == 1;
  close(to_test[0]);
  if (!went_on) {
    close(to_child[1]);
    const Exit ended = Wait(child, 10s);
    FAIL() << "the program ended at the failed write, by signal " << ended.signal;
  }
  EXPECT_EQ(fakes::ReadFileBytes(file), Mixed(fresh, old, kLimit));
  EXPECT_EQ(write(to_child[1], "1", 1), 1);
  const Exit ended = Wait(child, 10s);
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(fakes::ReadFileBytes(file), fresh);
  close(to_child[1]);
}

TEST(FaultSettingsFile, TheHeadlessControllerReportsAFileItCouldNotWriteWhole) {
  ServiceRig rig;
  const std::string file = rig.settings() + settings::kRuleFileName;
  const Bytes old = Image(Table("old"));
  fakes::WriteFileBytes(file, old);

  // Site 0 becomes "fresh": its bytes lie below the limit, the rest of the table behind it.
  const Exit limited = RunProgram(rig.Ctl({"site", "set", "0", "fresh", "fresh.test", "9"}),
                                  rig.CtlEnvironment(), 30s, [] { LimitFileSize(kLimit); });
  EXPECT_EQ(limited.signal, 0) << "ended by the limit instead of going on";
  EXPECT_NE(limited.status, 0) << limited.output;
  const Bytes cut = fakes::ReadFileBytes(file);
  ASSERT_EQ(cut.size(), old.size());
  EXPECT_EQ(std::memcmp(cut.data(), "fresh", 5), 0);
  EXPECT_TRUE(std::equal(old.begin() + kLimit, old.end(), cut.begin() + kLimit));

  const Exit repaired =
      RunProgram(rig.Ctl({"site", "set", "0", "fresh", "fresh.test", "9"}), rig.CtlEnvironment());
  EXPECT_EQ(repaired.status, 0) << repaired.output;
  settings::RuleTable expected = Table("old");
  std::memset(&expected.sites[0], 0, sizeof expected.sites[0]);
  std::memcpy(expected.sites[0].name, "fresh", 5);
  std::memcpy(expected.sites[0].hosts, "fresh.test", 10);
  expected.sites[0].limit = 9 << 10;
  EXPECT_EQ(fakes::ReadFileBytes(file), Image(expected));
}

TEST(FaultSettingsFile, TheServiceGoesOnWhenItsLogCannotGrow) {
  ServiceRig rig;
  // Started by a controller whose limit leaves room for the registration and little else: the
  // service inherits it, and its log soon reaches it.
  const pid_t child = fork();
  if (child == 0) {
    platform::LinuxExclusiveFileSystem files;  // as the controller has it before it loads
    LimitFileSize(400);
    _exit(rig.channel().LoadDriver(driver::kServiceName, rig.bin()) == driver::kDone ? 0 : 1);
  }
  EXPECT_EQ(Wait(child, 30s).status, 0);
  ASSERT_TRUE(Eventually([&] { return rig.services().IsRunning(driver::kServiceName); }, 5s));
  // Requests that the service would log, rejected ones among them.
  EXPECT_EQ(rig.channel().OpenDevice(driver::kServiceName), 0);
  const driver::ShapingFlag two = 2;
  EXPECT_EQ(rig.channel().SendControl(driver::DriverSetShapingFlag, &two, sizeof two),
            driver::kControlFailed);
  EXPECT_EQ(rig.channel().SendControl(driver::DriverProbe, nullptr, 0), 0);
  EXPECT_TRUE(rig.services().IsRunning(driver::kServiceName));
}

TEST(FaultSettingsFile, AFullDiskCutsTheSaveShortAndALaterSaveRepairsIt) {
  fakes::TempDirectory dir;
  const std::string mount_point = dir / "small";
  std::filesystem::create_directory(mount_point);
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=16k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  // Unmounted however the test ends, so that the directory can go.
  const std::unique_ptr<const std::string, void (*)(const std::string*)> mounted(
      &mount_point, [](const std::string* point) { umount2(point->c_str(), MNT_DETACH); });
  const std::string file = mount_point + "/" + settings::kRuleFileName;
  const Bytes old = Image(Table("old"));
  // A short file: the save must grow it, and the disk has no room for all of it.
  fakes::WriteFileBytes(file, Bytes(old.begin(), old.begin() + 100));

  platform::LinuxExclusiveFileSystem files;
  settings::RuleStore store(files);
  store.SetRuleFileDirectory(mount_point + "/");
  store.LoadRules();
  store.GetRuleTable() = Table("new");
  const Bytes fresh = Image(store.GetRuleTable());
  store.SaveRules();
  const Bytes cut = fakes::ReadFileBytes(file);
  EXPECT_LT(cut.size(), fresh.size());
  EXPECT_GE(cut.size(), 100u);
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), fresh.begin()))
      << "what was written is the new table";

  ASSERT_EQ(mount("tmpfs", mount_point.c_str(), "tmpfs", MS_REMOUNT, "size=1m"), 0);
  store.SaveRules();
  EXPECT_EQ(fakes::ReadFileBytes(file), fresh);
}

}  // namespace
}  // namespace tarnovelle::fault
