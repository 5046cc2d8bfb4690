// When a proxied connection's next wait ends and what happens then, decided from its state
// alone: the connection keeps its state and when each wait began, and asks this after every move.
#pragma once

#include <chrono>
#include <optional>

#include "quenlarbix/shaping/proxy_events.h"
#include "quenlarbix/shaping/proxy_settings.h"

namespace quenlarbix::shaping {

using SteadyTime = std::chrono::steady_clock::time_point;

// Client to server.
enum class Inbound {
  kNew,        // a new connection, nothing of a request yet
  kBetween,    // between requests: the last one was taken whole, nothing of the next yet
  kPartHead,   // part of a request head has come
  kPartHello,  // part of a TLS ClientHello has come
  kBody,       // a request body is under way
  kTunnel,     // the client's bytes go on unparsed
  kStopped,    // the client said all it will, or its requests are refused
};

// Server to client.
enum class Outbound {
  kNone,        // no request outstanding
  kConnecting,  // reaching the Web server
  kAwaiting,    // requests outstanding, nothing yet of the oldest one's response
  kFlowing,     // a response is under way
  kTunnel,      // the server's bytes go on unparsed
  kEnded,       // the server closed (or could not be reached); what it sent is going out
};

enum class Ending {
  kOpen,
  kAnswering,  // an answer of our own (400, 408, 502, 504, ...) is going out; then it lingers
  kLingering,  // our side is shut; the client's last bytes are read until it closes
  kClosed,
};

struct ConnectionState {
  Inbound in = Inbound::kNew;
  Outbound out = Outbound::kNone;
  Ending ending = Ending::kOpen;
  bool delivered = true;             // nothing of the server's waits to be written to the client
  bool writing = false;              // a write to the client is under way (not a wait for a grant)
  bool reading_upstream = false;     // the server is asked for bytes (the client is not behind)
  bool reading_client = true;        // the client is asked for bytes (the server is not behind)
  bool earlier_outstanding = false;  // responses owed before the request whose body is under way
};

// When each wait began (or its last progress was), as the connection saw it happen.
struct WaitStarts {
  SteadyTime head;      // the connection, or the first byte of a head after a quiet spell
  SteadyTime idle;      // the moment the connection fell quiet between requests
  SteadyTime body;      // the client's last byte
  SteadyTime connect;   // the start of the connect
  SteadyTime upstream;  // the server's last byte, or the last write to it
  SteadyTime tunnel;    // the last byte either way
  SteadyTime write;     // the start of the write to the client under way
  SteadyTime linger;    // the start of the linger
};

struct ConnectionTimeouts {
  std::chrono::milliseconds header, idle, body, connect, response, stall, send, tunnel, linger;
};
ConnectionTimeouts TimeoutsOf(const ProxySettings& settings);

enum class Expiry {
  kNone,
  kClose,          // end both sides now, saying nothing
  kEndGracefully,  // shut our side and linger
  kConnectFailed,  // give the connect up: the client gets "502 Bad Gateway"
  kAnswer408,      // "408 Request Timeout", then the end
  kAnswer504,      // "504 Gateway Timeout", then the end
};

struct Due {
  SteadyTime at = SteadyTime::max();
  Expiry action = Expiry::kNone;
  std::optional<Timeout> cause;  // what ProxyEvents counts when it comes to pass
};

// The earliest of the waits that the state has running; kNone when none is.
Due NextDue(const ConnectionState& state, const WaitStarts& starts,
            const ConnectionTimeouts& timeouts);

}  // namespace quenlarbix::shaping
