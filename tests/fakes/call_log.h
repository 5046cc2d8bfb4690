// An ordered record of the calls that one or more fakes received, as short texts such as
// "OpenManager(0xF003F)" or "DeviceControl(d1,0x432220C0,in=0,out=0)". Several fakes may write to
// one log, so that a test can assert the order across them; a test may add its own marks.
#pragma once

#include <string>
#include <vector>

namespace tarnovelle::fakes {

class CallLog {
 public:
  void Add(std::string entry) { entries_.push_back(std::move(entry)); }
  const std::vector<std::string>& entries() const { return entries_; }
  void Clear() { entries_.clear(); }

 private:
  std::vector<std::string> entries_;
};

}  // namespace tarnovelle::fakes
