// The settings files as another user would attack them: links, FIFOs and directories planted in
// their place against the controller's stores and every command that writes; root's settings
// directory that others can change; and the commands that send the files' rules, which must not
// send the defaults when a file is there but cannot be opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "ctl_fixture.h"
#include "driver/driver_channel.h"
#include "driver/driver_contract.h"
#include "fakes/fake_autorun_entry.h"
#include "platform/linux/linux_exclusive_file.h"
#include "platform/linux/local_service_manager.h"
#include "quenlarbix/control_device.h"
#include "quenlarbix/memory_engine.h"
#include "settings/option_store.h"
#include "settings/rule_store.h"

namespace tarnovelle::ctl {
namespace {

using Args = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// Puts obstacles in the way of the settings files or loosens their directory, then checks that
// stores and commands neither change what lies behind nor send wrong rules. Against() carries the
// planted-file tests: it makes one Plant, records its Look, runs the action and compares the plant
// and the victim with what they were. SendingCommands runs a ControlDevice over a memory engine on
// a thread of its own, so a test can compare the block held before and after a refused command.
constexpr uid_t kOtherUser = 65534;  // nobody

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What a planted thing looks like from outside, so that a test can tell it was left alone.
struct Look {
  mode_t type = 0;
  // Shows a save that renames a new file over a hard link: the count at the path would drop from 2
  // to 1 although the type stays the same.
  nlink_t links = 0;
  std::string target;  // of a symbolic link
  bool operator==(const Look&) const = default;
};

// Uses lstat, so a symbolic link is described itself and not the file it leads to. A missing path
// gives a default Look with type 0, which no planted thing has, so a plant that was deleted also
// counts as changed.
Look LookAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  Look look{st.st_mode & S_IFMT, st.st_nlink, {}};
  if (S_ISLNK(st.st_mode)) look.target = std::filesystem::read_symlink(path);
  return look;
}

// make needs a free path and an existing victim, as link and mkdir fail on a name already taken.
// It is a plain function pointer, so the lambdas below cannot capture anything.
struct Plant {
  const char* kind;
  const char* reason;  // what the refusal says about it
  void (*make)(const std::string& path, const std::string& victim);
};

const Plant kPlants[] = {
    {"symlink to another owner's file", "symbolic link",
     [](const std::string& path, const std::string& victim) {
       ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
     }},
    {"hard link to another owner's file", "2 hard links",
     [](const std::string& path, const std::string& victim) {
       // The victim now has two names, hence the "2 hard links" in the reason. A hard link cannot
       // cross file systems, so path and victim both lie under dir_.
       ASSERT_EQ(::link(victim.c_str(), path.c_str()), 0);
     }},
    {"FIFO", "not a regular file",
     [](const std::string& path, const std::string&) {
       // Nothing opens the other end, so a plain blocking open for reading would hang the test
       // here instead of failing it.
       ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
     }},
    {"directory", "is a directory",
     [](const std::string& path, const std::string& victim) {
       ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
       // Gives the directory some content, so that Against() can tell whether anything inside it
       // was touched.
       std::filesystem::copy_file(victim, path + "/inside");
     }},
};

class PlantedFiles : public CtlFixture {
 protected:
  PlantedFiles() {
    fakes::WriteFileBytes(victim_, kVictimBytes);
    // As root the victim belongs to somebody else, as in the attack; otherwise it is our own,
    // which the links must leave alone just the same.
    if (::geteuid() == 0) {
      // EXPECT rather than ASSERT, because the ASSERT macros return from the function and cannot
      // be used in a constructor.
      EXPECT_EQ(::chown(victim_.c_str(), kOtherUser, kOtherUser), 0);
    }
  }

  // Plants the thing at path, runs what, and checks that nothing the plant leads to changed.
  void Against(const Plant& plant, const std::string& path, const std::string& what,
               const std::function<void()>& run) {
    SCOPED_TRACE(std::string(plant.kind) + " as " + path + ", " + what);
    plant.make(path, victim_);
    // Taken after planting, so that a hard link is recorded with its count of 2.
    const Look before = LookAt(path);
    run();
    // A write through either kind of link would end up in the victim and show here.
    EXPECT_EQ(fakes::ReadFileBytes(victim_), kVictimBytes);
    EXPECT_TRUE(LookAt(path) == before) << "the planted thing was replaced or changed";
    if (S_ISDIR(before.type)) {
      EXPECT_EQ(fakes::ReadFileBytes(path + "/inside"), kVictimBytes);
    }
    // Matters for "set autorun on": when the option file is refused, the entry outside the
    // settings directory must not appear either.
    EXPECT_TRUE(DirectoryEmpty(dir_ / "autostart")) << "an autostart entry was written";
    // Frees the path for the next plant. remove_all takes away a symbolic link itself and not its
    // target, and removing the hard link brings the victim's count back to 1, so the same victim
    // serves every round.
    std::filesystem::remove_all(path);
  }

