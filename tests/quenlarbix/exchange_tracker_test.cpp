// Framing and attribution over recorded byte streams, replayed in many different splits.
#include "quenlarbix/shaping/exchange_tracker.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tls_hello.h"

namespace quenlarbix::shaping::testing {
namespace {

// The span borrows the string's storage, so the string must stay alive and unchanged while the
// tracker reads it. A temporary such as `get + get` lasts until the end of the full expression,
// which is enough for one call.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One response (or tunnel) as the tracker attributed it.
struct Attributed {
  std::string host;
  std::string media_type;
  // Empty when no length applies, which the tests expect for chunked and close-delimited bodies
  // and also for the answer to a HEAD and a 304, even where the head names a Content-Length.
  std::optional<std::uint64_t> content_length;
  bool tunnel = false;
  std::uint64_t head = 0;
  // Raw bytes after the head, so for a chunked response the size lines, extensions and trailer
  // count too, not just the payload.
  std::uint64_t body = 0;

  // Compares every field, so a test can check a whole vector of responses, order included, with
  // one EXPECT_EQ.
  bool operator==(const Attributed&) const = default;
};

// Lets gtest print readable values when a comparison fails. An absent length shows as "-", which
// keeps it apart from a length of 0.
std::ostream& operator<<(std::ostream& os, const Attributed& a) {
  os << "{" << (a.tunnel ? "tunnel " : "") << "host=" << a.host << " type=" << a.media_type
     << " length=" << (a.content_length ? std::to_string(*a.content_length) : "-")
     << " head=" << a.head << " body=" << a.body << "}";
  return os;
}

struct Outcome {
  // The client's bytes with the tracker's inserts applied, so it can be longer or shorter than
  // what was taken from the client.
  std::string forwarded;  // what reached the server
  std::string delivered;  // what reached the client
  std::vector<Attributed> responses;
  // The status to refuse the client with, such as 400, 431 or 501; 0 when nothing was refused.
  int rejection = 0;
  bool broken = false;
  bool tunnel = false;
  // Requests passed on that still wait for their final response, read after the close if there was
  // one.
  std::size_t outstanding = 0;
  std::size_t client_left = 0;  // client bytes never taken
};

// Offers both streams in pieces whose sizes cycle through `pieces`; the server's bytes only go
// once the client's have been taken as far as they can be, as a real exchange would order them.
Outcome Replay(const std::string& client, const std::string& server,
               std::vector<std::size_t> pieces, bool close_at_end = true,
               bool forwarded_for = false) {
  ExchangeTracker::Options options;
  options.forwarded_for = forwarded_for;
  options.client_address = "192.0.2.7";
  // Both limits are small on purpose: a field of 300 bytes is enough to pass them, while the
  // ordinary heads in these tests stay below.
  options.max_request_header = 256;
  options.max_response_header = 256;
  ExchangeTracker tracker(options);
  Outcome out;
  // `cbuf` and `sbuf` hold the bytes offered but not yet consumed. The tracker may take only part
  // of what it sees, and the rest is offered again, with more behind it, on the next call.
  std::string cbuf;
  std::string sbuf;
  std::size_t cpos = 0;
  std::size_t spos = 0;
  std::size_t turn = 0;
  // Shared by every server call, so the runs pile up in delivery order and are only read once the
  // replay is over.
  std::vector<OutRun> runs;
  // Both directions draw from the same cycle, so with uneven sizes the cuts in one stream also
  // depend on how many pieces the other has used. `pieces` must not be empty, as its size is the
  // divisor.
  const auto next_piece = [&] { return pieces[turn++ % pieces.size()]; };
  // Applies one step as a real sender would. Insert offsets count from the start of the buffer as
  // it was offered, so the erase has to wait until all of them are used. With offset 10 and
  // replaced 4, bytes 0 to 9 are copied, then the text, and copying resumes at 14. The inserts
  // must come in ascending order and lie within the consumed bytes, or the unsigned subtractions
  // would wrap.
  const auto pump_client = [&] {
    const auto step = tracker.OnClientBytes(Bytes(cbuf));
    std::size_t at = 0;
    for (const Insert& insert : step.inserts) {
      out.forwarded += cbuf.substr(at, insert.offset - at) + insert.text;
      at = insert.offset + insert.replaced;
    }
    out.forwarded += cbuf.substr(at, step.consumed - at);
    cbuf.erase(0, step.consumed);
    return step.consumed;
  };
  // Runs carry lengths and tags rather than bytes, so the consumed bytes can be dropped here and
  // the delivered text rebuilt from `server` at the end.
  const auto pump_server = [&] {
    const std::size_t consumed = tracker.OnServerBytes(Bytes(sbuf), runs);
    sbuf.erase(0, consumed);
    return consumed;
  };
  // Each side's progress may free the other.
  const auto pump = [&] {
    // The sum makes both calls run on every pass, where `||` would skip the second. The loop stops
    // only when a pass moves nothing in either direction, for instance when a server answer no
    // longer frees held client bytes.
    while (pump_client() + pump_server() > 0) {
    }
  };
  // Each turn offers at least one new byte as long as the pieces are not zero, so the loop ends by
  // itself. The guard bounds it should a size of zero ever be passed.
  for (int guard = 0; guard < 100000 && (cpos < client.size() || spos < server.size()); ++guard) {
    if (cpos < client.size()) {
      const std::size_t n = std::min(next_piece(), client.size() - cpos);
      cbuf += client.substr(cpos, n);
      cpos += n;
      pump();
      // The server stays silent while the client has more to send and the tracker still takes it.
      // Once the tracker is blocked, say behind an Upgrade request, the turn falls through so that
      // the server's answer can release it; otherwise the exchange would stall.
      if (cpos < client.size() && !tracker.client_blocked()) continue;
    }
    if (spos < server.size()) {
      const std::size_t n = std::min(next_piece(), server.size() - spos);
      sbuf += server.substr(spos, n);
      spos += n;
      pump();
    }
  }
  if (close_at_end) {
    // The leftover goes along because the close decides its fate: bytes that were still waiting
    // for more can now be judged as final. Without `close_at_end` the outcome shows the state of a
    // connection that is still open.
    tracker.OnServerEnd(Bytes(sbuf), runs);
    sbuf.clear();
  }
  const ResponseTag* last = nullptr;
  for (const OutRun& run : runs) {
    // Consecutive runs are grouped by the identity of their tag, not by its value, so two
    // responses with equal host, type and length still give two entries if their tags are separate
    // objects.
    if (run.tag.get() != last) {
      last = run.tag.get();
      out.responses.push_back({run.tag->host, run.tag->media_type, run.tag->content_length,
                               run.tag->tunnel, 0, 0});
    }
    (run.header ? out.responses.back().head : out.responses.back().body) += run.length;
  }
  // The delivered text is the prefix of `server` as long as all runs together. A head cut off by
  // the close has no run, so it shortens this prefix: a whole response followed by "unasked" gives
  // back just the response.
  std::uint64_t delivered = 0;
  for (const OutRun& run : runs) delivered += run.length;
  out.delivered = server.substr(0, delivered);
  out.rejection = tracker.rejection();
  out.broken = tracker.broken();
  out.tunnel = tracker.tunnel();
  out.outstanding = tracker.outstanding();
  out.client_left = cbuf.size();
  return out;
}

// Size 1 puts a cut between every two bytes, inside each CRLF and each number too. The uneven list
// moves the cuts around, and 100000 is larger than the streams replayed with it, so they go in one
// piece.
const std::vector<std::vector<std::size_t>> kSplits = {
    {1}, {2}, {3, 1, 4, 1, 5, 9, 2, 6}, {7}, {64}, {100000}};

// The same exchange gives the same result however the bytes are split.
Outcome ReplayAllSplits(const std::string& client, const std::string& server,
                        bool close_at_end = true, bool forwarded_for = false) {
  const Outcome whole = Replay(client, server, {100000}, close_at_end, forwarded_for);
  for (const auto& split : kSplits) {
    const Outcome o = Replay(client, server, split, close_at_end, forwarded_for);
    EXPECT_EQ(o.forwarded, whole.forwarded) << "split " << split[0];
    EXPECT_EQ(o.delivered, whole.delivered) << "split " << split[0];
    EXPECT_EQ(o.responses, whole.responses) << "split " << split[0];
    EXPECT_EQ(o.rejection, whole.rejection) << "split " << split[0];
  }
  return whole;
}

// For HTTP responses only, with `tunnel` set to false; tests that expect a tunnel spell out the
// whole aggregate instead.
Attributed Response(std::string host, std::string type, std::optional<std::uint64_t> length,
                    std::uint64_t head, std::uint64_t body) {
  return {std::move(host), std::move(type), length, false, head, body};
}

// The length is computed from the body, so the framing agrees with it and a test can get the size
// of the head by subtracting the body's length from the whole.
std::string Ok(const std::string& body, const std::string& type = "text/html") {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ExchangeTracker, KeepAliveAttributesEachResponseToItsRequest) {
  const std::string client =
      "GET /a HTTP/1.1\r\nHost: WWW.A.Test:8080\r\n\r\n"
      "GET /b HTTP/1.1\r\nhost: b.test.\r\n\r\n"
      "GET /c HTTP/1.0\r\n\r\n";
  const std::string r1 = "HTTP/1.1 200 OK\r\nContent-Type: Text/HTML; charset=UTF-8\r\n"
                         "Content-Length: 5\r\n\r\nhello";
  const std::string r2 = Ok("{}", "application/json");
  const std::string r3 = Ok("x", "image/png");
  const Outcome o = ReplayAllSplits(client, r1 + r2 + r3);
  EXPECT_EQ(o.forwarded, client);
  EXPECT_EQ(o.delivered, r1 + r2 + r3);
  EXPECT_EQ(o.responses,
            (std::vector<Attributed>{Response("www.a.test", "text/html", 5, r1.size() - 5, 5),
                                     Response("b.test", "application/json", 2, r2.size() - 2, 2),
                                     Response("", "image/png", 1, r3.size() - 1, 1)}));
  EXPECT_EQ(o.outstanding, 0u);
}

// The next request is found only if each body is stepped over exactly: 11 bytes by Content-Length
// for the first, then chunks up to the empty trailer for the second. A miscount would read body
// bytes as a request line and shift the hosts of the later responses.
TEST(ExchangeTracker, PipelinedRequestsWithBodiesKeepTheirOrder) {
  const std::string client =
      "POST /up HTTP/1.1\r\nHost: a.test\r\nContent-Length: 11\r\n\r\nhello world"
      "PUT /up HTTP/1.1\r\nHost: b.test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: c.test\r\n\r\n";
  const std::string server = Ok("1") + Ok("22") + Ok("333");
  const Outcome o = ReplayAllSplits(client, server);
  EXPECT_EQ(o.forwarded, client);
  // ASSERT rather than EXPECT, because the lines below index into the vector and must not run if
  // it is shorter.
  ASSERT_EQ(o.responses.size(), 3u);
  EXPECT_EQ(o.responses[0].host, "a.test");
  EXPECT_EQ(o.responses[1].host, "b.test");
  EXPECT_EQ(o.responses[2].host, "c.test");
  EXPECT_EQ(o.responses[2].body, 3u);
}

// The client's own X-Forwarded-For stays and the proxy's field is added after it. The second
// request has a body of exactly CRLF CRLF, which looks like the end of a head, so a tracker that
// searched for blank lines instead of counting the 4 bytes would go wrong there.
TEST(ExchangeTracker, ForwardedForGoesBeforeTheEndOfEveryHead) {
  const std::string client =
      "GET / HTTP/1.1\r\nHost: a.test\r\nX-Forwarded-For: 10.1.1.1\r\n\r\n"
      "POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 4\r\n\r\n\r\n\r\n";
  const Outcome o = ReplayAllSplits(client, Ok("a") + Ok("b"), true, true);
  EXPECT_EQ(o.forwarded,
            "GET / HTTP/1.1\r\nHost: a.test\r\nX-Forwarded-For: 10.1.1.1\r\n"
            "X-Forwarded-For: 192.0.2.7\r\n\r\n"
            "POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 4\r\n"
            "X-Forwarded-For: 192.0.2.7\r\n\r\n\r\n\r\n");
}

// The payload is 9 bytes, but the expected body is 42: 25 for the two chunks with their size
// lines, extension and line ends, 3 for the last chunk's line, 12 for the trailer field and 2 for
// the closing blank line. The second response checks that the first ended exactly there.
TEST(ExchangeTracker, ChunkedResponseHasNoLengthAndCountsItsRawBody) {
  const std::string body = "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string response =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n" + body;
  const Outcome o =
      ReplayAllSplits("GET / HTTP/1.1\r\nHost: a.test\r\n\r\nGET /2 HTTP/1.1\r\nHost: b.test\r\n\r\n",
                      response + Ok("next"));
  ASSERT_EQ(o.responses.size(), 2u);
  EXPECT_EQ(o.responses[0],
            Response("a.test", "text/plain", std::nullopt, response.size() - body.size(),
                     body.size()));
  EXPECT_EQ(o.responses[1].host, "b.test");
  EXPECT_EQ(o.responses[1].body, 4u);
}

// The HEAD answer and the 304 name lengths of 5000000 and 900, yet no body follows; waiting for
// one would swallow the next heads. The 100 is an interim answer and does not use up its request,
// so four requests yield five responses and the last two both belong to d.test.
TEST(ExchangeTracker, BodilessResponsesDoNotSwallowTheNextOne) {
  const std::string client =
      "HEAD /big HTTP/1.1\r\nHost: a.test\r\n\r\n"
      "GET /cached HTTP/1.1\r\nHost: b.test\r\n\r\n"
      "DELETE /x HTTP/1.1\r\nHost: c.test\r\n\r\n"
      "POST /form HTTP/1.1\r\nHost: d.test\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n";
  const std::string not_modified = "HTTP/1.1 304 Not Modified\r\nContent-Length: 900\r\n\r\n";
  const std::string no_content = "HTTP/1.1 204 No Content\r\n\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string final_response = Ok("done");
  const Outcome o =
      ReplayAllSplits(client, head + not_modified + no_content + interim + final_response);
  EXPECT_EQ(o.responses,
            (std::vector<Attributed>{
                Response("a.test", "", std::nullopt, head.size(), 0),
                Response("b.test", "", std::nullopt, not_modified.size(), 0),
                Response("c.test", "", std::nullopt, no_content.size(), 0),
                Response("d.test", "", std::nullopt, interim.size(), 0),
                Response("d.test", "text/html", 4, final_response.size() - 4, 4)}));
  EXPECT_EQ(o.outstanding, 0u);
}

// With neither a length nor chunks, only the close marks the end of the body. Replay closes by
// default, and that is what completes the exchange and brings `outstanding` to 0.
TEST(ExchangeTracker, CloseDelimitedBodyEndsWithTheConnection) {
  const std::string response = "HTTP/1.0 200 OK\r\nContent-Type: video/mp4\r\n\r\n" +
                               std::string(3000, 'v');
  const Outcome o = ReplayAllSplits("GET /v HTTP/1.0\r\nHost: a.test\r\n\r\n", response);
  EXPECT_EQ(o.delivered, response);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].content_length, std::nullopt);
  EXPECT_EQ(o.responses[0].body, 3000u);
  EXPECT_EQ(o.outstanding, 0u);
}

