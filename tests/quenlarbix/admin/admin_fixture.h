// A proxy engine with its admin listener on the same event loop, a Web server behind it, and
// curl to reach either.
#pragma once

#include <sys/stat.h>

#include <regex>
#include <string>

#include "common/code_page.h"
#include "proxy_fixture.h"
#include "quenlarbix/admin/admin_engine.h"
#include "test_web_server.h"

namespace quenlarbix::admin::testing {

using namespace ::quenlarbix::shaping::testing;  // NOLINT

class AdminTest : public ProxyTest {
 protected:
  void TearDown() override {
    if (admin_) OnLoop([&] { admin_.reset(); });
    ProxyTest::TearDown();
  }

  // Starts the proxy, then the admin listener that `settings` ask for; false when it refused.
  bool StartBoth(shaping::ProxySettings settings) {
    StartProxy(settings);
    return OnLoop([&] {
      admin_ = StartAdminListener(
          io_, settings,
          [this](Figures& figures, ServiceFacts& facts) {
            Collect(engine_->group(), figures);
            facts.version = BuildVersion();
            facts.config_received = config_received_;
          },
          [this](std::string_view line) { log_ += std::string(line) + "\n"; });
      if (admin_) admin_port_ = admin_->endpoint()->port();
      return admin_ != nullptr;
    });
  }

  struct Answer {
    std::string status;
    std::string head;
    std::string body;
  };
  Answer Admin(const std::string& path, const std::string& options = "") {
    const auto body = dir_ / ("admin" + std::to_string(++fetches_));
    const auto head = dir_ / ("head" + std::to_string(fetches_));
    const std::string status =
        Shell("curl -s --max-time 10 " + options + " -D " + head.string() + " -o " + body.string() +
              " -w '%{http_code}' 'http://127.0.0.1:" + std::to_string(admin_port_) + path + "'");
    return {status, Slurp(head), Slurp(body)};
  }

  // The configuration the tests shape by: a.test with `limit`, and a site called by a Chinese
  // name, in the code page the records keep.
  void ConfigureSites(std::uint16_t upstream_port, std::uint32_t limit) {
    tdrv::DriverConfig config{};
    config.server_port = htons(upstream_port);
    AddSite(config, "a.test", limit);
    AddSite(config, tarnovelle::Utf8ToCp936(kChineseSite).c_str(), 65536);
    AddContentType(config, "text/plain", 0);
    config.large_file_limit = 1 << 20;
    config.file_length_threshold = 1 << 20;
    OnLoop([&] {
      config_received_ = static_cast<double>(time(nullptr));
      engine_->SetConfig(config);
      engine_->SetShapingFlag(1);
    });
  }

  // A Web server, the proxy in front of it shaping a.test to `limit`, the admin listener on
  // loopback.
  void StartShaped(std::uint32_t limit) {
    web_ = std::make_unique<TestWebServer>("web");
    shaping::ProxySettings settings;
    settings.admin_listen = "127.0.0.1:0";
    ASSERT_TRUE(StartBoth(settings)) << log_;
    ConfigureSites(web_->port(), limit);
  }

  static constexpr const char* kChineseSite = "例子.测试";

  std::unique_ptr<TestWebServer> web_;  // outlives the proxy, which TearDown ends

  std::unique_ptr<AdminServer> admin_;
  std::uint16_t admin_port_ = 0;
  std::string log_;
  std::optional<double> config_received_;  // set and read on the loop
};

// The value of one sample of the exposition, or -1 when it is missing.
inline double Sample(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

}  // namespace quenlarbix::admin::testing
