// Which wait of a connection ends first and what comes of it, for each state it can be in.
#include "quenlarbix/shaping/connection_rules.h"

#include <gtest/gtest.h>

namespace quenlarbix::shaping {
namespace {

using std::chrono::seconds;

TEST(ConnectionRules, DecisionTable) {
  // Every wait began at zero but the one a case moves, so that the limits alone order them.
  const SteadyTime t0{};
  // No two limits are equal, so the second at which a case ends tells which wait was chosen. A
  // limit added here needs a value of its own, or a wrong choice could pass unnoticed.
  ConnectionTimeouts limits{};
  limits.header = seconds(10);
  limits.idle = seconds(60);
  limits.body = seconds(30);
  limits.connect = seconds(5);
  limits.response = seconds(40);
  limits.stall = seconds(50);
  limits.send = seconds(70);
  limits.tunnel = seconds(3600);
  limits.linger = seconds(2);

  struct Case {
    const char* name;
    Inbound in;
    Outbound out;
    Ending ending;
    // When delivered is false, bytes of a response are still on their way to the client; earlier
    // means that a previous request is still owed its response. In both situations an error answer
    // would land in the wrong place in the stream, so the expected action is to close.
    bool delivered, writing, reading_upstream, earlier;
    int after;  // seconds from zero, or -1 for no wait at all
    Expiry action;
    std::optional<Timeout> cause;
    // Comes last with a default because a single case turns it off: there the body is not being
    // read, so its 30 s do not count against the client and the server's 40 s decide.
    bool reading_client = true;
  };
  using I = Inbound;
  using O = Outbound;
  using E = Ending;
  using X = Expiry;
  // Neighbouring cases differ in little, to show what tips the decision. A stalled body gives a
  // 408 at 30 s while the server is awaited, but a close once the response has begun, since its
  // status can no longer be changed. A flowing response ends at 50 s when the server is being read
  // and at 70 s when a write to the client is pending; with neither, the limiter is holding it and
  // no wait runs. A tunnel reports kIdle as its cause but runs on its own 3600 s, not on the 60 s
  // of idle.
  const Case cases[] = {
      {"new and silent", I::kNew, O::kNone, E::kOpen, true, false, false, false, 10, X::kClose,
       Timeout::kRequestHead},
      {"half a head", I::kPartHead, O::kNone, E::kOpen, true, false, false, false, 10,
       X::kAnswer408, Timeout::kRequestHead},
      {"half a head behind a response", I::kPartHead, O::kFlowing, E::kOpen, false, false, false,
       false, 10, X::kClose, Timeout::kRequestHead},
      {"half a ClientHello", I::kPartHello, O::kNone, E::kOpen, true, false, false, false, 10,
       X::kClose, Timeout::kRequestHead},
      {"idle between requests", I::kBetween, O::kNone, E::kOpen, true, false, true, false, 60,
       X::kEndGracefully, Timeout::kIdle},
      {"between requests, bytes still going out", I::kBetween, O::kNone, E::kOpen, false, true,
       false, false, 70, X::kClose, Timeout::kClientWrite},
      {"connecting", I::kBetween, O::kConnecting, E::kOpen, true, false, false, false, 5,
       X::kConnectFailed, Timeout::kUpstreamConnect},
      {"body stalls while connecting", I::kBody, O::kConnecting, E::kOpen, true, false, false,
       false, 5, X::kConnectFailed, Timeout::kUpstreamConnect},
      {"body stalls", I::kBody, O::kAwaiting, E::kOpen, true, false, true, false, 30, X::kAnswer408,
       Timeout::kRequestBody},
      {"body held back by a server that does not take it", I::kBody, O::kAwaiting, E::kOpen,
       true, false, true, false, 40, X::kAnswer504, Timeout::kUpstreamResponse, false},
      {"body stalls behind an earlier response", I::kBody, O::kAwaiting, E::kOpen, true, false,
       true, true, 30, X::kClose, Timeout::kRequestBody},
      {"body stalls, its response begun", I::kBody, O::kFlowing, E::kOpen, true, false, true, false,
       30, X::kClose, Timeout::kRequestBody},
      {"silent server", I::kBetween, O::kAwaiting, E::kOpen, true, false, true, false, 40,
       X::kAnswer504, Timeout::kUpstreamResponse},
      {"silent server, earlier bytes unsent", I::kBetween, O::kAwaiting, E::kOpen, false, false,
       true, false, 40, X::kClose, Timeout::kUpstreamResponse},
      {"client gone quiet after a request", I::kStopped, O::kAwaiting, E::kOpen, true, false, true,
       false, 40, X::kAnswer504, Timeout::kUpstreamResponse},
      {"response stalls", I::kBetween, O::kFlowing, E::kOpen, false, false, true, false, 50,
       X::kClose, Timeout::kUpstreamStall},
      {"response held back by a slow client", I::kBetween, O::kFlowing, E::kOpen, false, true,
       false, false, 70, X::kClose, Timeout::kClientWrite},
      {"response held back by the limiter", I::kBetween, O::kFlowing, E::kOpen, false, false, false,
       false, -1, X::kNone, std::nullopt},
      {"tunnel", I::kTunnel, O::kTunnel, E::kOpen, true, false, true, false, 3600, X::kClose,
       Timeout::kIdle},
      {"server ended, last bytes going out", I::kBetween, O::kEnded, E::kOpen, false, true, false,
       false, 70, X::kClose, Timeout::kClientWrite},
      {"our answer going out", I::kStopped, O::kNone, E::kAnswering, false, true, false, false, 70,
       X::kClose, Timeout::kClientWrite},
      {"lingering", I::kStopped, O::kNone, E::kLingering, true, false, false, false, 2, X::kClose,
       std::nullopt},
      {"closed", I::kStopped, O::kNone, E::kClosed, true, false, false, false, -1, X::kNone,
       std::nullopt},
  };
  for (const Case& c : cases) {
    ConnectionState state;
    state.in = c.in;
    state.out = c.out;
    state.ending = c.ending;
    state.delivered = c.delivered;
    state.writing = c.writing;
    state.reading_upstream = c.reading_upstream;
    state.earlier_outstanding = c.earlier;
    state.reading_client = c.reading_client;
    const WaitStarts starts{t0, t0, t0, t0, t0, t0, t0, t0};
    const Due due = NextDue(state, starts, limits);
    EXPECT_EQ(due.action, c.action) << c.name;
    EXPECT_EQ(due.cause, c.cause) << c.name;
    // Having no wait is expressed as the latest possible time, so a caller can compare or take a
    // minimum without a special case.
    if (c.after < 0) {
      EXPECT_EQ(due.at, SteadyTime::max()) << c.name;
    } else {
      EXPECT_EQ(due.at, t0 + seconds(c.after)) << c.name;
    }
  }
}

// A wait runs from its own start: progress on one side moves only that side's deadline.
TEST(ConnectionRules, EachWaitRunsFromItsOwnStart) {
  // These are the default limits, not the table's, so the expected times below are written in
  // terms of the limits. The second check relies on the default body limit being no longer than
  // the response limit.
  ConnectionTimeouts limits = TimeoutsOf(ProxySettings{});
  ConnectionState state;
  state.in = Inbound::kBody;
  state.out = Outbound::kAwaiting;
  state.reading_upstream = true;
  const SteadyTime t0{};
  WaitStarts starts{t0, t0, t0, t0, t0, t0, t0, t0};
  starts.body = t0 + seconds(100);  // the client still sends
  // The body wait now ends at 100 s plus its limit, so the response wait, still counted from zero,
  // comes first and the server gets the blame with a 504.
  const Due due = NextDue(state, starts, limits);
  EXPECT_EQ(due.action, Expiry::kAnswer504);
  EXPECT_EQ(due.at, t0 + limits.response);
  starts.upstream = t0 + seconds(100);  // and the writes to the server still go
  // With both waits begun at 100 s, the body's is the first to end again, as it was in the table
  // with 30 s against 40 s.
  EXPECT_EQ(NextDue(state, starts, limits).at, t0 + seconds(100) + limits.body);
}

}  // namespace
}  // namespace quenlarbix::shaping