TEST(ExchangeTracker, UpgradeBecomesATunnelOnlyWhenTheServerSwitches) {
  const std::string upgrade =
      "GET /chat HTTP/1.1\r\nHost: Chat.Test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  // The length of 9 is given because the frame contains a zero byte, at which construction from a
  // plain literal would stop.
  const std::string frames = std::string("\x81\x05hello\x00\xff", 9);
  const std::string switched =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  const Outcome o = ReplayAllSplits(upgrade + frames, switched + frames);
  EXPECT_TRUE(o.tunnel);
  EXPECT_EQ(o.forwarded, upgrade + frames);
  EXPECT_EQ(o.delivered, switched + frames);
  // The 101 itself still counts as an HTTP response with a head. What follows it is a second
  // entry, marked as a tunnel, with no head and under the host of the request that asked for the
  // switch.
  EXPECT_EQ(o.responses,
            (std::vector<Attributed>{Response("chat.test", "", std::nullopt, switched.size(), 0),
                                     {"chat.test", "", std::nullopt, true, 0, frames.size()}}));

  // Refused: the bytes that waited behind the request are the next request after all.
  const std::string next = "GET /2 HTTP/1.1\r\nHost: b.test\r\n\r\n";
  const Outcome refused = ReplayAllSplits(upgrade + next, Ok("no") + Ok("yes"));
  EXPECT_FALSE(refused.tunnel);
  EXPECT_EQ(refused.forwarded, upgrade + next);
  ASSERT_EQ(refused.responses.size(), 2u);
  EXPECT_EQ(refused.responses[1].host, "b.test");
}

