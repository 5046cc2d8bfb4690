// A scripted control device. It logs every open, control request and close, keeps each request's
// code and input bytes, answers with the output bytes it was given per code, and fails what it is
// told to fail.
//
// Log entries (handles named d1, d2, ... in the order they were handed out):
//   DeviceOpen(dev/quenlarbix)
//   DeviceControl(d1,0x4322A0C8,in=6312,out=0)
//   DeviceClose(d1)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "call_log.h"
#include "platform/device.h"

namespace tarnovelle::fakes {

class FakeDevice : public platform::Device {
 public:
  struct Request {
    Handle handle;
    std::uint32_t code;
    std::vector<std::uint8_t> input;
    std::size_t output_size;

    // The input bytes as a record; bytes missing from a shorter input read as zero.
    template <typename T>
    T InputAs() const {
      T value{};
      if (!input.empty()) {
        std::memcpy(&value, input.data(), input.size() < sizeof(T) ? input.size() : sizeof(T));
      }
      return value;
    }
  };

  // Logs into its own log, or into a shared one that outlives this fake.
  FakeDevice() : log_(&own_log_) {}
  explicit FakeDevice(CallLog& shared_log) : log_(&shared_log) {}

  // An absent device cannot be opened (the service is not running). Present at first.
  void set_present(bool present) { present_ = present; }
  // Every later control request with this code fails, or every request at all.
  void FailControl(std::uint32_t code) { failing_codes_.insert(code); }
  void FailAllControls(bool fail = true) { fail_all_ = fail; }
  void ClearFailures() { failing_codes_.clear(); fail_all_ = false; }

  // The bytes a request with this code writes to its output buffer (cut to the buffer's size);
  // a code without a reply writes nothing and returns 0 bytes.
  void SetReply(std::uint32_t code, std::vector<std::uint8_t> bytes) { replies_[code] = std::move(bytes); }
  template <typename T>
  void SetReplyRecord(std::uint32_t code, const T& record) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    SetReply(code, std::vector<std::uint8_t>(bytes, bytes + sizeof(T)));
  }

  const std::vector<Request>& requests() const { return requests_; }
  // The codes of all control requests, in order.
  std::vector<std::uint32_t> codes() const;
  // The requests with this code, in order.
  std::vector<Request> RequestsWith(std::uint32_t code) const;
  std::size_t open_handles() const { return open_.size(); }
  const std::vector<std::string>& calls() const { return log_->entries(); }
  CallLog& log() { return *log_; }

  std::string DevicePath(std::string_view service_name) const override;
  Handle Open(std::string_view device_path) override;
  bool Control(Handle handle, std::uint32_t code, const void* input, std::size_t input_size,
               void* output, std::size_t output_size, std::uint32_t* bytes_returned) override;
  void Close(Handle handle) override;

 private:
  std::string Label(Handle handle) const;

  CallLog own_log_;
  CallLog* log_;
  bool present_ = true;
  bool fail_all_ = false;
  std::set<std::uint32_t> failing_codes_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> replies_;
  std::vector<Request> requests_;
  std::set<Handle> open_;
  Handle issued_ = 0;
};

}  // namespace tarnovelle::fakes
