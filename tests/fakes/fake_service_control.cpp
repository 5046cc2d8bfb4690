#include "fake_service_control.h"

#include <cstdio>

namespace tarnovelle::fakes {

namespace {

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

}  // namespace

void FakeServiceControl::Register(std::string_view name, bool running,
                                  std::string_view program_file) {
  Service& service = services_[std::string(name)];
  service.registration.name = std::string(name);
  service.registration.display_name = std::string(name);
  service.registration.binary_path = std::string(program_file);
  service.running = running;
}

bool FakeServiceControl::IsRegistered(std::string_view name) const {
  return Find(name) != nullptr;
}

bool FakeServiceControl::IsRunning(std::string_view name) const {
  const Service* service = Find(name);
  return service != nullptr && service->running;
}

const FakeServiceControl::Service* FakeServiceControl::Find(std::string_view name) const {
  const auto it = services_.find(name);
  return it == services_.end() ? nullptr : &it->second;
}

std::vector<std::string> FakeServiceControl::OpenHandles() const {
  std::vector<std::string> open;
  for (const auto& [handle, info] : handles_) {
    if (info.open) open.push_back(info.label);
  }
  return open;
}

FakeServiceControl::Handle FakeServiceControl::Issue(bool manager, std::string service) {
  // Distinct ranges, so that a manager handle passed as a service handle is caught.
  const Handle handle = manager ? 0x1000 + ++managers_issued_ : 0x2000 + ++services_issued_;
  const std::string label = manager ? "m" + std::to_string(managers_issued_)
                                    : "s" + std::to_string(services_issued_);
  handles_[handle] = HandleInfo{label, std::move(service), true};
  return handle;
}

std::string FakeServiceControl::Label(Handle handle) const {
  const auto it = handles_.find(handle);
  return it == handles_.end() ? std::to_string(handle) : it->second.label;
}

FakeServiceControl::Service* FakeServiceControl::ServiceOf(Handle handle) {
  const auto it = handles_.find(handle);
  if (it == handles_.end() || !it->second.open || it->second.service.empty()) return nullptr;
  const auto service = services_.find(it->second.service);
  return service == services_.end() ? nullptr : &service->second;
}

FakeServiceControl::Handle FakeServiceControl::OpenManager(std::uint32_t desired_access) {
  log_->Add("OpenManager(" + Hex(desired_access) + ")");
  if (Failing(Op::kOpenManager)) return kNoHandle;
  return Issue(true, "");
}

FakeServiceControl::Handle FakeServiceControl::OpenService(Handle manager, std::string_view name,
                                                           std::uint32_t desired_access) {
  log_->Add("OpenService(" + Label(manager) + "," + std::string(name) + "," +
            Hex(desired_access) + ")");
  const auto it = handles_.find(manager);
  const bool manager_ok = it != handles_.end() && it->second.open && it->second.service.empty();
  if (Failing(Op::kOpenService) || !manager_ok || !IsRegistered(name)) return kNoHandle;
  return Issue(false, std::string(name));
}

FakeServiceControl::Handle FakeServiceControl::CreateService(
    Handle manager, const platform::ServiceRegistration& r) {
  log_->Add("CreateService(" + Label(manager) + "," + r.name + "," + r.display_name + "," +
            Hex(r.desired_access) + "," + std::to_string(r.service_type) + "," +
            std::to_string(r.start_type) + "," + std::to_string(r.error_control) + "," +
            r.binary_path + ")");
  const auto it = handles_.find(manager);
  const bool manager_ok = it != handles_.end() && it->second.open && it->second.service.empty();
  if (Failing(Op::kCreateService) || !manager_ok || IsRegistered(r.name)) return kNoHandle;
  services_[r.name] = Service{r, false};
  return Issue(false, r.name);
}

bool FakeServiceControl::StartService(Handle service) {
  log_->Add("StartService(" + Label(service) + ")");
  Service* s = ServiceOf(service);
  if (Failing(Op::kStartService) || s == nullptr || s->running) return false;
  s->running = true;
  return true;
}

bool FakeServiceControl::StopService(Handle service) {
  log_->Add("StopService(" + Label(service) + ")");
  Service* s = ServiceOf(service);
  if (Failing(Op::kStopService) || s == nullptr || !s->running) return false;
  s->running = false;
  return true;
}

bool FakeServiceControl::DeleteService(Handle service) {
  log_->Add("DeleteService(" + Label(service) + ")");
  Service* s = ServiceOf(service);
  if (Failing(Op::kDeleteService) || s == nullptr) return false;
  const std::string name = s->registration.name;  // the key must outlive the erase
  services_.erase(name);
  return true;
}

void FakeServiceControl::CloseHandle(Handle handle) {
  log_->Add("CloseHandle(" + Label(handle) + ")");
  const auto it = handles_.find(handle);
  if (it != handles_.end()) it->second.open = false;
}

}  // namespace tarnovelle::fakes
