// The admin listener as an administrator reaches it: curl against a running proxy engine, a
// credentials file for a listener beyond loopback, promtool on a scrape taken under load.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "admin_fixture.h"

namespace quenlarbix::admin::testing {
namespace {

std::string WriteFile(const std::filesystem::path& file, const std::string& text, mode_t mode) {
  std::ofstream(file, std::ios::binary) << text;
  chmod(file.c_str(), mode);
  return file.string();
}

TEST_F(AdminTest, ServesThePageTheFiguresAndTheMetricsAndNothingElse) {
  shaping::ProxySettings settings;
  settings.admin_listen = "127.0.0.1:0";
  ASSERT_TRUE(StartBoth(settings));
  EXPECT_NE(log_.find("admin listener on 127.0.0.1 port"), std::string::npos) << log_;

  struct Case {
    std::string options;
    std::string path;
    std::string status;
    std::string content_type;  // empty: not looked at
    std::string body_has;
  };
  const Case cases[] = {
      {"", "/", "200", "text/html; charset=utf-8", "<svg id=\"graph-out\""},
      {"", "/?from=bookmark", "200", "text/html; charset=utf-8", "/status.json"},
      {"", "/status.json", "200", "application/json", "\"sites\":["},
      {"", "/metrics", "200", "text/plain; version=0.0.4; charset=utf-8", "quenlarbix_build_info"},
      {"-I", "/metrics", "200", "text/plain; version=0.0.4; charset=utf-8", ""},
      {"", "/metrics/", "404", "", ""},
      {"", "/../etc/passwd", "404", "", ""},
      {"-X POST", "/metrics", "405", "", ""},
      {"-X PUT -d x", "/status.json", "405", "", ""},
      {"-X DELETE", "/", "405", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " " + c.path);
    const Answer answer = Admin(c.path, c.options);
    EXPECT_EQ(answer.status, c.status);
    if (!c.content_type.empty()) {
      EXPECT_NE(answer.head.find("Content-Type: " + c.content_type + "\r\n"), std::string::npos)
          << answer.head;
    }
    EXPECT_NE(answer.body.find(c.body_has), std::string::npos);
    if (c.options == "-I") {
      EXPECT_NE(answer.head.find("Content-Length: "), std::string::npos);
    }
  }
  // The page needs nothing from anywhere but this listener.
  const Answer page = Admin("/");
  for (const char* outside : {"https://", "//cdn", "<link", "src=", "import "}) {
    EXPECT_EQ(page.body.find(outside), std::string::npos) << outside;
  }
  EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
}

TEST_F(AdminTest, BeyondLoopbackEveryRequestWithoutTheCredentialsGets401AndLearnsNothing) {
  shaping::ProxySettings settings;
  settings.admin_listen = "0.0.0.0:0";
  settings.admin_credentials = WriteFile(dir_ / "admin.credentials", "watcher:s3cret pass\n", 0600);
  ASSERT_TRUE(StartBoth(settings)) << log_;
  EXPECT_NE(log_.find("asks for HTTP basic authentication, credentials from " +
                      settings.admin_credentials),
            std::string::npos)
      << log_;

  const std::string refusals[] = {
      "",
      "-u watcher:wrong",
      "-u watcher:s3cret",  // a prefix of the password
      "-u watcher:s3cret\\ passX",
      "-u Watcher:s3cret\\ pass",
      "-u other:s3cret\\ pass",
      "-H 'Authorization: Bearer d2F0Y2hlcjpzM2NyZXQgcGFzcw=='",
      "-H 'Authorization: Basic'",
      "-H 'Authorization: Basic d2F0Y2hlcjpzM2NyZXQgcGFzcw'",  // the token less its padding
  };
  std::string first_head;
  for (const std::string& credentials : refusals) {
    for (const char* request :
         {"/", "/status.json", "/metrics", "/nothing-here", "-X POST /metrics"}) {
      std::string path = request;
      std::string options = credentials;
      if (path.starts_with("-X POST ")) {
        options += " -X POST";
        path = path.substr(8);
      }
      SCOPED_TRACE(options + " " + path);
      const Answer answer = Admin(path, options);
      EXPECT_EQ(answer.status, "401");
      EXPECT_EQ(answer.body, "401 Unauthorized\n");
      EXPECT_NE(answer.head.find("WWW-Authenticate: Basic realm=\"quenlarbix\""),
                std::string::npos);
      // The same answer whatever was asked: no path, method or version shows through.
      std::string head = answer.head;
      head = std::regex_replace(head, std::regex("Date: [^\r]*\r\n"), "");
      if (first_head.empty()) first_head = head;
      EXPECT_EQ(head, first_head);
    }
  }
  EXPECT_EQ(first_head.find("1.0"), std::string::npos);

  const Answer allowed = Admin("/metrics", "-u 'watcher:s3cret pass'");
  EXPECT_EQ(allowed.status, "200");
  EXPECT_NE(
      allowed.body.find("quenlarbix_build_info{version=\"" + std::string(BuildVersion()) + "\"} 1"),
      std::string::npos);
}

TEST(AdminListenerStart, StaysOffRatherThanListenBeyondLoopbackWithoutSafeCredentials) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quenlarbix-admin-start-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string listen;
    std::string credentials;
    std::string log_has;
  };
  const Case cases[] = {
      {"", "", "admin listener off (admin_listen is empty)"},
      {"0.0.0.0:0", "", "needs credentials, but no admin_credentials file is set"},
      {"0.0.0.0:0", (dir / "missing").string(), "cannot open"},
      {"[::]:0", WriteFile(dir / "shared", "a:b\n", 0644), "can be read by others than its owner"},
      {"0.0.0.0:0", WriteFile(dir / "group", "a:b\n", 0640),
       "can be read by others than its owner"},
      {"0.0.0.0:0", WriteFile(dir / "empty", "", 0600), "holds no \"user:password\" line"},
      {"0.0.0.0:0", WriteFile(dir / "nopass", "a:\n", 0600), "holds no \"user:password\" line"},
      {"0.0.0.0:0", dir.string(), "is not a regular file"},
  };
  boost::asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen + " " + c.credentials);
    shaping::ProxySettings settings;
    settings.admin_listen = c.listen;
    settings.admin_credentials = c.credentials;
    std::string log;
    const auto server = StartAdminListener(
        io, settings, [](Figures&, ServiceFacts&) {},
        [&](std::string_view line) { log += std::string(line) + "\n"; });
    EXPECT_EQ(server, nullptr);
    EXPECT_NE(log.find(c.log_has), std::string::npos) << log;
    // --check names the same fault before a start would meet it.
    const auto problem = AdminListenerProblem(settings);
    if (c.listen.empty()) {
      EXPECT_FALSE(problem);
    } else {
      ASSERT_TRUE(problem);
      EXPECT_NE(problem->find(c.log_has), std::string::npos) << *problem;
    }
  }
  shaping::ProxySettings fine;
  fine.admin_listen = "0.0.0.0:0";
  fine.admin_credentials = WriteFile(dir / "fine", "a:b\n", 0600);
  EXPECT_FALSE(AdminListenerProblem(fine));
  fine.admin_listen = "127.0.0.1:0";
  fine.admin_credentials.clear();
  EXPECT_FALSE(AdminListenerProblem(fine));
  std::filesystem::remove_all(dir);
}

