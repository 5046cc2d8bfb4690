// The control device's codec and request handling on the service's side, for records of any
// bytes: a record is complete, incomplete or invalid consistently over its prefixes, a parsed
// record encodes back to the same bytes, and only well-formed requests of the right sizes reach
// the shaping engine, which then holds exactly their input.
//
// Input: records, each behind a two-byte little-endian length (0xFFFF, or a length past the
// end, takes what is left), handled one after the other by the same handler.
#include <cstring>
#include <vector>

#include "driver/driver_config.h"
#include "driver/driver_contract.h"
#include "fuzz_check.h"
#include "quenlarbix/control_handler.h"
#include "driver/device_protocol.h"
#include "quenlarbix/memory_engine.h"

namespace {

namespace protocol = quenlarbix::protocol;
namespace drv = tarnovelle::driver;
using Span = std::span<const std::uint8_t>;
using protocol::ParseResult;

// Each field is judged once its bytes are there: a prefix of a well-formed message is
// incomplete, and bytes that no continuation can mend stay invalid however they go on.
void CheckPrefixes(Span record) {
  const ParseResult whole = protocol::ParseMessage(record);
  const std::size_t checked = std::min<std::size_t>(record.size(), 96);
  for (std::size_t n = 0; n < checked; ++n) {
    const ParseResult part = protocol::ParseMessage(record.first(n));
    if (whole == ParseResult::kComplete || whole == ParseResult::kIncomplete) {
      FUZZ_CHECK(part == ParseResult::kIncomplete);
    }
    if (part == ParseResult::kInvalid) FUZZ_CHECK(whole == ParseResult::kInvalid);
  }
  if (record.size() > checked && whole != ParseResult::kInvalid) {
    FUZZ_CHECK(protocol::ParseMessage(record.first(record.size() - 1)) == ParseResult::kIncomplete);
  }
}

void CheckRoundTrips(Span record) {
  protocol::Kind kind{};
  Span body;
  if (protocol::ParseMessage(record, &kind, &body) != ParseResult::kComplete) {
    FUZZ_CHECK(!protocol::ParseRequest(record) && !protocol::ParseReply(record) &&
               !protocol::ParseGreeting(record));
    return;
  }
  FUZZ_CHECK(record.size() <= protocol::kMaxMessageSize);
  FUZZ_CHECK(body.data() == record.data() + protocol::kHeaderSize);
  FUZZ_CHECK(body.size() == record.size() - protocol::kHeaderSize);
  std::vector<std::uint8_t> again;
  if (const auto request = protocol::ParseRequest(record)) {
    FUZZ_CHECK(kind == protocol::Kind::kRequest);
    FUZZ_CHECK(request->input.size() <= protocol::kMaxPayload);
    again = protocol::EncodeRequest(request->code, request->input, request->output_size);
  } else if (const auto reply = protocol::ParseReply(record)) {
    FUZZ_CHECK(kind == protocol::Kind::kReply);
    again = protocol::EncodeReply(reply->status, reply->output);
  } else if (const auto verdict = protocol::ParseGreeting(record)) {
    FUZZ_CHECK(kind == protocol::Kind::kGreeting);
    again = protocol::EncodeGreeting(*verdict);
  } else {
    FUZZ_CHECK(false);  // a complete message is one of the three kinds
  }
  FUZZ_CHECK(again.size() == record.size());
  FUZZ_CHECK(std::memcmp(again.data(), record.data(), record.size()) == 0);
}

void CheckHandled(quenlarbix::ControlHandler& handler, quenlarbix::MemoryEngine& engine,
                  Span record) {
  const int configs = engine.config_count();
  const int flags = engine.flag_count();
  const drv::ShapingFlag flag_before = engine.flag();
  const quenlarbix::ControlOutcome outcome = handler.HandleRecord(record);

  const auto reply_record = outcome.ReplyRecord();
  const auto reply = protocol::ParseReply(reply_record);
  FUZZ_CHECK(reply.has_value());
  FUZZ_CHECK(reply->status == outcome.status);
  FUZZ_CHECK(outcome.rejection.empty() == (outcome.status == protocol::Status::kOk));

  const auto request = protocol::ParseRequest(record);
  if (!request) FUZZ_CHECK(outcome.status == protocol::Status::kMalformed);
  const bool ok = outcome.status == protocol::Status::kOk;
  const std::uint32_t code = request ? request->code : 0;
  const std::size_t in = request ? request->input.size() : 0;

  FUZZ_CHECK(outcome.ends_session == (ok && code == drv::DriverStop));
  if (ok && code == drv::DriverReadStats) {
    FUZZ_CHECK(outcome.output.size() == sizeof(drv::TrafficStats));
    FUZZ_CHECK(outcome.output.size() <= request->output_size);
  } else {
    FUZZ_CHECK(outcome.output.empty());
  }
  if (ok) {
    FUZZ_CHECK(code == drv::DriverProbe || code == drv::DriverStop ||
               code == drv::DriverSetConfig || code == drv::DriverReadStats ||
               code == drv::DriverSetShapingFlag);
    const std::size_t wanted = code == drv::DriverSetConfig        ? sizeof(drv::DriverConfig)
                               : code == drv::DriverSetShapingFlag ? sizeof(drv::ShapingFlag)
                                                                   : 0;
    FUZZ_CHECK(in == wanted);
  }

  const bool config_taken = ok && code == drv::DriverSetConfig;
  FUZZ_CHECK(engine.config_count() == configs + (config_taken ? 1 : 0));
  if (config_taken) {
    FUZZ_CHECK(std::memcmp(&engine.config(), request->input.data(), sizeof(drv::DriverConfig)) ==
               0);
  }
  const bool flag_taken = ok && code == drv::DriverSetShapingFlag;
  FUZZ_CHECK(engine.flag_count() == flags + (flag_taken ? 1 : 0));
  if (flag_taken) {
    drv::ShapingFlag sent;
    std::memcpy(&sent, request->input.data(), sizeof sent);
    FUZZ_CHECK(sent <= 1 && engine.flag() == sent);
  } else {
    FUZZ_CHECK(engine.flag() == flag_before);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quenlarbix::MemoryEngine engine;
  quenlarbix::ControlHandler handler(engine);
  Span rest(data, size);
  while (rest.size() >= 2) {
    const std::size_t raw = rest[0] | rest[1] << 8;
    const std::size_t length = raw == 0xFFFF ? rest.size() - 2 : std::min(raw, rest.size() - 2);
    const Span record = rest.subspan(2, length);
    rest = rest.subspan(2 + length);
    CheckPrefixes(record);
    CheckRoundTrips(record);
    CheckHandled(handler, engine, record);
  }
  return 0;
}
