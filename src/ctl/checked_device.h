// The device as the headless tool reaches it. The core ignores the results of its requests, as
// the controller does; a command has to say when the service refused what it was sent.
#pragma once

#include <cstdint>

#include "platform/device.h"

namespace tarnovelle::ctl {

class CheckedDevice : public platform::Device {
 public:
  explicit CheckedDevice(platform::Device& inner) : inner_(inner) {}

  std::string DevicePath(std::string_view service_name) const override {
    return inner_.DevicePath(service_name);
  }
  Handle Open(std::string_view device_path) override { return inner_.Open(device_path); }
  bool Control(Handle handle, std::uint32_t code, const void* input, std::size_t input_size,
               void* output, std::size_t output_size, std::uint32_t* bytes_returned) override {
    const bool done =
        inner_.Control(handle, code, input, input_size, output, output_size, bytes_returned);
    if (!done) ++failures_;
    return done;
  }
  void Close(Handle handle) override { inner_.Close(handle); }

  // Failed control requests so far.
  unsigned failures() const { return failures_; }

 private:
  platform::Device& inner_;
  unsigned failures_ = 0;
};

}  // namespace tarnovelle::ctl
