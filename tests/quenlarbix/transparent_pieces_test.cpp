// The transparent mode's pieces that have logic of their own: the firewall text, the PROXY line,
// the settings, and the table's life in a network namespace of its own.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <vector>

#include "quenlarbix/shaping/proxy_settings.h"
#include "quenlarbix/transparent/nft_ruleset.h"
#include "quenlarbix/transparent/nft_table.h"
#include "quenlarbix/transparent/proxy_header.h"
#include "quenlarbix/transparent/transparent_engine.h"

namespace quenlarbix::transparent {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Runs `checks` in a child process with a network namespace of its own, so the machine's firewall
// is never touched, and returns its result: 0 when all held, else the number of the first that
// failed; 100 and 101 become skips.
int InOwnNamespace(const std::function<int()>& checks) {
  const pid_t child = fork();
  if (child < 0) return -1;
  // unshare() moves only the child to a new network namespace. A gtest failure recorded in the
  // child would never reach the parent, so the checks answer with an exit code, which must lie in
  // 0 to 255. _exit skips the exit handlers and buffered output inherited from the parent.
  if (child == 0) _exit(unshare(CLONE_NEWNET) != 0 ? 100 : checks());
  int status = 0;
  // A child that crashed has no exit code; the -1 then fails the test.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A macro, because GTEST_SKIP returns from the function it stands in, and that must be the test
// body. The parentheses of the InOwnNamespace call keep the commas of its lambda inside the one
// argument.
#define EXPECT_CHECKS_HOLD(result)                                                                \
  do {                                                                                            \
    const int status = (result);                                                                  \
    if (status == 100) GTEST_SKIP() << "no network namespace can be made here";                   \
    if (status == 101) GTEST_SKIP() << "this kernel's nftables lacks nat or owned tables";        \
    EXPECT_EQ(status, 0);                                                                         \
  } while (false)

TEST(NftRuleset, CreatesAnOwnedTableWithEmptyNatChains) {
  // The owner flag ties the table to the netlink socket that made it: the kernel removes the table
  // when that socket closes, even after a kill. With no rules yet, the accept policy lets
  // everything through.
  EXPECT_EQ(CreateTableText(),
            "add table inet quenlarbix { flags owner; }\n"
            "add chain inet quenlarbix prerouting { type nat hook prerouting priority dstnat; "
            "policy accept; }\n"
            "add chain inet quenlarbix output { type nat hook output priority -100; policy "
            "accept; }\n");
  EXPECT_EQ(DeleteTableText(), "delete table inet quenlarbix\n");
}

TEST(NftRuleset, ReplacesTheRedirectWholeAndSkipsMarkedSockets) {
  // The fields are server port, listening port and socket mark, which is written with eight hex
  // digits. The flushes come first, so that old rules go before new ones are added. In output, the
  // return for the mark must stand before the redirect, or marked connections to port 80 would be
  // turned back to port 8000.
  EXPECT_EQ(ReplaceRedirectText({80, 8000, 0x7162}),
            "flush chain inet quenlarbix prerouting\n"
            "flush chain inet quenlarbix output\n"
            "add rule inet quenlarbix prerouting tcp dport 80 fib daddr type local redirect to "
            ":8000\n"
            "add rule inet quenlarbix output meta mark 0x00007162 return\n"
            "add rule inet quenlarbix output tcp dport 80 fib daddr type local redirect to :8000\n");
  // No port known yet: the chains are only emptied.
  for (const Redirect& none : {Redirect{0, 8000, 1}, Redirect{80, 0, 1}}) {
    EXPECT_EQ(ReplaceRedirectText(none),
              "flush chain inet quenlarbix prerouting\nflush chain inet quenlarbix output\n");
  }
}

TEST(ProxyHeader, WritesOneLineOfTheRightFamily) {
  const auto at = [](const char* address, unsigned short port) {
    return tcp::endpoint(asio::ip::make_address(address), port);
  };
  struct Case {
    tcp::endpoint client, server;
    const char* line;
  };
  // Both addresses come before both ports, the client's first. One line names one family: an
  // IPv4-mapped client is unwrapped beside an IPv4 server, while an IPv4 client is mapped beside
  // an IPv6 one. Zone suffixes such as %1 are left out.
  const std::vector<Case> cases = {
      {at("192.0.2.7", 51000), at("198.51.100.1", 80),
       "PROXY TCP4 192.0.2.7 198.51.100.1 51000 80\r\n"},
      {at("::ffff:192.0.2.7", 51000), at("198.51.100.1", 80),
       "PROXY TCP4 192.0.2.7 198.51.100.1 51000 80\r\n"},
      {at("2001:db8::7", 443), at("2001:db8::1", 8080),
       "PROXY TCP6 2001:db8::7 2001:db8::1 443 8080\r\n"},
      {at("192.0.2.7", 1), at("2001:db8::1", 80),
       "PROXY TCP6 ::ffff:192.0.2.7 2001:db8::1 1 80\r\n"},
      {at("fe80::7%1", 2), at("fe80::1%1", 80), "PROXY TCP6 fe80::7 fe80::1 2 80\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProxyHeaderV1(c.client, c.server), c.line);
}

TEST(TransparentSettings, ModeProxyProtocolAndMark) {
  using shaping::ParseProxySettings;
  using shaping::ShapingMode;
  std::vector<std::string> problems;
  // Empty text gives the defaults, which the refused values further down must leave in place.
  auto s = ParseProxySettings("", &problems);
  EXPECT_EQ(s.mode, ShapingMode::kProxy);
  EXPECT_FALSE(s.proxy_protocol);
  EXPECT_TRUE(s.forwarded_for);
  EXPECT_EQ(s.redirect_mark, 0x7162u);

  s = ParseProxySettings("mode = transparent\nproxy_protocol = on\nredirect_mark = 0x10\n",
                         &problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(s.mode, ShapingMode::kTransparent);
  EXPECT_TRUE(s.proxy_protocol);
  EXPECT_TRUE(s.forwarded_for);
  EXPECT_EQ(s.redirect_mark, 0x10u);
  EXPECT_EQ(ParseProxySettings("redirect_mark = 4096", &problems).redirect_mark, 4096u);

  // Mode is case-sensitive and needs a value; a mark of zero, without digits or below zero is
  // refused, as is 0x100000000, which is 2^32 and one past what 32 bits hold.
  for (const char* bad : {"mode = Transparent", "mode =", "redirect_mark = 0",
                          "redirect_mark = 0x", "redirect_mark = 0x100000000",
                          "redirect_mark = -1", "proxy_protocol = maybe"}) {
    problems.clear();
    const auto d = ParseProxySettings(bad, &problems);
    EXPECT_EQ(problems.size(), 1u) << bad;
    EXPECT_EQ(d.mode, ShapingMode::kProxy) << bad;
    EXPECT_EQ(d.redirect_mark, 0x7162u) << bad;
    EXPECT_FALSE(d.proxy_protocol) << bad;
  }
}

TEST(NftTableLife, InstallsMovesAndRemovesItsTable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nftables";
  EXPECT_CHECKS_HOLD(InOwnNamespace([] {
    {
      NftTable table;
      std::string error;
      if (TableInstalled() != 0) return 1;
      // A failure here is taken as a kernel without the needed nftables features and skips the
      // test; the later ones fail it.
      if (!table.Install(error)) return 101;
      if (TableInstalled() != 1) return 2;
      // Sets a redirect, moves it to another port, then gives port 0, for which the ruleset text
      // only empties the chains.
      if (!table.SetRedirect({80, 8000, 7}, error)) return 3;
      if (!table.SetRedirect({8080, 8000, 7}, error)) return 4;
      if (!table.SetRedirect({0, 8000, 7}, error)) return 5;
      // A second owner cannot take the table from the first.
      NftTable other;
      if (other.Install(error)) return 6;
      if (TableInstalled() != 1) return 7;
    }
    // Both table objects are destroyed by now, so the table has to be gone as well.
    return TableInstalled() != 0 ? 8 : 0;
  }));
}

// The engine as root in a namespace of its own is healthy with its table; without root it says
// why in one line and is unhealthy, so the probe fails.
TEST(TransparentEngineStart, RefusesWithoutRootInOneLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to compare with and without it";
  EXPECT_CHECKS_HOLD(InOwnNamespace([] {
    shaping::ProxySettings settings;
    settings.mode = shaping::ShapingMode::kTransparent;
    settings.listen_address = "127.0.0.1";
    // Port 0 lets the system choose, so the check below asks the proxy for its actual port.
    settings.listen_port = 0;
    std::vector<std::string> lines;
    const auto log = [&lines](std::string_view line) { lines.emplace_back(line); };
    {
      boost::asio::io_context io;
      TransparentEngine engine(io, settings, log);
      if (!engine.Healthy() || !engine.table_installed()) return 101;
      tarnovelle::driver::DriverConfig config{};
      // The driver's structure holds the port in network byte order, while redirect() gives it in
      // host order.
      config.server_port = htons(80);
      engine.SetConfig(config);
      if (engine.redirect().server_port != 80 ||
          engine.redirect().listen_port != engine.proxy().listen_endpoint()->port()) {
        return 2;
      }
    }
    if (TableInstalled() != 0) return 3;
    // Only the child loses root, so nothing has to be restored, but the half that needs root must
    // come first.
    if (seteuid(65534) != 0) return 4;
    // Drops the first engine's lines, so that only refusals by the second are counted.
    lines.clear();
    {
      boost::asio::io_context io;
      TransparentEngine engine(io, settings, log);
      if (engine.Healthy() || engine.table_installed()) return 5;
    }
    std::size_t refusals = 0;
    for (const std::string& line : lines) {
      if (line.starts_with("transparent mode refused: ") && line.find("root") != std::string::npos) {
        ++refusals;
      }
    }
    // No refusal and a repeated one both fail, while other log lines are let pass.
    return refusals == 1 ? 0 : 6;
  }));
}

}  // namespace
}  // namespace quenlarbix::transparent
