// Answers one control request: checks it against what each code takes and passes the accepted
// ones to the shaping engine. Knows nothing of sockets, so that every rule here is testable with
// plain bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "driver/device_protocol.h"
#include "quenlarbix/shaping_engine.h"

namespace quenlarbix {

struct ControlOutcome {
  protocol::Status status = protocol::Status::kOk;
  std::vector<std::uint8_t> output;
  // DriverStop: the controller's session ends once the reply is out.
  bool ends_session = false;
  // Why the request was refused, for the log; empty when it was carried out.
  std::string rejection;

  std::vector<std::uint8_t> ReplyRecord() const { return protocol::EncodeReply(status, output); }
};

class ControlHandler {
 public:
  explicit ControlHandler(ShapingEngine& engine) : engine_(engine) {}

  // What the service-status request answers; none set: an empty account.
  using StatusSource = std::function<std::string()>;
  void set_status_source(StatusSource source) { status_ = std::move(source); }

  // Any bytes received as one record. A record that is not a complete request is refused as
  // malformed and reaches no engine call.
  ControlOutcome HandleRecord(std::span<const std::uint8_t> record);
  ControlOutcome Handle(const protocol::Request& request);

 private:
  ShapingEngine& engine_;
  StatusSource status_;
};

}  // namespace quenlarbix
