// The proxy engine on a real socket, between curl (or a raw socket) and a small Web server.
#include "quenlarbix/shaping/proxy_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "proxy_fixture.h"
#include "test_web_server.h"
#include "tls_hello.h"

namespace quenlarbix::shaping::testing {
namespace {

// Checks that the proxy carries bodies and headers unchanged, refuses or times out bad input, and
// holds a site to its rate. StartProxy must come before Configure, because Configure waits for a
// task on the event loop whose thread StartProxy starts. Configure adds a.test as the one site, so
// its traffic is read from site_out_rates[0]. Requests go out through Curl, Shell or Raw; Raw
// returns only when the connection ends, so what it sends must lead to a close by header, error or
// timeout.
TEST_F(ProxyTest, BodiesArriveByteForByteInEveryFraming) {
  TestWebServer server("one");
  StartProxy();
  Configure(server.port());
  for (const std::string kind : {"bytes", "chunked", "close"}) {
    for (const std::size_t size : {0u, 1u, 1000u, 3'000'000u}) {
      const Fetched got = Curl("/" + kind + "/" + std::to_string(size));
      EXPECT_EQ(got.status, "200") << kind << " " << size;
      // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not up to 3 MB
      // of body.
      EXPECT_TRUE(got.body == Pattern(size)) << kind << " " << size << ": " << got.body.size();
    }
  }
  // HEAD, then two requests on one kept-alive connection.
  EXPECT_EQ(Shell("curl -s -I -o /dev/null -w '%{http_code}' '" + Url("/bytes/5000") + "'"), "200");
  const std::string both = dir_ / "both";
  Shell("curl -s -o " + both + "1 '" + Url("/bytes/70000") + "' -o " + both + "2 '" +
        Url("/chunked/90000") + "'");
  EXPECT_TRUE(Slurp(both + "1") == Pattern(70000));
  EXPECT_TRUE(Slurp(both + "2") == Pattern(90000));
  // Three kinds times four sizes make 12 curl processes with a connection each, the HEAD is the
  // 13th, and the single curl that fetches two URLs adds only the 14th.
  EXPECT_EQ(server.connections(), 14) << "the last two shared one connection";
}

TEST_F(ProxyTest, AddsTheClientToXForwardedFor) {
  TestWebServer server("one");
  StartProxy();
  Configure(server.port());
  // These options replace Curl's default Host header. Both fields must come back below, since the
  // proxy adds its own line and leaves the client's as it was.
  const Fetched got = Curl("/headers", "-H 'X-Forwarded-For: 203.0.113.9'");
  EXPECT_NE(got.body.find("X-Forwarded-For: 203.0.113.9\r\n"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("X-Forwarded-For: 127.0.0.1\r\n"), std::string::npos) << got.body;
}

TEST_F(ProxyTest, PipelinedRequestsAreAnsweredInOrder) {
  TestWebServer server("one");
  StartProxy();
  Configure(server.port());
  const std::string request = "GET /bytes/3 HTTP/1.1\r\nHost: a.test\r\n\r\n";
  const std::string last = "GET /name HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n";
  // Only the last request asks for a close; without it Raw would go on reading until the idle
  // timeout.
  const std::string reply = Raw(request + request + last);
  EXPECT_EQ(reply.find("HTTP/1.1 200"), 0u);
  std::size_t count = 0;
  // The step past each hit keeps find from returning the same status line again.
  for (std::size_t at = 0; (at = reply.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) {
    ++count;
  }
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(reply.substr(reply.size() - 3), "one");
}

TEST_F(ProxyTest, NewPortTakesEffectForNewConnections) {
  TestWebServer first("first");
  TestWebServer second("second");
  StartProxy();
  Configure(first.port());
  EXPECT_EQ(Curl("/name").body, "first");
  // Each Curl call is a new process and so a new connection, which is what the new port applies
  // to.
  Configure(second.port());
  EXPECT_EQ(Curl("/name").body, "second");
}

TEST_F(ProxyTest, UnreachableWebServerGets502) {
  StartProxy();
  Configure(1);  // nothing listens on port 1
  const Fetched got = Curl("/bytes/10");
  EXPECT_EQ(got.status, "502");
  EXPECT_EQ(got.body, "502 Bad Gateway\n");
  // Configure would set a port, so an empty configuration is handed over directly; its server_port
  // is 0.
  OnLoop([&] {
    tdrv::DriverConfig config{};
    engine_->SetConfig(config);
  });
  EXPECT_EQ(Curl("/bytes/10").status, "502") << "no port known yet";
}

TEST_F(ProxyTest, WhatIsNotHttpGets400AndAClose) {
  TestWebServer server("one");
  StartProxy();
  Configure(server.port());
  // The length is given because the text starts with a NUL, at which a plain C string would end: 3
  // control bytes, 8 of text and 4 of line ends make 15.
  EXPECT_EQ(Raw(std::string("\x00\x01\x02 garbage\r\n\r\n", 15)).substr(0, 24),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(Raw("GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n").substr(0, 12),
            "HTTP/1.1 431");
  // Has to be checked before the Curl below, which opens a connection to the server itself.
  EXPECT_EQ(server.connections(), 0) << "nothing reached the Web server";
  EXPECT_EQ(Curl("/name").body, "one") << "and the proxy still works";
}

TEST_F(ProxyTest, IncompleteHeadTimesOut) {
  TestWebServer server("one");
  ProxySettings settings;
  settings.header_timeout = std::chrono::milliseconds(300);
  settings.idle_timeout = std::chrono::milliseconds(300);
  StartProxy(settings);
  Configure(server.port());
  const auto start = std::chrono::steady_clock::now();
  // A head that was begun earns a 408, while a connection that sent nothing just closes. The three
  // Raw calls each wait out about 300 ms, some 0.9 s in all, well inside the 3 s checked at the
  // end.
  EXPECT_EQ(Raw("GET / HTTP/1.1\r\nHost: a.te").substr(0, 12), "HTTP/1.1 408");
  EXPECT_EQ(Raw(""), "") << "a silent connection is closed without a word";
  // Kept alive, then idle: closed after the response.
  const std::string reply = Raw("GET /name HTTP/1.1\r\nHost: a.test\r\n\r\n");
  EXPECT_EQ(reply.substr(reply.size() - 3), "one");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(ProxyTest, TlsPassesThroughUntouched) {
  TestWebServer echo("echo", true);
  StartProxy();
  Configure(echo.port());
  const std::string hello = MakeClientHello("a.test", 500);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port_});
  asio::write(socket, asio::buffer(hello));
  std::string back(hello.size(), '\0');
  // Blocks until as many bytes as the hello has are back, and throws if the connection ends
  // sooner.
  asio::read(socket, asio::buffer(back.data(), back.size()));
  EXPECT_TRUE(back == hello);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_GT(Stats().site_out_rates[0], 0u) << "attributed to a.test by its server name";
}

TEST_F(ProxyTest, SiteLimitHoldsFourParallelDownloads) {
  TestWebServer server("one");
  StartProxy();
  constexpr std::uint32_t kLimit = 200 * 1024;
  Configure(server.port(), kLimit);
  // Four times 153600 bytes at 204800 bytes a second take 3 s, so the statistics read after 1.5 s
  // fall in the middle of the downloads. The bounds on the rate below allow about 2.6 to 3.75 s.
  constexpr std::size_t kEach = 150 * 1024;
  std::string command;
  for (int i = 0; i < 4; ++i) {
    // The Host differs from the configured a.test in case and carries a port, yet must fall under
    // the same limit.
    command += "curl -s --max-time 20 -H 'Host: A.Test:8000' -w '%{time_total}\\n' -o " +
               (dir_ / std::to_string(i)).string() + " '" + Url("/bytes/" + std::to_string(kEach)) +
               "' & ";
  }
  command += "wait";
  const auto start = std::chrono::steady_clock::now();
  // Shell blocks until the last curl is done, so it runs on a second thread while this one reads
  // the statistics.
  auto downloads = std::async(std::launch::async, [&] { return Shell(command); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const tdrv::TrafficStats during = Stats();
  std::istringstream times(downloads.get());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Slurp(dir_ / std::to_string(i)) == Pattern(kEach)) << i;
  const double rate = 4 * kEach / seconds;
  EXPECT_GT(rate, kLimit * 0.8);
  EXPECT_LT(rate, kLimit * 1.15);
  EXPECT_GT(during.total_out_rate, kLimit * 0.8);
  EXPECT_LT(during.total_out_rate, kLimit * 1.2);
  EXPECT_LE(during.site_out_rates[0], during.total_out_rate);
  EXPECT_GT(during.site_out_rates[0], during.total_out_rate * 0.9);
  // Fair shares: the four finish together.
  double shortest = 1e9;
  double longest = 0;
  for (double t; times >> t;) {
    shortest = std::min(shortest, t);
    longest = std::max(longest, t);
  }
  EXPECT_LT(longest, shortest * 1.2) << shortest << " to " << longest;
}

TEST_F(ProxyTest, ShapingOffPassesAtFullSpeedAndStillCounts) {
  TestWebServer server("one");
  StartProxy();
  // The limit stays configured and only the flag 0 turns shaping off.
  Configure(server.port(), 10 * 1024, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Curl("/bytes/5000000").body == Pattern(5'000'000));
  // Shaped to 10 KB/s these 5 MB would take over eight minutes; any loaded machine beats a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a tenth counts once it is over
  EXPECT_GT(Stats().site_out_rates[0], 0u);
}

}  // namespace
}  // namespace quenlarbix::shaping::testing
