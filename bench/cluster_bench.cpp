// The cluster's goals on loopback: one site at 10 MB/s served by three instances and one Redis.
// Prints the figures that docs/cluster.md quotes. Run by bench/cluster.sh, never by CI.
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cluster_rig.h"

namespace {

using namespace quenlarbix::cluster::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kLimit = 10'000'000;
constexpr auto kStep = 100ms;

std::atomic<std::uint64_t> bytes[3];

// Byte counts every 100 ms: a row per step, one column per instance.
struct Series {
  std::vector<std::array<std::uint64_t, 3>> rows;
  std::mutex mutex;
  std::atomic<bool> stop{false};
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      auto next = Clock::now();
      while (!stop) {
        {
          std::lock_guard lock(mutex);
          rows.push_back({bytes[0].load(), bytes[1].load(), bytes[2].load()});
        }
        next += kStep;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Series() {
    stop = true;
    thread.join();
  }
  std::size_t now() {
    std::lock_guard lock(mutex);
    return rows.size() - 1;
  }
  // Bytes per second of instance i (or all, i = 3) from step a to step b.
  double Rate(std::size_t a, std::size_t b, int i = 3) {
    std::lock_guard lock(mutex);
    b = std::min(b, rows.size() - 1);
    if (b <= a) return 0;
    double sent = 0;
    for (int k = 0; k < 3; ++k) {
      if (i == 3 || i == k) sent += static_cast<double>(rows[b][k] - rows[a][k]);
    }
    return sent / ((b - a) * 0.1);
  }
  // Smallest and largest total rate over any window of `w` steps in [a, b].
  std::pair<double, double> Extremes(std::size_t a, std::size_t b, std::size_t w) {
    double low = 1e18, high = 0;
    for (std::size_t s = a; s + w <= b; ++s) {
      const double r = Rate(s, s + w);
      low = std::min(low, r);
      high = std::max(high, r);
    }
    return {low, high};
  }
  // Seconds after `from` until each instance's rate over half a second is within `slack` of the
  // limit from its target, and stays there for a second.
  double SettleSeconds(std::size_t from, std::size_t to, const std::array<double, 3>& target,
                       double slack = 0.05) {
    std::size_t good_since = 0;
    bool good = false;
    for (std::size_t s = from + 5; s <= to; ++s) {
      bool ok = true;
      for (int i = 0; i < 3; ++i) {
        ok = ok && std::abs(Rate(s - 5, s, i) - target[i] * kLimit) <= slack * kLimit;
      }
      if (ok && !good) good_since = s;
      good = ok;
      // Counted to the middle of the first half second that met the target.
      if (good && s - good_since >= 10) return std::max(0.0, (good_since - from) * 0.1 - 0.25);
    }
    return -1;
  }
};

void Sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

void Shares(const char* what, Series& series, std::size_t a, std::size_t b) {
  const double total = series.Rate(a, b);
  std::printf("%s: total %.3f MB/s (%.2f %% of the limit); shares", what, total / 1e6,
              100 * total / kLimit);
  for (int i = 0; i < 3; ++i) std::printf(" %.3f", series.Rate(a, b, i) / total);
  std::printf("\n");
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  RedisServer redis;
  quenlarbix::shaping::testing::TestWebServer web("web");
  const auto config = SiteConfig(web.port(), static_cast<std::uint32_t>(kLimit));
  std::unique_ptr<Instance> instances[3];
  std::unique_ptr<Downloads> downloads[3];
  const char* const names[] = {"a", "b", "c"};
  const auto start = [&](int i) {
    instances[i] = std::make_unique<Instance>(names[i], redis.port());
    instances[i]->Configure(config);
  };
  const auto flows = [&](int i, int n) {
    downloads[i].reset();
    if (n > 0) downloads[i] = std::make_unique<Downloads>(instances[i]->port(), n, bytes[i]);
  };
  for (int i = 0; i < 3; ++i) start(i);
  Sleep(500ms);

  Series series;
  series.Start();
  Sleep(200ms);
  // 1:3:6
  const std::size_t t0 = series.now();
  flows(0, 1);
  flows(1, 3);
  flows(2, 6);
  Sleep(7s);
  const std::size_t t1 = series.now();
  auto [low, high] = series.Extremes(t0 + 10, t1, 50);
  std::printf("1:3:6, any 5 s after the first second: total %.2f .. %.2f %% of the limit\n",
              100 * low / kLimit, 100 * high / kLimit);
  Shares("1:3:6, last 4 s", series, t1 - 40, t1);
  std::printf("1:3:6 settled after %.1f s (each within 5 %% of the limit from its target)\n",
              series.SettleSeconds(t0, t1, {0.1, 0.3, 0.6}));

  // Redis commands per instance per second, over 5 s of this steady state.
  const std::uint64_t commands_before = redis.CommandsProcessed();
  // 6:3:1
  flows(0, 6);
  flows(2, 1);
  Sleep(5s);
  const std::uint64_t commands = redis.CommandsProcessed() - commands_before - 1;
  std::printf(
      "Redis: %.1f commands per instance per second as Redis counts them (each EVAL and "
      "the calls inside it)\n",
      commands / 5.0 / 3);
  std::printf(
      "Redis: %.1f EVAL per instance per second as the instance counts them\n",
      nlohmann::json::parse(instances[0]->Report())["redis_commands_per_second"].get<double>());
  const std::size_t t2 = series.now();
  std::printf("6:3:1 re-balanced after %.1f s\n", series.SettleSeconds(t1, t2, {0.6, 0.3, 0.1}));
  Shares("6:3:1, last 3 s", series, t2 - 30, t2);
  std::tie(low, high) = series.Extremes(t1, t2, 10);
  std::printf("6:3:1, any 1 s from the switch: total %.2f .. %.2f %% of the limit\n",
              100 * low / kLimit, 100 * high / kLimit);

  // b's traffic stops: a and c share the limit 6:1.
  flows(1, 0);
  Sleep(3s);
  const std::size_t t3 = series.now();
  std::printf("b's traffic stopped: others took its share after %.1f s\n",
              series.SettleSeconds(t2, t3, {6.0 / 7, 0, 1.0 / 7}));
  Shares("b idle, last 2 s", series, t3 - 20, t3);

  // c stops: it takes its claim away as it goes.
  flows(1, 3);
  Sleep(3s);
  const std::size_t t4 = series.now();
  downloads[2].reset();
  instances[2].reset();
  Sleep(3s);
  const std::size_t t5 = series.now();
  std::printf("c stopped (its claim taken away as it went): a and b took its share after %.1f s\n",
              series.SettleSeconds(t4, t5, {6.0 / 9, 3.0 / 9, 0}));

  // c dies: frozen, it neither publishes nor sends, and its claim lapses after the expiry.
  start(2);
  flows(2, 1);
  Sleep(3s);
  const std::size_t t5a = series.now();
  std::promise<void> thaw;
  instances[2]->Freeze(thaw.get_future().share());
  Sleep(3s);
  const std::size_t t5b = series.now();
  std::printf("c died: a and b took its share after %.1f s\n",
              series.SettleSeconds(t5a, t5b, {6.0 / 9, 3.0 / 9, 0}));
  thaw.set_value();
  downloads[2].reset();
  instances[2].reset();

  // Redis killed, with all three running 6:3:1 again.
  start(2);
  flows(2, 1);
  Sleep(3s);
  const std::size_t t6 = series.now();
  redis.Kill();
  Sleep(5s);
  const std::size_t t7 = series.now();
  std::tie(low, high) = series.Extremes(t6, t7, 10);
  std::printf("Redis killed: total over any 1 s of the 5 s after: %.2f .. %.2f %% of the limit\n",
              100 * low / kLimit, 100 * high / kLimit);
  Shares("Redis gone, last 3 s", series, t7 - 30, t7);
  redis.Start();
  Sleep(8s);
  const std::size_t t8 = series.now();
  std::tie(low, high) = series.Extremes(t7, t8, 10);
  std::printf("Redis back: total over any 1 s from its return: %.2f .. %.2f %% of the limit\n",
              100 * low / kLimit, 100 * high / kLimit);
  std::tie(low, high) = series.Extremes(t7 + 20, t8, 50);
  std::printf("Redis back: total over any 5 s from 2 s after its return: %.2f .. %.2f %%\n",
              100 * low / kLimit, 100 * high / kLimit);
  std::printf("Redis back: shares settled after %.1f s\n",
              series.SettleSeconds(t7, t8, {0.6, 0.3, 0.1}));
  Shares("Redis back, last 3 s", series, t8 - 30, t8);
  for (auto& d : downloads) d.reset();
  for (auto& i : instances) i.reset();
  return 0;
}
