#include "quenlarbix/service_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The journal files each line under its priority; an administrator filters on it
// (journalctl -p warning), so failures must not go out as plain information.
TEST(JournalPriority, FailuresWarningsAndTheRest) {
  const struct {
    std::string line;
    std::string priority;
  } cases[] = {
      {"not started: another instance holds /run/tarnovelle/quenlarbix.pid", "<3>"},
      {"cannot create runtime directory /run/x: Permission denied", "<3>"},
      {"refused peer uid 65534 pid 12: user not allowed", "<4>"},
      {"rejected request from pid 12: malformed", "<4>"},
      {"proxy listening on 0.0.0.0 port 8000", "<6>"},
      {"started: device /run/tarnovelle/quenlarbix, pid file /run/tarnovelle/quenlarbix.pid", "<6>"},
      {"stopped", "<6>"},
  };
  for (const auto& c : cases) EXPECT_EQ(quenlarbix::JournalPriority(c.line), c.priority) << c.line;
}

}  // namespace