// A successful CONNECT is answered by a head alone: whatever follows belongs to the tunnel,
// although no Content-Length says so. After a refusal the usual framing holds, so the 403 has its
// 2-byte body and the bytes behind the CONNECT are read as the next request.
TEST(ExchangeTracker, ConnectTunnelsAfterASuccessAndStaysHttpAfterARefusal) {
  const std::string connect = "CONNECT Vault.Test:443 HTTP/1.1\r\nHost: Vault.Test:443\r\n\r\n";
  const std::string tls = MakeClientHello("inner.test");
  const std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
  const Outcome o = ReplayAllSplits(connect + tls, ok + "server bytes");
  EXPECT_TRUE(o.tunnel);
  EXPECT_EQ(o.forwarded, connect + tls);
  ASSERT_EQ(o.responses.size(), 2u);
  // The tunnel keeps the name from the CONNECT line, lower-cased and without its port, although
  // the ClientHello inside names inner.test. The 12 is the length of "server bytes".
  EXPECT_EQ(o.responses[1], (Attributed{"vault.test", "", std::nullopt, true, 0, 12}));

  const Outcome refused = ReplayAllSplits(
      connect + "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n",
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno" + Ok("fine"));
  EXPECT_FALSE(refused.tunnel);
  ASSERT_EQ(refused.responses.size(), 2u);
  EXPECT_EQ(refused.responses[0].body, 2u);
  EXPECT_EQ(refused.responses[1].host, "a.test");
}

// Here the stream opens with TLS and no request comes first, so the name can only come from the
// ClientHello. It is normalized like a Host, lower-cased and without the trailing dot, and the
// server's bytes form a single tunnel entry with no head.
TEST(ExchangeTracker, ClientHelloMakesAnUntouchedTunnelNamedBySni) {
  const std::string hello = MakeClientHello("Secure.Example.COM.", 100);
  const std::string rest = "\x17\x03\x03\x00\x02hi";
  const std::string server = std::string("\x16\x03\x03\x00\x04", 5) + "abcd";
  const Outcome o = ReplayAllSplits(hello + rest, server, true, true);
  EXPECT_EQ(o.forwarded, hello + rest) << "no X-Forwarded-For inside TLS";
  EXPECT_EQ(o.responses,
            (std::vector<Attributed>{{"secure.example.com", "", std::nullopt, true, 0,
                                      server.size()}}));
}

TEST(ExchangeTracker, RejectsWhatIsNotHttp) {
  const struct {
    const char* name;
    std::string client;
    int rejection;
    // True only where the head had already gone to the server when the fault was found. A bad head
    // is refused before that; a bad chunk size comes too late for it.
    bool broken;
  } cases[] = {
      {"binary", std::string("\x00\x01\x02\x03garbage\r\n\r\n", 15), 400, false},
      {"bad version", "GET / HTTP/9\r\n\r\n", 400, false},
      {"space in method", "G T / HTTP/1.1\r\n\r\n", 400, false},
      {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", 431, false},
      // Beast limits the request line and the fields each on their own; the limit is the head's.
      {"head too large in all",
       "GET /" + std::string(150, 'p') + " HTTP/1.1\r\nX: " + std::string(150, 'a') + "\r\n\r\n",
       431, false},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400,
       false},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       true},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {100000, 5}) {
      // The braces make a list with one size in it, not a vector of `piece` zeros. The server
      // sends nothing, so the rejection comes from the client's bytes alone.
      const Outcome o = Replay(c.client, "", {piece});
      EXPECT_EQ(o.rejection, c.rejection) << c.name << " in pieces of " << piece;
      EXPECT_EQ(o.broken, c.broken) << c.name << " in pieces of " << piece;
    }
  }
  // A good request before the bad one still goes through, and its response still counts.
  const std::string good = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
  const Outcome o = Replay(good + "\x01\x02\r\n\r\n", Ok("x"), {3});
  EXPECT_EQ(o.forwarded, good);
  EXPECT_EQ(o.rejection, 400);
  EXPECT_EQ(o.outstanding, 0u);
}

