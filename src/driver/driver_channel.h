// The only way from the controller to the shaping service: registers and starts the service,
// opens its device and carries the control requests. Failures are small negative results; it
// shows nothing itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/device.h"
#include "platform/service_control.h"

namespace tarnovelle::driver {

inline constexpr const char* kServiceName = "quenlarbix";

enum ChannelResult : std::int32_t {
  kDone = 0,
  kNoManager = -1,      // the service manager could not be opened
  kNoService = -2,      // the service could not be created (load) or opened (unload)
  kNoDevice = -5,       // the device could not be opened; or no device handle is held
  kNotStarted = -6,     // created but could not be started
  kStopFailed = -7,     // the stop request failed; the service is not deleted
  kDeleteFailed = -8,   // stopped but could not be deleted
  kControlFailed = -9,  // the device control call failed, also on a failed handle
};

class DriverChannel {
 public:
  enum class DeviceState { kNone, kOpen, kFailed };

  DriverChannel(platform::ServiceControl& services, platform::Device& device);

  std::int32_t LoadDriver(std::string_view service_name, std::string_view directory);
  std::int32_t UnloadDriver(std::string_view service_name);
  std::int32_t OpenDevice(std::string_view service_name);
  void CloseDevice();
  std::int32_t SendControl(std::uint32_t code, const void* input, std::size_t input_size);
  // The number of bytes the device returned, or kNoDevice / kControlFailed.
  std::int32_t ReadControl(std::uint32_t code, void* output, std::size_t output_size);

  DeviceState device_state() const { return state_; }

  // directory + service name + suffix, whole at any length.
  static std::string DriverFilePath(std::string_view directory, std::string_view service_name,
                                    std::string_view suffix);

 private:
  platform::ServiceControl& services_;
  platform::Device& device_;
  DeviceState state_ = DeviceState::kNone;
  platform::Device::Handle handle_ = platform::Device::kInvalidHandle;
};

}  // namespace tarnovelle::driver
