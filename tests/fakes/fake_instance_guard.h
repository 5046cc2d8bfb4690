// A scripted instance guard that logs what it is asked:
//   GuardCreate(Tarnovelle_Mutex)   GuardRelease   GuardClose
#pragma once

#include <string>
#include <string_view>

#include "call_log.h"
#include "platform/instance_guard.h"

namespace tarnovelle::fakes {

class FakeInstanceGuard : public platform::InstanceGuard {
 public:
  FakeInstanceGuard() : log_(&own_log_) {}
  explicit FakeInstanceGuard(CallLog& shared_log) : log_(&shared_log) {}

  // What the next Create answers; kCreated at first.
  void set_result(CreateResult result) { result_ = result; }
  // True between a successful Create and the Release.
  bool held() const { return held_; }
  CallLog& log() { return *log_; }

  CreateResult Create(std::string_view name) override;
  void Release() override;
  void Close() override;

 private:
  CallLog own_log_;
  CallLog* log_;
  CreateResult result_ = CreateResult::kCreated;
  bool held_ = false;
};

}  // namespace tarnovelle::fakes