// RFC 9112 framing, however the bytes are cut: what is refused before anything goes on, what is
// refused once its head went on (broken), and what goes on, rewritten where it must be.
TEST(ExchangeTracker, FramesRequestsByRfc9112Alone) {
  // A complete chunked head, so whatever a case appends is body. As this head has been passed on
  // by then, a fault in the chunks is expected as `broken`, and the forwarded bytes start with the
  // whole of `post`.
  const std::string post = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string client;
    int rejection;
    bool broken;
    // Pins the exact byte at which forwarding stops, which must be the same for every cut. For
    // size 0x5 the "0" is a valid digit and goes on, and the "x" stops it. The size limit works
    // alike: 10000000000000 is 2 to the 52nd in hex, so its first 13 digits pass and the 14th is
    // refused, while 13 times f, one less than that power, is accepted.
    std::string forwarded;  // empty: nothing
  } cases[] = {
      {"coding not last", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       400, false, ""},
      {"unknown coding",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
       "0\r\n\r\n",
       501, false, ""},
      {"unknown coding alone", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: foo\r\n\r\n", 501,
       false, ""},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       400, false, ""},
      {"empty coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ,\r\n\r\n", 400, false,
       ""},
      {"coding over HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, false, ""},
      {"coding and length",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, false, ""},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: a\r\nX: one\r\n two\r\n\r\n", 400, false, ""},
      {"blank before fields", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", 400, false, ""},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, false, ""},
      {"no host on 1.1", "GET / HTTP/1.1\r\n\r\n", 400, false, ""},
      {"host not an authority", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, false, ""},
      {"host in the code page", "GET / HTTP/1.1\r\nHost: \xC4\xE3.test\r\n\r\n", 0, false,
       "GET / HTTP/1.1\r\nHost: \xC4\xE3.test\r\n\r\n"},
      {"absolute with user", "GET http://u@a/ HTTP/1.1\r\nHost: a\r\n\r\n", 400, false, ""},
      {"absolute, other scheme", "GET ftp://a/ HTTP/1.1\r\nHost: a\r\n\r\n", 400, false, ""},
      {"chunk size 0x5", post + "0x5\r\nhello\r\n0\r\n\r\n", 400, true, post + "0"},
      {"chunk size -1", post + "-1\r\n", 400, true, post},
      {"chunk size +5", post + "+5\r\nhello\r\n0\r\n\r\n", 400, true, post},
      {"chunk size and a blank", post + "5 \r\nhello\r\n0\r\n\r\n", 400, true, post + "5 "},
      {"chunk size past 52 bits", post + "10000000000000\r\n", 400, true, post + "1000000000000"},
      {"the largest chunk size", post + "fffffffffffff\r\nhello", 0, false,
       post + "fffffffffffff\r\nhello"},
      {"chunk size with leading zeros", post + "0005\r\nhello\r\n0\r\n\r\n", 0, false,
       post + "0005\r\nhello\r\n0\r\n\r\n"},
      {"chunk size, bare LF", post + "5\nhello\r\n0\r\n\r\n", 400, true, post + "5"},
      {"chunk data overrun", post + "5\r\nhello!\r\n0\r\n\r\n", 400, true, post + "5\r\nhello"},
      {"extension without end", post + "5;" + std::string(5000, 'x'), 400, true,
       post + "5;" + std::string(4096, 'x')},
      {"folded trailer", post + "0\r\nT: 1\r\n 2\r\n\r\n", 400, true, post + "0\r\nT: 1\r\n"},
      {"length in the trailer", post + "0\r\nContent-Length: 5\r\n\r\n", 400, true,
       post + "0\r\nContent-Length"},
      {"forwarded-for in the trailer", post + "0\r\nx-FORWARDED-for: 1\r\n\r\n", 400, true,
       post + "0\r\nx-FORWARDED-for"},
      {"trailer without a colon", post + "0\r\nnocolon\r\n\r\n", 400, true, post + "0\r\nnocolon"},
      {"trailer name with a blank", post + "0\r\nBad Name: x\r\n\r\n", 400, true,
       post + "0\r\nBad"},
      {"trailer with an empty name", post + "0\r\n: x\r\n\r\n", 400, true, post + "0\r\n"},
      {"length past 63 bits",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n", 400, false, ""},
      {"a request after Connection: close",
       "GET /1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n",
       0, false, "GET /1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"},
      {"a request after one of HTTP/1.0", "GET /1 HTTP/1.0\r\n\r\nGET /2 HTTP/1.0\r\n\r\n", 0,
       false, "GET /1 HTTP/1.0\r\n\r\n"},
      {"host percent-encoded", "GET / HTTP/1.1\r\nHost: a%2eb\r\n\r\n", 400, false, ""},
      {"host port not digits", "GET / HTTP/1.1\r\nHost: a:8o\r\n\r\n", 400, false, ""},
      {"host IPv6", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 0, false,
       "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"},
      {"host IPv6 unclosed", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, false, ""},
      {"absolute, port not digits", "GET http://a:ab/ HTTP/1.1\r\nHost: a\r\n\r\n", 400, false, ""},
      {"good chunks", post + "5 ;a=\"b\"\r\nhello\r\n0\r\nT: 1\r\n\r\n", 0, false,
       post + "5 ;a=\"b\"\r\nhello\r\n0\r\nT: 1\r\n\r\n"},
      {"compressed, then chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, Chunked\r\n"
       "\r\n1\r\nz\r\n0\r\n\r\n",
       0, false,
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, "
       "Chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n"},
      {"absolute form",
       "GET http://A.Example:81/5m.bin?x HTTP/1.1\r\nHost: b.example\r\n"
       "Accept: */*\r\n\r\n",
       0, false, "GET /5m.bin?x HTTP/1.1\r\nHost: A.Example:81\r\nAccept: */*\r\n\r\n"},
      {"absolute form, no path, HTTP/1.0", "OPTIONS HTTP://a.example HTTP/1.0\r\n\r\n", 0, false,
       "OPTIONS * HTTP/1.0\r\nHost: a.example\r\n\r\n"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {100000, 1, 7}) {
      // No close here, so the outcome shows what the client's bytes alone lead to. A rejection of
      // 0 with a shorter forwarded text, as after Connection: close, means that the rest was left
      // alone without an error.
      const Outcome o = Replay(c.client, "", {piece}, false);
      EXPECT_EQ(o.rejection, c.rejection) << c.name << " in pieces of " << piece;
      EXPECT_EQ(o.broken, c.broken) << c.name << " in pieces of " << piece;
      EXPECT_EQ(o.forwarded, c.forwarded) << c.name << " in pieces of " << piece;
    }
  }
  // Each request's trailer has the whole limit to itself.
  std::string many;
  // Each trailer field takes 37 bytes with its line end, 370 for the ten, which is more than the
  // 256 that Replay allows for a request header. A count carried over from one request to the next
  // would therefore end in a rejection.
  for (int i = 0; i < 10; ++i)
    many += post + "0\r\nTrailer-Field: " + std::string(20, 't') + "\r\n\r\n";
  EXPECT_EQ(Replay(many, "", {100000}, false).rejection, 0);

  // The site is the authority that the server is told to serve.
  const Outcome o =
      ReplayAllSplits("GET http://a.example/ HTTP/1.1\r\nHost: b.example\r\n\r\n", Ok("x"));
  // The target names a.example and the Host field b.example. The request is rewritten to carry the
  // target's authority, and the response has to be counted under that same name.
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].host, "a.example");
}

