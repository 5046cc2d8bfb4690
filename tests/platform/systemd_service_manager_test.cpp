// The systemd service manager against a fake systemd: which unit is a registration, what create
// and delete leave in the unit directory, and how start and stop follow the unit's state.
#include "platform/linux/systemd_service_manager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "fakes/temp_directory.h"
#include "platform/linux/local_service_manager.h"
#include "platform/linux/runtime_paths.h"
#include "driver/device_protocol.h"

namespace tarnovelle::platform {
namespace {

using namespace std::chrono_literals;
using Handle = ServiceControl::Handle;
constexpr Handle kNoHandle = ServiceControl::kNoHandle;
constexpr const char* kName = "quenlarbix";
constexpr const char* kUnit = "quenlarbix.service";
constexpr const char* kPackagedProgram = "/usr/lib/tarnovelle/quenlarbix";

// A missing file gives an empty string and no failure; checks that a file is gone therefore go
// through FileExists.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A device that greets every connection as the service does, until it is stopped.
class Greeter {
 public:
  explicit Greeter(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    unlink(path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 4) != 0) {
      ADD_FAILURE() << "cannot listen at " << path;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve sees stop_ within its 10 ms poll and returns; the descriptor is closed after the join
  // because Serve still uses it. Removing the path leaves nothing for a later probe to connect to.
  ~Greeter() {
    stop_ = true;
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }

 private:
  // Greets and hangs up at once, which is enough for a check that the device answers but not for a
  // control call.
  void Serve() {
    const auto greeting = quenlarbix::protocol::EncodeGreeting(quenlarbix::protocol::Verdict::kAdmitted);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout is what lets the loop look at stop_ when no client comes; poll would
      // otherwise block, and the destructor's join with it.
      if (poll(&p, 1, 10) <= 0) continue;
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      [[maybe_unused]] ssize_t n = send(client, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      close(client);
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// systemd as far as the manager sees it. Unit files are the packaged ones (given by the test) and
// whatever lies in the administrator's unit directory, which takes precedence; like systemd, the
// fake knows only what it found at its last reload.
struct FakeSystemd {
  bool connect_ok = true;
  bool connected = false;
  bool enable_ok = true;
  bool disable_ok = true;
  std::string unit_dir;
  // A program put in packaged stays out of loaded until Reload. Tests set one without the other to
  // check that the manager reloads when it has to.
  std::map<std::string, std::string> packaged;  // unit -> program, on disk
  std::map<std::string, std::string> loaded;    // unit -> program, as of the last reload
  std::set<std::string> enabled;
  std::map<std::string, std::string> active;  // unit -> ActiveState; "inactive" when missing
  bool job_pending = false;
  // What a start does; by default the unit becomes active at once.
  std::function<void(const std::string&)> on_start;
  std::function<void(const std::string&)> on_stop;
  std::vector<std::string> calls;
  // Steps run one per look at a unit, before the answer: how a unit's state moves on its own.
  std::deque<std::function<void()>> script;

  // The program of a unit file: the first word of its ExecStart line, unquoted.
  static std::string ProgramOf(const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("ExecStart=")) continue;
      std::string word = line.substr(10);
      // In "/a b/q" the closing quote is at index 7, so six characters from index 1 are taken: /a
      // b/q. Escapes inside the quotes are not undone.
      if (word.starts_with('"')) return word.substr(1, word.find('"', 1) - 1);
      return word.substr(0, word.find(' '));
    }
    return {};
  }

  // Looks at the disk as it is now, not at what was loaded. A file in unit_dir hides a packaged
  // unit of the same name, and nullopt means that neither exists.
  std::optional<std::string> FileProgram(const std::string& unit) const {
    const std::string path = unit_dir + "/" + unit;
    if (fakes::FileExists(path)) return ProgramOf(ReadText(path));
    if (const auto it = packaged.find(unit); it != packaged.end()) return it->second;
    return std::nullopt;
  }

  std::string State(const std::string& unit) const {
    const auto it = active.find(unit);
    return it == active.end() ? "inactive" : it->second;
  }
};

class FakeBus : public SystemdBus {
 public:
  explicit FakeBus(FakeSystemd& systemd) : s_(systemd) {}

  bool Connect() override {
    s_.calls.push_back("Connect");
    s_.connected = s_.connect_ok;
    return s_.connect_ok;
  }
  void Disconnect() override { s_.connected = false; }
  std::optional<std::string> UnitFileState(const std::string& unit) override {
    Require();
    if (s_.enabled.count(unit)) return "enabled";
    if (s_.FileProgram(unit)) return "disabled";
    return std::nullopt;
  }
  // Each look first runs one step of the script and then reports, so the answer shows the state
  // after the step. That lets a test move a unit from one poll to the next without a second thread
  // or a sleep.
  std::optional<Unit> GetUnit(const std::string& unit) override {
    Require();
    if (!s_.script.empty()) {
      const auto step = std::move(s_.script.front());
      s_.script.pop_front();
      if (step) step();
    }
    Unit u;
    const auto it = s_.loaded.find(unit);
    // load_state depends on loaded alone: a unit on disk is "not-found" until a reload, even if it
    // is enabled.
    u.load_state = it == s_.loaded.end() ? "not-found" : "loaded";
    if (it != s_.loaded.end()) u.program = it->second;
    u.active_state = s_.State(unit);
    u.job_pending = s_.job_pending;
    return u;
  }
  bool Reload() override {
    Require();
    s_.calls.push_back("Reload");
    // Starting from an empty map makes removed units disappear. Directory files come last and
    // FileProgram prefers them, so they replace a packaged unit of the same name.
    s_.loaded.clear();
    for (const auto& [unit, program] : s_.packaged) s_.loaded[unit] = program;
    for (const auto& item : std::filesystem::directory_iterator(s_.unit_dir)) {
      const std::string unit = item.path().filename().string();
      if (unit.ends_with(".service")) s_.loaded[unit] = *s_.FileProgram(unit);
    }
    return true;
  }
  bool EnableUnitFile(const std::string& unit) override {
    Require();
    s_.calls.push_back("Enable");
    if (!s_.enable_ok || !s_.FileProgram(unit)) return false;
    s_.enabled.insert(unit);
    return true;
  }
  bool DisableUnitFile(const std::string& unit) override {
    Require();
    s_.calls.push_back("Disable");
    if (!s_.disable_ok) return false;
    s_.enabled.erase(unit);
    return true;
  }
  // True means that the start was accepted, not that the unit is up: on_start may leave it
  // activating or failed, and the manager has to find that out through GetUnit.
  bool StartUnit(const std::string& unit) override {
    Require();
    s_.calls.push_back("Start");
    if (!s_.loaded.count(unit)) return false;
    if (s_.on_start) {
      s_.on_start(unit);
    } else {
      s_.active[unit] = "active";
    }
    return true;
  }
  bool StopUnit(const std::string& unit) override {
    Require();
    s_.calls.push_back("Stop");
    if (s_.on_stop) {
      s_.on_stop(unit);
    } else {
      s_.active[unit] = "inactive";
    }
    return true;
  }
  void ResetFailedUnit(const std::string& unit) override {
    Require();
    if (s_.State(unit) == "failed") s_.active.erase(unit);
  }

 private:
  void Require() {
    // Records a test failure and lets the call go on, so a use before Connect or after Disconnect
    // shows up in whichever test causes it.
    if (!s_.connected) ADD_FAILURE() << "a call on a closed bus";
  }
  FakeSystemd& s_;
};

class SystemdServiceManagerTest : public ::testing::Test {
 protected:
  // The process id keeps test programs that run side by side out of each other's directory. The
  // short times let the failing starts and stops run out quickly: 400 ms for a start, 200 ms for a
  // stop, with a look each 2 ms.
  SystemdServiceManagerTest()
      : runtime_(std::string("/run/tarnovelle-test-") + std::to_string(getpid())),
        manager_(std::make_unique<FakeBus>(systemd_), runtime_, units_.path(),
                 {.start = 400ms, .stop = 200ms, .poll = 2ms}) {
    systemd_.unit_dir = units_.path();
    // Fails where the process may not write to /run; the tests that need a real device socket
    // check the flag and skip.
    device_directory_made_ = mkdir(runtime_.c_str(), 0700) == 0;
  }
  ~SystemdServiceManagerTest() override { std::filesystem::remove_all(runtime_); }

  ServiceRegistration Registration(const std::string& program) const {
    ServiceRegistration r;
    r.name = kName;
    r.display_name = kName;
    r.binary_path = program;
    return r;
  }
  std::string OwnUnitPath() const { return units_ / kUnit; }
  std::string DevicePath() const { return runtime_ + "/" + kName; }

  // A manager handle and a service handle for a unit that is enabled already.
  std::pair<Handle, Handle> OpenRegistered() {
    // Sets the fake's state directly, so the log holds no Enable or Reload from the set-up and a
    // test can count the calls that follow. The unit's active state is left to the caller.
    systemd_.packaged[kUnit] = kPackagedProgram;
    systemd_.loaded[kUnit] = kPackagedProgram;
    systemd_.enabled.insert(kUnit);
    const Handle manager = manager_.OpenManager(kManagerAllAccess);
    const Handle service = manager_.OpenService(manager, kName, kServiceAllAccess);
    EXPECT_NE(service, kNoHandle);
    return {manager, service};
  }

  // Members are built in this order, and manager_ needs units_ and runtime_ for its paths and
  // systemd_ for its bus. It is also destroyed first, while the bus can still reach systemd_.
  fakes::TempDirectory units_;
  // Create writes units only for a runtime directory below /run, so the device goes there too.
  std::string runtime_;
  bool device_directory_made_ = false;
  FakeSystemd systemd_;
  SystemdServiceManager manager_;
};

TEST_F(SystemdServiceManagerTest, NoManagerWithoutTheBus) {
  systemd_.connect_ok = false;
  EXPECT_EQ(manager_.OpenManager(kManagerAllAccess), kNoHandle);
}

TEST_F(SystemdServiceManagerTest, AServiceIsRegisteredExactlyWhileItsUnitIsEnabled) {
  const Handle manager = manager_.OpenManager(kManagerAllAccess);
  ASSERT_NE(manager, kNoHandle);
  EXPECT_EQ(manager_.OpenService(manager, kName, kServiceAllAccess), kNoHandle) << "no unit file";

  // Installed by the package but not enabled: not registered, so the first start enables it.
  systemd_.packaged[kUnit] = kPackagedProgram;
  EXPECT_EQ(manager_.OpenService(manager, kName, kServiceAllAccess), kNoHandle);

  // The test does not put the unit in loaded: being registered depends on the enabled unit file,
  // not on what systemd has loaded.
  systemd_.enabled.insert(kUnit);
  EXPECT_NE(manager_.OpenService(manager, kName, kServiceAllAccess), kNoHandle);
  for (const char* bad : {"", "../quenlarbix", "a/b", "."}) {
    EXPECT_EQ(manager_.OpenService(manager, bad, kServiceAllAccess), kNoHandle) << bad;
  }
}

TEST_F(SystemdServiceManagerTest, HandlesAreOfTheirKindAndGoneOnceClosed) {
  const auto [manager, service] = OpenRegistered();
  EXPECT_EQ(manager_.OpenService(service, kName, kServiceAllAccess), kNoHandle);
  EXPECT_EQ(manager_.CreateService(service, Registration(kPackagedProgram)), kNoHandle);
  EXPECT_FALSE(manager_.StartService(manager));
  EXPECT_FALSE(manager_.DeleteService(manager));

  // The connection is shared: closing the manager handle keeps it, closing the last handle drops
  // it.
  manager_.CloseHandle(manager);
  EXPECT_TRUE(systemd_.connected) << "the service handle still needs the bus";
  manager_.CloseHandle(service);
  EXPECT_FALSE(systemd_.connected);
  EXPECT_FALSE(manager_.StopService(service));
  EXPECT_FALSE(manager_.DeleteService(service));
}

TEST_F(SystemdServiceManagerTest, CreateEnablesTheInstalledUnitThatRunsTheProgram) {
  const Handle manager = manager_.OpenManager(kManagerAllAccess);
  // Installed after systemd last looked: only a reload shows it.
  systemd_.packaged[kUnit] = kPackagedProgram;
  const Handle service = manager_.CreateService(manager, Registration(kPackagedProgram));
  ASSERT_NE(service, kNoHandle);
  EXPECT_TRUE(systemd_.enabled.count(kUnit));
  EXPECT_FALSE(fakes::FileExists(OwnUnitPath())) << "wrote a unit although one was installed";
  EXPECT_EQ(systemd_.calls.front(), "Connect");
  EXPECT_EQ(systemd_.calls.back(), "Reload");

  ASSERT_TRUE(manager_.DeleteService(service));
  EXPECT_FALSE(systemd_.enabled.count(kUnit));
  EXPECT_TRUE(systemd_.packaged.count(kUnit));
  EXPECT_EQ(manager_.OpenService(manager, kName, kServiceAllAccess), kNoHandle);
}

TEST_F(SystemdServiceManagerTest, CreateWritesAUnitOfItsOwnForAnyOtherProgramAndDeleteRemovesIt) {
  const std::string program = "/home/admin/build tree/bin/quenlarbix";
  // The second pass has a packaged unit of the same name. The manager's own file must then win,
  // which it does because the unit directory takes precedence over packaged units.
  for (const bool packaged : {false, true}) {
    SCOPED_TRACE(packaged ? "a packaged unit runs another program" : "no unit installed");
    if (packaged) systemd_.packaged[kUnit] = kPackagedProgram;
    const Handle manager = manager_.OpenManager(kManagerAllAccess);
    const Handle service = manager_.CreateService(manager, Registration(program));
    ASSERT_NE(service, kNoHandle);
    EXPECT_EQ(ReadText(OwnUnitPath()), *UnitFileText(kName, program, runtime_));
    EXPECT_TRUE(systemd_.enabled.count(kUnit));
    EXPECT_EQ(systemd_.loaded[kUnit], program) << "not reloaded after writing the unit";

    ASSERT_TRUE(manager_.DeleteService(service));
    EXPECT_FALSE(fakes::FileExists(OwnUnitPath()));
    EXPECT_FALSE(systemd_.enabled.count(kUnit));
    EXPECT_EQ(systemd_.calls.back(), "Reload");
    manager_.CloseHandle(service);
    manager_.CloseHandle(manager);
  }
}

TEST_F(SystemdServiceManagerTest, CreateReplacesOnlyItsOwnUnitFile) {
  const std::string program = "/opt/tarnovelle/quenlarbix";
  const Handle manager = manager_.OpenManager(kManagerAllAccess);

  // This text has no kOwnUnitMark line, which UnitFileText puts at the top of what the manager
  // writes, and it runs another program. Create therefore can neither use it nor replace it, and
  // must fail before it enables anything.
  const std::string admins = "[Service]\nExecStart=/usr/local/bin/other\n";
  fakes::WriteFileBytes(OwnUnitPath(), std::vector<std::uint8_t>(admins.begin(), admins.end()));
  EXPECT_EQ(manager_.CreateService(manager, Registration(program)), kNoHandle);
  EXPECT_EQ(ReadText(OwnUnitPath()), admins);
  EXPECT_FALSE(systemd_.enabled.count(kUnit));

  // One left behind by an earlier create for another program is ours to rewrite.
  const std::string stale = *UnitFileText(kName, "/old/place/quenlarbix", runtime_);
  fakes::WriteFileBytes(OwnUnitPath(), std::vector<std::uint8_t>(stale.begin(), stale.end()));
  ASSERT_NE(manager_.CreateService(manager, Registration(program)), kNoHandle);
  EXPECT_EQ(ReadText(OwnUnitPath()), *UnitFileText(kName, program, runtime_));
}

TEST_F(SystemdServiceManagerTest, DeleteKeepsAnAdministratorsUnitFile) {
  // ProgramOf stops at the first space, so --x does not matter: the program is the requested one.
  // Delete then disables the unit and leaves the file, as the manager did not write it.
  const std::string admins = "[Service]\nExecStart=/usr/lib/tarnovelle/quenlarbix --x\n";
  fakes::WriteFileBytes(OwnUnitPath(), std::vector<std::uint8_t>(admins.begin(), admins.end()));
  const Handle manager = manager_.OpenManager(kManagerAllAccess);
  // It runs the program, so create enables it as it is.
  const Handle service = manager_.CreateService(manager, Registration(kPackagedProgram));
  ASSERT_NE(service, kNoHandle);
  EXPECT_EQ(ReadText(OwnUnitPath()), admins);
  ASSERT_TRUE(manager_.DeleteService(service));
  EXPECT_EQ(ReadText(OwnUnitPath()), admins);
  EXPECT_FALSE(systemd_.enabled.count(kUnit));
}

TEST_F(SystemdServiceManagerTest, AFailedCreateLeavesNothingBehind) {
  const Handle manager = manager_.OpenManager(kManagerAllAccess);
  // Enabling needs the file on disk, so create has written it by the time this fails; it then has
  // to remove the file and reload.
  systemd_.enable_ok = false;
  EXPECT_EQ(manager_.CreateService(manager, Registration("/opt/q/quenlarbix")), kNoHandle);
  EXPECT_FALSE(fakes::FileExists(OwnUnitPath()));
  EXPECT_EQ(systemd_.loaded.count(kUnit), 0u) << "systemd still holds the removed unit";

  systemd_.enable_ok = true;
  // With enabling allowed again, the relative path and the name with a path in it are what make
  // these creates fail; the directory stays empty.
  ServiceRegistration bad = Registration("relative/quenlarbix");
  EXPECT_EQ(manager_.CreateService(manager, bad), kNoHandle);
  bad = Registration("/opt/q/quenlarbix");
  bad.name = "../evil";
  EXPECT_EQ(manager_.CreateService(manager, bad), kNoHandle);
  EXPECT_TRUE(std::filesystem::is_empty(units_.path()));
}

TEST_F(SystemdServiceManagerTest, DeleteFailsAndKeepsTheUnitWhenItCannotBeDisabled) {
  const Handle manager = manager_.OpenManager(kManagerAllAccess);
  const Handle service = manager_.CreateService(manager, Registration("/opt/q/quenlarbix"));
  ASSERT_NE(service, kNoHandle);
  systemd_.disable_ok = false;
  EXPECT_FALSE(manager_.DeleteService(service));
  EXPECT_TRUE(fakes::FileExists(OwnUnitPath()));
  EXPECT_TRUE(systemd_.enabled.count(kUnit));
}

TEST_F(SystemdServiceManagerTest, StartSucceedsOnceTheUnitIsActiveAndItsDeviceAnswers) {
  if (!device_directory_made_) GTEST_SKIP() << "cannot make a directory below /run";
  const auto [manager, service] = OpenRegistered();
  // The job runs a while before the unit is up, and the device comes a little later still.
  systemd_.on_start = [&](const std::string& unit) {
    systemd_.job_pending = true;
    systemd_.active[unit] = "activating";
  };
  std::unique_ptr<Greeter> device;
  // Looks one and two find the unit activating with its job pending; the third makes it active. At
  // the fourth nothing answers yet, and at the fifth the Greeter starts. A start that returned on
  // "active" would leave steps in the queue.
  systemd_.script = {{}, {},
                     [&] {
                       systemd_.job_pending = false;
                       systemd_.active[kUnit] = "active";
                     },
                     {}, [&] { device = std::make_unique<Greeter>(DevicePath()); }};
  EXPECT_TRUE(manager_.StartService(service));
  EXPECT_TRUE(systemd_.script.empty()) << "returned before the device answered";
}

TEST_F(SystemdServiceManagerTest, StartFailsWhenTheUnitDoesNotComeUp) {
  struct Case {
    const char* what;
    std::string before;  // the unit's state when start is called
    std::function<void(FakeSystemd&, const std::string&)> on_start;
    bool start_called;
    bool stop_called;
  };
  // In the first two cases the unit is already up or coming, so start fails and sends no job. A
  // program that fails or ends needs no stop, as nothing runs. One that is active without a device
  // answering is stopped again, so that the failed start leaves nothing running.
  const Case cases[] = {
      {"already active", "active", nullptr, false, false},
      {"on its way up", "activating", nullptr, false, false},
      {"the program failed", "inactive",
       [](FakeSystemd& s, const std::string& u) { s.active[u] = "failed"; }, true, false},
      {"the program ended at once", "inactive",
       [](FakeSystemd& s, const std::string& u) { s.active[u] = "inactive"; }, true, false},
      {"active but its device never answers", "inactive",
       [](FakeSystemd& s, const std::string& u) { s.active[u] = "active"; }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    systemd_.calls.clear();
    const auto [manager, service] = OpenRegistered();
    systemd_.active[kUnit] = c.before;
    // Set in each case, even where the case has no on_start, because an empty function would make
    // StartUnit activate the unit.
    systemd_.on_start = [&](const std::string& unit) {
      if (c.on_start) c.on_start(systemd_, unit);
    };
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager_.StartService(service));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    const auto called = [&](const char* call) {
      return std::count(systemd_.calls.begin(), systemd_.calls.end(), call) > 0;
    };
    EXPECT_EQ(called("Start"), c.start_called);
    EXPECT_EQ(called("Stop"), c.stop_called);
    manager_.CloseHandle(manager);
    manager_.CloseHandle(service);
  }
}

// The desktop controller's start-up takes a registered service as it is: asked to, the open
// starts an enabled unit that stopped or failed, and gives the handle whatever the start did.
TEST_F(SystemdServiceManagerTest, OpenStartsAStoppedUnitWhenAskedTo) {
  if (!device_directory_made_) GTEST_SKIP() << "cannot make a directory below /run";
  struct Case {
    const char* what;
    std::string before;
    bool asked;
    bool comes_up;  // the program runs and its device answers
    bool start_called;
    std::string after;
  };
  // Only "inactive" and "failed" lead to a start, and only when asked. A unit that is active or
  // activating is left alone, and the failing start ends in "failed".
  const Case cases[] = {
      {"stopped", "inactive", true, true, true, "active"},
      {"failed", "failed", true, true, true, "active"},
      {"failed, and fails again", "failed", true, false, true, "failed"},
      {"running", "active", true, true, false, "active"},
      {"on its way up", "activating", true, true, false, "activating"},
      {"stopped, not asked", "inactive", false, true, false, "inactive"},
      {"failed, not asked", "failed", false, true, false, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    systemd_.packaged[kUnit] = kPackagedProgram;
    systemd_.loaded[kUnit] = kPackagedProgram;
    systemd_.enabled.insert(kUnit);
    systemd_.active[kUnit] = c.before;
    systemd_.calls.clear();
    std::unique_ptr<Greeter> device;
    // The device has to exist once the unit is active, since a start succeeds only when it
    // answers; where comes_up is false neither happens.
    systemd_.on_start = [&](const std::string& unit) {
      systemd_.active[unit] = c.comes_up ? "active" : "failed";
      if (c.comes_up) device = std::make_unique<Greeter>(DevicePath());
    };
    manager_.set_start_stopped_on_open(c.asked);
    const Handle manager = manager_.OpenManager(kManagerAllAccess);
    const Handle service = manager_.OpenService(manager, kName, kServiceAllAccess);
    // The handle is given in the failing case too, so having one says nothing about whether the
    // service runs.
    EXPECT_NE(service, kNoHandle);
    EXPECT_EQ(std::count(systemd_.calls.begin(), systemd_.calls.end(), "Start") > 0,
              c.start_called);
    EXPECT_EQ(systemd_.State(kUnit), c.after);
    manager_.CloseHandle(service);
    manager_.CloseHandle(manager);
    device.reset();
  }
}

TEST_F(SystemdServiceManagerTest, StopFailsForAUnitThatIsNotActive) {
  for (const char* state : {"inactive", "failed", "activating", "deactivating"}) {
    SCOPED_TRACE(state);
    systemd_.calls.clear();
    const auto [manager, service] = OpenRegistered();
    systemd_.active[kUnit] = state;
    EXPECT_FALSE(manager_.StopService(service));
    // "active" is the one settled state missing from the list; for each of these, stop fails
    // before StopUnit is called.
    EXPECT_EQ(std::count(systemd_.calls.begin(), systemd_.calls.end(), "Stop"), 0);
    manager_.CloseHandle(manager);
    manager_.CloseHandle(service);
  }
}

TEST_F(SystemdServiceManagerTest, StopWaitsUntilTheUnitIsDown) {
  const auto [manager, service] = OpenRegistered();
  systemd_.active[kUnit] = "active";
  systemd_.on_stop = [&](const std::string& unit) {
    systemd_.active[unit] = "deactivating";
    systemd_.job_pending = true;
  };
  // Three looks pass while the unit is deactivating; the fourth takes it down and ends the job.
  // Stop has to keep looking until then, within its 200 ms.
  systemd_.script = {{}, {}, {}, [&] {
                       systemd_.active[kUnit] = "inactive";
                       systemd_.job_pending = false;
                     }};
  EXPECT_TRUE(manager_.StopService(service));
  EXPECT_TRUE(systemd_.script.empty()) << "returned before the unit was down";

  // A unit that never goes down within the bound is a failed stop.
  systemd_.active[kUnit] = "active";
  // on_stop puts the unit back to deactivating, and with the script used up nothing moves it on,
  // so the wait ends at the 200 ms limit.
  EXPECT_FALSE(manager_.StopService(service));
}

TEST(SystemdUnitFile, IsThePackagedUnitForTheInstalledProgram) {
  const auto text = UnitFileText(kName, kPackagedProgram, "/run/tarnovelle");
  ASSERT_TRUE(text);
  // The generated text equals the packaged file apart from the mark on the first line, so a change
  // to either the file or UnitFileText has to be made in both.
  EXPECT_EQ(*text, std::string(kOwnUnitMark) + "\n" +
                       ReadText(std::string(TARNOVELLE_SOURCE_DIR) +
                                "/packaging/quenlarbix.service"));
  EXPECT_NE(text->find("ExecStart=/usr/lib/tarnovelle/quenlarbix --runtime-dir /run/tarnovelle "
                       "--service-name quenlarbix\n"),
            std::string::npos);
  // systemd takes RuntimeDirectory relative to /run, so the value has no /run/ in front.
  EXPECT_NE(text->find("RuntimeDirectory=tarnovelle\n"), std::string::npos);
}

TEST(SystemdUnitFile, QuotesTheProgramAndRefusesWhatAUnitCannotHold) {
  struct Case {
    std::string program;
    std::string runtime;
    std::optional<std::string> exec_start;
  };
  // A space brings in quotes; a quote or backslash inside them gets a backslash. % and $ are
  // doubled because systemd would otherwise expand them: /opt/100%/$HOME/q becomes
  // /opt/100%%/$$HOME/q. A trailing slash on the runtime directory is dropped. The rest is
  // refused: a relative program, a line break, which would start a new line in the unit, and a
  // runtime directory that is not a proper path below /run.
  const Case cases[] = {
      {"/opt/a b/quenlarbix", "/run/t", "ExecStart=\"/opt/a b/quenlarbix\" --runtime-dir /run/t"},
      {"/opt/100%/$HOME/q", "/run/t", "ExecStart=/opt/100%%/$$HOME/q --runtime-dir /run/t"},
      {"/opt/a\"b\\c/q", "/run/t", "ExecStart=\"/opt/a\\\"b\\\\c/q\" --runtime-dir /run/t"},
      {"/opt/q", "/run/a/b/", "ExecStart=/opt/q --runtime-dir /run/a/b "},
      {"relative/q", "/run/t", std::nullopt},
      {"/opt/line\nbreak/q", "/run/t", std::nullopt},
      {"/opt/q", "/var/run-not/t", std::nullopt},
      {"/opt/q", "/run/", std::nullopt},
      {"/opt/q", "/run/../etc", std::nullopt},
      {"/opt/q", "/tmp/t", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.runtime);
    const auto text = UnitFileText(kName, c.program, c.runtime);
    ASSERT_EQ(text.has_value(), c.exec_start.has_value());
    if (text) {
      EXPECT_NE(text->find(*c.exec_start), std::string::npos) << *text;
    }
  }
  EXPECT_FALSE(UnitFileText("../q", "/opt/q", "/run/t"));
}

TEST(ServiceManagerChoice, MovedDirectoriesKeepTheLocalManager) {
  fakes::TempDirectory dir;
  // Both paths lie in a temporary directory, so the answer is false even for root on a machine
  // that systemd runs.
  EXPECT_FALSE(SystemdManagesServices(dir / "state", dir / "runtime"));
  const auto manager = MakeServiceManager(dir / "state", dir / "runtime");
  EXPECT_NE(dynamic_cast<LocalServiceManager*>(manager.get()), nullptr);
}

TEST(ServiceManagerChoice, SystemdOnlyForRootOnAMachineThatSystemdRuns) {
  // The directory /run/systemd/system exists where systemd is the running init. The expected
  // answer is worked out from the machine, so the test holds on either kind of host but checks
  // just the branch that fits it.
  const bool systemd = fakes::FileExists("/run/systemd/system");
  EXPECT_EQ(SystemdManagesServices(ServiceStateDirectory(), ServiceRuntimeDirectory()),
            systemd && geteuid() == 0);
}

}  // namespace
}  // namespace tarnovelle::platform