  const Bytes kVictimBytes{'r', 'o', 'o', 't', ':', 'x', ':', '0'};
  std::string victim_ = dir_ / "victim";
};

TEST_F(PlantedFiles, TheControllersStoresTakeTheDefaultsAndWriteNothingThrough) {
  platform::LinuxExclusiveFileSystem files;
  fakes::FakeAutorunEntry autorun;
  fakes::FakeWindowOrder window_order;
  for (const Plant& plant : kPlants) {
    // A new store for each plant, so that no table loaded in an earlier round can pass for the
    // defaults.
    settings::RuleStore rules(files);
    rules.SetRuleFileDirectory(Settings() + "/");
    Against(plant, RuleFile(), "rule store", [&] {
      rules.LoadRules();
      settings::RuleTable defaults{};
      settings::SetDefaultRules(defaults);
      EXPECT_EQ(std::memcmp(&rules.GetRuleTable(), &defaults, sizeof defaults), 0);
      // The table is changed and saved after the failed load, so the save as well as the load
      // meets the plant. Against() then checks that nothing reached the victim.
      rules.GetRuleTable().per_ip_limit = 1024;
      rules.SaveRules();
    });

    settings::OptionStore options(files, autorun, window_order, "/opt/tarnovelle/tarnovelle");
    options.SetOptionFileDirectory(Settings() + "/");
    Against(plant, OptionFile(), "option store", [&] {
      options.LoadOptions();
      EXPECT_EQ(settings::ServerPortHostOrder(options.GetOptionRecord()), 80);
      options.GetOptionRecord().autorun = 1;
      options.SaveOptions();
    });
  }
}

TEST_F(PlantedFiles, EveryWritingCommandRefusesAndSaysWhy) {
  const std::string site_list = dir_ / "sites.txt";
  // The temporary stream closes at the end of this statement, so the list is on disk before any
  // import reads it.
  std::ofstream(site_list) << "shop\nshop.example\n20\n";
  struct Command {
    Args args;
    // Chooses which of the two files the plant replaces for this command.
    bool option_file;
  };
  // compile stands here twice, once for each file, since it must refuse when either of them cannot
  // be opened. With four plants and fifteen commands the loops below make 60 runs.
  const Command commands[] = {
      {{"site", "add", "a", "a.example", "10"}, false},
      {{"site", "set", "0", "a", "a.example", "10"}, false},
      {{"site", "remove", "0"}, false},
      {{"type", "add", "text/html", "10"}, false},
      {{"type", "set", "0", "text/html", "10"}, false},
      {{"type", "remove", "0"}, false},
      {{"set", "per-ip", "10"}, false},
      {{"set", "dynamic", "on"}, false},
      {{"import", site_list}, false},
      {{"compile", "-o", dir_ / "block"}, false},
      {{"compile", "-o", dir_ / "block"}, true},
      {{"set", "autorun", "on"}, true},
      {{"set", "port", "8080"}, true},
      {{"set", "on-top", "on"}, true},
      {{"set", "minimized", "on"}, true},
  };
  for (const Plant& plant : kPlants) {
    for (const Command& command : commands) {
      const std::string path = command.option_file ? OptionFile() : RuleFile();
      Against(plant, path, testing::PrintToString(command.args), [&] {
        const Outcome outcome = Ctl(command.args);
        EXPECT_EQ(outcome.status, 1) << outcome;
        EXPECT_TRUE(Has(outcome.err, path + " cannot be opened for reading and writing: "))
            << outcome;
        EXPECT_TRUE(Has(outcome.err, plant.reason)) << outcome;
      });
      // Only compile could write this file. Its presence would mean that a block was built
      // although a settings file had been refused.
      EXPECT_FALSE(fakes::FileExists(dir_ / "block"));
    }
  }
}

// Unlike the writing commands, "rules" still exits with 0: the default site goes to standard
// output and the reason to standard error, so the user can tell why the saved rules are not shown.
TEST_F(PlantedFiles, ReadingCommandsShowTheDefaultsAndSayWhy) {
  for (const Plant& plant : kPlants) {
    Against(plant, RuleFile(), "rules", [&] {
      const Outcome outcome = Ctl({"rules"});
      EXPECT_EQ(outcome.status, 0) << outcome;
      EXPECT_TRUE(Has(outcome.out, "站点example.com")) << outcome;
      EXPECT_TRUE(Has(outcome.err, plant.reason)) << outcome;
    });
  }
}

// Root writes the files and sends what they hold to the service; in a directory that another
// user can change, that user would decide both.
class RootSettingsDirectory : public CtlFixture {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running, so its chown calls are made only as
  // root.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the settings directory is checked for root only";
  }
};

