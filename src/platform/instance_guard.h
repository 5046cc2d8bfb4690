// The single-instance guard (a named mutex on Windows).
#pragma once

#include <string_view>

namespace tarnovelle::platform {

class InstanceGuard {
 public:
  enum class CreateResult {
    kCreated,         // this process now holds the guard
    kAlreadyExisted,  // another live process holds it
    kFailed,          // could not be created for another reason; Release and Close do nothing
  };

  virtual ~InstanceGuard() = default;
  virtual CreateResult Create(std::string_view name) = 0;
  virtual void Release() = 0;
  virtual void Close() = 0;
};

}  // namespace tarnovelle::platform
