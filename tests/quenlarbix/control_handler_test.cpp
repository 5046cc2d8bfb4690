// What the control device does with each request: the five codes with the sizes and values they
// take, and that nothing else reaches the engine.
#include "quenlarbix/control_handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/driver_config.h"
#include "driver/driver_contract.h"
#include "quenlarbix/memory_engine.h"

namespace quenlarbix {
namespace {

namespace drv = tarnovelle::driver;
using protocol::Status;
using Bytes = std::vector<std::uint8_t>;

// Requests go straight into a ControlHandler over a MemoryEngine, with no socket or thread. Each
// one yields a ControlOutcome holding a status, a rejection text, output bytes and a mark that
// ends the session, while the engine's counters and stored values show what got through.
// HandleRecord starts from raw bytes made by the protocol's encoders, and Handle takes a request
// that is already parsed. Refusals in the table each get a fresh engine, whereas the accepted
// requests share one so that state carries over between them.
Bytes Flag(std::uint32_t value) {
  Bytes b(4);
  std::memcpy(b.data(), &value, 4);
  return b;
}

// One refused request. output_size is the room the caller offers for the reply and travels inside
// the request; what only labels a failure.
struct Case {
  const char* what;
  std::uint32_t code;
  Bytes input;
  std::uint32_t output_size;
  Status expected;
};

TEST(ControlHandler, RefusesWhatACodeDoesNotTakeAndChangesNothing) {
  // Each row is wrong in one respect, so the expected status has one cause. Sizes sit right beside
  // the accepted ones: 6311 and 6313 around 6312, and 691 just under 692. The row with a changed
  // access carries a full 6312 bytes, so only its code can be at fault.
  const Case cases[] = {
      {"probe with input", drv::DriverProbe, Bytes(1), 0, Status::kBadInputSize},
      {"stop with input", drv::DriverStop, Bytes(4), 0, Status::kBadInputSize},
      {"config one byte short", drv::DriverSetConfig, Bytes(6311), 0, Status::kBadInputSize},
      {"config one byte long", drv::DriverSetConfig, Bytes(6313), 0, Status::kBadInputSize},
      {"config empty", drv::DriverSetConfig, {}, 0, Status::kBadInputSize},
      {"flag of three bytes", drv::DriverSetShapingFlag, Bytes(3), 0, Status::kBadInputSize},
      {"flag of eight bytes", drv::DriverSetShapingFlag, Bytes(8), 0, Status::kBadInputSize},
      {"flag 2", drv::DriverSetShapingFlag, Flag(2), 0, Status::kBadInputValue},
      {"flag all ones", drv::DriverSetShapingFlag, Flag(0xFFFFFFFF), 0, Status::kBadInputValue},
      {"stats into 691 bytes", drv::DriverReadStats, {}, 691, Status::kOutputTooSmall},
      {"stats into nothing", drv::DriverReadStats, {}, 0, Status::kOutputTooSmall},
      {"stats with input", drv::DriverReadStats, Bytes(4), 692, Status::kBadInputSize},
      {"the code after the last",
       drv::ControlCode(0x835, drv::kAccessAny),
       {},
       0,
       Status::kUnknownCode},
      {"config's function with any access", drv::ControlCode(0x832, drv::kAccessAny), Bytes(6312),
       0, Status::kUnknownCode},
      {"zero", 0, {}, 0, Status::kUnknownCode},
      {"service status with input", protocol::kServiceStatus, Bytes(1), 100, Status::kBadInputSize},
  };
  for (const Case& c : cases) {
    MemoryEngine engine;
    ControlHandler handler(engine);
    const ControlOutcome o =
        handler.HandleRecord(protocol::EncodeRequest(c.code, c.input, c.output_size));
    EXPECT_EQ(o.status, c.expected) << c.what;
    EXPECT_FALSE(o.rejection.empty()) << c.what;
    EXPECT_TRUE(o.output.empty()) << c.what;
    EXPECT_FALSE(o.ends_session) << c.what;
    // The counters start from zero with each row's engine, so a zero sum means this request set
    // neither a configuration nor a flag.
    EXPECT_EQ(engine.config_count() + engine.flag_count(), 0) << c.what;
  }
}

TEST(ControlHandler, MalformedRecordsReachNoEngineCall) {
  MemoryEngine engine;
  ControlHandler handler(engine);
  Bytes config_request = protocol::EncodeRequest(drv::DriverSetConfig, Bytes(6312, 1), 0);
  config_request.pop_back();  // a truncated record
  // The greeting and the reply are well-formed messages, but not of the kind a device takes, so
  // they end as kMalformed like the damaged bytes. The truncated record names a known code and
  // still does not get as far as the size check for that code.
  for (const Bytes& record : {config_request, Bytes{}, Bytes(40, 0xFF),
                              protocol::EncodeGreeting(protocol::Verdict::kAdmitted),
                              protocol::EncodeReply(Status::kOk, Bytes(4))}) {
    const ControlOutcome o = handler.HandleRecord(record);
    EXPECT_EQ(o.status, Status::kMalformed);
    EXPECT_FALSE(o.rejection.empty());
  }
  EXPECT_EQ(engine.config_count() + engine.flag_count(), 0);
}

TEST(ControlHandler, CarriesOutTheFiveRequests) {
  MemoryEngine engine;
  ControlHandler handler(engine);
  const auto run = [&](std::uint32_t code, const Bytes& input, std::uint32_t output_size) {
    return handler.HandleRecord(protocol::EncodeRequest(code, input, output_size));
  };

  ControlOutcome probe = run(drv::DriverProbe, {}, 0);
  EXPECT_EQ(probe.status, Status::kOk);
  EXPECT_TRUE(probe.rejection.empty());
  EXPECT_FALSE(probe.ends_session);

  Bytes config(6312);
  // The pattern wraps at 256 and repeats only after 256 bytes, so a shifted or shortened copy
  // would show: byte 36 is 252 and byte 37 is 259 - 256 = 3.
  for (std::size_t i = 0; i < config.size(); ++i) config[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(run(drv::DriverSetConfig, config, 0).status, Status::kOk);
  // Comparing raw memory requires the engine's configuration type to have exactly the layout of
  // the 6312 bytes sent.
  EXPECT_EQ(std::memcmp(&engine.config(), config.data(), config.size()), 0);

  EXPECT_EQ(run(drv::DriverSetShapingFlag, Flag(1), 0).status, Status::kOk);
  EXPECT_EQ(engine.flag(), 1u);
  // Zero is a value to store, not a missing one. Setting 1 first makes the change back to 0
  // visible.
  EXPECT_EQ(run(drv::DriverSetShapingFlag, Flag(0), 0).status, Status::kOk);
  EXPECT_EQ(engine.flag(), 0u);

  // A bigger output buffer still gets exactly one block.
  for (std::uint32_t room : {692u, 4096u}) {
    const ControlOutcome stats = run(drv::DriverReadStats, {}, room);
    EXPECT_EQ(stats.status, Status::kOk);
    EXPECT_EQ(stats.output, Bytes(692, 0));
  }

  const ControlOutcome stop = run(drv::DriverStop, {}, 0);
  EXPECT_EQ(stop.status, Status::kOk);
  // The handler has no connection of its own, so it can only report that the session is over;
  // closing is left to its caller.
  EXPECT_TRUE(stop.ends_session);
  // The service keeps what it was given when the controller's session ends.
  EXPECT_EQ(engine.config_count(), 1);
  EXPECT_EQ(std::memcmp(&engine.config(), config.data(), config.size()), 0);
}

TEST(ControlHandler, ServiceStatusAnswersTheServicesOwnAccount) {
  MemoryEngine engine;
  ControlHandler handler(engine);
  // Without a status source the request still succeeds, with empty output.
  const ControlOutcome none = handler.Handle({protocol::kServiceStatus, 100, {}});
  EXPECT_EQ(none.status, Status::kOk);
  EXPECT_TRUE(none.output.empty());

  handler.set_status_source([] { return std::string("listening=yes\nlisten=::1 port 8000\n"); });
  // The text is 14 + 21 = 35 bytes long. Room for 10 gets a refusal and no output, not the first
  // 10 bytes.
  const ControlOutcome small = handler.Handle({protocol::kServiceStatus, 10, {}});
  EXPECT_EQ(small.status, Status::kOutputTooSmall);
  EXPECT_TRUE(small.output.empty());
  const ControlOutcome o = handler.Handle({protocol::kServiceStatus, 1000, {}});
  ASSERT_EQ(o.status, Status::kOk);
  // The added line without an equals sign and the one with an empty key are both skipped, which
  // leaves the two real lines. The address keeps its colons and spaces in the value.
  const auto lines =
      protocol::ParseStatusLines(std::string(o.output.begin(), o.output.end()) + "junk\n=x\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].first, "listen");
  EXPECT_EQ(lines[1].second, "::1 port 8000");
  EXPECT_EQ(engine.config_count() + engine.flag_count(), 0);
}

TEST(ControlHandler, ProbeFailsWhileTheEngineIsUnhealthy) {
  MemoryEngine engine;
  engine.set_healthy(false);
  ControlHandler handler(engine);
  // The request itself is well-formed, so kNotReady reports the engine's state and not a mistake
  // by the caller.
  const ControlOutcome o = handler.HandleRecord(protocol::EncodeRequest(drv::DriverProbe, {}, 0));
  EXPECT_EQ(o.status, Status::kNotReady);
  EXPECT_FALSE(o.rejection.empty());
}

}  // namespace
}  // namespace quenlarbix
