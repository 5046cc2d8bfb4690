// A proxy engine on its own event-loop thread, with helpers to reach it with curl or raw bytes.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "quenlarbix/shaping/proxy_engine.h"
#include "shaping_sim.h"

namespace quenlarbix::shaping::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// Runs a ProxyEngine on one event-loop thread and lets the test's own thread drive it. StartProxy
// creates the engine, learns its port and starts the thread; after that OnLoop posts a task and
// waits for its result, and Configure, Stats and TearDown go through it. OnLoop must not be called
// from the loop's own thread or before StartProxy, as nothing would then run the task. Curl and
// Raw reach the engine only through its port.
inline std::string Slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a shell command and returns what it printed.
inline std::string Shell(const std::string& command) {
  // Only standard output is caught. A failed popen gives an empty string and the exit status is
  // dropped, so callers judge by the output.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quenlarbix-e2e-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }

  // The engine belongs to its event loop; the test talks to it there.
  template <class F>
  auto OnLoop(F f) {
    // The future hands back the result of `f` and rethrows on the test's thread whatever it threw.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // Runs `f` with the engine's (first) shaping core, on that worker's loop.
  template <class F>
  auto OnCore(F f) {
    // The engine's loop stands still until the worker has run `f`, so an `f` that calls OnLoop
    // would wait forever.
    return OnLoop([&] {
      ShapingCore& core = engine_->core();
      std::packaged_task<decltype(f(core))()> task([&] { return f(core); });
      auto result = task.get_future();
      core.loop().Post([&task] { task(); });
      return result.get();
    });
  }

  void TearDown() override {
    // The engine is destroyed on its loop, so this needs the thread still running; only then may
    // the work guard go, which lets run() return and the join finish.
    if (engine_) OnLoop([&] { engine_.reset(); });
    work_.reset();
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_);
  }

  void StartProxy(ProxySettings settings = {}) {
    settings.listen_address = "127.0.0.1";
    // Port 0 lets the kernel pick a free one, read back below before the loop's thread starts.
    settings.listen_port = 0;
    engine_ = std::make_unique<ProxyEngine>(io_, settings);
    ASSERT_TRUE(engine_->Healthy());
    port_ = engine_->listen_endpoint()->port();
    thread_ = std::thread([this] { io_.run(); });
  }

  void Configure(std::uint16_t upstream_port, std::uint32_t site_limit = 0,
                 tdrv::ShapingFlag flag = 1) {
    tdrv::DriverConfig config{};
    // The port is stored in network byte order.
    config.server_port = htons(upstream_port);
    AddSite(config, "a.test", site_limit);
    OnLoop([&] {
      engine_->SetConfig(config);
      engine_->SetShapingFlag(flag);
    });
  }

  tdrv::TrafficStats Stats() {
    tdrv::TrafficStats stats{};
    OnLoop([&] { engine_->ReadStats(stats); });
    return stats;
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  struct Fetched {
    std::string status;
    std::string body;
  };
  Fetched Curl(const std::string& path, const std::string& options = "-H 'Host: a.test'") {
    // A new file for each fetch, so that a curl that wrote nothing yields an empty body and not
    // the one before.
    const auto file = dir_ / ("body" + std::to_string(++fetches_));
    const std::string status = Shell("curl -s --max-time 20 " + options + " -o " + file.string() +
                                     " -w '%{http_code}' '" + Url(path) + "'");
    return {status, Slurp(file)};
  }

  // Sends raw bytes on a fresh connection and returns everything until the proxy closes.
  std::string Raw(const std::string& bytes, std::chrono::milliseconds pause = {}) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(socket, asio::buffer(bytes));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    std::string reply;
    char data[4096];
    boost::system::error_code ec;
    while (true) {
      const std::size_t n = socket.read_some(asio::buffer(data), ec);
      // An orderly close and a reset both end the reading, and what came before is returned either
      // way.
      if (ec) break;
      reply.append(data, n);
    }
    return reply;
  }

  asio::io_context io_;
  // Keeps run() from returning while the loop has nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::unique_ptr<ProxyEngine> engine_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::filesystem::path dir_;
  int fetches_ = 0;
};

}  // namespace quenlarbix::shaping::testing
