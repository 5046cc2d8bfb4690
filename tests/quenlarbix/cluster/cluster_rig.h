// A cluster on loopback for tests and the bench: a real redis-server on a free port, a Web server,
// and instances of the shaping service, each a proxy engine with its cluster member on an event
// loop of its own (three engines in one process: real sockets, a real Redis), and downloads that
// count what each instance lets through.
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../shaping_sim.h"
#include "../test_web_server.h"
#include "quenlarbix/cluster/clustered_engine.h"
#include "quenlarbix/control_handler.h"
#include "quenlarbix/shaping/proxy_engine.h"

namespace quenlarbix::cluster::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// What a shell command line prints on its standard output.
inline std::string CommandOutput(const std::string& line) {
  std::string out;
  if (FILE* pipe = popen(line.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

// Polls until `done`, for at most `most`.
template <class F>
bool Within(std::chrono::milliseconds most, F done) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline std::size_t LinesWith(const std::vector<std::string>& log, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

inline std::uint16_t FreeLoopbackPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// redis-server in the foreground, without persistence, on one port for its whole life so that a
// restart comes back where the instances look for it.
class RedisServer {
 public:
  // With `tls_args` (--tls-cert-file and the like) the port speaks TLS only.
  explicit RedisServer(std::string password = {}, std::vector<std::string> tls_args = {})
      : port_(FreeLoopbackPort()), password_(std::move(password)), tls_args_(std::move(tls_args)) {
    Start();
  }
  ~RedisServer() { Kill(); }

  std::uint16_t port() const { return port_; }
  bool running() const { return pid_ > 0; }

  void Start() {
    const std::string port = std::to_string(port_);
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<const char*> argv = {
          "redis-server", "--port", port.c_str(), "--bind",  "127.0.0.1", "--save",   "",
          "--appendonly", "no",     "--loglevel", "warning", "--logfile", "/dev/null"};
      if (!password_.empty()) {
        argv.push_back("--requirepass");
        argv.push_back(password_.c_str());
      }
      if (!tls_args_.empty()) {
        argv[2] = "0";
        for (const char* arg : {"--tls-port", port.c_str()}) argv.push_back(arg);
        for (const std::string& arg : tls_args_) argv.push_back(arg.c_str());
      }
      argv.push_back(nullptr);
      execvp("redis-server", const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    // Ready when it accepts.
    for (int i = 0; i < 200; ++i) {
      asio::io_context io;
      tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // A Redis that has stopped answering but keeps its connections: a slow one, to its clients.
  void Pause() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }

  // What redis-cli prints for `arguments` (words of a shell command line).
  std::string Cli(const std::string& arguments) const {
    const std::string auth = password_.empty() ? "" : " --no-auth-warning -a " + password_;
    return CommandOutput("redis-cli -p " + std::to_string(port_) + auth + " " + arguments);
  }

  // INFO's count of commands the server has run.
  std::uint64_t CommandsProcessed() const {
    const std::string out = Cli("INFO stats");
    const auto at = out.find("total_commands_processed:");
    return at == std::string::npos ? 0 : std::stoull(out.substr(at + 25));
  }

 private:
  std::uint16_t port_;
  std::string password_;
  std::vector<std::string> tls_args_;
  pid_t pid_ = -1;
};

// One instance: a proxy engine in a cluster, on its own event-loop thread.
class Instance {
 public:
  Instance(std::string name, std::uint16_t redis_port, std::string password = {},
           RedisTls tls = {}) {
    shaping::ProxySettings settings;
    settings.listen_address = "127.0.0.1";
    settings.listen_port = 0;
    auto proxy = std::make_unique<shaping::ProxyEngine>(io_, settings, [this](std::string_view l) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(l);
    });
    port_ = proxy->listen_endpoint()->port();
    ClusterOptions options;
    options.redis = {"127.0.0.1", redis_port};
    options.cluster_name = "rig";
    options.password = std::move(password);
    options.tls = std::move(tls);
    options.instance_name = std::move(name);
    shaping::WorkerGroup& core = proxy->group();
    engine_ = std::make_unique<ClusteredEngine>(std::move(proxy), core, options);
    thread_ = std::thread([this] { io_.run(); });
  }

  template <class F>
  auto OnLoop(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  ~Instance() {
    OnLoop([this] {
      engine_.reset();
      return 0;
    });
    work_.reset();
    thread_.join();
  }

  void Configure(const tarnovelle::driver::DriverConfig& config) {
    OnLoop([&] {
      engine_->SetConfig(config);
      engine_->SetShapingFlag(1);
      return 0;
    });
  }

  ClusterMember::Mode mode() {
    return OnLoop([this] { return engine_->member().mode(); });
  }
  std::size_t alive() {
    return OnLoop([this] { return engine_->member().alive(); });
  }
  std::string Report() {
    return OnLoop([this] { return engine_->ReadCluster(); });
  }
  // A request of the control device, as the service answers it.
  ControlOutcome Control(std::uint32_t code, std::uint32_t output_size) {
    return OnLoop([&] {
      return ControlHandler(*engine_).Handle(protocol::Request{code, output_size, {}});
    });
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }
  std::uint16_t port() const { return port_; }
  // Runs `f` with the instance's shaping core, on its event loop.
  template <class F>
  auto OnCore(F f) {
    return OnLoop([&] {
      shaping::ShapingCore& core = *engine_->engine().proxy_core();
      std::packaged_task<decltype(f(core))()> task([&] { return f(core); });
      auto result = task.get_future();
      core.loop().Post([&task] { task(); });
      return result.get();
    });
  }
  // Holds the event loop until `thaw` is ready: to the others the instance is dead, it neither
  // publishes nor sends.
  void Freeze(std::shared_future<void> thaw) {
    asio::post(io_, [thaw] { thaw.wait(); });
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::unique_ptr<ClusteredEngine> engine_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

inline tarnovelle::driver::DriverConfig SiteConfig(std::uint16_t web_port, std::uint32_t limit) {
  tarnovelle::driver::DriverConfig config{};
  config.server_port = htons(web_port);
  shaping::testing::AddSite(config, "a.test", limit);
  return config;
}

// Endless downloads through one instance; every byte read counts into `bytes`.
class Downloads {
 public:
  Downloads(std::uint16_t port, int flows, std::atomic<std::uint64_t>& bytes) {
    for (int i = 0; i < flows; ++i) {
      auto flow = std::make_shared<Flow>();
      flows_.push_back(flow);
      flow->thread = std::thread([flow, port, &bytes] {
        boost::system::error_code ec;
        flow->socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) return;
        const std::string request =
            "GET /bytes/100000000000 HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n";
        asio::write(flow->socket, asio::buffer(request), ec);
        char data[65536];
        while (!ec && !flow->stop) bytes += flow->socket.read_some(asio::buffer(data), ec);
      });
    }
  }
  ~Downloads() {
    for (auto& flow : flows_) {
      flow->stop = true;
      boost::system::error_code ignored;
      flow->socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    for (auto& flow : flows_) flow->thread.join();
  }

 private:
  struct Flow {
    asio::io_context io;
    tcp::socket socket{io};
    std::atomic<bool> stop{false};
    std::thread thread;
  };
  std::vector<std::shared_ptr<Flow>> flows_;
};

// Bytes per second each counter gained over `span`.
inline std::vector<double> RatesOver(std::vector<std::atomic<std::uint64_t>*> counters,
                                     std::chrono::milliseconds span) {
  std::vector<std::uint64_t> before;
  for (auto* c : counters) before.push_back(*c);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> rates;
  for (std::size_t i = 0; i < counters.size(); ++i) {
    rates.push_back(static_cast<double>(*counters[i] - before[i]) / seconds);
  }
  return rates;
}

}  // namespace quenlarbix::cluster::testing
