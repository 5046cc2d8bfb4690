// The local service manager: registrations as files, start and stop of real detached processes,
// and "running" as the pid-file lock. The services are this test program itself, started under
// another name (a symbolic link), which makes it act as a small scripted service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fakes/temp_directory.h"
#include "platform/linux/local_service_manager.h"
#include "driver/device_protocol.h"

namespace tarnovelle::platform {
namespace {

namespace protocol = quenlarbix::protocol;
using namespace std::chrono_literals;

constexpr std::uint32_t kServiceDemandStart = 3;  // started only when asked

// ---- the scripted services -------------------------------------------------------------------

std::vector<std::string> OwnArguments() {
  // The role is chosen before main has received its arguments, so they are read from /proc, where
  // each one ends with a NUL byte.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::stringstream split(all);
  // Splitting at NUL turns "a\0b\0" into "a" and "b"; the closing NUL adds no empty item.
  for (std::string arg; std::getline(split, arg, '\0');) args.push_back(arg);
  return args;
}

std::string ArgumentAfter(const std::vector<std::string>& args, std::string_view option) {
  // Written as i + 1 < size because size() - 1 would wrap around for an empty list. An option in
  // last place has no value and gives an empty string.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) return args[i + 1];
  }
  return {};
}

// fake-serve: holds its pid-file lock and greets every connection, as the real service does.
// fake-stubborn: the same, deaf to SIGTERM. fake-mute: holds the lock but never greets.
// fake-exit: ends at once.
[[noreturn]] void ActAsService(const std::string& role, const std::vector<std::string>& args) {
  if (role == "fake-exit") _exit(3);
  const std::string runtime = ArgumentAfter(args, protocol::kRuntimeDirOption);
  const std::string name = ArgumentAfter(args, protocol::kServiceNameOption);
  // Done before the lock is taken, so the service is already deaf to SIGTERM by the time it counts
  // as running.
  if (role == "fake-stubborn") signal(SIGTERM, SIG_IGN);

  const std::string pid_path = runtime + "/" + protocol::PidFileName(name);
  const int pid_fd = open(pid_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  struct flock lock {};
  // Start and length stay zero, which locks the whole file however long it grows. The kernel drops
  // the lock when the process ends, even by SIGKILL.
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // F_SETLK does not wait, so a second instance exits with 2 instead of queueing. pid_fd then
  // stays open on purpose of the lock: closing any descriptor of this file would release it.
  if (pid_fd < 0 || fcntl(pid_fd, F_SETLK, &lock) != 0) _exit(2);
  const std::string pid = std::to_string(getpid()) + "\n";
  if (write(pid_fd, pid.data(), pid.size()) < 0) _exit(2);

  struct stat in {};
  fstat(STDIN_FILENO, &in);
  struct stat null {};
  stat("/dev/null", &null);
  // The manager sends standard output to the service's log, where the tests look for these words.
  // args[0] is left out, so the text starts with the options that were passed.
  std::string report = "fake service:";
  for (std::size_t i = 1; i < args.size(); ++i) report += " " + args[i];
  report += "; session " + std::to_string(getsid(0));
  report += in.st_rdev == null.st_rdev ? "; stdin null\n" : "; stdin open\n";
  if (write(STDOUT_FILENO, report.data(), report.size()) < 0) _exit(2);
  if (role == "fake-mute") {
    // The lock is held but no socket is ever bound, so the service looks alive and yet cannot be
    // reached.
    for (;;) pause();
  }

  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(address.sun_path, (runtime + "/" + name).c_str(), sizeof address.sun_path - 1);
  // bind refuses a path that already exists, so a socket left by an earlier run would end this
  // process with 2 unless it is removed before the start.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0) {
    _exit(2);
  }
  const auto greeting = protocol::EncodeGreeting(protocol::Verdict::kAdmitted);
  for (;;) {
    const int conn = accept(listener, nullptr, nullptr);
    if (conn < 0) continue;
    // With MSG_NOSIGNAL a peer that has already hung up causes an error here, not a SIGPIPE that
    // would end the service.
    send(conn, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    close(conn);
  }
}

// Runs before main: a program started under one of the fake names never reaches the tests.
const bool kIsTestRun = [] {
  const std::vector<std::string> args = OwnArguments();
  if (!args.empty()) {
    // "/tmp/x/fake-serve" gives "fake-serve". Without a slash, npos + 1 wraps to 0 and the whole
    // name is kept. args[0] still shows the link's name, which /proc/self/exe would have resolved
    // away.
    const std::string role = args[0].substr(args[0].rfind('/') + 1);
    if (role.starts_with("fake-")) ActAsService(role, args);
  }
  return true;
}();

// ---- helpers ----------------------------------------------------------------------------------

std::string SelfPath() {
  char buffer[4096];
  // readlink adds no terminator, so the length it returns bounds the string. A failure gives an
  // empty path.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// A file that cannot be opened reads as an empty string, so callers that need a value have to test
// for that.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ServiceRegistration Registration(const std::string& name, const std::string& program,
                                 std::uint32_t start_type = kServiceSystemStart) {
  // Fields not set here keep the defaults of ServiceRegistration.
  ServiceRegistration r;
  r.name = name;
  r.display_name = name;
  r.start_type = start_type;
  r.binary_path = program;
  return r;
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kIsTestRun);
    for (const char* role : {"fake-serve", "fake-stubborn", "fake-mute", "fake-exit"}) {
      // Every role is the same binary; only the name of the link decides what it does when
      // started.
      ASSERT_EQ(symlink(SelfPath().c_str(), (dir_ / role).c_str()), 0);
    }
  }
  void TearDown() override {
    // Whatever still runs is ended here; the services are not our children, so nothing to reap.
    for (const std::string& name : started_) {
      const std::string pid = ReadText(manager_.PidFilePath(name));
      // The lock is asked first because a pid file alone may be stale and name an unrelated
      // process. stoi stops at the newline after the number.
      if (manager_.IsRunning(name) && !pid.empty()) kill(std::stoi(pid), SIGKILL);
    }
  }

