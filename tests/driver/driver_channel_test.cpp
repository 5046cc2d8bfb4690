// The channel's calls, their order, the handles it closes and the results it gives, each from the
// situation that produces it.

#include "driver/driver_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/driver_contract.h"
#include "fakes/call_log.h"
#include "fakes/fake_device.h"
#include "fakes/fake_service_control.h"

namespace tarnovelle::driver {
namespace {

using fakes::CallLog;
using fakes::FakeDevice;
using fakes::FakeServiceControl;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Op = FakeServiceControl::Op;
using State = DriverChannel::DeviceState;

// Runs the channel against a fake service manager and a fake device that write their calls into
// one shared log, so a test can check the order of calls across both. Two tables drive loading and
// unloading: a setup function arranges the situation, the channel makes one call, and the log, the
// open handles, the device state and the answer to a following request are compared. Further tests
// cover the driver's path, reopening the device and the data that requests carry. Handles appear
// in the log as a letter and a running number, such as m1, s1 and d1.
constexpr const char* kDirectory = "/opt/t/";
// Holds only for the first manager handle of a rig, since m1 is part of the text. The path at the
// end is kDirectory followed directly by the service name, with no suffix set on the fake.
const std::string kCreate =
    "CreateService(m1,quenlarbix,quenlarbix,0xF01FF,1,1,0,/opt/t/quenlarbix)";

// The order of the members matters: both fakes keep writing to the log and the channel works
// through both fakes, so the log is built first and the channel is destroyed first.
struct Rig {
  CallLog log;
  FakeServiceControl services{log};
  FakeDevice device{log};
  DriverChannel channel{services, device};

