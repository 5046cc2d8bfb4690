/*
 * Turns one received record into a ControlOutcome: HandleRecord parses it, and Handle picks the
 * branch for its code, checks sizes and values and calls the engine where the code needs it. A
 * refusal is an ordinary return value, with a status for the peer and a text for the log, so the
 * caller replies to it like to any other request. The two setting requests reach the engine only
 * after their checks have passed, so a refused one leaves it as it was.
 */
#include "quenlarbix/control_handler.h"

#include <cstdio>
#include <cstring>

#include "driver/cluster_request.h"
#include "driver/driver_config.h"
#include "driver/driver_contract.h"

namespace quenlarbix {

namespace {

namespace drv = tarnovelle::driver;
using protocol::Status;

// output stays empty and ends_session false, so a refused DriverStop leaves the session open.
ControlOutcome Refuse(Status status, std::string why) {
  ControlOutcome o;
  o.status = status;
  o.rejection = std::move(why);
  return o;
}

std::string Hex(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

ControlOutcome RefuseSize(const char* what, std::size_t expected, std::size_t got) {
  return Refuse(Status::kBadInputSize, std::string(what) + " takes " + std::to_string(expected) +
                                           " input bytes, got " + std::to_string(got));
}

}  // namespace

ControlOutcome ControlHandler::HandleRecord(std::span<const std::uint8_t> record) {
  const auto request = protocol::ParseRequest(record);
  if (!request) {
    return Refuse(Status::kMalformed,
                  "malformed record of " + std::to_string(record.size()) + " bytes");
  }
  return Handle(*request);
}

ControlOutcome ControlHandler::Handle(const protocol::Request& request) {
  const std::size_t in = request.input.size();
  if (request.code == protocol::kServiceStatus) {
    if (in != 0) return RefuseSize("service status", 0, in);
    std::string text = status_ ? status_() : std::string();
    // Cut before the comparison, so a text longer than kMaxPayload asks for kMaxPayload bytes of
    // output and not for its full length.
    if (text.size() > protocol::kMaxPayload) text.resize(protocol::kMaxPayload);
    if (request.output_size < text.size()) {
      return Refuse(Status::kOutputTooSmall, "service status needs an output of " +
                                                 std::to_string(text.size()) + " bytes, got " +
                                                 std::to_string(request.output_size));
    }
    ControlOutcome o;
    o.output.assign(text.begin(), text.end());
    return o;
  }
  switch (request.code) {
    case drv::DriverProbe:
      if (in != 0) return RefuseSize("DriverProbe", 0, in);
      if (!engine_.Healthy()) return Refuse(Status::kNotReady, "DriverProbe: engine not healthy");
      return {};

    case drv::DriverStop: {
      if (in != 0) return RefuseSize("DriverStop", 0, in);
      ControlOutcome o;
      o.ends_session = true;
      return o;
    }

    case drv::DriverSetConfig: {
      if (in != sizeof(drv::DriverConfig)) {
        return RefuseSize("DriverSetConfig", sizeof(drv::DriverConfig), in);
      }
      drv::DriverConfig config;
      // The exact size check above keeps the copy in bounds; memcpy is used because received bytes
      // need not be aligned for the struct.
      std::memcpy(&config, request.input.data(), sizeof config);
      engine_.SetConfig(config);
      return {};
    }

    case drv::DriverSetShapingFlag: {
      if (in != sizeof(drv::ShapingFlag)) {
        return RefuseSize("DriverSetShapingFlag", sizeof(drv::ShapingFlag), in);
      }
      drv::ShapingFlag flag;
      std::memcpy(&flag, request.input.data(), sizeof flag);
      // A flag of 2, for example, gets kBadInputValue, and the engine keeps the flag it had.
      if (flag != 0 && flag != 1) {
        return Refuse(Status::kBadInputValue,
                      "DriverSetShapingFlag takes 0 or 1, got " + std::to_string(flag));
      }
      engine_.SetShapingFlag(flag);
      return {};
    }

    case drv::DriverReadStats: {
      if (in != 0) return RefuseSize("DriverReadStats", 0, in);
      if (request.output_size < sizeof(drv::TrafficStats)) {
        return Refuse(Status::kOutputTooSmall, "DriverReadStats needs an output of " +
                                                   std::to_string(sizeof(drv::TrafficStats)) +
                                                   " bytes, got " +
                                                   std::to_string(request.output_size));
      }
      // Zeroed first, so that a field the engine does not fill goes out as 0 and not as leftover
      // stack bytes.
      drv::TrafficStats stats{};
      engine_.ReadStats(stats);
      ControlOutcome o;
      o.output.resize(sizeof stats);
      std::memcpy(o.output.data(), &stats, sizeof stats);
      return o;
    }

    case drv::DriverReadCluster: {
      if (in != 0) return RefuseSize("DriverReadCluster", 0, in);
      ControlOutcome o;
      // The length is known only once the report is made, so this size check follows the engine
      // call. A report of 300 bytes against an output_size of 256 is refused whole, not cut; an
      // empty one fits even an output_size of 0.
      const std::string report = engine_.ReadCluster();
      if (report.size() > request.output_size) {
        return Refuse(Status::kOutputTooSmall, "DriverReadCluster needs an output of " +
                                                   std::to_string(report.size()) + " bytes");
      }
      o.output.assign(report.begin(), report.end());
      return o;
    }
  }
  // Each case above returns, so only a code that matched none gets here.
  return Refuse(Status::kUnknownCode, "unknown control code " + Hex(request.code));
}

}  // namespace quenlarbix
