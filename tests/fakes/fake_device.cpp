#include "fake_device.h"

#include <algorithm>
#include <cstdio>

namespace tarnovelle::fakes {

std::vector<std::uint32_t> FakeDevice::codes() const {
  std::vector<std::uint32_t> result;
  for (const Request& r : requests_) result.push_back(r.code);
  return result;
}

std::vector<FakeDevice::Request> FakeDevice::RequestsWith(std::uint32_t code) const {
  std::vector<Request> result;
  for (const Request& r : requests_) {
    if (r.code == code) result.push_back(r);
  }
  return result;
}

std::string FakeDevice::Label(Handle handle) const {
  return handle >= 1 && handle <= issued_ ? "d" + std::to_string(handle) : std::to_string(handle);
}

std::string FakeDevice::DevicePath(std::string_view service_name) const {
  return "dev/" + std::string(service_name);
}

FakeDevice::Handle FakeDevice::Open(std::string_view device_path) {
  log_->Add("DeviceOpen(" + std::string(device_path) + ")");
  if (!present_) return kInvalidHandle;
  open_.insert(++issued_);
  return issued_;
}

bool FakeDevice::Control(Handle handle, std::uint32_t code, const void* input,
                         std::size_t input_size, void* output, std::size_t output_size,
                         std::uint32_t* bytes_returned) {
  char code_text[16];
  std::snprintf(code_text, sizeof code_text, "0x%X", code);
  log_->Add("DeviceControl(" + Label(handle) + "," + code_text + ",in=" +
            std::to_string(input_size) + ",out=" + std::to_string(output_size) + ")");
  const auto* in = static_cast<const std::uint8_t*>(input);
  requests_.push_back(Request{handle, code,
                              in == nullptr ? std::vector<std::uint8_t>()
                                            : std::vector<std::uint8_t>(in, in + input_size),
                              output_size});

  if (open_.count(handle) == 0 || fail_all_ || failing_codes_.count(code) != 0) return false;
  std::size_t written = 0;
  const auto reply = replies_.find(code);
  if (reply != replies_.end() && output != nullptr) {
    written = std::min(reply->second.size(), output_size);
    std::memcpy(output, reply->second.data(), written);
  }
  if (bytes_returned != nullptr) *bytes_returned = static_cast<std::uint32_t>(written);
  return true;
}

void FakeDevice::Close(Handle handle) {
  log_->Add("DeviceClose(" + Label(handle) + ")");
  open_.erase(handle);
}

}  // namespace tarnovelle::fakes
