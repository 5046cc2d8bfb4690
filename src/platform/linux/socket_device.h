// The service's control device as a Unix SOCK_SEQPACKET socket: one request record carries the
// control code and input bytes, one reply record the status and output bytes
// (driver/device_protocol.h). Every wait is bounded, so a hung service cannot freeze the
// controller.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/device.h"

namespace tarnovelle::platform {

class SocketDevice : public Device {
 public:
  struct Timing {
    std::chrono::milliseconds greeting{3000};  // from connect to the service's greeting
    std::chrono::milliseconds reply{5000};     // from a request to its reply
  };

  // The directory that holds the devices, shared with the service manager.
  explicit SocketDevice(std::string runtime_directory)
      : SocketDevice(runtime_directory, Timing{}) {}
  SocketDevice(std::string runtime_directory, Timing timing);

  // runtime directory + "/" + name; empty for a name that is not a plain file name.
  std::string DevicePath(std::string_view service_name) const override;
  // Connects and waits for the greeting: admitted gives the handle; busy, denied, silence or
  // anything malformed give kInvalidHandle.
  Handle Open(std::string_view device_path) override;
  // False on a refusal (any status but ok), a broken connection or a reply that does not come in
  // time or does not fit the output. After a timeout or a malformed reply the handle is left
  // unusable, since a late reply could otherwise be taken for the answer to the next request.
  bool Control(Handle handle, std::uint32_t code, const void* input, std::size_t input_size,
               void* output, std::size_t output_size, std::uint32_t* bytes_returned) override;
  void Close(Handle handle) override;

 private:
  std::string directory_;
  Timing timing_;
};

// True when something at device_path greets a connection within the timeout, whatever its
// verdict: the service is up and its event loop turns.
bool DeviceAnswers(const std::string& device_path, std::chrono::milliseconds timeout);

}  // namespace tarnovelle::platform