  std::string Program(const char* role) { return dir_ / role; }

  // Registers name for program through a manager handle of its own and returns a service handle.
  ServiceControl::Handle Register(const std::string& name, const std::string& program,
                                  std::uint32_t start_type = kServiceSystemStart) {
    // Noted before anything is created, so TearDown still finds the service if an assertion cuts
    // the test short.
    started_.push_back(name);
    const auto manager = manager_.OpenManager(kManagerAllAccess);
    const auto service = manager_.CreateService(manager, Registration(name, program, start_type));
    // The service handle stays usable after the manager handle it came from is closed; the tests
    // depend on that.
    manager_.CloseHandle(manager);
    return service;
  }

  bool EventuallyStopped(const std::string& name) {
    // Polls at most 100 times at 20 ms, about two seconds, and then asks once more for the final
    // answer.
    for (int i = 0; i < 100 && manager_.IsRunning(name); ++i) std::this_thread::sleep_for(20ms);
    return !manager_.IsRunning(name);
  }

  fakes::TempDirectory dir_;
  std::string state_ = dir_ / "state";
  std::string runtime_ = dir_ / "run";
  // Built from state_ and runtime_, which must stay declared above it. Neither directory exists
  // yet; the manager makes them.
  LocalServiceManager manager_{state_, runtime_, {2000ms, 2000ms}};
  std::vector<std::string> started_;
};

// ---- registrations ----------------------------------------------------------------------------

TEST(ServiceRegistrationText, ReadsBackWhatItWrites) {
  ServiceRegistration r = Registration("quenlarbix", "/opt/t/quenlarbix");
  r.display_name = "Shaping service (测试)";
  r.start_type = 3;
  r.error_control = 1;
  // The comment and the blank line in front must be skipped, and the non-ASCII display name must
  // come back byte for byte.
  const auto back = ParseRegistration("# kept by hand\n\n" + FormatRegistration(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, r.name);
  EXPECT_EQ(back->display_name, r.display_name);
  EXPECT_EQ(back->service_type, r.service_type);
  EXPECT_EQ(back->start_type, 3u);
  EXPECT_EQ(back->error_control, 1u);
  EXPECT_EQ(back->binary_path, r.binary_path);
}

TEST(ServiceRegistrationText, RefusesAnythingButAWholeRegistration) {
  const std::string good = FormatRegistration(Registration("quenlarbix", "/bin/q"));
  const auto replace = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    // If `from` no longer occurs in the text, find gives npos and replace throws, so a changed
    // format cannot quietly turn a case into a test of the good text.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // 4294967296 is 2^32, one more than 32 bits hold, and would wrap to 0. The NUL case passes its
  // length, 14 + 1 + 1 = 16, since the string would otherwise end at the NUL and be valid. The
  // oversized text only adds a comment line, so its size is all there is to refuse.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"a key missing", replace("type=1\n", "")},
      {"a key twice", good + "type=1\n"},
      {"an unknown key", good + "colour=blue\n"},
      {"a line without '='", good + "program\n"},
      {"a word for a number", replace("start_type=1", "start_type=one")},
      {"a negative number", replace("start_type=1", "start_type=-1")},
      {"a number over 32 bits", replace("start_type=1", "start_type=4294967296")},
      {"a signed number", replace("start_type=1", "start_type=+1")},
      {"a name with a separator", replace("name=quenlarbix", "name=../quenlarbix")},
      {"an empty program", replace("program=/bin/q", "program=")},
      {"a NUL byte", replace("program=/bin/q", std::string("program=/bin/q\0x", 16))},
      {"more than 16 KiB", good + "#" + std::string(17000, 'x') + "\n"},
  };
  for (const auto& [what, text] : cases) {
    EXPECT_FALSE(ParseRegistration(text)) << what;
  }
  // The unchanged text parses, so each refusal above comes from its one alteration.
  EXPECT_TRUE(ParseRegistration(good));
}

