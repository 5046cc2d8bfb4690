#include "fake_instance_guard.h"

namespace tarnovelle::fakes {

FakeInstanceGuard::CreateResult FakeInstanceGuard::Create(std::string_view name) {
  log_->Add("GuardCreate(" + std::string(name) + ")");
  held_ = result_ == CreateResult::kCreated;
  return result_;
}

void FakeInstanceGuard::Release() {
  log_->Add("GuardRelease");
  held_ = false;
}

void FakeInstanceGuard::Close() { log_->Add("GuardClose"); }

}  // namespace tarnovelle::fakes