// A part of a file is counted by the whole file's size, and a multipart answer by its parts' type.
TEST(ExchangeTracker, PartialResponsesCarryTheWholeFile) {
  // This test drives the tracker itself because it needs the tag's `status` and `file_length`,
  // which Attributed does not carry.
  ExchangeTracker::Options options;
  options.forwarded_for = false;
  const std::string get = "GET /f HTTP/1.1\r\nHost: a\r\nRange: bytes=0-9\r\n\r\n";
  const std::string single =
      "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\n"
      "Content-Range: bytes 0-9/5000000\r\nContent-Length: 10\r\n\r\n0123456789";
  // The parts' own fields stand inside the body, so their type and the size of the file are not
  // known from the response head, which only says multipart/byteranges.
  const std::string multi_body =
      "\r\n--SEP\r\nContent-Type: Video/MP4\r\nContent-Range: bytes 0-0/5000000\r\n\r\n0\r\n"
      "--SEP\r\nContent-Type: video/mp4\r\nContent-Range: bytes "
      "9-9/5000000\r\n\r\n9\r\n--SEP--\r\n";
  const std::string multi =
      "HTTP/1.1 206 Partial Content\r\n"
      "Content-Type: multipart/byteranges; boundary=\"SEP\"\r\n"
      "Content-Length: " +
      std::to_string(multi_body.size()) + "\r\n\r\n" + multi_body;
  for (const std::size_t piece : {100000, 3}) {
    ExchangeTracker tracker(options);
    // Both requests are handed over before any answer, so that each of the two responses finds its
    // request waiting.
    tracker.OnClientBytes(Bytes(get + get));
    std::vector<OutRun> runs;
    const std::string server = single + multi;
    std::string held;
    for (std::size_t at = 0; at < server.size(); at += piece) {
      held += server.substr(at, piece);
      // What was not consumed stays at the front of `held` and is offered again with the next
      // piece, as Replay does with its buffers.
      held.erase(0, tracker.OnServerBytes(Bytes(held), runs));
    }
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs.front().tag->status, 206);
    // The size after the slash in Content-Range, not the Content-Length of 10.
    EXPECT_EQ(runs.front().tag->file_length, 5000000u);
    EXPECT_EQ(runs.front().tag->media_type, "video/mp4");
    // The last run is the one to look at, since by then the part fields have gone by. Its type is
    // the part's, lower-cased from "Video/MP4", instead of the multipart type of the head.
    const ResponseTag& second = *runs.back().tag;
    EXPECT_EQ(second.media_type, "video/mp4") << "in pieces of " << piece;
    EXPECT_EQ(second.file_length, 5000000u) << "in pieces of " << piece;
    EXPECT_EQ(tracker.outstanding(), 0u);
  }
}

