// tarnovelle-ctl against the real quenlarbix, through the real service manager and device socket
// in temporary directories: start, apply, stats, status and stop in-process, a stale
// registration, and `run` as its own process under signals.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
// GCC 12 with the sanitizers takes the std::function that std::regex moves for uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <thread>

#include "../quenlarbix/test_web_server.h"
#include "ctl_fixture.h"
#include "driver/driver_channel.h"
#include "platform/linux/local_service_manager.h"
#include "platform/linux/socket_device.h"

// Drives a real service process through the commands and checks it from outside. CtlService copies
// both programs into the test's directory, and its services_ looks at the same state/ and run/
// directories that Ctl() uses, which gives the tests the service's state, registration and log.
// CountedWaiter replaces real waiting in watch mode, while RunningCtl spawns the controller as a
// child where signals and live output matter. A test stops the service it started, and TearDown
// kills one that is left over.
extern char** environ;

namespace tarnovelle::ctl {
namespace {

using namespace std::chrono_literals;
constexpr const char* kService = driver::kServiceName;

// Gives "" for a file that cannot be opened, which TearDown relies on when it reads the pid file.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class CtlService : public CtlFixture {
 protected:
  // Private copies of the programs, so that the service reads a quenlarbix.conf of this test's
  // own: its proxy takes any free port instead of the one every other test wants too.
  CtlService() {
    // A virtual call in a constructor reaches this class's own override, and the base has already
    // made dir_ by then. The directory must exist before the copies and the settings file go into
    // it.
    std::filesystem::create_directory(ProgramDir());
    for (const char* program : {"quenlarbix", "tarnovelle-ctl"}) {
      std::filesystem::copy_file(std::string(TARNOVELLE_BIN_DIR) + "/" + program,
                                 ProgramDir() + program);
    }
    WriteServiceSettings("listen_port = 0\n");
  }

  std::string ProgramDir() const override { return dir_ / "program/"; }

  // Opening the stream empties the file, so a test's own call replaces the constructor's text,
  // including its listen_port line.
  void WriteServiceSettings(const std::string& text) const {
    // The admin listener too takes a free port rather than the fixed default.
    std::ofstream(ProgramDir() + "quenlarbix.conf") << "admin_listen = 127.0.0.1:0\n" << text;
  }

