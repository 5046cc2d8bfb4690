// The shaping service's control device: open by path (read and write, no sharing), one control
// call with an input and an output buffer, close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnovelle::platform {

class Device {
 public:
  using Handle = std::intptr_t;
  static constexpr Handle kInvalidHandle = -1;

  virtual ~Device() = default;

  // Where the device of the named service is found ("\\.\name" on Windows).
  virtual std::string DevicePath(std::string_view service_name) const = 0;

  // kInvalidHandle when the device cannot be opened.
  virtual Handle Open(std::string_view device_path) = 0;
  // One synchronous control request. Either buffer may be null with size 0. On success
  // *bytes_returned holds the number of output bytes the device wrote.
  virtual bool Control(Handle handle, std::uint32_t code, const void* input, std::size_t input_size,
                       void* output, std::size_t output_size, std::uint32_t* bytes_returned) = 0;
  virtual void Close(Handle handle) = 0;
};

}  // namespace tarnovelle::platform
