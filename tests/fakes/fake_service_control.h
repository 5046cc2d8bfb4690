// A scripted service control manager. It holds registered services in memory, logs every call
// with its arguments, and fails the operations it is told to fail.
//
// Handles are named in the log: managers m1, m2, ..., services s1, s2, ... in the order they were
// handed out. Log entries:
//   OpenManager(0xF003F)
//   OpenService(m1,quenlarbix,0xF01FF)
//   CreateService(m1,quenlarbix,quenlarbix,0xF01FF,1,1,0,/opt/t/quenlarbix)
//          (manager, name, display name, access, type, start, error control, program file)
//   StartService(s1)  StopService(s1)  DeleteService(s1)  CloseHandle(m1)
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "call_log.h"
#include "platform/service_control.h"

namespace tarnovelle::fakes {

class FakeServiceControl : public platform::ServiceControl {
 public:
  enum class Op { kOpenManager, kOpenService, kCreateService, kStartService, kStopService,
                  kDeleteService };

  struct Service {
    platform::ServiceRegistration registration;
    bool running = false;
  };

  // Logs into its own log, or into a shared one that outlives this fake.
  FakeServiceControl() : log_(&own_log_) {}
  explicit FakeServiceControl(CallLog& shared_log) : log_(&shared_log) {}

  // Every later call of op fails (no handle, or false) until Succeed(op).
  void Fail(Op op) { failing_.insert(op); }
  void Succeed(Op op) { failing_.erase(op); }

  // A service registered before the test starts, as a kernel driver run from program_file.
  void Register(std::string_view name, bool running, std::string_view program_file = "");
  void set_suffix(std::string suffix) { suffix_ = std::move(suffix); }

  bool IsRegistered(std::string_view name) const;
  bool IsRunning(std::string_view name) const;
  const Service* Find(std::string_view name) const;
  // Handles handed out and not closed yet, by their log names ("m1", "s2").
  std::vector<std::string> OpenHandles() const;

  const std::vector<std::string>& calls() const { return log_->entries(); }
  CallLog& log() { return *log_; }

  std::string_view DriverFileSuffix() const override { return suffix_; }
  Handle OpenManager(std::uint32_t desired_access) override;
  Handle OpenService(Handle manager, std::string_view name, std::uint32_t desired_access) override;
  Handle CreateService(Handle manager, const platform::ServiceRegistration& registration) override;
  bool StartService(Handle service) override;
  bool StopService(Handle service) override;
  bool DeleteService(Handle service) override;
  void CloseHandle(Handle handle) override;

 private:
  struct HandleInfo {
    std::string label;
    std::string service;  // empty for a manager handle
    bool open = true;
  };

  bool Failing(Op op) const { return failing_.count(op) != 0; }
  Handle Issue(bool manager, std::string service);
  std::string Label(Handle handle) const;
  Service* ServiceOf(Handle handle);

  CallLog own_log_;
  CallLog* log_;
  std::set<Op> failing_;
  std::string suffix_;
  std::map<std::string, Service, std::less<>> services_;
  std::map<Handle, HandleInfo> handles_;
  int managers_issued_ = 0;
  int services_issued_ = 0;
};

}  // namespace tarnovelle::fakes
