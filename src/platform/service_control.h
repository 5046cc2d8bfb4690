// The operations of a service control manager that the driver channel needs. Handles are opaque;
// kNoHandle stands for "no handle" (a failed open or create).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnovelle::platform {

inline constexpr std::uint32_t kManagerAllAccess = 0xF003F;
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;
inline constexpr std::uint32_t kServiceKernelDriver = 1;
inline constexpr std::uint32_t kServiceSystemStart = 1;
inline constexpr std::uint32_t kServiceErrorIgnore = 0;
inline constexpr std::uint32_t kServiceControlStop = 1;

struct ServiceRegistration {
  std::string name;
  std::string display_name;
  std::uint32_t desired_access = kServiceAllAccess;
  std::uint32_t service_type = kServiceKernelDriver;
  std::uint32_t start_type = kServiceSystemStart;
  std::uint32_t error_control = kServiceErrorIgnore;
  std::string binary_path;  // the program (driver file) that the service runs
};

class ServiceControl {
 public:
  using Handle = std::intptr_t;
  static constexpr Handle kNoHandle = 0;

  virtual ~ServiceControl() = default;

  // Appended to directory + service name to form the driver file path ("" on Linux).
  virtual std::string_view DriverFileSuffix() const = 0;

  virtual Handle OpenManager(std::uint32_t desired_access) = 0;
  virtual Handle OpenService(Handle manager, std::string_view name,
                             std::uint32_t desired_access) = 0;
  virtual Handle CreateService(Handle manager, const ServiceRegistration& registration) = 0;
  virtual bool StartService(Handle service) = 0;
  // ControlService with SERVICE_CONTROL_STOP; fails for a service that is not running.
  virtual bool StopService(Handle service) = 0;
  virtual bool DeleteService(Handle service) = 0;
  virtual void CloseHandle(Handle handle) = 0;
};

}  // namespace tarnovelle::platform
