/*
 * Finds out how the service stands and gives the commands their way to its device. InspectService
 * takes one look at the registration, systemd, the process and the device, and UnreachableReason
 * turns such a look into the sentence of a refusal. LoadAndProbe and OpenRunningDevice both lead
 * to a usable device or throw Refused; the first starts the service if need be, the second only
 * opens what is there. ReadServiceReport asks the service itself over the same channel. No look is
 * kept, so each holds only for its moment and a later step takes a new one.
 */
#include "ctl/service_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "ctl/errors.h"
#include "driver/driver_channel.h"
#include "platform/linux/local_service_manager.h"
#include "platform/linux/socket_device.h"
#include "platform/linux/systemd_service_manager.h"
#include "driver/device_protocol.h"

namespace tarnovelle::ctl {
namespace {

// Handed to DeviceAnswers at each inspection. Some paths inspect more than once, such as
// DeviceBusy followed by UnreachableReason, so a silent device can cost this wait repeatedly.
constexpr std::chrono::milliseconds kAnswerTimeout{1000};

}  // namespace

// The local registration file is read first, and where systemd manages services its answer then
// replaces those fields. If systemd knows no such unit, the values from the file stay, with
// systemd still set to true.
ServiceState InspectService(Session& session) {
  ServiceState state;
  platform::LocalServiceManager& services = session.services();
  const std::string registration_path = services.RegistrationPath(driver::kServiceName);
  // Being able to open the file is what counts as registered. A file that opens but does not parse
  // leaves registration_valid unset, which is the damaged case RemoveServiceRegistration deletes
  // by its path.
  if (std::ifstream in{registration_path, std::ios::binary}) {
    state.registered = true;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (const auto registration = platform::ParseRegistration(text)) {
      state.registration_valid = true;
      state.program = registration->binary_path;
      // A program that is there but that this user may not execute counts as missing.
      state.program_exists = ::access(state.program.c_str(), X_OK) == 0;
    }
  }
  if (platform::SystemdManagesServices(session.env().state_dir, session.env().runtime_dir)) {
    state.systemd = true;
    const auto bus = platform::MakeSystemBus();
    if (const auto unit = platform::InspectSystemdUnit(*bus, driver::kServiceName)) {
      state.unit_file_state = unit->file_state;
      state.active_state = unit->active_state;
      state.registered = unit->registered;
      state.registration_valid = unit->registered;
      // Set without a look at any file, so a unit is not reported as having lost its program.
      state.program_exists = true;
    }
  }
  // Asked of the local manager under systemd too, so this does not depend on active_state.
  state.running = services.IsRunning(driver::kServiceName);
  const std::string device_path = session.device().DevicePath(driver::kServiceName);
  state.answers = !device_path.empty() && platform::DeviceAnswers(device_path, kAnswerTimeout);
  struct stat st {};
  // Root is never kept out by ownership. For anyone else the owner of the device's path decides:
  // user 1000 facing a device of user 0 gets true. A path that cannot be examined gives false.
  state.other_user =
      ::geteuid() != 0 && ::stat(device_path.c_str(), &st) == 0 && st.st_uid != ::geteuid();
  return state;
}

// Tests only that both paths are known. It belongs ahead of InspectService, which builds on them;
// whether the directories can be used shows later.
void RequireServiceDirectories(const Session& session) {
  if (session.env().state_dir.empty() || session.env().runtime_dir.empty()) {
    throw Refused(
        "the service manager's directories are not known for this user (is XDG_RUNTIME_DIR "
        "set?).");
  }
}

// Leaves the channel as it was found: one already open is used and stays open, otherwise it is
// opened and closed again here. A failed open and a failed read both give nullopt, so the caller
// cannot tell them apart.
std::optional<ServiceReport> ReadServiceReport(Session& session) {
  driver::DriverChannel& channel = session.core().channel;
  const bool was_open = channel.device_state() == driver::DriverChannel::DeviceState::kOpen;
  if (!was_open && channel.OpenDevice(driver::kServiceName) != driver::kDone) {
    channel.CloseDevice();
    return std::nullopt;
  }
  // Sized for the largest payload and then cut to what came: after 120 bytes the text is 120 long,
  // and no zero padding reaches the parser. A result of 0 is an empty text, not a failure.
  std::string text(quenlarbix::protocol::kMaxPayload, '\0');
  const std::int32_t got =
      channel.ReadControl(quenlarbix::protocol::kServiceStatus, text.data(), text.size());
  if (!was_open) channel.CloseDevice();
  if (got < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(got));
  return quenlarbix::protocol::ParseStatusLines(text);
}

// The first match wins, and a missing key looks the same as an empty value. Keys that may repeat
// need a loop of their own.
std::string ReportValue(const ServiceReport& report, std::string_view key) {
  for (const auto& [k, v] : report) {
    if (k == key) return v;
  }
  return {};
}

// Under systemd this is a command to type and otherwise a path, so it is fit for messages only,
// not for opening.
std::string LogPlace(Session& session) {
  if (platform::SystemdManagesServices(session.env().state_dir, session.env().runtime_dir)) {
    return std::string("journalctl -u ") + driver::kServiceName;
  }
  return session.services().LogPath(driver::kServiceName);
}

// Means busy only after an open has failed: an idle service that answers this user gives true as
// well.
bool DeviceBusy(Session& session) {
  const ServiceState state = InspectService(session);
  return state.answers && !state.other_user;
}

// Meant for after a failed open, so an answering device of this user is taken to be held by
// another controller. The order matters, as each sentence relies on the cases above it being ruled
// out.
std::string UnreachableReason(Session& session) {
  const ServiceState state = InspectService(session);
  const std::string log = LogPlace(session);
  if (state.answers) {
    if (state.other_user) return "quenlarbix runs as another user and does not admit this one.";
    return "the device is busy: another controller (tarnovelle, or tarnovelle-ctl run) holds it.";
  }
  if (state.running) return "quenlarbix runs but its device does not answer; see " + log + ".";
  if (!state.registered) {
    return "quenlarbix is not running and not registered; start it with `tarnovelle-ctl start`.";
  }
  if (state.systemd) {
    return "quenlarbix's unit is enabled but " + state.active_state +
           "; start it with `tarnovelle-ctl start` (its log: " + log + ").";
  }
  if (state.registration_valid && !state.program_exists) {
    return "quenlarbix is registered but not running, and its program " + state.program +
           " is not there; remove the registration with `tarnovelle-ctl service remove`.";
  }
  return "quenlarbix is registered but not running; start it with `tarnovelle-ctl start` (its "
         "log is " +
         log + ").";
}

// The start-up's failures, with the controller's own messages beside the reason.
void LoadAndProbe(Session& session) {
  RequireServiceDirectories(session);
  // systemd keeps an enabled unit that stopped or failed as it is, where the local manager would
  // start it when opened; the channel takes a registered service as it is, so it is started here.
  if (const ServiceState state = InspectService(session);
      state.systemd && state.registered && !state.running) {
    platform::ServiceControl& manager = session.manager();
    const auto handle = manager.OpenManager(platform::kManagerAllAccess);
    const auto service =
        manager.OpenService(handle, driver::kServiceName, platform::kServiceAllAccess);
    const bool started =
        service != platform::ServiceControl::kNoHandle && manager.StartService(service);
    if (service != platform::ServiceControl::kNoHandle) manager.CloseHandle(service);
    if (handle != platform::ServiceControl::kNoHandle) manager.CloseHandle(handle);
    if (!started) {
      throw Refused("quenlarbix's unit is enabled but " + state.active_state +
                    ", and did not start again; see " + LogPlace(session) + " (加载驱动失败！).");
    }
  }
  driver::DriverChannel& channel = session.core().channel;
  // kDone says only that the service is loaded; the probe below settles whether its device works.
  // All other results throw, unknown ones through the default.
  const std::int32_t loaded = channel.LoadDriver(driver::kServiceName, session.env().program_dir);
  switch (loaded) {
    case driver::kDone:
      break;
    case driver::kNoManager:
      throw Refused("cannot open the service manager: " + session.env().state_dir + " and " +
                    session.env().runtime_dir +
                    " must be directories of this user that nobody else may write to "
                    "(加载驱动失败！).");
    case driver::kNoService:
      throw Refused("cannot register quenlarbix with the program " + session.env().program_dir +
                    driver::kServiceName + " (加载驱动失败！).");
    case driver::kNotStarted:
      throw Refused("quenlarbix is registered but did not start; see " + LogPlace(session) +
                    " (加载驱动失败！).");
    default:
      throw Refused("cannot load quenlarbix (result " + std::to_string(loaded) +
                    ", 加载驱动失败！).");
  }
  // The normal way out: anything but kControlFailed counts as an answer, and all that follows
  // deals with failure.
  if (channel.SendControl(driver::DriverProbe, nullptr, 0) != driver::kControlFailed) return;
  std::string reason;
  if (channel.device_state() == driver::DriverChannel::DeviceState::kFailed) {
    // The controller would unload a driver whose device did not open; a device that only admits
    // nobody else is held by another controller and is left alone.
    if (DeviceBusy(session)) throw Refused(UnreachableReason(session));
    // Worked out before UnloadDriver, since a look taken afterwards would describe the unloaded
    // service and not the fault.
    reason = UnreachableReason(session);
  } else {
    reason = "its device opened, but the probe failed; see " + LogPlace(session) + ".";
  }
  channel.UnloadDriver(driver::kServiceName);
  throw Refused("quenlarbix does not answer its device (驱动异常！可能需要重启系统): " + reason);
}

// On success the device is left open for the caller's requests. The reason is looked up only after
// the open has failed.
void OpenRunningDevice(Session& session) {
  RequireServiceDirectories(session);
  if (session.core().channel.OpenDevice(driver::kServiceName) != driver::kDone) {
    throw Refused(UnreachableReason(session));
  }
}

}  // namespace tarnovelle::ctl
