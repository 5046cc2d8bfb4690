// Follows the HTTP/1.x exchanges of one proxied connection in both directions: which bytes from
// the client are which request, and which bytes from the server answer which request. It passes
// every byte on as it came (inserting only the X-Forwarded-For line into request heads) and tags
// each run of outgoing bytes with what the limiter must know about its response.
//
// Request heads and responses are framed by Beast's parser (keep-alive, pipelining, HEAD, 1xx,
// 204, 304, chunked and close-delimited bodies); request bodies by our own framing, which is as
// strict as RFC 9112 asks, so that the server can never frame a request differently from us.
// Upgrade and CONNECT become tunnels once the server agrees, and a connection that opens with a
// TLS ClientHello is a tunnel from the start, attributed by its server name.
//
// The site of a request is the authority of an absolute-form target, else its Host. An
// absolute-form target goes on in origin form with Host rewritten to that authority, so that the
// server serves the site whose limits apply whatever it makes of absolute-form targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quenlarbix/shaping/response_tag.h"

namespace quenlarbix::shaping {

// Consecutive outgoing bytes of one response's head or body (or of a tunnel).
struct OutRun {
  std::uint64_t length = 0;
  std::shared_ptr<ResponseTag> tag;
  bool header = false;
  std::uint64_t body_offset = 0;  // body bytes of the response before this run
};

// Bytes to forward before input byte `offset`, in place of the `replaced` input bytes from there.
struct Insert {
  std::size_t offset = 0;
  std::string text;
  std::size_t replaced = 0;
};

class ExchangeTracker {
 public:
  struct Options {
    bool forwarded_for = true;
    std::string client_address;  // as it goes into X-Forwarded-For
    std::uint32_t max_request_header = 16384;
    std::uint32_t max_response_header = 65536;
    std::size_t max_pipeline = 32;  // requests forwarded before their responses began to end
  };

  explicit ExchangeTracker(Options options);
  ~ExchangeTracker();
  ExchangeTracker(const ExchangeTracker&) = delete;
  ExchangeTracker& operator=(const ExchangeTracker&) = delete;

  struct ClientStep {
    std::size_t consumed = 0;  // leading input bytes to forward now, with the inserts
    std::vector<Insert> inserts;
  };
  // Offers the client's bytes that were not consumed yet, followed by any new ones. What is not
  // consumed (a head still incomplete, or bytes behind a request that must wait) is offered again.
  ClientStep OnClientBytes(std::span<const std::uint8_t> bytes);

  // The same for the server's bytes: appends runs that cover the consumed bytes and returns how
  // many bytes that is. Bytes that answer no request yet stay unconsumed until the client's next
  // request has been taken (or the server closes).
  std::size_t OnServerBytes(std::span<const std::uint8_t> bytes, std::vector<OutRun>& runs);
  // The server closed: a body that runs to the close ends, and the unconsumed `rest` goes on in a
  // tunnel; over HTTP it is a head cut short or bytes that answer nothing, and is dropped.
  // Returns how many of `rest` the appended runs cover.
  std::size_t OnServerEnd(std::span<const std::uint8_t> rest, std::vector<OutRun>& runs);

  // A request head or ClientHello is complete: bytes are ready for the upstream.
  bool started() const;
  bool tunnel() const;
  // A request (Connection: close, HTTP/1.0) or a response said the connection ends after it: no
  // request after it is taken, and the server's close is no failure for those forwarded already.
  bool closing() const;
  // Waits for a response (to an Upgrade or CONNECT, the pipeline is full, or the connection is
  // closing) before taking more.
  bool client_blocked() const;
  // 0, or the status to answer once the earlier responses are out (400 malformed, 431 head too
  // large, 501 a transfer coding we do not know); no further client bytes are taken.
  int rejection() const;
  // The rejected request's head was forwarded already (its body could not be framed): it counts
  // among the outstanding ones, and the upstream must not see more of it.
  bool broken() const;
  // Requests forwarded whose final response has not ended yet.
  std::size_t outstanding() const;
  // Part of a request head (or of a ClientHello) has arrived but not all of it.
  bool head_partial() const;
  // Of those, the start of a TLS ClientHello: not a client that could read an HTTP answer.
  bool hello_partial() const;
  // A request body is under way (its head was forwarded, its end has not come).
  bool body_partial() const;
  // Some of the response to the oldest outstanding request has come from the server.
  bool answering() const;

  // Gives back the storage of what it has no more of, for a connection that falls idle.
  void Trim();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quenlarbix::shaping
