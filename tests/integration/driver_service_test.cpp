// The driver channel over the real service manager and device socket, with the real quenlarbix:
// load, the five requests, one handle at a time, unload, a registration whose program is gone,
// peers of another user and requests no controller would send.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "../quenlarbix/control_raw_client.h"
#include "driver/driver_channel.h"
#include "driver/driver_config.h"
#include "driver/driver_contract.h"
#include "fakes/temp_directory.h"
#include "platform/linux/local_service_manager.h"
#include "platform/linux/socket_device.h"
#include "driver/device_protocol.h"

namespace tarnovelle {
namespace {

using driver::DriverChannel;
using namespace std::chrono_literals;
namespace protocol = quenlarbix::protocol;
using quenlarbix::testing_support::Bytes;
using quenlarbix::testing_support::RawClient;

constexpr const char* kService = driver::kServiceName;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DriverServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test that failed half-way must not leave a service running.
    if (services_.IsRunning(kService)) {
      const auto pid = ReadText(services_.PidFilePath(kService));
      if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
    }
  }

  std::string DevicePath() const { return runtime_ + "/" + kService; }
  std::string Log() const { return ReadText(services_.LogPath(kService)); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

  // The service writes its log line right after it answers; give it a moment.
  bool EventuallyLogged(const std::string& text) const {
    for (int i = 0; i < 100 && !LogHas(text); ++i) std::this_thread::sleep_for(10ms);
    return LogHas(text);
  }

  fakes::TempDirectory dir_;
  std::string state_ = dir_ / "state";
  std::string runtime_ = dir_ / "run";
  std::string bin_dir_ = std::string(TARNOVELLE_BIN_DIR) + "/";
  platform::LocalServiceManager services_{state_, runtime_};
  platform::SocketDevice device_{runtime_};
  DriverChannel channel_{services_, device_};
};

TEST_F(DriverServiceTest, LoadDriverStartsTheServiceAndTheRequestsGoThrough) {
  ASSERT_EQ(channel_.LoadDriver(kService, bin_dir_), driver::kDone);
  EXPECT_EQ(channel_.device_state(), DriverChannel::DeviceState::kOpen);
  EXPECT_TRUE(services_.IsRunning(kService));
  EXPECT_NE(ReadText(services_.RegistrationPath(kService)).find("program=" + bin_dir_ + kService),
            std::string::npos);

  EXPECT_EQ(channel_.SendControl(driver::DriverProbe, nullptr, 0), 0);
  driver::DriverConfig config{};
  config.server_port = 0x5000;  // port 80 in network order
  config.per_ip_limit = 64 * 1024;
  EXPECT_EQ(channel_.SendControl(driver::DriverSetConfig, &config, sizeof config), 0);
  for (driver::ShapingFlag flag : {1u, 0u}) {
    EXPECT_EQ(channel_.SendControl(driver::DriverSetShapingFlag, &flag, sizeof flag), 0);
  }
  driver::TrafficStats stats;
  EXPECT_EQ(channel_.ReadControl(driver::DriverReadStats, &stats, sizeof stats), 692);

  // The service keeps one handle: a second open is refused while the first is held.
  platform::SocketDevice second(runtime_);
  EXPECT_EQ(second.Open(second.DevicePath(kService)), platform::Device::kInvalidHandle);
  EXPECT_TRUE(EventuallyLogged("device busy"));
  EXPECT_EQ(channel_.SendControl(driver::DriverProbe, nullptr, 0), 0);
}

TEST_F(DriverServiceTest, RequestsOfTheWrongShapeFailAndTheServiceGoesOn) {
  ASSERT_EQ(channel_.LoadDriver(kService, bin_dir_), driver::kDone);
  driver::DriverConfig config{};
  const driver::ShapingFlag two = 2;
  driver::TrafficStats stats;
  EXPECT_EQ(channel_.SendControl(driver::DriverSetConfig, &config, sizeof config - 1),
            driver::kControlFailed);
  EXPECT_EQ(channel_.SendControl(driver::DriverSetShapingFlag, &two, sizeof two),
            driver::kControlFailed);
  EXPECT_EQ(channel_.ReadControl(driver::DriverReadStats, &stats, sizeof stats - 1),
            driver::kControlFailed);
  EXPECT_EQ(channel_.SendControl(0x43222FFC, nullptr, 0), driver::kControlFailed);
  EXPECT_EQ(channel_.SendControl(driver::DriverProbe, nullptr, 0), 0);
  EXPECT_TRUE(EventuallyLogged("rejected request"));
}

TEST_F(DriverServiceTest, StopThenUnloadEndsTheServiceAndRemovesItsRegistration) {
  ASSERT_EQ(channel_.LoadDriver(kService, bin_dir_), driver::kDone);
  EXPECT_EQ(channel_.SendControl(driver::DriverStop, nullptr, 0), 0);
  EXPECT_EQ(channel_.UnloadDriver(kService), driver::kDone);

  EXPECT_EQ(channel_.SendControl(driver::DriverProbe, nullptr, 0), driver::kNoDevice);
  EXPECT_FALSE(services_.IsRunning(kService));
  EXPECT_FALSE(fakes::FileExists(services_.RegistrationPath(kService)));
  // A clean end: socket and pid file gone.
  EXPECT_FALSE(fakes::FileExists(DevicePath()));
  EXPECT_FALSE(fakes::FileExists(services_.PidFilePath(kService)));
  EXPECT_TRUE(LogHas("stopping on SIGTERM"));
  EXPECT_TRUE(LogHas("stopped"));
}

TEST_F(DriverServiceTest, TheNextRunFindsTheServiceRunningAndReusesIt) {
  ASSERT_EQ(channel_.LoadDriver(kService, bin_dir_), driver::kDone);
  const driver::ShapingFlag one = 1;
  EXPECT_EQ(channel_.SendControl(driver::DriverSetShapingFlag, &one, sizeof one), 0);
  // "Exit" without unloading: DriverStop, then the process ends and its handle with it.
  EXPECT_EQ(channel_.SendControl(driver::DriverStop, nullptr, 0), 0);
  channel_.CloseDevice();
  const std::string pid = ReadText(services_.PidFilePath(kService));

  DriverChannel next_run(services_, device_);
  EXPECT_EQ(next_run.LoadDriver(kService, bin_dir_), driver::kDone);
  EXPECT_EQ(next_run.SendControl(driver::DriverProbe, nullptr, 0), 0);
  EXPECT_EQ(ReadText(services_.PidFilePath(kService)), pid) << "the same service, not a new one";
  EXPECT_EQ(next_run.UnloadDriver(kService), driver::kDone);
}

TEST_F(DriverServiceTest, ARegisteredServiceWhoseProgramIsMissingFailsTheProbeAndStays) {
  const auto manager = services_.OpenManager(platform::kManagerAllAccess);
  platform::ServiceRegistration registration;
  registration.name = registration.display_name = kService;
  registration.binary_path = dir_ / "gone/quenlarbix";
  const auto service = services_.CreateService(manager, registration);
  ASSERT_NE(service, platform::ServiceControl::kNoHandle);
  services_.CloseHandle(service);
  services_.CloseHandle(manager);

  EXPECT_EQ(channel_.LoadDriver(kService, bin_dir_), driver::kDone);
  EXPECT_EQ(channel_.SendControl(driver::DriverProbe, nullptr, 0), driver::kControlFailed);
  EXPECT_EQ(channel_.UnloadDriver(kService), driver::kStopFailed);
  EXPECT_TRUE(fakes::FileExists(services_.RegistrationPath(kService)));
  // Opening the manager tried to start it, as a boot would have, and said why it could not.
  EXPECT_TRUE(LogHas("cannot run " + registration.binary_path));
}

TEST_F(DriverServiceTest, EndsCleanlyOnSigint) {
  ASSERT_EQ(channel_.LoadDriver(kService, bin_dir_), driver::kDone);
  const int pid = std::stoi(ReadText(services_.PidFilePath(kService)));
  ASSERT_EQ(kill(pid, SIGINT), 0);
  for (int i = 0; i < 200 && services_.IsRunning(kService); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(services_.IsRunning(kService));
  EXPECT_FALSE(fakes::FileExists(DevicePath()));
  EXPECT_FALSE(fakes::FileExists(services_.PidFilePath(kService)));
  EXPECT_TRUE(EventuallyLogged("stopping on SIGINT"));
  EXPECT_EQ(channel_.SendControl(driver::DriverProbe, nullptr, 0), driver::kControlFailed);
}

// What a peer running as nobody gets from the device: a connect refused by the socket's mode,
// or, once the mode would let it in, the service's refusal.
enum class PeerOutcome { kConnectRefused = 10, kDenied = 11, kAdmitted = 12, kOther = 13 };

PeerOutcome TryAsNobody(const std::string& device_path) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(static_cast<int>(PeerOutcome::kOther));
    RawClient client(device_path);
    PeerOutcome outcome = PeerOutcome::kOther;
    if (!client.connected()) {
      if (client.connect_error() == EACCES) outcome = PeerOutcome::kConnectRefused;
    } else if (const auto verdict = client.Greeting()) {
      if (*verdict == protocol::Verdict::kDenied) outcome = PeerOutcome::kDenied;
      if (*verdict == protocol::Verdict::kAdmitted) outcome = PeerOutcome::kAdmitted;
    }
    _exit(static_cast<int>(outcome));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? static_cast<PeerOutcome>(WEXITSTATUS(status)) : PeerOutcome::kOther;
}

TEST_F(DriverServiceTest, APeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ASSERT_EQ(channel_.LoadDriver(kService, bin_dir_), driver::kDone);
  channel_.CloseDevice();  // the one handle is free: a refusal can only be about the user
  chmod(dir_.path().c_str(), 0755);
  chmod(runtime_.c_str(), 0755);

  EXPECT_EQ(TryAsNobody(DevicePath()), PeerOutcome::kConnectRefused);
  chmod(DevicePath().c_str(), 0666);
  EXPECT_EQ(TryAsNobody(DevicePath()), PeerOutcome::kDenied);
  EXPECT_TRUE(EventuallyLogged("uid 65534: user not allowed"));

  EXPECT_EQ(channel_.OpenDevice(kService), 0) << "root is admitted";
  EXPECT_EQ(channel_.SendControl(driver::DriverProbe, nullptr, 0), 0);
}

TEST_F(DriverServiceTest, MalformedRecordsGetErrorsAndChangeNothing) {
  ASSERT_EQ(channel_.LoadDriver(kService, bin_dir_), driver::kDone);
  channel_.CloseDevice();
  {
    RawClient raw(DevicePath());
    ASSERT_EQ(raw.Greeting(), protocol::Verdict::kAdmitted);
    Bytes wrong_version = protocol::EncodeRequest(driver::DriverProbe, {}, 0);
    wrong_version[4] = 2;
    Bytes short_config =
        protocol::EncodeRequest(driver::DriverSetConfig, Bytes(sizeof(driver::DriverConfig)), 0);
    short_config.resize(short_config.size() - 10);
    const Bytes records[] = {
        Bytes(3, 0x51),
        Bytes(64, 0x00),
        wrong_version,
        short_config,
        Bytes(protocol::kMaxMessageSize + 1, 0x51),
        protocol::EncodeRequest(driver::DriverSetShapingFlag, Bytes{1, 0, 0}, 0),
        protocol::EncodeRequest(driver::DriverSetShapingFlag, Bytes{7, 0, 0, 0}, 0),
        protocol::EncodeRequest(driver::DriverReadStats, {}, 100),
    };
    for (const Bytes& record : records) {
      raw.Send(record);
      const auto answer = raw.Answer();
      ASSERT_TRUE(answer) << record.size();
      EXPECT_NE(answer->first, protocol::Status::kOk) << record.size();
      EXPECT_TRUE(answer->second.empty()) << record.size();
    }
    const auto probe = raw.Call(driver::DriverProbe);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->first, protocol::Status::kOk);
  }
  EXPECT_EQ(channel_.OpenDevice(kService), 0);
  EXPECT_EQ(channel_.SendControl(driver::DriverProbe, nullptr, 0), 0);
  EXPECT_TRUE(services_.IsRunning(kService));
  EXPECT_EQ(channel_.UnloadDriver(kService), driver::kDone);
}

}  // namespace
}  // namespace tarnovelle
