// What the per-visitor-address limit costs Redis: three instances, each with N active visitor
// addresses (a tenth of them shared with the next instance), one Redis on loopback. Prints, per
// instance and second, the commands and the bytes Redis read and wrote, and Redis's CPU time.
// Built and run by hand (`cmake --build build --target cluster_visitors_bench`, then
// build/bench/cluster_visitors_bench, about 40 s), never by CI.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "cluster_rig.h"

namespace {

using namespace quenlarbix::cluster::testing;
using namespace std::chrono_literals;

double Field(const std::string& info, const std::string& name) {
  const auto at = info.find(name + ":");
  return at == std::string::npos ? 0 : std::stod(info.substr(at + name.size() + 1));
}

struct Sample {
  double commands, in, out, cpu;
};

Sample Read(const RedisServer& redis) {
  const std::string stats = redis.Cli("INFO stats");
  const std::string cpu = redis.Cli("INFO cpu");
  return {Field(stats, "total_commands_processed"), Field(stats, "total_net_input_bytes"),
          Field(stats, "total_net_output_bytes"),
          Field(cpu, "used_cpu_sys") + Field(cpu, "used_cpu_user")};
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  constexpr int kInstances = 3;
  RedisServer redis;
  std::vector<std::unique_ptr<Instance>> instances;
  auto config = SiteConfig(1, 0);  // no Web server: only the addresses matter
  config.per_ip_limit = 100'000;
  for (int i = 0; i < kInstances; ++i) {
    instances.push_back(std::make_unique<Instance>(std::string(1, 'a' + i), redis.port()));
    instances.back()->Configure(config);
  }
  std::printf("%8s %10s %12s %12s %10s %8s %12s\n", "visitors", "commands/s", "to Redis B/s",
              "from Redis B/s", "Redis CPU", "shared", "ms/period");
  for (const std::uint32_t n : {0u, 1u, 1000u, 10'000u, 20'000u}) {
    // Each instance holds n addresses; the last tenth of one's are the first of the next one's.
    std::vector<std::vector<quenlarbix::shaping::ClientTable::Lease>> leases(kInstances);
    const std::uint32_t stride = n - n / 10;
    for (int i = 0; i < kInstances; ++i) {
      instances[i]->OnCore([&](quenlarbix::shaping::ShapingCore& core) {
        for (std::uint32_t j = 0; j < n; ++j) {
          leases[i].push_back(core.clients().Acquire(
              quenlarbix::shaping::ClientKeyFromV4(0x0a000000 + i * stride + j)));
        }
        return 0;
      });
    }
    // Every address sends a byte every 50 ms: all of them stay active.
    std::atomic<bool> stop{false};
    std::thread pump([&] {
      while (!stop) {
        for (int i = 0; i < kInstances; ++i) {
          instances[i]->OnCore([&](quenlarbix::shaping::ShapingCore&) {
            for (auto& lease : leases[i]) lease.bucket()->Take(1);
            return 0;
          });
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    std::this_thread::sleep_for(1500ms);
    const Sample before = Read(redis);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const Sample after = Read(redis);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() *
        kInstances;
    const auto report = nlohmann::json::parse(instances[1]->Report());
    // What one period's lists cost the instance itself: the look at its table, the list, its
    // bytes, and the comparison with two others' lists as long as its own.
    const double instance_ms = instances[1]->OnCore([&](quenlarbix::shaping::ShapingCore& core) {
      quenlarbix::cluster::CoreVisitors visitors;
      std::vector<quenlarbix::cluster::ActiveVisitor> active;
      visitors.Collect(core, active);
      for (auto& lease : leases[1]) lease.bucket()->Take(1);
      active.clear();
      const auto t0 = std::chrono::steady_clock::now();
      visitors.Collect(core, active);
      const auto list = quenlarbix::cluster::VisitorList(std::move(active));
      [[maybe_unused]] const std::string bytes = quenlarbix::cluster::EncodeVisitors(list);
      const std::vector<std::vector<quenlarbix::cluster::VisitorHash>> others = {list, list};
      [[maybe_unused]] const auto split = quenlarbix::cluster::SplitVisitors(list, others);
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
          .count();
    });
    std::printf("%8u %10.1f %12.0f %12.0f %9.2f%% %8d %12.2f\n", n,
                (after.commands - before.commands - 2) / seconds, (after.in - before.in) / seconds,
                (after.out - before.out) / seconds, (after.cpu - before.cpu) / seconds * 100,
                report.value("shared_visitors", 0), instance_ms);
    stop = true;
    pump.join();
    for (int i = 0; i < kInstances; ++i) {
      instances[i]->OnCore([&](quenlarbix::shaping::ShapingCore&) {
        leases[i].clear();
        return 0;
      });
    }
  }
}