TEST_F(RootSettingsDirectory, ADirectoryOthersCanChangeIsRefusedWithTheReason) {
  struct Case {
    const char* name;
    // A std::function, since these lambdas capture the path and the fixture, which the plain
    // function pointer in Plant could not hold.
    std::function<void()> make;
    std::string says;
  };
  const std::string settings = Settings();
  const Case cases[] = {
      {"writable by every user", [&] { ::chmod(settings.c_str(), 0777); },
       "the settings directory " + settings + " may be written by every user"},
      {"writable by its group", [&] { ::chmod(settings.c_str(), 0775); },
       "may be written by group"},
      {"owned by another user", [&] { ASSERT_EQ(::chown(settings.c_str(), kOtherUser, 0), 0); },
       "belongs to user 65534"},
      {"below a directory every user can write", [&] { ::chmod(dir_.path().c_str(), 0777); },
       dir_.path() + ", above the settings directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // The reading command is refused here too, with status 1, whereas a planted rule file only
    // makes it fall back to the defaults.
    for (const Args& args : {Args{"site", "add", "a", "a", "1"}, Args{"rules"},
                             Args{"compile", "-o", dir_ / "block"}}) {
      const Outcome outcome = Ctl(args);
      EXPECT_EQ(outcome.status, 1) << outcome;
      EXPECT_TRUE(Has(outcome.err, c.says)) << outcome;
      EXPECT_TRUE(Has(outcome.err, "only root can change")) << outcome;
    }
    // Checked while the case is still in force: the refusal has to come before any settings file
    // is created.
    EXPECT_TRUE(DirectoryEmpty(settings));
    ::chmod(settings.c_str(), 0700);
    ::chmod(dir_.path().c_str(), 0700);
    // Mode and owner are all put back whichever case ran, so the next one differs from a private,
    // root-owned directory in a single point.
    ASSERT_EQ(::chown(settings.c_str(), 0, 0), 0);
  }
  // The sticky bit keeps others from renaming or removing what is root's.
  ::chmod(settings.c_str(), 01777);
  // The write bits are those of the first case, 0777; the added 01000 alone turns the refusal into
  // status 0.
  const Outcome sticky = Ctl({"site", "add", "a", "a", "1"});
  EXPECT_EQ(sticky.status, 0) << sticky;
}

TEST_F(CtlFixture, NewFilesStayWritableUnderAUmaskWithoutWriteBits) {
  // Under 0222 a file requested with mode 0644 comes out as 0444. The umask belongs to the whole
  // process, so it is restored before the assertions, one of which may leave the test early.
  const mode_t old_mask = ::umask(0222);
  const Outcome first = Ctl({"site", "add", "first", "first.example", "1"});
  // The second save has to open the file that the first one made, which is where missing write
  // bits would show.
  const Outcome second = Ctl({"site", "add", "second", "second.example", "2"});
  ::umask(old_mask);
  EXPECT_EQ(first.status, 0) << first;
  ASSERT_EQ(second.status, 0) << second << "the file made by the first save was left read-only";
  // The default site, then "first" and "second".
  EXPECT_EQ(Rules().site_count, 3u);
}

// The service's control device in this process, with an engine that keeps the block it was sent,
// registered so that `start` finds it as it would find a running service.
class SendingCommands : public CtlFixture {
 protected:
  void SetUp() override {
    platform::LocalServiceManager services(dir_ / "state", dir_ / "run");
    const auto manager = services.OpenManager(platform::kManagerAllAccess);
    ASSERT_NE(manager, platform::ServiceControl::kNoHandle);
    platform::ServiceRegistration registration;
    registration.name = driver::kServiceName;
    registration.display_name = driver::kServiceName;
    registration.start_type = 3;  // on demand: the manager never starts it by itself
    // Nothing is created at this path; the commands reach the device that already listens in this
    // process.
    registration.binary_path = dir_ / "program/quenlarbix";
    ASSERT_NE(services.CreateService(manager, registration), platform::ServiceControl::kNoHandle);

    std::string error;
    const int fd = quenlarbix::ControlDevice::Listen(dir_ / "run/quenlarbix", error);
    ASSERT_GE(fd, 0) << error;
    // The first callback accepts whatever uid it is given, and the second drops the text it
    // receives.
    device_.emplace(
        io_, fd, engine_, [](uid_t) { return true; }, [](std::string_view) {});
    // Comes before the thread because io_.run() returns as soon as it finds no work.
    device_->Start();
    loop_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT ended SetUp early. There is then no thread to join, and
    // device_ may still be empty.
    if (!loop_.joinable()) return;
    boost::asio::post(io_, [this] { device_->Stop(); });
    io_.stop();
    // Destroying a thread that is still joinable ends the process, and the loop must be over
    // before the members it uses go away.
    loop_.join();
  }
  // The block the service holds now, read on the device's own thread.
  Bytes Block() {
    // The engine is read by a handler on the loop thread, so the copy cannot overlap with a block
    // being stored there. get() waits for that handler, so this must be called only while the loop
    // runs.
    std::promise<Bytes> block;
    boost::asio::post(io_, [&] {
      const auto* p = reinterpret_cast<const std::uint8_t*>(&engine_.config());
      block.set_value(Bytes(p, p + sizeof(driver::DriverConfig)));
    });
    return block.get_future().get();
  }

  // Members are destroyed in reverse order, so device_ goes before the engine and the context that
  // it was given. Keep them declared in this order.
  boost::asio::io_context io_;
  quenlarbix::MemoryEngine engine_;
  std::optional<quenlarbix::ControlDevice> device_;
  std::thread loop_;
};

TEST_F(SendingCommands, AFileThatCannotBeOpenedIsRefusedAndTheServiceKeepsItsBlock) {
  // These two commands also create the files that the obstacles below act on: the first saves the
  // rule file, the second the option file.
  ASSERT_EQ(Ctl({"site", "add", "shop", "shop.example", "20"}).status, 0);
  ASSERT_EQ(Ctl({"set", "port", "8080"}).status, 0);
  const Outcome applied = Ctl({"apply"});
  ASSERT_EQ(applied.status, 0) << applied;
  // The default site with its 3 host names, plus "shop" with one.
  ASSERT_TRUE(Has(applied.out, "2 sites, 4 host names")) << applied;
  const Bytes sent = Block();

  struct Obstacle {
    const char* name;
    std::function<std::function<void()>(const std::string&)> put;  // returns the undo
  };
  const Obstacle obstacles[] = {
      {"held by another program",
       [](const std::string& path) -> std::function<void()> {
         // An flock lock belongs to the open file description, not to the process, so this lock
         // also stands in the way of a command run in the same process. Read access is enough to
         // take it.
         const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
         EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
         // Closing the only descriptor releases the lock.
         return [fd] { ::close(fd); };
       }},
      {"read-only",
       [](const std::string& path) -> std::function<void()> {
         ::chmod(path.c_str(), 0444);
         return [path] { ::chmod(path.c_str(), 0644); };
       }},
  };
  for (const Obstacle& obstacle : obstacles) {
    for (const std::string& path : {RuleFile(), OptionFile()}) {
      const Bytes file = fakes::ReadFileBytes(path);
      // Two obstacles, two files and three commands make 12 runs, each with an obstacle of its
      // own.
      for (const Args& args :
           {Args{"apply"}, Args{"start"}, Args{"compile", "-o", dir_ / "block"}}) {
        SCOPED_TRACE(std::string(obstacle.name) + ": " + path + ", " + args[0]);
        const auto undo = obstacle.put(path);
        const Outcome outcome = Ctl(args);
        // Lifted before the checks, so that they read an ordinary file and the next run starts
        // without an obstacle.
        undo();
        EXPECT_EQ(outcome.status, 1) << outcome;
        EXPECT_TRUE(Has(outcome.err, path + " cannot be opened for reading and writing"))
            << outcome;
        EXPECT_FALSE(Has(outcome.out, "Sent")) << outcome;
        // Had the defaults been sent, "shop" would be gone and the block would differ.
        EXPECT_EQ(Block(), sent);
        EXPECT_EQ(fakes::ReadFileBytes(path), file);
        EXPECT_FALSE(fakes::FileExists(dir_ / "block"));
      }
    }
  }
  // Once the file opens again the same commands go through.
  const Outcome started = Ctl({"start"});
  // start finds the service already running and sends it the same settings, so the block equals
  // the one that apply sent.
  EXPECT_EQ(started.status, 0) << started;
  EXPECT_EQ(Block(), sent);
}

}  // namespace
}  // namespace tarnovelle::ctl
