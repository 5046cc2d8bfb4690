#include "driver/driver_channel.h"

#include <algorithm>
#include <limits>

namespace tarnovelle::driver {

using platform::Device;
using platform::ServiceControl;

namespace {

// Both handles held: the manager goes first, the service second, on every path.
void CloseBoth(ServiceControl& services, ServiceControl::Handle manager,
               ServiceControl::Handle service) {
  services.CloseHandle(manager);
  services.CloseHandle(service);
}

}  // namespace

DriverChannel::DriverChannel(ServiceControl& services, Device& device)
    : services_(services), device_(device) {}

std::string DriverChannel::DriverFilePath(std::string_view directory,
                                          std::string_view service_name,
                                          std::string_view suffix) {
  std::string path;
  path.reserve(directory.size() + service_name.size() + suffix.size());
  path.append(directory).append(service_name).append(suffix);
  return path;
}

std::int32_t DriverChannel::LoadDriver(std::string_view service_name,
                                       std::string_view directory) {
  const std::string driver_file =
      DriverFilePath(directory, service_name, services_.DriverFileSuffix());

  const ServiceControl::Handle manager = services_.OpenManager(platform::kManagerAllAccess);
  if (manager == ServiceControl::kNoHandle) return kNoManager;

  // A registered service is taken as it is: neither started nor checked. A device that does not
  // open shows at the first request.
  ServiceControl::Handle service =
      services_.OpenService(manager, service_name, platform::kServiceAllAccess);
  if (service != ServiceControl::kNoHandle) {
    OpenDevice(service_name);
    CloseBoth(services_, manager, service);
    return kDone;
  }

  platform::ServiceRegistration registration;
  registration.name = std::string(service_name);
  registration.display_name = std::string(service_name);
  registration.desired_access = platform::kServiceAllAccess;
  registration.service_type = platform::kServiceKernelDriver;
  registration.start_type = platform::kServiceSystemStart;
  registration.error_control = platform::kServiceErrorIgnore;
  registration.binary_path = driver_file;
  service = services_.CreateService(manager, registration);
  if (service == ServiceControl::kNoHandle) {
    services_.CloseHandle(manager);
    return kNoService;
  }

  // The registration stays when the start fails; the next run finds it and only opens the device.
  if (!services_.StartService(service)) {
    CloseBoth(services_, manager, service);
    return kNotStarted;
  }

  OpenDevice(service_name);
  CloseBoth(services_, manager, service);
  return kDone;
}

std::int32_t DriverChannel::UnloadDriver(std::string_view service_name) {
  const ServiceControl::Handle manager = services_.OpenManager(platform::kManagerAllAccess);
  if (manager == ServiceControl::kNoHandle) return kNoManager;

  const ServiceControl::Handle service =
      services_.OpenService(manager, service_name, platform::kServiceAllAccess);
  if (service == ServiceControl::kNoHandle) {
    services_.CloseHandle(manager);
    return kNoService;
  }

  // Our own handle would keep the device busy while the service stops.
  CloseDevice();

  if (!services_.StopService(service)) {
    CloseBoth(services_, manager, service);
    return kStopFailed;
  }
  if (!services_.DeleteService(service)) {
    CloseBoth(services_, manager, service);
    return kDeleteFailed;
  }
  CloseBoth(services_, manager, service);
  return kDone;
}

std::int32_t DriverChannel::OpenDevice(std::string_view service_name) {
  const std::string device_path = device_.DevicePath(service_name);
  // The device admits one handle at a time, so the old one must go before the new open.
  if (state_ == DeviceState::kOpen) device_.Close(handle_);
  handle_ = device_.Open(device_path);
  if (handle_ == Device::kInvalidHandle) {
    state_ = DeviceState::kFailed;
    return kNoDevice;
  }
  state_ = DeviceState::kOpen;
  return kDone;
}

void DriverChannel::CloseDevice() {
  if (state_ == DeviceState::kOpen) device_.Close(handle_);
  state_ = DeviceState::kNone;
  handle_ = Device::kInvalidHandle;
}

std::int32_t DriverChannel::SendControl(std::uint32_t code, const void* input,
                                        std::size_t input_size) {
  if (state_ == DeviceState::kNone) return kNoDevice;
  // A failed open leaves nothing to talk to; the platform is never handed the invalid handle.
  if (state_ == DeviceState::kFailed) return kControlFailed;
  std::uint32_t bytes_returned = 0;
  if (!device_.Control(handle_, code, input, input_size, nullptr, 0, &bytes_returned)) {
    return kControlFailed;
  }
  return kDone;
}

std::int32_t DriverChannel::ReadControl(std::uint32_t code, void* output,
                                        std::size_t output_size) {
  if (state_ == DeviceState::kNone) return kNoDevice;
  if (state_ == DeviceState::kFailed) return kControlFailed;
  std::uint32_t bytes_returned = 0;
  if (!device_.Control(handle_, code, nullptr, 0, output, output_size, &bytes_returned)) {
    return kControlFailed;
  }
  // A count past the buffer would be the platform's fault; never report more than fits.
  const std::size_t count = std::min<std::size_t>(
      {bytes_returned, output_size, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())});
  return static_cast<std::int32_t>(count);
}

}  // namespace tarnovelle::driver