TEST_F(AdminTest, WaitsForItsPortWhileItIsTakenAndThenServes) {
  StartProxy();
  asio::io_context other;
  auto blocker =
      std::make_unique<tcp::acceptor>(other, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  admin_port_ = blocker->local_endpoint().port();
  shaping::ProxySettings settings;
  settings.admin_listen = "127.0.0.1:" + std::to_string(admin_port_);
  OnLoop([&] {
    admin_ = StartAdminListener(
        io_, settings, [this](Figures& f, ServiceFacts&) { Collect(engine_->group(), f); },
        [this](std::string_view line) { log_ += std::string(line) + "\n"; },
        std::chrono::milliseconds(50));
    return 0;
  });
  ASSERT_NE(admin_, nullptr);
  EXPECT_NE(OnLoop([&] { return log_; }).find("trying again every few seconds"), std::string::npos);

  blocker.reset();
  std::string log;
  for (int i = 0; i < 100 && log.find("admin listener on") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = OnLoop([&] { return log_; });
  }
  EXPECT_NE(log.find("admin listener on 127.0.0.1 port " + std::to_string(admin_port_)),
            std::string::npos)
      << log;
  EXPECT_EQ(Admin("/metrics").status, "200");
}

TEST(AdminListenerStart, TakesAddressAndPortInEveryFormAndRejectsTheRest) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {{"127.0.0.1:8001", true},  {"[::1]:8001", true},
                        {"0.0.0.0:0", true},       {"", true},
                        {"127.0.0.1", false},      {"::1:8001", false},
                        {"localhost:8001", false}, {"127.0.0.1:65536", false},
                        {"[::1]8001", false},      {"127.0.0.1:x", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> problems;
    const auto settings = shaping::ParseProxySettings("admin_listen = " + c.text + "\n", &problems);
    EXPECT_EQ(problems.empty(), c.valid);
    EXPECT_EQ(settings.admin_listen, c.valid ? c.text : "127.0.0.1:8001");
  }
}

TEST_F(AdminTest, AScrapeUnderShapedLoadPassesPromtoolAndItsCountersAddUp) {
  constexpr std::uint32_t kLimit = 256 * 1024;
  StartShaped(kLimit);
  if (HasFatalFailure()) return;

  constexpr int kDownloads = 3;
  constexpr std::size_t kBody = 300 * 1024;
  std::vector<std::thread> downloads;
  for (int i = 0; i < kDownloads; ++i) {
    downloads.emplace_back([&] { Curl("/bytes/" + std::to_string(kBody)); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const Answer scrape = Admin("/metrics");
  // A flow between two grants is writing, not waiting: on a busy machine one scrape may find all
  // three writing, so a few more are taken while the downloads go on.
  double most_waiting = Sample(scrape.body, "quenlarbix_site_waiting_flows{site=\"a.test\"}");
  for (int i = 0; i < 10 && most_waiting < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    most_waiting = std::max(most_waiting, Sample(Admin("/metrics").body,
                                                 "quenlarbix_site_waiting_flows{site=\"a.test\"}"));
  }
  for (auto& d : downloads) d.join();
  ASSERT_EQ(scrape.status, "200");

  // Under load: the downloads are open and wait their turns at the site's limit.
  EXPECT_EQ(Sample(scrape.body, "quenlarbix_site_connections{site=\"a.test\"}"), kDownloads);
  EXPECT_GE(most_waiting, 1);
  EXPECT_EQ(Sample(scrape.body, "quenlarbix_site_limit_bytes_per_second{site=\"a.test\"}"), kLimit);
  EXPECT_EQ(Sample(scrape.body, std::string("quenlarbix_site_limit_bytes_per_second{site=\"") +
                                    kChineseSite + "\"}"),
            65536);
  EXPECT_EQ(Sample(scrape.body, "quenlarbix_shaping_enabled"), 1);
  // One address holds the three: counted in the histogram's buckets from 4 up, never by name.
  EXPECT_EQ(Sample(scrape.body, "quenlarbix_visitor_connections_count"), 1);
  EXPECT_EQ(Sample(scrape.body, "quenlarbix_visitor_connections_sum"), kDownloads);
  EXPECT_EQ(Sample(scrape.body, "quenlarbix_visitor_connections_bucket{le=\"2\"}"), 0);
  EXPECT_EQ(Sample(scrape.body, "quenlarbix_visitor_connections_bucket{le=\"4\"}"), 1);
  EXPECT_EQ(scrape.body.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(Sample(scrape.body, "quenlarbix_pool_limit_bytes_per_second{pool=\"large_file\"}"),
            1 << 20);
  const double sent = Sample(scrape.body, "quenlarbix_site_sent_bytes_total{site=\"a.test\"}");
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, kDownloads * kBody);

  const auto file = dir_ / "scrape.txt";
  std::ofstream(file, std::ios::binary) << scrape.body;
  if (Shell("command -v promtool").empty()) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  const std::string verdict =
      Shell("promtool check metrics < " + file.string() + " 2>&1; echo rc=$?");
  EXPECT_EQ(verdict, "rc=0\n") << verdict;

  // The Grafana dashboard asks only for series that exist.
  const std::string dashboard = Slurp(TARNOVELLE_SOURCE_DIR "/packaging/grafana-quenlarbix.json");
  const std::regex metric("quenlarbix_[a-z_]+");
  int asked = 0;
  for (auto it = std::sregex_iterator(dashboard.begin(), dashboard.end(), metric);
       it != std::sregex_iterator(); ++it, ++asked) {
    const bool found = scrape.body.find("\n" + it->str() + "{") != std::string::npos ||
                       scrape.body.find("\n" + it->str() + " ") != std::string::npos;
    EXPECT_TRUE(found) << it->str();
  }
  EXPECT_GE(asked, 6);

  // Once the downloads are done every byte of them is counted, heads included, and nothing twice.
  const Answer after = Admin("/metrics");
  const double total = Sample(after.body, "quenlarbix_site_sent_bytes_total{site=\"a.test\"}");
  EXPECT_GT(total, kDownloads * kBody);
  EXPECT_LT(total, kDownloads * (kBody + 512));
  EXPECT_GE(Sample(after.body, "quenlarbix_sent_bytes_total"), total);
  EXPECT_GT(Sample(after.body, "quenlarbix_received_bytes_total"), 0);
  EXPECT_EQ(Sample(after.body, "quenlarbix_connections"), 0);
}

}  // namespace
}  // namespace quenlarbix::admin::testing