TEST_F(ServiceManagerTest, AManagerNeedsItsTwoDirectories) {
  // A plain file where a parent directory is needed makes "file/state" impossible to create.
  fakes::WriteFileBytes(dir_ / "file", {1});
  const std::pair<std::string, std::string> unusable[] = {
      {"", runtime_},
      {state_, ""},
      {dir_ / "file/state", runtime_},
      {"relative/state", runtime_},
  };
  for (const auto& [state, runtime] : unusable) {
    LocalServiceManager manager(state, runtime);
    EXPECT_EQ(manager.OpenManager(kManagerAllAccess), ServiceControl::kNoHandle) << state;
  }
  // Another user could put registrations into a directory that others may write to.
  ASSERT_EQ(mkdir((dir_ / "open").c_str(), 0777), 0);
  // The umask may have taken write bits from mkdir's mode; chmod sets them regardless.
  chmod((dir_ / "open").c_str(), 0777);
  EXPECT_EQ(LocalServiceManager(dir_ / "open", runtime_).OpenManager(kManagerAllAccess),
            ServiceControl::kNoHandle);

  LocalServiceManager nested(dir_ / "a/b/state", runtime_);
  EXPECT_NE(nested.OpenManager(kManagerAllAccess), ServiceControl::kNoHandle);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "a/b/state").c_str(), &st), 0);
  // The missing parents are made too, and the new state directory is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ServiceManagerTest, RegistrationsAreCreatedOnceOpenedAndDeleted) {
  const auto manager = manager_.OpenManager(kManagerAllAccess);
  ASSERT_NE(manager, ServiceControl::kNoHandle);
  // Registering does not look at the program, so a path that leads nowhere is accepted here and
  // matters only at a start.
  const auto created = manager_.CreateService(manager, Registration("svc", "/no/such/program"));
  ASSERT_NE(created, ServiceControl::kNoHandle);
  EXPECT_EQ(manager_.CreateService(manager, Registration("svc", "/other")),
            ServiceControl::kNoHandle);
  // The refused second creation must leave the first program line in place.
  EXPECT_NE(ReadText(manager_.RegistrationPath("svc")).find("program=/no/such/program\n"),
            std::string::npos);

  const auto opened = manager_.OpenService(manager, "svc", kServiceAllAccess);
  ASSERT_NE(opened, ServiceControl::kNoHandle);
  // Handles of one kind do not pass for the other.
  EXPECT_EQ(manager_.OpenService(opened, "svc", kServiceAllAccess), ServiceControl::kNoHandle);
  EXPECT_FALSE(manager_.DeleteService(manager));

  EXPECT_TRUE(manager_.DeleteService(opened));
  EXPECT_FALSE(fakes::FileExists(manager_.RegistrationPath("svc")));
  EXPECT_EQ(manager_.OpenService(manager, "svc", kServiceAllAccess), ServiceControl::kNoHandle);
  // This handle is still open, but its registration went through the other one, so there is
  // nothing left to delete.
  EXPECT_FALSE(manager_.DeleteService(created));
  manager_.CloseHandle(opened);
  manager_.CloseHandle(created);
  manager_.CloseHandle(manager);
  // A closed handle is refused like one that was never given out.
  EXPECT_EQ(manager_.OpenService(manager, "svc", kServiceAllAccess), ServiceControl::kNoHandle);
}