  // Sends a request without input, so its result depends on the device state alone: kDone when
  // open, kControlFailed after a failed open, kNoDevice when there is no device.
  std::int32_t Probe() { return channel.SendControl(DriverProbe, nullptr, 0); }
};

TEST(DriverChannelLoad, FirstRunRegistersStartsAndOpensTheDevice) {
  Rig rig;
  EXPECT_EQ(rig.channel.LoadDriver(kServiceName, kDirectory), kDone);
  // OpenService fails on the first run and uses up no handle number, so the service created next
  // is s1. The device is opened before the manager and service handles are closed.
  EXPECT_THAT(rig.log.entries(),
              ElementsAre("OpenManager(0xF003F)", "OpenService(m1,quenlarbix,0xF01FF)", kCreate,
                          "StartService(s1)", "DeviceOpen(dev/quenlarbix)", "CloseHandle(m1)",
                          "CloseHandle(s1)"));
  EXPECT_TRUE(rig.services.IsRunning(kServiceName));
  EXPECT_EQ(rig.channel.device_state(), State::kOpen);
  EXPECT_EQ(rig.Probe(), kDone);
}

struct LoadCase {
  const char* name;
  std::function<void(Rig&)> setup;
  // Tells only how the service part went. A device that does not open still gives kDone here, and
  // shows in state and probe instead.
  std::int32_t result;
  std::vector<std::string> calls;
  State state;
  std::int32_t probe;  // what the first requests after the load get
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class DriverChannelLoadResult : public ::testing::TestWithParam<LoadCase> {};

TEST_P(DriverChannelLoadResult, CallsClosesAndResult) {
  const LoadCase& c = GetParam();
  Rig rig;
  c.setup(rig);
  EXPECT_EQ(rig.channel.LoadDriver(kServiceName, kDirectory), c.result);
  // Compared before the requests below, so the log holds the calls of the load alone.
  EXPECT_THAT(rig.log.entries(), ElementsAreArray(c.calls));
  // Covers the manager and service handles, which must be closed on the failing paths too. The
  // device handle is not among them and stays open after a good load.
  EXPECT_THAT(rig.services.OpenHandles(), IsEmpty());
  EXPECT_EQ(rig.channel.device_state(), c.state);
  EXPECT_EQ(rig.Probe(), c.probe);
  // An open device with nothing to say returns 0 bytes, which reads like kDone.
  EXPECT_EQ(rig.channel.ReadControl(DriverReadStats, nullptr, 0), c.probe);
}

// The rows follow the load step by step: a failure ends it at that step, and only handles opened
// so far are closed. A failed CreateService therefore closes m1 alone, while a failed StartService
// closes m1 and s1 and never reaches DeviceOpen. The failed device open is the exception, as the
// load goes on to kDone.
INSTANTIATE_TEST_SUITE_P(
    Table, DriverChannelLoadResult,
    ::testing::Values(
        LoadCase{"AlreadyRegisteredIsNeitherCreatedNorStarted",
                 [](Rig& r) { r.services.Register(kServiceName, true); }, kDone,
                 {"OpenManager(0xF003F)", "OpenService(m1,quenlarbix,0xF01FF)",
                  "DeviceOpen(dev/quenlarbix)", "CloseHandle(m1)", "CloseHandle(s1)"},
                 State::kOpen, kDone},
        LoadCase{"AlreadyRegisteredWithoutDeviceStillLoads",
                 [](Rig& r) {
                   // Registered but stopped: the expected calls still hold no StartService,
                   // because finding the service registered is enough to skip both creating and
                   // starting it.
                   r.services.Register(kServiceName, false);
                   r.device.set_present(false);
                 },
                 kDone,
                 {"OpenManager(0xF003F)", "OpenService(m1,quenlarbix,0xF01FF)",
                  "DeviceOpen(dev/quenlarbix)", "CloseHandle(m1)", "CloseHandle(s1)"},
                 State::kFailed, kControlFailed},
        LoadCase{"NoManager", [](Rig& r) { r.services.Fail(Op::kOpenManager); }, kNoManager,
                 {"OpenManager(0xF003F)"}, State::kNone, kNoDevice},
        LoadCase{"CreateFailsClosesTheManager",
                 [](Rig& r) { r.services.Fail(Op::kCreateService); }, kNoService,
                 {"OpenManager(0xF003F)", "OpenService(m1,quenlarbix,0xF01FF)", kCreate,
                  "CloseHandle(m1)"},
                 State::kNone, kNoDevice},
        LoadCase{"StartFailsOpensNoDevice", [](Rig& r) { r.services.Fail(Op::kStartService); },
                 kNotStarted,
                 {"OpenManager(0xF003F)", "OpenService(m1,quenlarbix,0xF01FF)", kCreate,
                  "StartService(s1)", "CloseHandle(m1)", "CloseHandle(s1)"},
                 State::kNone, kNoDevice},
        LoadCase{"DeviceOpenFailsYetLoadSucceeds", [](Rig& r) { r.device.set_present(false); },
                 kDone,
                 {"OpenManager(0xF003F)", "OpenService(m1,quenlarbix,0xF01FF)", kCreate,
                  "StartService(s1)", "DeviceOpen(dev/quenlarbix)", "CloseHandle(m1)",
                  "CloseHandle(s1)"},
                 State::kFailed, kControlFailed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DriverChannelLoad, StartFailureKeepsTheRegistration) {
  Rig rig;
  rig.services.Fail(Op::kStartService);
  ASSERT_EQ(rig.channel.LoadDriver(kServiceName, kDirectory), kNotStarted);
  // CreateService has already succeeded when the start fails, and the load does not take it back
  // with DeleteService.
  EXPECT_TRUE(rig.services.IsRegistered(kServiceName));
  EXPECT_FALSE(rig.services.IsRunning(kServiceName));
}

TEST(DriverChannelLoad, FailedDeviceAnswersNineToEveryRequestWithoutReachingThePlatform) {
  Rig rig;
  rig.device.set_present(false);
  ASSERT_EQ(rig.channel.LoadDriver(kServiceName, kDirectory), kDone);
  std::uint8_t buffer[sizeof(TrafficStats)];
  const ShapingFlag flag = 1;
  EXPECT_EQ(rig.channel.SendControl(DriverSetShapingFlag, &flag, sizeof flag), kControlFailed);
  EXPECT_EQ(rig.channel.ReadControl(DriverReadStats, buffer, sizeof buffer), kControlFailed);
  // The channel answers from its own failed state, so neither the send nor the read gets as far as
  // the device.
  EXPECT_THAT(rig.device.requests(), IsEmpty());
}

TEST(DriverChannelLoad, DriverFilePathHoldsADirectoryOfAnyLength) {
  Rig rig;
  rig.services.set_suffix(".sys");
  // The path is 5002 characters of directory plus the 14 of "quenlarbix.sys", 5016 in all, so a
  // fixed path buffer of the usual size would cut it off.
  const std::string directory = "/" + std::string(5000, 'd') + "/";
  ASSERT_EQ(rig.channel.LoadDriver(kServiceName, directory), kDone);
  const FakeServiceControl::Service* service = rig.services.Find(kServiceName);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->registration.binary_path, directory + "quenlarbix.sys");
  // The parts are joined as they are and no separator is added, so a directory has to bring its
  // own trailing slash.
  EXPECT_EQ(DriverChannel::DriverFilePath("", "q", ""), "q");
}

struct UnloadCase {
  const char* name;
  std::function<void(Rig&)> setup;  // leaves the device open unless said otherwise
  std::int32_t result;
  std::vector<std::string> calls;
  State state;
  std::int32_t probe;
  bool still_registered;
};
void PrintTo(const UnloadCase& c, std::ostream* os) { *os << c.name; }

class DriverChannelUnloadResult : public ::testing::TestWithParam<UnloadCase> {};

TEST_P(DriverChannelUnloadResult, CallsClosesAndResult) {
  const UnloadCase& c = GetParam();
  Rig rig;
  c.setup(rig);
  // Drops the calls made by the setup but not the handle numbering, which is why an unload after a
  // load works with m2 and s2.
  rig.log.Clear();
  EXPECT_EQ(rig.channel.UnloadDriver(kServiceName), c.result);
  EXPECT_THAT(rig.log.entries(), ElementsAreArray(c.calls));
  EXPECT_THAT(rig.services.OpenHandles(), IsEmpty());
  EXPECT_EQ(rig.channel.device_state(), c.state);
  EXPECT_EQ(rig.Probe(), c.probe);
  EXPECT_EQ(rig.services.IsRegistered(kServiceName), c.still_registered);
}

// Has the signature of a setup function, so a row can name it directly. Its ASSERT_EQ returns only
// from this helper and does not stop the calling test.
void Loaded(Rig& r) { ASSERT_EQ(r.channel.LoadDriver(kServiceName, kDirectory), kDone); }

// The unload opens the manager and the service before it touches the device, so a failure in
// either leaves the device open and usable. From there the device is closed before StopService, so
// it is gone even when stopping or deleting fails. The unregistered row opens the device without a
// load, hence m1 instead of m2.
INSTANTIATE_TEST_SUITE_P(
    Table, DriverChannelUnloadResult,
    ::testing::Values(
        UnloadCase{"StopsAndDeletes", Loaded, kDone,
                   {"OpenManager(0xF003F)", "OpenService(m2,quenlarbix,0xF01FF)",
                    "DeviceClose(d1)", "StopService(s2)", "DeleteService(s2)", "CloseHandle(m2)",
                    "CloseHandle(s2)"},
                   State::kNone, kNoDevice, false},
        UnloadCase{"NoManagerLeavesTheDeviceOpen",
                   [](Rig& r) {
                     Loaded(r);
                     // Must come after the load, which opens the manager itself and would
                     // otherwise fail first.
                     r.services.Fail(Op::kOpenManager);
                   },
                   kNoManager, {"OpenManager(0xF003F)"}, State::kOpen, kDone, true},
        UnloadCase{"UnregisteredLeavesTheDeviceOpen",
                   [](Rig& r) { ASSERT_EQ(r.channel.OpenDevice(kServiceName), kDone); },
                   kNoService,
                   {"OpenManager(0xF003F)", "OpenService(m1,quenlarbix,0xF01FF)",
                    "CloseHandle(m1)"},
                   State::kOpen, kDone, false},
        UnloadCase{"NotRunningCannotStopAndStaysRegistered",
                   [](Rig& r) {
                     // Registering the service as stopped before the load makes the load skip the
                     // start. StopService then fails on it, and DeleteService is not tried.
                     r.services.Register(kServiceName, false);
                     Loaded(r);
                   },
                   kStopFailed,
                   {"OpenManager(0xF003F)", "OpenService(m2,quenlarbix,0xF01FF)",
                    "DeviceClose(d1)", "StopService(s2)", "CloseHandle(m2)", "CloseHandle(s2)"},
                   State::kNone, kNoDevice, true},
        UnloadCase{"DeleteFails",
                   [](Rig& r) {
                     Loaded(r);
                     r.services.Fail(Op::kDeleteService);
                   },
                   kDeleteFailed,
                   {"OpenManager(0xF003F)", "OpenService(m2,quenlarbix,0xF01FF)",
                    "DeviceClose(d1)", "StopService(s2)", "DeleteService(s2)", "CloseHandle(m2)",
                    "CloseHandle(s2)"},
                   State::kNone, kNoDevice, true},
        UnloadCase{"FailedDeviceIsNotClosedButForgotten",
                   [](Rig& r) {
                     // Set before the load so that its device open fails. The unload then has no
                     // handle to close and logs no DeviceClose, but still moves the state from
                     // kFailed to kNone, which changes the probe's answer from kControlFailed to
                     // kNoDevice.
                     r.device.set_present(false);
                     Loaded(r);
                   },
                   kDone,
                   {"OpenManager(0xF003F)", "OpenService(m2,quenlarbix,0xF01FF)",
                    "StopService(s2)", "DeleteService(s2)", "CloseHandle(m2)", "CloseHandle(s2)"},
                   State::kNone, kNoDevice, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DriverChannelDevice, ReopenClosesTheOldHandleFirst) {
  Rig rig;
  ASSERT_EQ(rig.channel.OpenDevice(kServiceName), kDone);
  ASSERT_EQ(rig.channel.OpenDevice(kServiceName), kDone);
  EXPECT_THAT(rig.log.entries(), ElementsAre("DeviceOpen(dev/quenlarbix)", "DeviceClose(d1)",
                                             "DeviceOpen(dev/quenlarbix)"));
  EXPECT_EQ(rig.device.open_handles(), 1u);
  // The third open closes the old handle before it finds the device absent, so the channel ends up
  // with no handle at all. The call itself returns kNoDevice, while the state it leaves is
  // kFailed.
  rig.device.set_present(false);
  EXPECT_EQ(rig.channel.OpenDevice(kServiceName), kNoDevice);
  EXPECT_EQ(rig.channel.device_state(), State::kFailed);
  EXPECT_EQ(rig.device.open_handles(), 0u);
}

TEST(DriverChannelDevice, SendCarriesCodeAndInputWithoutOutput) {
  Rig rig;
  ASSERT_EQ(rig.channel.OpenDevice(kServiceName), kDone);
  const ShapingFlag flag = 1;
  EXPECT_EQ(rig.channel.SendControl(DriverSetShapingFlag, &flag, sizeof flag), kDone);
  EXPECT_EQ(rig.channel.SendControl(DriverProbe, nullptr, 0), kDone);
  ASSERT_EQ(rig.device.requests().size(), 2u);
  const FakeDevice::Request& sent = rig.device.requests()[0];
  EXPECT_EQ(sent.code, DriverSetShapingFlag);
  // The flag travels as its four bytes in memory, lowest first, so 1 arrives as 1, 0, 0, 0.
  EXPECT_THAT(sent.input, ElementsAre(1, 0, 0, 0));
  EXPECT_EQ(sent.output_size, 0u);
  EXPECT_THAT(rig.device.requests()[1].input, IsEmpty());

  // The handle is open here, so this kControlFailed comes from the device refusing the request and
  // not from a failed open.
  rig.device.FailControl(DriverProbe);
  EXPECT_EQ(rig.channel.SendControl(DriverProbe, nullptr, 0), kControlFailed);
}

TEST(DriverChannelDevice, ReadReturnsTheBytesTheDeviceWrote) {
  Rig rig;
  ASSERT_EQ(rig.channel.OpenDevice(kServiceName), kDone);
  TrafficStats reply{};
  reply.total_out_rate = 102400;
  // An element far into the record shows that the reply is copied well beyond its first fields.
  reply.site_out_rates[99] = 7;
  rig.device.SetReplyRecord(DriverReadStats, reply);

  TrafficStats stats{};
  EXPECT_EQ(rig.channel.ReadControl(DriverReadStats, &stats, sizeof stats), 692);
  EXPECT_EQ(stats.total_out_rate, 102400u);
  EXPECT_EQ(stats.site_out_rates[99], 7u);
  const FakeDevice::Request& read = rig.device.requests().back();
  EXPECT_THAT(read.input, IsEmpty());
  EXPECT_EQ(read.output_size, 692u);

  // The result counts the bytes written, not the 692 asked for: a reply of 8 bytes gives 8. A
  // caller that needs a full record has to compare the result with its size.
  rig.device.SetReply(DriverReadStats, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(rig.channel.ReadControl(DriverReadStats, &stats, sizeof stats), 8);

  rig.device.FailControl(DriverReadStats);
  EXPECT_EQ(rig.channel.ReadControl(DriverReadStats, &stats, sizeof stats), kControlFailed);
  // Closing by hand leads to the state without a device, so the same read changes from
  // kControlFailed to kNoDevice.
  rig.channel.CloseDevice();
  EXPECT_EQ(rig.channel.ReadControl(DriverReadStats, &stats, sizeof stats), kNoDevice);
}

}  // namespace
}  // namespace tarnovelle::driver
