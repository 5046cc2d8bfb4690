#include "ctl/service_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "ctl/errors.h"
#include "driver/driver_channel.h"
#include "platform/linux/local_service_manager.h"
#include "platform/linux/socket_device.h"

namespace tarnovelle::ctl {
namespace {

constexpr std::chrono::milliseconds kAnswerTimeout{1000};

}  // namespace

ServiceState InspectService(Session& session) {
  ServiceState state;
  platform::LocalServiceManager& services = session.services();
  const std::string registration_path = services.RegistrationPath(driver::kServiceName);
  if (std::ifstream in{registration_path, std::ios::binary}) {
    state.registered = true;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (const auto registration = platform::ParseRegistration(text)) {
      state.registration_valid = true;
      state.program = registration->binary_path;
      state.program_exists = ::access(state.program.c_str(), X_OK) == 0;
    }
  }
  state.running = services.IsRunning(driver::kServiceName);
  const std::string device_path = session.device().DevicePath(driver::kServiceName);
  state.answers = !device_path.empty() && platform::DeviceAnswers(device_path, kAnswerTimeout);
  struct stat st {};
  state.other_user =
      ::geteuid() != 0 && ::stat(device_path.c_str(), &st) == 0 && st.st_uid != ::geteuid();
  return state;
}

void RequireServiceDirectories(const Session& session) {
  if (session.env().state_dir.empty() || session.env().runtime_dir.empty()) {
    throw Refused(
        "the service manager's directories are not known for this user (is XDG_RUNTIME_DIR "
        "set?).");
  }
}

bool DeviceBusy(Session& session) {
  const ServiceState state = InspectService(session);
  return state.answers && !state.other_user;
}

std::string UnreachableReason(Session& session) {
  const ServiceState state = InspectService(session);
  const std::string log = session.services().LogPath(driver::kServiceName);
  if (state.answers) {
    if (state.other_user) return "quenlarbix runs as another user and does not admit this one.";
    return "the device is busy: another controller (tarnovelle, or tarnovelle-ctl run) holds it.";
  }
  if (state.running) return "quenlarbix runs but its device does not answer; see " + log + ".";
  if (!state.registered) {
    return "quenlarbix is not running and not registered; start it with `tarnovelle-ctl start`.";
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
  driver::DriverChannel& channel = session.core().channel;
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
      throw Refused("quenlarbix is registered but did not start; see " +
                    session.services().LogPath(driver::kServiceName) + " (加载驱动失败！).");
    default:
      throw Refused("cannot load quenlarbix (result " + std::to_string(loaded) +
                    ", 加载驱动失败！).");
  }
  if (channel.SendControl(driver::DriverProbe, nullptr, 0) != driver::kControlFailed) return;
  std::string reason;
  if (channel.device_state() == driver::DriverChannel::DeviceState::kFailed) {
    // The controller would unload a driver whose device did not open; a device that only admits
    // nobody else is held by another controller and is left alone.
    if (DeviceBusy(session)) throw Refused(UnreachableReason(session));
    reason = UnreachableReason(session);
  } else {
    reason = "its device opened, but the probe failed; see " +
             session.services().LogPath(driver::kServiceName) + ".";
  }
  channel.UnloadDriver(driver::kServiceName);
  throw Refused("quenlarbix does not answer its device (驱动异常！可能需要重启系统): " + reason);
}

void OpenRunningDevice(Session& session) {
  RequireServiceDirectories(session);
  if (session.core().channel.OpenDevice(driver::kServiceName) != driver::kDone) {
    throw Refused(UnreachableReason(session));
  }
}

}  // namespace tarnovelle::ctl