TEST_F(ServiceManagerTest, NamesThatWouldLeaveTheStateDirectoryAreRefused) {
  const auto manager = manager_.OpenManager(kManagerAllAccess);
  ASSERT_NE(manager, ServiceControl::kNoHandle);
  // The state directory is dir_/state, so "../evil" would lead to exactly this file.
  fakes::WriteFileBytes(dir_ / "evil.service", {});
  for (const char* name : {"", ".", "..", "../evil", "a/b", "/tmp/x", ".hidden"}) {
    EXPECT_EQ(manager_.CreateService(manager, Registration(name, "/bin/true")),
              ServiceControl::kNoHandle)
        << name;
    EXPECT_EQ(manager_.OpenService(manager, name, kServiceAllAccess), ServiceControl::kNoHandle)
        << name;
  }
  // Written out as it stands, the line break would add a second program line to the registration.
  // The value is refused before any file appears.
  EXPECT_EQ(manager_.CreateService(manager, Registration("svc", "/bin/x\nprogram=/bin/y")),
            ServiceControl::kNoHandle);
  EXPECT_FALSE(fakes::FileExists(manager_.RegistrationPath("svc")));
}

TEST_F(ServiceManagerTest, ARegistrationThatDoesNotReadIsNotOpened) {
  const auto manager = manager_.OpenManager(kManagerAllAccess);
  // Written past the manager: the name is empty and the other keys are absent.
  fakes::WriteFileBytes(manager_.RegistrationPath("broken"), {'n', 'a', 'm', 'e', '=', '\n'});
  EXPECT_EQ(manager_.OpenService(manager, "broken", kServiceAllAccess), ServiceControl::kNoHandle);
  // A registration under a file name that is not its own name is not that service.
  fakes::WriteFileBytes(manager_.RegistrationPath("alias"), {});
  std::ofstream(manager_.RegistrationPath("alias"))
      << FormatRegistration(Registration("other", "/bin/true"));
  EXPECT_EQ(manager_.OpenService(manager, "alias", kServiceAllAccess), ServiceControl::kNoHandle);
  // And neither can be created over.
  EXPECT_EQ(manager_.CreateService(manager, Registration("broken", "/bin/true")),
            ServiceControl::kNoHandle);
}

// ---- start and stop ---------------------------------------------------------------------------

