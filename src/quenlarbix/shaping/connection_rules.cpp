#include "quenlarbix/shaping/connection_rules.h"

namespace quenlarbix::shaping {

namespace {

// Long enough for the client to take a last response already in flight, short enough that a
// descriptor never outlives its peers by much.
constexpr std::chrono::seconds kLinger{2};

void Earliest(Due& due, SteadyTime at, Expiry action, std::optional<Timeout> cause) {
  if (at < due.at) due = Due{at, action, cause};
}

}  // namespace

ConnectionTimeouts TimeoutsOf(const ProxySettings& s) {
  return {s.header_timeout,
          s.idle_timeout,
          s.body_timeout,
          s.connect_timeout,
          s.response_timeout,
          s.response_stall_timeout,
          s.send_timeout,
          s.tunnel_timeout,
          std::chrono::duration_cast<std::chrono::milliseconds>(kLinger)};
}

Due NextDue(const ConnectionState& s, const WaitStarts& w, const ConnectionTimeouts& t) {
  Due due;
  switch (s.ending) {
    case Ending::kClosed:
      return due;
    case Ending::kLingering:
      Earliest(due, w.linger + t.linger, Expiry::kClose, std::nullopt);
      return due;
    case Ending::kAnswering:
      if (s.writing) Earliest(due, w.write + t.send, Expiry::kClose, Timeout::kClientWrite);
      return due;
    case Ending::kOpen:
      break;
  }
  // Nothing is owed to the client while its answer could still be said in order.
  const bool quiet = s.out == Outbound::kNone && s.delivered;
  // The response to the request whose body stalled has not begun: it can be told why.
  const bool body_answerable = !s.earlier_outstanding && s.delivered &&
                               (s.out == Outbound::kAwaiting || s.out == Outbound::kConnecting);

  switch (s.in) {
    case Inbound::kNew:
      // Silence gets a silent close.
      Earliest(due, w.head + t.header, Expiry::kClose, Timeout::kRequestHead);
      break;
    case Inbound::kBetween:
      if (quiet) Earliest(due, w.idle + t.idle, Expiry::kEndGracefully, Timeout::kIdle);
      break;
    case Inbound::kPartHead:
      // Half a request is told why, when nothing else is owed first.
      Earliest(due, w.head + t.header, quiet ? Expiry::kAnswer408 : Expiry::kClose,
               Timeout::kRequestHead);
      break;
    case Inbound::kPartHello:
      // A TLS client cannot read an HTTP answer.
      Earliest(due, w.head + t.header, Expiry::kClose, Timeout::kRequestHead);
      break;
    case Inbound::kBody:
      // A body that waits for the server to take what came before it is the server's wait.
      if (!s.reading_client) break;
      Earliest(due, w.body + t.body, body_answerable ? Expiry::kAnswer408 : Expiry::kClose,
               Timeout::kRequestBody);
      break;
    case Inbound::kTunnel:
      Earliest(due, w.tunnel + t.tunnel, Expiry::kClose, Timeout::kIdle);
      break;
    case Inbound::kStopped:
      break;
  }

  switch (s.out) {
    case Outbound::kConnecting:
      Earliest(due, w.connect + t.connect, Expiry::kConnectFailed, Timeout::kUpstreamConnect);
      break;
    case Outbound::kAwaiting:
      if (s.reading_upstream) {
        Earliest(due, w.upstream + t.response, s.delivered ? Expiry::kAnswer504 : Expiry::kClose,
                 Timeout::kUpstreamResponse);
      }
      break;
    case Outbound::kFlowing:
      // Only a server that is asked for bytes can stall; a slow client holds it back otherwise.
      if (s.reading_upstream) {
        Earliest(due, w.upstream + t.stall, Expiry::kClose, Timeout::kUpstreamStall);
      }
      break;
    case Outbound::kTunnel:
      if (s.in != Inbound::kTunnel) {
        Earliest(due, w.tunnel + t.tunnel, Expiry::kClose, Timeout::kIdle);
      }
      break;
    case Outbound::kNone:
    case Outbound::kEnded:
      break;
  }

  if (s.writing) Earliest(due, w.write + t.send, Expiry::kClose, Timeout::kClientWrite);
  return due;
}

}  // namespace quenlarbix::shaping
