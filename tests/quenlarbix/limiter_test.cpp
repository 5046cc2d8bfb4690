// The limiter and the shaping policy together, in simulated time.
#include "quenlarbix/shaping/limiter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shaping_sim.h"

namespace quenlarbix::shaping::testing {
namespace {

// Shapes simulated responses and counts the bytes each one was given within chosen windows of
// simulated time. A test fills a zeroed DriverConfig, hands it to Sim with Configure, sets the
// flag, adds flows and lets the clock run; many windows start a second after a change, once
// saved-up allowance is spent. A table of steady loads shares one parameterised test, while single
// tests cover bursts, changes of limit, table or flag, and crowds of flows. Two tests use Limiter
// and TokenBucket without Sim and move the clock by hand.
constexpr std::uint32_t KiB = 1024;

// A load whose rates settle. configure starts from a zeroed config, where a limit of 0 means none,
// and flow_rates[i] belongs to flows[i].
struct SteadyCase {
  const char* name;
  std::function<void(tdrv::DriverConfig&)> configure;
  std::vector<FlowSpec> flows;
  std::uint64_t total_rate;              // expected bytes per second of all flows together
  std::vector<std::uint64_t> flow_rates;  // expected per flow, 0 for none; empty: not checked
};

FlowSpec Flow(std::string host, std::uint32_t client = 0x0a000001) {
  FlowSpec setup;
  setup.host = std::move(host);
  setup.client = client;
  return setup;
}

// Asks for little at a time, and its client takes a few milliseconds to read each write (faster
// than its fair share all the same): by the time it asks again, a fast limit has gathered more
// than it wants, which must not let it jump ahead of the others.
FlowSpec Small(std::string host) {
  FlowSpec setup = Flow(std::move(host));
  setup.write_size = 16 * 1024;
  // 16 KiB at 4 MiB a second take about 3.9 ms, during which a limit of 10 MiB a second gathers
  // some 40 KiB, more than the next write wants.
  setup.reader_rate = 4 * 1024 * 1024;
  return setup;
}

FlowSpec Typed(std::string host, std::string media_type) {
  FlowSpec setup = Flow(std::move(host));
  setup.media_type = std::move(media_type);
  return setup;
}

FlowSpec Slow(std::string host, std::uint32_t reader_rate) {
  FlowSpec setup = Flow(std::move(host));
  setup.reader_rate = reader_rate;
  return setup;
}

// A flow that no limit holds: its whole body goes out in the first step.
FlowSpec Free(FlowSpec setup) {
  // Finite, because the test compares the first millisecond's bytes with the whole body.
  setup.body = 10'000'000;
  return setup;
}

FlowSpec Sized(std::uint64_t content_length) {
  // The rows that use this leave a.test out of their site table and set no limit for unknown
  // hosts, so the large-file limit alone can hold it.
  FlowSpec setup = Flow("a.test");
  setup.content_length = content_length;
  setup.body = 1ull << 40;  // keeps sending past its length: only the rate matters here
  return setup;
}

const SteadyCase kSteadyCases[] = {
    {"OneConnectionOnASite", [](auto& c) { AddSite(c, "a.test", 100 * KiB); }, {Flow("a.test")},
     100 * KiB, {100 * KiB}},
    {"FourConnectionsShareASiteEqually",
     [](auto& c) { AddSite(c, "a.test", 200 * KiB); },
     {Flow("a.test"), Flow("a.test"), Flow("a.test"), Flow("a.test")},
     200 * KiB,
     {50 * KiB, 50 * KiB, 50 * KiB, 50 * KiB}},
    {"HundredConnectionsShareASite",
     [](auto& c) { AddSite(c, "a.test", 100 * KiB); },
     std::vector<FlowSpec>(100, Flow("a.test")),
     100 * KiB,
     std::vector<std::uint64_t>(100, KiB)},
    {"TenSmallWritersShareAFastLimit",
     [](auto& c) { AddSite(c, "a.test", 10240 * KiB); },
     std::vector<FlowSpec>(10, Small("a.test")),
     10240 * KiB,
     std::vector<std::uint64_t>(10, 1024 * KiB)},
    {"SitesAreLimitedApart",
     [](auto& c) {
       AddSite(c, "a.test", 100 * KiB);
       AddSite(c, "b.test", 30 * KiB);
     },
     {Flow("a.test"), Flow("b.test")},
     130 * KiB,
     {100 * KiB, 30 * KiB}},
    {"UnknownHostsShareTheirPool",
     [](auto& c) {
       // Listed with limit 0, a.test is unlimited yet not unknown, so it stays out of the pool;
       // the other two split 40 KiB into 20 each.
       AddSite(c, "a.test", 0);
       c.unknown_host_limit = 40 * KiB;
     },
     {Flow("other.test"), Flow(""), Free(Flow("a.test"))},
     0,  // a.test is not limited; only the pool is checked
     {20 * KiB, 20 * KiB, 0}},
    {"ContentTypeTighterThanSite",
     [](auto& c) {
       AddSite(c, "a.test", 100 * KiB);
       AddContentType(c, "video/mp4", 50 * KiB);
     },
     {Typed("a.test", "video/mp4")},
     50 * KiB,
     {}},
    {"SiteTighterThanContentType",
     [](auto& c) {
       AddSite(c, "a.test", 50 * KiB);
       AddContentType(c, "video/mp4", 100 * KiB);
     },
     {Typed("a.test", "video/mp4")},
     50 * KiB,
     {}},
    {"ContentTypeSharedAcrossSites",
     [](auto& c) {
       // With both sites unlimited the content type is the one limit left, and its 60 KiB are
       // shared across sites: 30 each, text/html untouched.
       AddSite(c, "a.test", 0);
       AddSite(c, "b.test", 0);
       AddContentType(c, "video/mp4", 60 * KiB);
     },
     {Typed("a.test", "video/mp4"), Typed("b.test", "video/mp4"), Free(Typed("b.test", "text/html"))},
     0,
     {30 * KiB, 30 * KiB, 0}},
    {"LengthAtThresholdIsNotALargeFile",
     [](auto& c) {
       c.file_length_threshold = 1'000'000;
       c.large_file_limit = 10 * KiB;
     },
     {Free(Sized(1'000'000))},
     0,
     {0}},
    {"LengthOnePastThresholdIsALargeFile",
     [](auto& c) {
       c.file_length_threshold = 1'000'000;
       c.large_file_limit = 10 * KiB;
     },
     {Sized(1'000'001), Sized(2'000'000)},
     10 * KiB,
     {5 * KiB, 5 * KiB}},
    {"ThreeClientsUnderAPerAddressCap",
     [](auto& c) {
       // Two flows from one address split its 30 KiB into 15 each, the other two addresses get 30
       // each. Together that is 90, below the site's 200, which therefore never binds.
       AddSite(c, "a.test", 200 * KiB);
       c.per_ip_limit = 30 * KiB;
     },
     {Flow("a.test", 0x0a000001), Flow("a.test", 0x0a000001), Flow("a.test", 0x0a000002),
      Flow("a.test", 0x0a000003)},
     90 * KiB,
     {15 * KiB, 15 * KiB, 30 * KiB, 30 * KiB}},
    {"PerAddressCapAndSiteBothBind",
     [](auto& c) {
       // A third of 40 KiB is about 13.3 KiB. The second address has two flows, 26.7 KiB together,
       // still under its cap of 30.
       AddSite(c, "a.test", 40 * KiB);
       c.per_ip_limit = 30 * KiB;
     },
     {Flow("a.test", 0x0a000001), Flow("a.test", 0x0a000002), Flow("a.test", 0x0a000002)},
     40 * KiB,
     // Max-min: equal shares of the site, none of them held back by its address.
     {40 * KiB / 3, 40 * KiB / 3, 40 * KiB / 3}},
    {"SlowReaderLeavesItsShareToOthers",
     [](auto& c) { AddSite(c, "a.test", 200 * KiB); },
     {Flow("a.test"), Flow("a.test"), Flow("a.test"), Slow("a.test", 5 * KiB)},
     200 * KiB,
     {}},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// failures instead of its raw bytes.
void PrintTo(const SteadyCase& c, std::ostream* os) { *os << c.name; }

class SteadyShaping : public ::testing::TestWithParam<SteadyCase> {};

// Rates over seconds 1 to 6, after the first burst.
TEST_P(SteadyShaping, HoldsTheLimitsAndSharesFairly) {
  const SteadyCase& c = GetParam();
  Sim sim;
  tdrv::DriverConfig config{};
  c.configure(config);
  sim.Configure(config);
  // Set before flows are added, since with the flag off everything passes unshaped.
  sim.SetFlag(1);
  for (const FlowSpec& setup : c.flows) sim.Add(setup);
  sim.RunFor(6s);

  const double seconds = 5;
  if (c.total_rate != 0) {
    const double total = static_cast<double>(sim.TotalBetween(1s, 6s)) / seconds;
    EXPECT_NEAR(total, c.total_rate, c.total_rate * 0.005) << "total";
  }
  for (std::size_t i = 0; i < c.flow_rates.size(); ++i) {
    const double rate = static_cast<double>(sim.flows()[i]->BytesBetween(1s, 6s)) / seconds;
    if (c.flow_rates[i] == 0) {
      EXPECT_EQ(sim.flows()[i]->BytesBetween(0s, 1ms), sim.flows()[i]->setup.body)
          << "flow " << i << " is not limited";
    } else {
      EXPECT_NEAR(rate, c.flow_rates[i], c.flow_rates[i] * 0.02) << "flow " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Limiter, SteadyShaping, ::testing::ValuesIn(kSteadyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Limiter, SlowReaderGetsWhatItReadsAndTheFastShareTheRest) {
  Sim sim;
  tdrv::DriverConfig config{};
  AddSite(config, "a.test", 200 * KiB);
  sim.Configure(config);
  sim.SetFlag(1);
  for (int i = 0; i < 3; ++i) sim.Add(Flow("a.test"));
  sim.Add(Slow("a.test", 5 * KiB));
  sim.RunFor(6s);
  const auto rate = [&](int i) { return sim.flows()[i]->BytesBetween(1s, 6s) / 5.0; };
  EXPECT_LE(rate(3), 5 * KiB);
  EXPECT_GT(rate(3), 4 * KiB);
  // Derived from what the slow reader really took: at 5 KiB, the others get (200 - 5) / 3 = 65 KiB
  // each, against 50 in an equal split.
  const double fast = (200 * KiB - rate(3)) / 3;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(rate(i), fast, fast * 0.02) << i;
}

TEST(Limiter, AThousandSmallSharesGoOutAKilobyteAtATimeInTurns) {
  Sim sim;
  tdrv::DriverConfig config{};
  AddSite(config, "a.test", 1024 * KiB);
  sim.Configure(config);
  sim.SetFlag(1);
  for (int i = 0; i < 1000; ++i) sim.Add(Flow("a.test"));
  sim.RunFor(6s);
  std::vector<double> rates;
  for (const auto& flow : sim.flows()) {
    // An even share is about 1049 bytes a second, or 52 in a twentieth of a second; it is still
    // handed out as whole kilobytes, about one a second per flow.
    for (const auto& [at, bytes] : flow->grants) ASSERT_EQ(bytes, KiB);
    rates.push_back(flow->BytesBetween(1s, 6s) / 5.0);
  }
  EXPECT_NEAR(sim.TotalBetween(1s, 6s) / 5.0, 1024 * KiB, 1024 * KiB * 0.005);
  // Jain's fairness index is 1 for equal rates. About 5120 grants over 1000 flows in five seconds
  // mean five for 880 flows and six for 120 at best, which gives 0.996.
  EXPECT_GT(Jain(rates), 0.99);
}

// Many flows on a low limit, its rounds coming late now and then as a busy loop's timers do: the
// limit is reached and every flow has bytes in every second, though its share is a few bytes.
TEST(Limiter, LowLimitSharedByManyIsReachedAndReachesEveryone) {
  for (const int connections : {10, 100, 1000}) {
    for (const Nanos jitter : {Nanos(0), Nanos(7ms)}) {
      Sim sim;
      sim.set_tick_jitter(jitter);
      tdrv::DriverConfig config{};
      AddSite(config, "a.test", 16 * KiB);
      sim.Configure(config);
      sim.SetFlag(1);
      for (int i = 0; i < connections; ++i) sim.Add(Flow("a.test"));
      sim.RunFor(6s);
      const std::string label = std::to_string(connections) + " flows, jitter " +
                                std::to_string(jitter.count() / 1'000'000) + " ms";
      EXPECT_NEAR(sim.TotalBetween(1s, 6s) / 5.0, 16 * KiB, 16 * KiB * 0.02) << label;
      std::vector<double> rates;
      for (const auto& flow : sim.flows()) {
        rates.push_back(flow->BytesBetween(1s, 6s) / 5.0);
        for (Nanos second = 1s; second < 6s; second += 1s) {
          // With 1000 flows an even share is about 16 bytes a second; a flow left out for a whole
          // window fails here even if its average looks fair.
          EXPECT_GT(flow->BytesBetween(second, second + 1s), 0u) << label;
        }
      }
      EXPECT_GT(Jain(rates), 0.98) << label;
    }
  }
}

TEST(Limiter, FirstSecondStaysWithinAFifthOverTheLimit) {
  for (std::uint32_t limit : {1 * KiB, 50 * KiB, 1000 * KiB}) {
    for (int connections : {1, 10}) {
      Sim sim;
      tdrv::DriverConfig config{};
      AddSite(config, "a.test", limit);
      sim.Configure(config);
      sim.SetFlag(1);
      for (int i = 0; i < connections; ++i) sim.Add(Flow("a.test"));
      sim.RunFor(2s);
      const std::uint64_t first = sim.TotalBetween(0s, 1s);
      // A bucket holds at most a twentieth of a second's worth. At 50 KiB that is 2.5, so 52.5 KiB
      // can go out in the first second, within the bound of 55.
      EXPECT_LE(first, limit * 1.1) << limit << " x" << connections;
      // Small limits go out in whole twentieths of a second, so a little may wait for the next.
      EXPECT_GE(first, limit * 0.9) << limit << " x" << connections;
    }
  }
}

TEST(Limiter, BurstAfterAPauseIsAsSmall) {
  Sim sim;
  tdrv::DriverConfig config{};
  AddSite(config, "a.test", 100 * KiB);
  sim.Configure(config);
  sim.SetFlag(1);
  FlowSpec setup = Flow("a.test");
  setup.body = 300 * KiB;
  sim.Add(setup);
  sim.RunFor(5s);  // sends its 300 KiB in about three seconds, then idles
  ASSERT_EQ(sim.flows()[0]->sent, 300 * KiB);
  sim.Add(Flow("a.test"));
  const Nanos start = sim.now();
  sim.RunFor(1s);
  // About two idle seconds could have saved up 200 KiB; a bucket capped at 5 KiB allows 105 in
  // this second.
  EXPECT_LE(sim.TotalBetween(start, start + 1s), 110 * KiB);
}

TEST(Limiter, NewLimitAppliesToTheResponseUnderWay) {
  Sim sim;
  tdrv::DriverConfig config{};
  AddSite(config, "a.test", 100 * KiB);
  sim.Configure(config);
  sim.SetFlag(1);
  sim.Add(Flow("a.test"));
  sim.RunFor(3s);
  config.site_limits[0] = 20 * KiB;
  sim.Configure(config);
  sim.RunFor(3s);
  config.site_limits[0] = 0;
  sim.Configure(config);
  const std::uint64_t before = sim.flows()[0]->sent;
  sim.RunFor(10ms);

  EXPECT_NEAR(sim.TotalBetween(1s, 3s) / 2.0, 100 * KiB, 1 * KiB);
  // The old rate's bucket may still hold up to a twentieth of a second of it.
  EXPECT_NEAR(sim.TotalBetween(3s, 6s) / 3.0, 20 * KiB, 2 * KiB);
  // Up to 5 KiB left in the old bucket add at most 1.7 KiB a second to the three-second average
  // above; leaving out the first second after the change allows a bound ten times tighter.
  EXPECT_NEAR(sim.TotalBetween(4s, 6s) / 2.0, 20 * KiB, 0.2 * KiB);
  EXPECT_GT(sim.flows()[0]->sent - before, 1000 * KiB) << "no limit any more";
}

TEST(Limiter, NewHostTableMovesTheResponseToAnotherSite) {
  Sim sim;
  tdrv::DriverConfig config{};
  AddSite(config, "a.test", 100 * KiB);
  AddSite(config, "b.test", 10 * KiB);
  sim.Configure(config);
  sim.SetFlag(1);
  sim.Add(Flow("b.test"));
  sim.RunFor(2s);
  // Seven bytes are the name and its terminating zero. Two rows now say b.test, and the first one
  // found decides.
  std::memcpy(config.host_entries[0].host, "b.test", 7);
  sim.Configure(config);  // b.test now belongs to site 0 through the first row
  sim.RunFor(2s);
  EXPECT_NEAR(sim.TotalBetween(1s, 2s), 10 * KiB, 0.2 * KiB);
  EXPECT_NEAR(sim.TotalBetween(3s, 4s), 100 * KiB, 1 * KiB);
}

TEST(Limiter, FlagOffPassesEverythingAndOnShapesAgain) {
  Sim sim;
  tdrv::DriverConfig config{};
  AddSite(config, "a.test", 50 * KiB);
  config.per_ip_limit = 10 * KiB;
  sim.Configure(config);
  sim.SetFlag(1);
  // Three addresses at 10 KiB each stay under the site's 50, so the cap per address sets the 30
  // KiB expected below.
  for (int i = 0; i < 3; ++i) sim.Add(Flow("a.test", 0x0a000001 + i));
  sim.RunFor(2s);
  EXPECT_NEAR(sim.TotalBetween(1s, 2s), 30 * KiB, 0.3 * KiB);

  sim.SetFlag(0);  // the waiting responses go at once
  // Checked before the clock moves: clearing the flag must itself release the waiters, not the
  // next tick.
  EXPECT_FALSE(sim.limiter().has_waiters());
  const std::uint64_t before = sim.TotalBetween(0s, 1000s);
  sim.RunFor(10ms);
  EXPECT_GT(sim.TotalBetween(0s, 1000s) - before, 1000 * KiB);

  sim.SetFlag(1);
  const Nanos on = sim.now();
  sim.RunFor(2s);
  EXPECT_NEAR(sim.TotalBetween(on + 1s, on + 2s), 30 * KiB, 0.3 * KiB);
}

TEST(Limiter, UnlimitedPathsNeverWait) {
  Sim sim;
  tdrv::DriverConfig config{};
  AddSite(config, "a.test", 0);
  sim.Configure(config);
  sim.SetFlag(1);
  FlowSpec setup = Flow("a.test");
  setup.body = 10'000'000;
  sim.Add(setup);
  sim.RunFor(1ms);
  EXPECT_EQ(sim.flows()[0]->sent, 10'000'000u);
}

TEST(Limiter, ChunkedBodyIsALargeFileFromTheThresholdOn) {
  Sim sim;
  tdrv::DriverConfig config{};
  config.file_length_threshold = 100'000;
  config.large_file_limit = 10 * KiB;
  sim.Configure(config);
  sim.SetFlag(1);
  sim.Add(Flow("a.test"));  // no Content-Length
  sim.RunFor(1ms);
  // The response passes freely to exactly the threshold and waits for the large-file limit from
  // the next byte on.
  EXPECT_EQ(sim.flows()[0]->sent, 100'000u) << "up to the threshold at once";
  sim.RunFor(3s);
  EXPECT_NEAR(sim.TotalBetween(1s, 3s) / 2.0, 10 * KiB, 0.1 * KiB);
}

TEST(Limiter, QueuedWaiterThatHasMoreToSendIsGrantedTheMore) {
  Nanos now{0};
  Limiter limiter([&] { return now; });
  TokenBucket bucket(1'000'000, now);  // holds 50 000 bytes
  struct Counting final : Waiter {
    std::uint64_t got = 0;
    void Granted(std::uint64_t bytes) override { got += bytes; }
  } waiter;
  Path path;
  path.Add(&bucket);
  EXPECT_EQ(limiter.Request(waiter, path, 60'000), 0u);
  EXPECT_TRUE(limiter.Rewant(waiter, path, 4'000));
  // Gathers 10 000 bytes: enough for the new wish of 4 000, not for the old one of 60 000.
  now += 10ms;
  limiter.Tick();
  EXPECT_EQ(waiter.got, 4'000u) << "the smaller wish holds";
  EXPECT_FALSE(limiter.Rewant(waiter, path, 1)) << "no longer queued";
  now += 1s;
  EXPECT_EQ(limiter.Request(waiter, path, 60'000), 0u);
  EXPECT_EQ(limiter.Request(waiter, path, 45'000), 0u) << "asking again keeps its one place";
  EXPECT_EQ(limiter.waiter_count(), 1u);
  now += 10ms;
  limiter.Tick();
  // The full bucket of 50 000 would have been emptied had the wish for 60 000 still counted;
  // instead 45 000 join the earlier 4 000.
  EXPECT_EQ(waiter.got, 49'000u);
}

TEST(Limiter, WithdrawnWaiterIsNeverGranted) {
  Nanos now{0};
  Limiter limiter([&] { return now; });
  TokenBucket bucket(1000, now);
  struct Counting final : Waiter {
    std::uint64_t got = 0;
    void Granted(std::uint64_t bytes) override { got += bytes; }
  } a, b;
  Path path;
  path.Add(&bucket);
  EXPECT_EQ(limiter.Request(a, path, 10'000), 0u);
  EXPECT_EQ(limiter.Request(b, path, 10'000), 0u);
  limiter.Withdraw(a);
  // A tenth of a second earns 100 bytes at this rate, but the bucket keeps 50.
  now += 100ms;
  limiter.Tick();
  EXPECT_EQ(a.got, 0u);
  EXPECT_EQ(b.got, 50u) << "a bucket holds a twentieth of a second's worth";
  // b asked for 10 000 and got 50, yet it is off the queue: a partial grant ends the wait, and the
  // rest takes a new request.
  EXPECT_FALSE(limiter.has_waiters());
}

}  // namespace
}  // namespace quenlarbix::shaping::testing
