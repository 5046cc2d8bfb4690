// How the workers' parts of one limit follow what each of them wants, driven by made-up workers
// that send what their part allows or what their clients take, whichever is less.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "quenlarbix/shaping/worker_group.h"

namespace quenlarbix::shaping {
namespace {

struct FakeWorker {
  double wants = 0;  // bytes per second its clients would take; 0: idle
  std::uint32_t flows = 0;
};

struct Case {
  const char* name;
  std::vector<FakeWorker> workers;
  std::vector<double> parts;  // expected after a second of splits
};

TEST(WorkerShares, PartsFollowDemandAndNeverAddUpToMoreThanTheLimit) {
  constexpr std::uint32_t kLimit = 1'000'000;
  const std::vector<Case> cases = {
      {"one busy, three idle", {{5e6, 4}, {}, {}, {}}, {0.999, 0.00025, 0.00025, 0.00025}},
      {"busy ones share by flows", {{5e6, 1}, {5e6, 3}}, {0.25, 0.75}},
      {"equal flows, equal parts",
       {{5e6, 2}, {5e6, 2}, {5e6, 2}, {5e6, 2}},
       {0.25, 0.25, 0.25, 0.25}},
      // A worker whose clients take 100 KB/s keeps a quarter more than that; the busy one has
      // the rest.
      {"slow clients leave the rest", {{1e5, 0}, {5e6, 2}}, {0.1255, 0.8745}},
      {"nobody busy: equal", {{}, {}}, {0.5, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.workers.size();
    WorkerShares shares(n);
    std::vector<WorkerShares::Reading> readings(n);
    constexpr double kPeriod = 0.01;
    for (int round = 0; round < 100; ++round) {
      double sum = 0;
      for (std::size_t w = 0; w < n; ++w) {
        const double allowed = shares.part(w, 0) * kLimit;
        sum += shares.part(w, 0);
        const FakeWorker& fake = c.workers[w];
        readings[w].passed += static_cast<std::uint64_t>(std::min(allowed, fake.wants) * kPeriod);
        readings[w].queued = fake.wants > allowed ? std::max<std::uint32_t>(fake.flows, 1) : 0;
      }
      ASSERT_LE(sum, 1.0 + 1e-9) << "round " << round;
      shares.Split(0, readings, kPeriod, kLimit);
    }
    for (std::size_t w = 0; w < n; ++w) {
      EXPECT_NEAR(shares.part(w, 0), c.parts[w], 0.01) << "worker " << w;
    }
    // Pools are split apart: one it never saw keeps equal parts.
    EXPECT_DOUBLE_EQ(shares.part(0, 1), 1.0 / static_cast<double>(n));
  }
}

TEST(WorkerShares, ANewDemandGetsItsPartWithinAFewSplits) {
  constexpr std::uint32_t kLimit = 1'000'000;
  WorkerShares shares(2);
  std::vector<WorkerShares::Reading> readings(2);
  const auto round = [&](bool second_busy) {
    for (std::size_t w = 0; w < 2; ++w) {
      const bool busy = w == 0 || second_busy;
      readings[w].passed += busy ? static_cast<std::uint64_t>(shares.part(w, 0) * kLimit / 100) : 0;
      readings[w].queued = busy ? 1 : 0;
    }
    shares.Split(0, readings, 0.01, kLimit);
  };
  for (int i = 0; i < 100; ++i) round(false);
  ASSERT_LT(shares.part(1, 0), 0.001);
  int splits = 0;
  while (shares.part(1, 0) < 0.45 && splits < 100) {
    round(true);
    ++splits;
  }
  EXPECT_LE(splits, 15);
}

// At a low rate a worker's limiter hands its flows a kilobyte at a time, so most splits see no
// byte pass while the flows wait all along: the busy workers must still keep the whole limit
// between them, fairly, not lose it to the idle ones whenever a reading comes up empty.
TEST(WorkerShares, FlowsAtALowRateKeepTheWholeLimit) {
  constexpr std::uint32_t kLimit = 16 * 1024;
  constexpr double kPeriod = 0.01;
  for (const std::size_t busy : {1u, 2u, 3u}) {
    SCOPED_TRACE(busy);
    WorkerShares shares(4);
    std::vector<WorkerShares::Reading> readings(4);
    std::vector<double> allowance(4, 0);
    std::vector<std::uint64_t> sent_late(4, 0);
    for (int round = 0; round < 600; ++round) {
      for (std::size_t w = 0; w < busy; ++w) {
        allowance[w] += shares.part(w, 0) * kLimit * kPeriod;
        if (allowance[w] >= 1024) {
          allowance[w] -= 1024;
          readings[w].passed += 1024;
          if (round >= 100) sent_late[w] += 1024;
        }
        readings[w].queued = 1;
      }
      shares.Split(0, readings, kPeriod, kLimit);
    }
    std::uint64_t total = 0;
    for (std::size_t w = 0; w < busy; ++w) {
      total += sent_late[w];
      EXPECT_NEAR(static_cast<double>(sent_late[w]) / (500 * kPeriod), kLimit / busy,
                  0.1 * kLimit / busy)
          << "worker " << w;
    }
    EXPECT_GT(static_cast<double>(total) / (500 * kPeriod), 0.97 * kLimit);
  }
}

}  // namespace
}  // namespace quenlarbix::shaping
