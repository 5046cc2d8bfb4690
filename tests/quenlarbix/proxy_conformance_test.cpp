// Raw requests through the proxy, as a hostile visitor would send them: the answer, whether the
// connection closes, the bytes the Web server receives and which site the response counts for.
// The same inputs seed the exchange tracker's fuzzer (fuzz/make_seeds.py).
#include <gtest/gtest.h>

#include "proxy_fixture.h"
#include "raw_upstream.h"
#include "tls_hello.h"

namespace quenlarbix::shaping::testing {
namespace {

using namespace std::chrono_literals;

class Conformance : public ProxyTest {
 protected:
  // Two sites: a.example is site 0, b.example site 1.
  void ConfigureSites(std::uint16_t upstream_port) {
    tdrv::DriverConfig config{};
    config.server_port = htons(upstream_port);
    AddSite(config, "a.example", 0);
    AddSite(config, "b.example", 0);
    OnLoop([&] {
      engine_->SetConfig(config);
      engine_->SetShapingFlag(1);
    });
  }

  RawReply Exchange(const std::string& bytes) { return RawExchange(port_, bytes, 400ms); }
};

const std::string kFor = "X-Forwarded-For: 127.0.0.1\r\n";
const std::string kPost = "POST / HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n";

TEST_F(Conformance, RawRequests) {
  StartProxy();
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: nothing comes back
    bool closes;
    std::string forwarded;
    bool prefix = false;  // `forwarded` may have come only in part (the proxy hung up on it)
    int site = -2;        // the site the response counted for; -2: not checked
  };
  const Case cases[] = {
      // The site is what the Web server serves.
      {"Host names the site", "GET /x HTTP/1.1\r\nHost: b.example\r\n\r\n", 200, false,
       "GET /x HTTP/1.1\r\nHost: b.example\r\n" + kFor + "\r\n", false, 1},
      {"absolute form names the site",
       "GET http://a.example/5m.bin HTTP/1.1\r\nHost: b.example\r\n\r\n", 200, false,
       "GET /5m.bin HTTP/1.1\r\nHost: a.example\r\n" + kFor + "\r\n", false, 0},
      {"absolute form with port and case",
       "GET HTTP://A.Example:8080?q HTTP/1.1\r\nHost: b.example\r\n\r\n", 200, false,
       "GET /?q HTTP/1.1\r\nHost: A.Example:8080\r\n" + kFor + "\r\n", false, 0},
      {"absolute form with a user",
       "GET http://b.example@a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n", 400, true, ""},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n", 400, true,
       ""},
      {"no Host on HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400, true, ""},
      {"a Host that is no authority", "GET / HTTP/1.1\r\nHost: a.example/x\r\n\r\n", 400, true, ""},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200, true,
       "GET / HTTP/1.0\r\n" + kFor + "\r\n", false, -1},
      {"a request after Connection: close",
       "GET /1 HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n"
       "GET /2 HTTP/1.1\r\nHost: a.example\r\n\r\n",
       200, true, "GET /1 HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n" + kFor + "\r\n"},
      {"forged X-Forwarded-For",
       "GET / HTTP/1.1\r\nHost: a.example\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n", 200, false,
       "GET / HTTP/1.1\r\nHost: a.example\r\nX-Forwarded-For: 6.6.6.6\r\n" + kFor + "\r\n"},
      // Transfer codings.
      {"chunked then identity",
       "POST / HTTP/1.1\r\nHost: a.example\r\n"
       "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       501, true, ""},
      {"an unknown coding", "POST / HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: foo\r\n\r\n",
       501, true, ""},
      {"chunked not last",
       "POST / HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: gzip\r\n\r\n0\r\n\r\n",
       400, true, ""},
      {"coding beside a length",
       "POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
       400, true, ""},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 5\r\nContent-Length: 6\r\n"
       "\r\nhello!",
       400, true, ""},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: a.example\r\nX-A: 1\r\n  2\r\n\r\n", 400, true, ""},
      {"head too large",
       "GET / HTTP/1.1\r\nHost: a.example\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431, true,
       ""},
      // Chunk heads.
      {"good chunks", kPost + "\r\n5;n=v\r\nhello\r\n0\r\n\r\n", 200, false,
       kPost + kFor + "\r\n5;n=v\r\nhello\r\n0\r\n\r\n"},
      {"chunk size 0x5", kPost + "\r\n0x5\r\nhello\r\n0\r\n\r\n", 400, true, kPost + kFor + "\r\n0",
       true},
      {"chunk size -1", kPost + "\r\n-1\r\n\r\n", 400, true, kPost + kFor + "\r\n", true},
      {"chunk size +5", kPost + "\r\n+5\r\nhello\r\n0\r\n\r\n", 400, true, kPost + kFor + "\r\n",
       true},
      {"chunk size and a blank", kPost + "\r\n5 \r\nhello\r\n0\r\n\r\n", 400, true,
       kPost + kFor + "\r\n5 ", true},
      {"chunk size overflow", kPost + "\r\n10000000000000000\r\n", 400, true,
       kPost + kFor + "\r\n1000000000000000", true},
      {"chunk size with a bare LF", kPost + "\r\n5\nhello\r\n0\r\n\r\n", 400, true,
       kPost + kFor + "\r\n5", true},
      {"chunk size past 52 bits", kPost + "\r\n8000000000000000\r\nhello", 400, true,
       kPost + kFor + "\r\n8000000000000", true},
      {"chunk size with leading zeros", kPost + "\r\n0005\r\nhello\r\n000\r\n\r\n", 200, false,
       kPost + kFor + "\r\n0005\r\nhello\r\n000\r\n\r\n"},
      {"length past 63 bits",
       "POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 9223372036854775808\r\n\r\n", 400,
       true, ""},
      {"length in the trailer",
       kPost +
           "\r\n0\r\nContent-Length: 50\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: a.example\r\n\r\n",
       400, true, kPost + kFor + "\r\n0\r\nContent-Length", true},
      {"trailer without a colon", kPost + "\r\n0\r\nnocolon\r\n\r\n", 400, true,
       kPost + kFor + "\r\n0\r\nnocolon", true},
      {"good trailer", kPost + "\r\n0\r\nX-Sum: 1\r\n\r\n", 200, false,
       kPost + kFor + "\r\n0\r\nX-Sum: 1\r\n\r\n"},
      {"absolute form with letters for a port",
       "GET http://a.example:ab/ HTTP/1.1\r\nHost: b.example\r\n\r\n", 400, true, ""},
      {"Host with letters for a port", "GET / HTTP/1.1\r\nHost: a.example:ab\r\n\r\n", 400, true,
       ""},
      {"percent-encoded authority", "GET http://a%2eexample/ HTTP/1.1\r\nHost: b.example\r\n\r\n",
       400, true, ""},
      {"chunk extension without end", kPost + "\r\n5;" + std::string(40000, 'e'), 400, true,
       kPost + kFor + "\r\n5;" + std::string(4096, 'e'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawUpstream upstream(RawUpstream::Mode::kAnswer);
    ConfigureSites(upstream.port());
    if (c.site != -2) {
      // The meter's rates cover the last second: let the earlier cases' bytes leave it.
      EXPECT_TRUE(Eventually(
          [&] {
            const auto stats = Stats();
            return stats.site_out_rates[0] == 0 && stats.site_out_rates[1] == 0;
          },
          3s));
    }
    const RawReply reply = Exchange(c.request);
    EXPECT_EQ(reply.status(), c.status) << reply.bytes.substr(0, 100);
    EXPECT_EQ(reply.closed, c.closes);
    if (c.prefix) {
      EXPECT_TRUE(c.forwarded.rfind(upstream.received(), 0) == 0) << upstream.received();
    } else {
      EXPECT_EQ(upstream.received(), c.forwarded);
    }
    if (c.site != -2) {
      const auto stats = Stats();
      EXPECT_EQ(stats.site_out_rates[0] > 0, c.site == 0);
      EXPECT_EQ(stats.site_out_rates[1] > 0, c.site == 1);
    }
    // The proxy never leaves the Web server's side open once it has answered for it.
    if (c.closes && upstream.connections() > 0) {
      EXPECT_TRUE(Eventually([&] { return upstream.ended() == upstream.connections(); }, 3s));
    }
  }
  EXPECT_TRUE(
      Eventually([&] { return OnLoop([&] { return engine_->connection_count(); }) == 0; }, 3s))
      << "none left behind once the clients are gone";
}

// What a Web server that closes sends on: nothing of a head it cut short (the client gets a 502
// instead), nothing that answers no request.
TEST_F(Conformance, ServersThatCloseEarly) {
  StartProxy();
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string bad_gateway = "HTTP/1.1 502 Bad Gateway\r\n";
  const std::string close_ok =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
  const struct {
    const char* name;
    std::string response;  // the server's bytes before it closes
    std::string reply;     // how the client's answer begins
    bool whole = false;    // `reply` is all of it
    int requests = 1;      // pipelined GETs
    bool closes = true;    // the client's connection ends with the server's
  } cases[] = {
      {"a head cut short", "HTTP/1.1 200 OK\r\nContent-Len", bad_gateway},
      {"a status line cut short", "HTTP/1.1 2", bad_gateway},
      // Bytes past what was asked: they and the server's connection go, the client's stays.
      {"a second head cut short", ok + "HTTP/1.1 200 OK\r\n", ok, true, 1, false},
      {"bytes that answer nothing", ok + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ok, true,
       1, false},
      {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true},
      // The next request was forwarded, but the server said it would close: no 502 for it.
      {"a close announced", close_ok, close_ok, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawUpstream upstream(RawUpstream::Mode::kAnswerAndClose, c.response);
    ConfigureSites(upstream.port());
    std::string requests;
    for (int i = 0; i < c.requests; ++i) requests += "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n";
    const RawReply reply = Exchange(requests);
    if (c.whole) {
      EXPECT_EQ(reply.bytes, c.reply);
    } else {
      EXPECT_EQ(reply.bytes.substr(0, c.reply.size()), c.reply) << reply.bytes;
    }
    EXPECT_EQ(reply.closed, c.closes);
  }
}

// A server that sends more than its responses frame (more than its Content-Length, a body to a
// HEAD, a response nobody asked for): the extra bytes reach nobody, not even as the answer to
// this client's next request, and its connection is not used again.
TEST_F(Conformance, ServersThatSayTooMuch) {
  StartProxy();
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const struct {
    const char* name;
    const char* method;
    std::string response;  // to each request
    std::string reply;     // what the client gets for each
  } cases[] = {
      {"more than its length", "GET", ok + "SMUGGLED", ok},
      {"a body to a HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nSMUGGLED",
       "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n"},
      {"a response nobody asked for", "GET",
       ok + "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawUpstream upstream(RawUpstream::Mode::kAnswer, c.response);
    ConfigureSites(upstream.port());
    asio::io_context io;
    tcp::socket client(io);
    client.connect({asio::ip::make_address("127.0.0.1"), port_});
    const std::string request = std::string(c.method) + " / HTTP/1.1\r\nHost: a.example\r\n\r\n";
    for (int i = 0; i < 2; ++i) {
      asio::write(client, asio::buffer(request));
      std::string reply;
      char data[4096];
      for (pollfd p{client.native_handle(), POLLIN, 0}; ::poll(&p, 1, 300) > 0;) {
        boost::system::error_code ec;
        const std::size_t n = client.read_some(asio::buffer(data), ec);
        if (ec) break;
        reply.append(data, n);
      }
      EXPECT_EQ(reply, c.reply) << "request " << i;
    }
    EXPECT_EQ(upstream.connections(), 2);
  }
}

// A request that was refused is answered only after the responses to the requests before it.
TEST_F(Conformance, RefusalWaitsItsTurn) {
  StartProxy();
  RawUpstream upstream(RawUpstream::Mode::kAnswer);
  ConfigureSites(upstream.port());
  const std::string good = "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n";
  const RawReply reply = Exchange(good + "GET / HTTP/1.1\r\nHost: a.example\r\nHost: b\r\n\r\n");
  EXPECT_EQ(reply.status(), 200);
  EXPECT_NE(reply.bytes.find("ok"
                             "HTTP/1.1 400 Bad Request"),
            std::string::npos)
      << reply.bytes;
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(upstream.received(), "GET / HTTP/1.1\r\nHost: a.example\r\n" + kFor + "\r\n");
}

// A client that ends its side right after its requests (`printf ... | nc -N`), so that its end
// reaches the proxy with their last bytes: the end is seen at once, and the connection closes
// (a client gone while its answer is awaited frees the Web server, as nginx does), rather than
// staying open until a timeout.
TEST_F(Conformance, AClientWhoseEndCameWithItsRequestsIsSeenToGoAtOnce) {
  StartProxy();
  RawUpstream upstream(RawUpstream::Mode::kAnswer);
  ConfigureSites(upstream.port());
  const std::string get = "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n";
  for (const std::string& bytes : {get, get + get + get}) {
    const RawReply reply = RawExchange(port_, bytes, 400ms, true);
    EXPECT_TRUE(reply.closed) << "held open after the client's end: " << reply.bytes;
  }
}

}  // namespace
}  // namespace quenlarbix::shaping::testing