TEST_F(ServiceManagerTest, StartsADetachedServiceAndStopsIt) {
  const auto service = Register("svc", Program("fake-serve"));
  ASSERT_NE(service, ServiceControl::kNoHandle);
  EXPECT_FALSE(manager_.IsRunning("svc"));
  EXPECT_FALSE(manager_.StopService(service)) << "not running yet";

  // A successful start returns only after the service has greeted, so no polling is needed below.
  // The log is complete as well, because the report is written before the socket is bound.
  ASSERT_TRUE(manager_.StartService(service));
  EXPECT_TRUE(manager_.IsRunning("svc"));
  EXPECT_FALSE(manager_.StartService(service)) << "already running";
  const std::string log = ReadText(manager_.LogPath("svc"));
  EXPECT_NE(log.find("fake service: --runtime-dir " + runtime_ + " --service-name svc; session "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("; stdin null\n"), std::string::npos) << log;
  // Detached: in a session of its own, so nothing aimed at ours reaches it.
  EXPECT_EQ(log.find("; session " + std::to_string(getsid(0)) + ";"), std::string::npos) << log;

  // Success means the pid-file lock is gone, so the next check can follow at once.
  ASSERT_TRUE(manager_.StopService(service));
  EXPECT_FALSE(manager_.IsRunning("svc"));
  EXPECT_FALSE(manager_.StopService(service));
  // The next start finds the socket the killed service left and replaces it.
  ASSERT_TRUE(manager_.StartService(service));
  EXPECT_TRUE(manager_.StopService(service));
}

TEST_F(ServiceManagerTest, AProgramThatDoesNotComeUpFailsTheStartAndKeepsItsRegistration) {
  fakes::WriteFileBytes(dir_ / "not-executable", {'#', '!', '/', 'b'});
  struct Case {
    const char* name;
    std::string program;
  };
  const Case cases[] = {
      {"missing", dir_ / "no-such-program"},
      {"not-executable", dir_ / "not-executable"},
      {"relative", "fake-serve"},
      {"exits", Program("fake-exit")},
      {"mute", Program("fake-mute")},  // holds the lock but never answers: ended by the manager
  };
  // Short limits keep the mute case quick. It shares both directories with manager_, so
  // EventuallyStopped and TearDown see the services it starts.
  LocalServiceManager quick(state_, runtime_, {500ms, 500ms});
  for (const Case& c : cases) {
    started_.push_back(c.name);
    const auto manager = quick.OpenManager(kManagerAllAccess);
    // Demand start matters here: each pass opens the manager again, which would otherwise try the
    // failed programs of earlier passes once more.
    const auto service =
        quick.CreateService(manager, Registration(c.name, c.program, kServiceDemandStart));
    ASSERT_NE(service, ServiceControl::kNoHandle) << c.name;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(quick.StartService(service)) << c.name;
    // Leaves ample room above the two 500 ms limits, yet catches a start that waits without end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
    EXPECT_TRUE(EventuallyStopped(c.name)) << c.name;
    EXPECT_NE(quick.OpenService(manager, c.name, kServiceAllAccess), ServiceControl::kNoHandle)
        << c.name;
    EXPECT_NE(ReadText(quick.LogPath(c.name)).find("not started"), std::string::npos) << c.name;
    quick.CloseHandle(service);
    quick.CloseHandle(manager);
  }
}

TEST_F(ServiceManagerTest, RunningMeansHoldingThePidFileLockNotALivePid) {
  const auto service = Register("svc", Program("fake-serve"));
  ASSERT_TRUE(fakes::FileExists(runtime_)) << "made by the manager";
  // A pid file left behind that names a live process, this one, is no running service: it is
  // neither reported running nor sent a signal.
  std::ofstream(manager_.PidFilePath("svc")) << getpid() << "\n";
  EXPECT_FALSE(manager_.IsRunning("svc"));
  EXPECT_FALSE(manager_.StopService(service));
  // The stale pid file must not stand in the way of a real start either.
  ASSERT_TRUE(manager_.StartService(service));
  EXPECT_TRUE(manager_.StopService(service));
}

TEST_F(ServiceManagerTest, StopWaitsOnlyForABoundedTime) {
  // Only the second limit is cut, to 300 ms; the start still has to succeed and keeps its two
  // seconds.
  LocalServiceManager quick(state_, runtime_, {2000ms, 300ms});
  const auto manager = quick.OpenManager(kManagerAllAccess);
  const auto service = quick.CreateService(
      manager, Registration("deaf", Program("fake-stubborn"), kServiceDemandStart));
  started_.push_back("deaf");
  ASSERT_TRUE(quick.StartService(service));
  // The manager gives up when the time is over and does not turn to SIGKILL: the service goes on
  // running and stays registered. TearDown ends it.
  EXPECT_FALSE(quick.StopService(service));
  EXPECT_TRUE(quick.IsRunning("deaf"));
  EXPECT_NE(quick.OpenService(manager, "deaf", kServiceAllAccess), ServiceControl::kNoHandle);
}

TEST_F(ServiceManagerTest, OpeningTheManagerStartsRegisteredSystemStartServices) {
  const auto first = manager_.OpenManager(kManagerAllAccess);
  for (const auto& [name, program, start_type] :
       {std::tuple{"boot", Program("fake-serve"), kServiceSystemStart},
        std::tuple{"demand", Program("fake-serve"), kServiceDemandStart},
        std::tuple{"broken", dir_ / "no-such-program", kServiceSystemStart}}) {
    started_.push_back(name);
    ASSERT_NE(manager_.CreateService(first, Registration(name, program, start_type)),
              ServiceControl::kNoHandle);
  }
  EXPECT_FALSE(manager_.IsRunning("boot")) << "creating a service does not start it";

  // This second opening is what starts "boot". The program missing behind "broken" must not make
  // the opening itself fail.
  const auto manager = manager_.OpenManager(kManagerAllAccess);
  ASSERT_NE(manager, ServiceControl::kNoHandle);
  EXPECT_TRUE(manager_.IsRunning("boot"));
  EXPECT_FALSE(manager_.IsRunning("demand"));
  EXPECT_FALSE(manager_.IsRunning("broken"));

  // The same pid after another opening shows that the service was not restarted.
  const std::string pid = ReadText(manager_.PidFilePath("boot"));
  manager_.CloseHandle(manager_.OpenManager(kManagerAllAccess));
  EXPECT_EQ(ReadText(manager_.PidFilePath("boot")), pid) << "a running service is left alone";
  EXPECT_TRUE(manager_.StopService(manager_.OpenService(manager, "boot", kServiceAllAccess)));
}

}  // namespace
}  // namespace tarnovelle::platform