// A response that cannot be framed is not an error for the client: its bytes go on unchanged and
// the rest counts as a tunnel, still under the host of the request. Here the Content-Length is not
// a number.
TEST(ExchangeTracker, ServerThatIsNotHttpIsPassedOnAsItIs) {
  const std::string server = "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nwhatever follows";
  const Outcome o = ReplayAllSplits("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", server);
  EXPECT_EQ(o.delivered, server);
  ASSERT_FALSE(o.responses.empty());
  EXPECT_EQ(o.responses.back().host, "a.test");
  EXPECT_TRUE(o.responses.back().tunnel);

  // The 300-byte field passes the response limit of 256. Unlike an oversized request head, which
  // is refused with 431, it is passed on, and without waiting for the close, as the replay below
  // leaves the connection open.
  const std::string huge = "HTTP/1.1 200 OK\r\nX: " + std::string(300, 'h') + "\r\n\r\n";
  for (const std::size_t piece : {100000, 5}) {
    const Outcome o = Replay("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", huge, {piece}, false);
    EXPECT_EQ(o.delivered, huge) << "a head past the limit, in pieces of " << piece;
  }
}

// A head cut short by the close is no response: nothing of it goes on, the request still waits
// for one (the connection answers 502), and bytes that answer no request go nowhere.
TEST(ExchangeTracker, WhatTheCloseCutsShortIsDropped) {
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (const std::string& server : {std::string("HTTP/1.1 200 OK\r\nContent-Len"), std::string("H"),
                                    whole + "HTTP/1.1 200 OK\r\n", whole + "unasked"}) {
    SCOPED_TRACE(server);
    for (const std::size_t piece : {100000, 5}) {
      // Searching backwards from position 0 can match only at the start, so this asks whether
      // `server` begins with the whole response. The first two streams do not: nothing is
      // delivered and the request stays outstanding. The last two do: exactly that response is
      // delivered and the tail is dropped.
      const bool first_whole = server.rfind(whole, 0) == 0;
      const Outcome o = Replay(get, server, {piece});
      EXPECT_EQ(o.delivered, first_whole ? whole : "");
      EXPECT_EQ(o.outstanding, first_whole ? 0u : 1u);
    }
  }
}