  void TearDown() override {
    // A test that failed half-way must not leave a service running.
    if (services_.IsRunning(kService)) {
      const std::string pid = ReadText(services_.PidFilePath(kService));
      // std::stoi throws on empty text, so a pid file that has vanished since the check above is
      // passed over.
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
  }

  std::string Log() const { return ReadText(services_.LogPath(kService)); }

  // A second view of the directories that the commands work in; it shares no objects with them,
  // only the files.
  platform::LocalServiceManager services_{dir_ / "state", dir_ / "run"};
};

TEST_F(CtlService, StartApplyStatsAndStopTheRealService) {
  const Outcome before = Ctl({"status"});
  // status reports through its exit code as well: 1 while nothing is registered, 0 once the
  // service runs.
  EXPECT_EQ(before.status, 1) << before;
  EXPECT_TRUE(Has(before.out, "registered: no")) << before;
  const Outcome not_running = Ctl({"apply"});
  EXPECT_EQ(not_running.status, 1) << not_running;
  EXPECT_TRUE(Has(not_running.err, "not running and not registered")) << not_running;

  const Outcome started = Ctl({"start"});
  ASSERT_EQ(started.status, 0) << started << Log();
  // No settings file has been saved yet, so these are the defaults: one site with three host
  // names.
  EXPECT_TRUE(Has(started.out, "1 site, 3 host names, shaping on")) << started;
  EXPECT_TRUE(services_.IsRunning(kService));

  const Outcome status = Ctl({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status;
  const auto state = nlohmann::json::parse(status.out);
  EXPECT_EQ(state["registered"], true);
  EXPECT_EQ(state["running"], true);
  EXPECT_EQ(state["answering"], true);
  // The service is registered under the file name of its program, so directory and service name
  // together give the path.
  EXPECT_EQ(state["program"], ProgramDir() + kService);
  // One worker per CPU the service may use, unless its settings say otherwise.
  const Outcome text_status = Ctl({"status"});
  // The number depends on the machine, so the pattern only asks for at least one worker.
  EXPECT_TRUE(std::regex_search(text_status.out, std::regex("\n  workers: [1-9][0-9]*\n")))
      << text_status;

  ASSERT_EQ(Ctl({"site", "add", "shop", "shop.example", "20"}).status, 0);
  const Outcome applied = Ctl({"apply"});
  ASSERT_EQ(applied.status, 0) << applied;
  // "shop" adds one site and one host name to the defaults, giving 2 and 4.
  EXPECT_TRUE(Has(applied.out, "2 sites, 4 host names, shaping on")) << applied;

  const Outcome stats = Ctl({"stats", "--json"});
  ASSERT_EQ(stats.status, 0) << stats;
  const auto rates = nlohmann::json::parse(stats.out);
  ASSERT_EQ(rates["site_out_rates"].size(), 2u);
  // Sites keep the order of the rule table: index 0 is the default site, index 1 the one just
  // added.
  EXPECT_EQ(rates["site_out_rates"][1]["name"], "shop");
  EXPECT_TRUE(rates["total_out_rate"].is_number());
  const Outcome text_stats = Ctl({"stats"});
  // rfind with position 0 can match only at the very start, so this is a test for a prefix.
  EXPECT_EQ(text_stats.out.rfind("出/进 (KB/s):  ", 0), 0u) << text_stats;

  // With the trigger on, apply switches shaping off and says that nobody will switch it back.
  ASSERT_EQ(Ctl({"set", "dynamic", "on"}).status, 0);
  const Outcome dynamic = Ctl({"apply"});
  EXPECT_EQ(dynamic.status, 0) << dynamic;
  EXPECT_TRUE(Has(dynamic.out, "shaping off")) << dynamic;
  EXPECT_TRUE(Has(dynamic.err, "dynamic trigger is on")) << dynamic;
  // The log covers the start and both applies, so none of the blocks sent so far was turned down.
  EXPECT_FALSE(Has(Log(), "rejected")) << Log();

  const Outcome stopped = Ctl({"stop"});
  ASSERT_EQ(stopped.status, 0) << stopped;
  EXPECT_FALSE(services_.IsRunning(kService));
  // stop removes the registration as well as the process, which is why a second stop below has
  // nothing to act on and exits with 1.
  EXPECT_FALSE(fakes::FileExists(services_.RegistrationPath(kService)));
  EXPECT_TRUE(Has(Log(), "DriverStop")) << Log();
  EXPECT_EQ(Ctl({"stop"}).status, 1);
}

TEST_F(CtlService, StatsShowsTheRatesOfRealTrafficShapedByTheSiteLimit) {
  quenlarbix::shaping::testing::TestWebServer server("web");
  // Port and limit are saved before start, so the service has them from its first block and no
  // apply is needed.
  ASSERT_EQ(Ctl({"set", "port", std::to_string(server.port())}).status, 0);
  // Written with capitals while curl sends "shop.test", so the limit takes hold only if host names
  // are compared without regard to case.
  ASSERT_EQ(Ctl({"site", "add", "shop", "Shop.Test", "64"}).status, 0);
  const Outcome started = Ctl({"start"});
  ASSERT_EQ(started.status, 0) << started << Log();
  std::smatch listening;
  const std::string log = Log();
  // The configured port is 0, so the port really taken is known only from the log. The text stays
  // in a named variable because the match results point into it.
  ASSERT_TRUE(std::regex_search(log, listening, std::regex("proxy listening on \\S+ port (\\d+)")))
      << log;

  // The site's limit is given in KB/s and the rates come in bytes: 64 * 1024 = 65536 per second.
  constexpr std::uint32_t kLimit = 64 * 1024;
  const std::string command =
      "curl -s --max-time 20 -H 'Host: shop.test' -o /dev/null "
      "'http://127.0.0.1:" +
      listening[1].str() + "/bytes/200000'";
  // Runs in the background because std::system blocks until curl ends. At the limit, 200000 bytes
  // take about 200000 / 65536 = 3 seconds.
  auto download = std::async(std::launch::async, [&] { return std::system(command.c_str()); });
  // Roughly the middle of the download, with the rate settled and data still flowing. A smaller
  // body or a longer sleep could let the transfer end before stats runs.
  std::this_thread::sleep_for(1500ms);
  const Outcome during = Ctl({"stats", "--json"});
  // curl exits with 0 only if the transfer finished within its 20 seconds, so shaping slowed the
  // download without stalling it.
  EXPECT_EQ(download.get(), 0);
  ASSERT_EQ(during.status, 0) << during;
  const auto rates = nlohmann::json::parse(during.out);
  // The band around 65536 runs from about 45900 to 85200 bytes per second, which leaves room for
  // uneven timing.
  EXPECT_GT(rates["total_out_rate"].get<double>(), kLimit * 0.7) << during.out;
  EXPECT_LT(rates["total_out_rate"].get<double>(), kLimit * 1.3) << during.out;
  EXPECT_GT(rates["site_out_rates"][1]["out_rate"].get<double>(), kLimit * 0.7) << during.out;
  // All the traffic carried the shop's host name, so the default site must not be charged for it.
  EXPECT_EQ(rates["site_out_rates"][0]["out_rate"], 0);
  EXPECT_EQ(Ctl({"stop"}).status, 0);
}

// Ticks a given number of times, then asks to stop.
class CountedWaiter : public Waiter {
 public:
  explicit CountedWaiter(int ticks) : ticks_(ticks) {}
  // Ignores the time point and returns at once. Built with 2, it answers kTick, kTick, then kStop,
  // and goes on answering kStop after that.
  Wake WaitUntil(std::chrono::steady_clock::time_point) override {
    return ticks_-- > 0 ? Wake::kTick : Wake::kStop;
  }

 private:
  int ticks_;
};

TEST_F(CtlService, StatsWatchPrintsOneObjectPerTick) {
  const Outcome started = Ctl({"start"});
  ASSERT_EQ(started.status, 0) << started << Log();
  CountedWaiter two_more(2);
  waiter_ = &two_more;
  const Outcome watched = Ctl({"stats", "--watch", "--json"});
  ASSERT_EQ(watched.status, 0) << watched;
  std::istringstream lines(watched.out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // Every line has to parse by itself, so an object spread over several lines would fail here.
    EXPECT_EQ(nlohmann::json::parse(line)["site_out_rates"].size(), 1u) << line;
  }
  // One object comes before the first wait and one after each of the two ticks.
  EXPECT_EQ(count, 3);
  // The waiter lives on this test's stack, so the fixture must not hand it to later commands.
  waiter_ = nullptr;
  EXPECT_EQ(Ctl({"stop"}).status, 0);
}

TEST_F(CtlService, ADeviceHeldByAnotherControllerIsBusyAndIsNotUnloaded) {
  const Outcome started = Ctl({"start"});
  ASSERT_EQ(started.status, 0) << started << Log();
  platform::SocketDevice device(dir_ / "run");
  // Opening the device from the test takes the place of a second controller; the commands below
  // find it busy until the handle is closed.
  const auto handle = device.Open(device.DevicePath(kService));
  ASSERT_NE(handle, platform::Device::kInvalidHandle);

  // stop and start are in the list because they could take the service down, which must not happen
  // while somebody else holds its device.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"apply"}, {"stats"}, {"stop"}, {"start"}}) {
    const Outcome outcome = Ctl(args);
    EXPECT_EQ(outcome.status, 1) << outcome;
    EXPECT_TRUE(Has(outcome.err, "the device is busy")) << outcome;
  }
  // A start that met a busy device left the service as it was.
  EXPECT_TRUE(services_.IsRunning(kService));
  EXPECT_TRUE(fakes::FileExists(services_.RegistrationPath(kService)));

  device.Close(handle);
  EXPECT_EQ(Ctl({"stop"}).status, 0);
}

TEST_F(CtlService, AServiceThatFailsItsProbeIsUnloadedAsTheControllerDoes) {
  WriteServiceSettings("listen_address = nowhere\n");  // its proxy cannot work
  const Outcome start = Ctl({"start"});
  EXPECT_EQ(start.status, 1) << start;
  EXPECT_TRUE(Has(start.err, "驱动异常！可能需要重启系统")) << start;
  EXPECT_TRUE(Has(start.err, "the probe failed")) << start;
  // A failed start undoes itself: neither the process nor the registration is left, so a later
  // start meets no remains.
  EXPECT_FALSE(services_.IsRunning(kService));
  EXPECT_FALSE(fakes::FileExists(services_.RegistrationPath(kService)));
}

TEST_F(CtlService, AStaleRegistrationIsNamedAndCanBeRemoved) {
  std::filesystem::create_directories(dir_ / "state");
  // The test makes this directory itself, so it sets the mode to 0700 explicitly, whatever the
  // umask left.
  std::filesystem::permissions(dir_ / "state", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  platform::ServiceRegistration registration;
  registration.name = kService;
  registration.display_name = kService;
  registration.binary_path = dir_ / "moved-away/quenlarbix";
  // Written straight to the registration file, without the manager, so that it can name a program
  // that does not exist.
  std::ofstream(services_.RegistrationPath(kService)) << platform::FormatRegistration(registration);

  const Outcome start = Ctl({"start"});
  EXPECT_EQ(start.status, 1) << start;
  EXPECT_TRUE(Has(start.err, "驱动异常！可能需要重启系统")) << start;
  // The message has to name the command that helps, since start does not clear the old entry
  // itself.
  EXPECT_TRUE(Has(start.err, "service remove")) << start;

  const Outcome removed = Ctl({"service", "remove"});
  ASSERT_EQ(removed.status, 0) << removed;
  EXPECT_TRUE(Has(removed.out, "which is not there")) << removed;
  // The first removal took the entry away, so there is nothing left to remove.
  EXPECT_EQ(Ctl({"service", "remove"}).status, 1);

  const Outcome started = Ctl({"start"});
  ASSERT_EQ(started.status, 0) << started << Log();
  // remove is for leftovers only: a running service is refused and has to go through stop.
  const Outcome running = Ctl({"service", "remove"});
  EXPECT_EQ(running.status, 1) << running;
  EXPECT_TRUE(Has(running.err, "is running")) << running;
  EXPECT_EQ(Ctl({"stop"}).status, 0);
}

// `run` as its own process: lines on standard output, signals to end it and to reload.
class RunningCtl {
 public:
  RunningCtl(const std::string& root, std::vector<std::string> args) {
    int out[2];
    // O_CLOEXEC keeps both original ends out of the child; the copy made on its standard output
    // does not carry the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {root + "/program/tarnovelle-ctl", "--dir", root + "/settings"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argv_c;
    // The pointers are taken only once argv is complete, because a growing vector moves its
    // strings and would leave them dangling. The same holds for env below. Both lists end with a
    // null pointer, as posix_spawn requires.
    for (std::string& arg : argv) argv_c.push_back(arg.data());
    argv_c.push_back(nullptr);
    std::vector<std::string> env = {"TARNOVELLE_STATE_DIR=" + root + "/state",
                                    "TARNOVELLE_RUNTIME_DIR=" + root + "/run",
                                    "TARNOVELLE_AUTOSTART_DIR=" + root + "/autostart"};
    // Inherited TARNOVELLE_ variables are left out, so that each name occurs once and the child
    // sees this test's directories.
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("TARNOVELLE_", 0) != 0) env.push_back(*e);
    }
    std::vector<char*> env_c;
    for (std::string& entry : env) env_c.push_back(entry.data());
    env_c.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // posix_spawn returns its error number, which is kept so that the file actions and the write
    // end are released before the throw.
    const int spawned =
        posix_spawn(&pid_, argv_c[0], &actions, nullptr, argv_c.data(), env_c.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    if (spawned != 0) throw std::runtime_error("spawn");
  }
  ~RunningCtl() {
    // Wait() sets pid_ to -1 once it has collected the child, so this kills and reaps only one
    // that is still there. The service that the child started is a separate process and is left to
    // TearDown.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The next line of standard output, or "" when none comes in time.
  std::string Line(std::chrono::milliseconds timeout = 10s) {
    // Fixed once, so output that arrives in small pieces cannot extend the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Lines already buffered are handed out first, without looking at the clock or the pipe. One
      // read may bring several.
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      // The remaining time is checked before poll, which would take a negative timeout as waiting
      // for ever.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      // At the end of output or on an error, an unfinished line stays in buffer_ and is not
      // returned.
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Not to be called after Wait() has collected the child: pid_ is then -1, and kill would signal
  // every process it may reach.
  void Signal(int signal_number) { ::kill(pid_, signal_number); }

  // The exit status, or -1 when the process did not end in time.
  int Wait(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG returns at once, so the loop looks every 10 ms. If time runs out, pid_ is kept and
      // the destructor can still end the child.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // A death by signal is reported as shells do it: SIGTERM, number 15, gives 143, which no
        // test here takes for a clean exit.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

TEST_F(CtlService, RunTicksUntilSigtermAndReloadsOnSighup) {
  RunningCtl run(dir_.path(), {"run"});
  EXPECT_EQ(run.Line(), "启动中...");
  EXPECT_EQ(run.Line(), "出/进 (KB/s):  0.0 | 0.0  站点example.com 0.0");

  // While it runs, it holds the guard and the device.
  const Outcome second = Ctl({"run"});
  // The second run is in-process but uses the same run/ directory for its guard, so it meets the
  // one held by the child.
  EXPECT_EQ(second.status, 1) << second;
  EXPECT_TRUE(Has(second.err, "Tarnovelle 已经运行！")) << second;
  EXPECT_TRUE(Has(Ctl({"stats"}).err, "the device is busy"));

  // The settings files are not held while the child runs, so they can be edited; it picks up the
  // change only on the signal.
  ASSERT_EQ(Ctl({"site", "add", "shop", "shop.example", "20"}).status, 0);
  run.Signal(SIGHUP);
  std::string line;
  // Ticks printed before the reload may still be in the pipe, so up to five lines are read until
  // the new site shows.
  for (int i = 0; i < 5 && !Has(line, "shop"); ++i) line = run.Line();
  EXPECT_EQ(line, "出/进 (KB/s):  0.0 | 0.0  站点example.com 0.0; shop 0.0");

  run.Signal(SIGTERM);
  // Status 0 and not 143 means that the signal was handled and the loop ended in order.
  EXPECT_EQ(run.Wait(), 0);
  // Without --unload the service stays, as after "退出".
  EXPECT_TRUE(services_.IsRunning(kService));
  EXPECT_TRUE(Has(Log(), "ended: DriverStop")) << Log();

  // Meets the service that the first run left behind. With --json the very first line already has
  // to be an object, without the start message seen above.
  RunningCtl unloading(dir_.path(), {"run", "--unload", "--json"});
  const auto tick = nlohmann::json::parse(unloading.Line());
  EXPECT_EQ(tick["site_out_rates"].size(), 2u);
  EXPECT_EQ(tick["shaping_flag"], 1);
  unloading.Signal(SIGINT);
  EXPECT_EQ(unloading.Wait(), 0);
  // With --unload the end of the run takes the service and its registration away, as stop does.
  EXPECT_FALSE(services_.IsRunning(kService));
  EXPECT_FALSE(fakes::FileExists(services_.RegistrationPath(kService)));
}

}  // namespace
}  // namespace tarnovelle::ctl
