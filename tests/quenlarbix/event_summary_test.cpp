// The log's summary of failed exchanges: each cause counted over its interval, nothing said for a
// quiet one, and a visitor's own silence never taken for the Web server's fault.
#include "quenlarbix/event_summary.h"

#include <gtest/gtest.h>

namespace quenlarbix {
namespace {

using shaping::ProxyEvents;
using shaping::Timeout;
using shaping::UpstreamFailure;

TEST(EventSummary, CountsEachCauseSinceTheLastSummary) {
  ProxyEvents events;
  events.Count(UpstreamFailure::kRefused);  // before the interval: not in it
  const EventCounts before = Snapshot(events);
  for (int i = 0; i < 3; ++i) {
    events.Count(UpstreamFailure::kRefused);
    events.CountAnswer(502, true);
  }
  events.Count(UpstreamFailure::kConnectTimeout);
  events.CountAnswer(504, true);
  events.CountAnswer(503, false);  // the Web server's own
  events.CountAnswer(200, false);
  events.Count(Timeout::kUpstreamResponse);
  events.Count(Timeout::kIdle);

  const std::string line = SummaryLine(before, Snapshot(events), std::chrono::seconds(60));
  EXPECT_EQ(line,
            "warning: in the last 60 s: 4 5xx answers of the proxy's own (502, 504); 1 5xx "
            "answers from the Web server; upstream failures: refused 3, connect_timeout 1; "
            "upstream timeouts: upstream_response 1");
}

TEST(EventSummary, SaysNothingOfAQuietOrMerelyIdleInterval) {
  ProxyEvents events;
  events.Count(UpstreamFailure::kNoPort);
  const EventCounts before = Snapshot(events);
  events.CountAnswer(200, false);
  events.CountAnswer(408, true);
  events.Count(Timeout::kIdle);
  events.Count(Timeout::kRequestHead);
  EXPECT_EQ(SummaryLine(before, Snapshot(events), std::chrono::milliseconds(500)), "");
  events.Count(UpstreamFailure::kNoPort);
  EXPECT_EQ(SummaryLine(before, Snapshot(events), std::chrono::milliseconds(500)),
            "warning: in the last 0.5 s: upstream failures: no_port 1");
}

}  // namespace
}  // namespace quenlarbix