TEST(ExchangeTracker, PipelineBoundHoldsFurtherRequests) {
  std::string client;
  for (int i = 0; i < 40; ++i) client += "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
  ExchangeTracker::Options options;
  options.forwarded_for = false;
  options.max_pipeline = 32;
  ExchangeTracker tracker(options);
  const auto step = tracker.OnClientBytes(Bytes(client));
  // The requests are identical at 32 bytes each, 1280 for all 40, so the bound must fall on the
  // boundary after the 32nd: 32 * 1280 / 40 = 1024. Multiplying first keeps the integer division
  // exact.
  EXPECT_EQ(step.consumed, 32 * client.size() / 40);
  EXPECT_TRUE(tracker.client_blocked());
  std::vector<OutRun> runs;
  const std::string response = Ok("x");
  EXPECT_EQ(tracker.OnServerBytes(Bytes(response), runs), response.size());
  // One complete answer frees one place in the pipeline, and the block lifts at once, before the
  // client's bytes are offered again.
  EXPECT_FALSE(tracker.client_blocked());
}

TEST(ExchangeTracker, AnyBytesFromEitherSideAreSafe) {
  // Most fragments are valid pieces of a message, so a random sequence can get past the first line
  // and reach the body, upgrade and tunnel handling. The two that contain a zero byte need their
  // explicit lengths.
  const std::vector<std::string> fragments = {
      "GET / HTTP/1.1\r\n", "Host: a.test\r\n", "\r\n", "Content-Length: 3\r\n", "abc",
      "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n", "0\r\n\r\n", "HTTP/1.1 200 OK\r\n",
      "HTTP/1.1 101 Switching\r\n", "Connection: upgrade\r\nUpgrade: x\r\n", "CONNECT a:1 HTTP/1.1\r\n",
      "HEAD / HTTP/1.1\r\n", std::string("\x16\x03\x01\x00\x05\x01", 6), std::string("\0\xff", 2),
      "\n", "\r", ":", " "};
  // The fixed seed gives the same streams on every run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string client;
    std::string server;
    for (int i = 0; i < 12; ++i) {
      client += fragments[random() % fragments.size()];
      server += fragments[random() % fragments.size()];
    }
    // Sizes run from 1 to 17; the added 1 rules out an empty piece, which would offer nothing.
    const Outcome o = Replay(client, server, {1 + random() % 17});
    // Whatever was taken from the server reached the client unchanged, in order.
    EXPECT_EQ(server.compare(0, o.delivered.size(), o.delivered), 0);
    // Forwarding may stop early but adds nothing here: X-Forwarded-For is off by default in
    // Replay, and no fragment holds an absolute target that would need a Host written in.
    EXPECT_LE(o.forwarded.size(), client.size());
  }
}

}  // namespace
}  // namespace quenlarbix::shaping::testing
