// TLS between the cluster and Redis, against a real redis-server with a TLS port and
// certificates that the openssl command makes for each run: the claims go through TLS, and no
// byte of a command goes to a Redis that has not proved who it is.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cluster_rig.h"
#include "quenlarbix/cluster/tls_bridge.h"

namespace quenlarbix::cluster::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Mode = ClusterMember::Mode;

bool Run(const fs::path& dir, const std::string& line) {
  const std::string full = "cd '" + dir.string() + "' && " + line + " >/dev/null 2>&1";
  return std::system(full.c_str()) == 0;
}

// Two CAs and the certificates the cases need, made once for the whole run.
class Certificates {
 public:
  Certificates() {
    char name[] = "/tmp/redis-tls-test-XXXXXX";
    dir_ = mkdtemp(name);
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    const std::string server_names = "DNS:redis.test,IP:127.0.0.1";
    const auto ca = [&](const std::string& n) {
      return Run(dir_, "openssl req -x509 " + key + " -keyout " + n + ".key -out " + n +
                           ".pem -days 2 -subj '/CN=" + n + "'");
    };
    const auto leaf = [&](const std::string& n, const std::string& names, int days) {
      return Run(dir_, "printf 'subjectAltName=" + names + "\\n' > " + n + ".ext && openssl req " +
                           key + " -keyout " + n + ".key -out " + n + ".csr -subj /CN=" + n +
                           " && openssl x509 -req -in " + n +
                           ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days " +
                           std::to_string(days) + " -extfile " + n + ".ext -out " + n + ".pem");
    };
    made_ = ca("ca") && ca("other-ca") && leaf("server", server_names, 2) &&
            leaf("expired", server_names, -1) && leaf("client", "DNS:client.test", 2) &&
            Run(dir_, "openssl req -x509 " + key +
                          " -keyout self.key -out self.pem -days 2 -subj /CN=redis.test "
                          "-addext subjectAltName=" +
                          server_names);
    for (const char* k : {"ca", "other-ca", "server", "expired", "client", "self"}) {
      chmod(Path(std::string(k) + ".key").c_str(), 0600);
    }
  }
  ~Certificates() { fs::remove_all(dir_); }

  bool made() const { return made_; }
  std::string Path(const std::string& file) const { return (dir_ / file).string(); }
  const fs::path& dir() const { return dir_; }

  // What redis-server needs to speak TLS with `leaf`'s certificate, asking clients for theirs
  // when `client_certificates`.
  std::vector<std::string> RedisArgs(const std::string& leaf, bool client_certificates) const {
    return {"--tls-cert-file",    Path(leaf + ".pem"),
            "--tls-key-file",     Path(leaf + ".key"),
            "--tls-ca-cert-file", Path("ca.pem"),
            "--tls-auth-clients", client_certificates ? "yes" : "no"};
  }

 private:
  fs::path dir_;
  bool made_ = false;
};

class RedisTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    certs_ = new Certificates;
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(certs_->made()) << "the openssl command could not make the test certificates";
    // The bridge's private directories go here, where the test can look for what is left.
    sockets_ = certs_->dir() / ("sockets-" + std::to_string(++runs_));
    fs::create_directory(sockets_);
    unsetenv("RUNTIME_DIRECTORY");
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", sockets_.c_str(), 1);
  }

  // The TLS the settings' keys ask for, to Redis on loopback: trusting `ca`, verifying
  // `server_name` (empty: the address), with a client certificate or without.
  static RedisTls Tls(const std::string& ca, const std::string& server_name = {},
                      bool client_certificate = false) {
    shaping::ProxySettings settings;
    settings.cluster_redis_tls = {true, certs_->Path(ca), server_name,
                                  client_certificate ? certs_->Path("client.pem") : "",
                                  client_certificate ? certs_->Path("client.key") : ""};
    RedisTls tls;
    std::string problem;
    EXPECT_TRUE(RedisTlsFrom(settings, "127.0.0.1", &tls, &problem)) << problem;
    return tls;
  }
  // What redis-cli prints for `arguments`, over TLS with the client certificate.
  static std::string Cli(const RedisServer& redis, const std::string& arguments) {
    const std::string line = "redis-cli --tls --cacert " + certs_->Path("ca.pem") + " --cert " +
                             certs_->Path("client.pem") + " --key " + certs_->Path("client.key") +
                             " -p " + std::to_string(redis.port()) +
                             " -a secret --no-auth-warning " + arguments;
    return CommandOutput(line);
  }
  bool NothingLeftInSockets() const { return fs::is_empty(sockets_); }

  static Certificates* certs_;
  static int runs_;
  fs::path sockets_;
};
Certificates* RedisTlsTest::certs_ = nullptr;
int RedisTlsTest::runs_ = 0;

TEST_F(RedisTlsTest, InstancesShareThroughTlsAndFallBackWhenRedisGoes) {
  // A Redis that wants the password and a client certificate; the name verified is the host of
  // cluster_redis, an IP address in the certificate.
  RedisServer redis("secret", certs_->RedisArgs("server", true));
  Instance a("a", redis.port(), "secret", Tls("ca.pem", "", true));
  auto b = std::make_unique<Instance>("b", redis.port(), "secret", Tls("ca.pem", "", true));
  const auto both = [&](Mode mode, std::size_t alive) {
    return a.mode() == mode && b->mode() == mode && a.alive() == alive && b->alive() == alive;
  };
  ASSERT_TRUE(Within(5s, [&] { return both(Mode::kShared, 2); }))
      << ::testing::PrintToString(a.Log());
  // hiredis has its connection: the socket it came through, and its directory, are gone.
  EXPECT_TRUE(NothingLeftInSockets());
  EXPECT_EQ(nlohmann::json::parse(a.Report())["redis_tls"], true) << "for tarnovelle-ctl status";

  // Redis's end of the TLS session closes; hiredis's end follows, and the existing fall-back.
  redis.Kill();
  ASSERT_TRUE(
      Within(3s, [&] { return a.mode() == Mode::kFallback && b->mode() == Mode::kFallback; }));
  EXPECT_EQ(LinesWith(a.Log(), "does not answer"), 1u);
  redis.Start();
  ASSERT_TRUE(Within(5s, [&] { return both(Mode::kShared, 2); }));

  // An instance that stops takes its claim away through the session as it goes (an expired
  // claim would stay in the hash for 30 s).
  const auto has_b = [&] { return Cli(redis, "HEXISTS quenlarbix:{rig}:claims b"); };
  ASSERT_EQ(has_b(), "1\n");
  b.reset();
  EXPECT_TRUE(Within(5s, [&] { return has_b() == "0\n"; }));
}

// The service stops its event loop before its engine goes: the last word still reaches Redis.
TEST_F(RedisTlsTest, AStoppedServiceTakesItsClaimAwayAfterItsLoopHasEnded) {
  RedisServer redis("secret", certs_->RedisArgs("server", true));
  asio::io_context io;
  shaping::ProxySettings settings;
  settings.listen_address = "127.0.0.1";
  settings.listen_port = 0;
  auto proxy = std::make_unique<shaping::ProxyEngine>(io, settings, [](std::string_view) {});
  shaping::WorkerGroup& group = proxy->group();
  ClusterOptions options{.redis = {"127.0.0.1", redis.port()},
                         .password = "secret",
                         .tls = Tls("ca.pem", "", true),
                         .cluster_name = "solo",
                         .instance_name = "s"};
  auto engine = std::make_unique<ClusteredEngine>(std::move(proxy), group, options);
  for (int i = 0; i < 250 && engine->member().mode() != Mode::kShared; ++i) io.run_for(20ms);
  ASSERT_EQ(engine->member().mode(), Mode::kShared);
  const auto has_s = [&] { return Cli(redis, "HEXISTS quenlarbix:{solo}:claims s"); };
  ASSERT_EQ(has_s(), "1\n");
  io.stop();
  engine.reset();
  EXPECT_TRUE(Within(5s, [&] { return has_s() == "0\n"; }));
}

// The bridge's buffers are smaller than what goes through it, both ways.
TEST_F(RedisTlsTest, CarriesCommandsAndRepliesLargerThanItsBuffers) {
  RedisServer redis({}, certs_->RedisArgs("server", false));
  asio::io_context io;
  RedisLink::Options options;
  options.address = {"127.0.0.1", redis.port()};
  options.tls = Tls("ca.pem", "redis.test");
  options.timeout = 5s;
  std::string value(1 << 20, '\0');
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7919 % 251);
  std::string got;
  RedisLink link(io, options, [&](bool up, const std::string& why) {
    if (!up) {
      ADD_FAILURE() << why;
      io.stop();
      return;
    }
    link.Send({"SET", "big", value}, nullptr);
    link.Send({"GET", "big"}, [&](const redisReply* reply) {
      if (reply != nullptr && reply->type == REDIS_REPLY_STRING) got.assign(reply->str, reply->len);
      io.stop();
    });
  });
  link.Start();
  io.run_for(10s);
  EXPECT_TRUE(got == value) << "got " << got.size() << " bytes";
}

// Each Redis fails the check in its own way; the instance says why, once, keeps whole limits as
// it does when Redis is unreachable, and its password never leaves it.
TEST_F(RedisTlsTest, RefusesARedisThatCannotProveItself) {
  struct Case {
    const char* what;
    const char* redis_certificate;  // empty: a plain Redis
    const char* ca_file;
    const char* server_name;
    const char* logged;
  };
  const Case cases[] = {
      {"a chain of another CA", "server", "other-ca.pem", "",
       "self-signed certificate in certificate chain"},
      {"another name", "server", "ca.pem", "other.test", "hostname mismatch"},
      {"another IP address", "server", "ca.pem", "127.0.0.2", "IP address mismatch"},
      {"an expired certificate", "expired", "ca.pem", "", "certificate has expired"},
      {"a self-signed certificate", "self", "ca.pem", "", "self-signed certificate"},
      {"plain Redis", "", "ca.pem", "", "no TLS handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string leaf = c.redis_certificate;
    RedisServer redis({},
                      leaf.empty() ? std::vector<std::string>{} : certs_->RedisArgs(leaf, false));
    Instance a("a", redis.port(), "secret", Tls(c.ca_file, c.server_name));
    ASSERT_TRUE(Within(5s, [&] { return LinesWith(a.Log(), "cannot reach Redis") > 0; }));
    // A few more tries fail the same way, and say nothing more.
    std::this_thread::sleep_for(700ms);
    const auto log = a.Log();
    EXPECT_EQ(LinesWith(log, "cannot reach Redis"), 1u) << ::testing::PrintToString(log);
    EXPECT_EQ(LinesWith(log, c.logged), 1u) << ::testing::PrintToString(log);
    EXPECT_EQ(a.mode(), Mode::kAlone);
    EXPECT_TRUE(NothingLeftInSockets());
    if (leaf.empty()) {
      const std::string stats = redis.Cli("INFO commandstats");
      for (const char* command : {"cmdstat_auth", "cmdstat_eval", "cmdstat_hset"}) {
        EXPECT_EQ(stats.find(command), std::string::npos) << stats;
      }
    }
  }
}

// What quenlarbix.conf says about TLS, as the start and --check take it.
TEST_F(RedisTlsTest, SettingsThatCannotWorkAreSaidWhy) {
  const std::string dir = certs_->dir().string();
  { std::ofstream(dir + "/junk.pem") << "not a certificate\n"; }
  fs::copy_file(certs_->Path("client.key"), dir + "/open.key",
                fs::copy_options::overwrite_existing);
  chmod((dir + "/open.key").c_str(), 0644);
  struct Case {
    std::string conf;     // after cluster_redis = 127.0.0.1:6379, with {d} for the directory
    std::string problem;  // empty: the options are usable
    std::string server_name = "127.0.0.1";
  };
  const Case cases[] = {
      {"", ""},
      {"cluster_redis_tls = on", ""},  // the system's store
      {"cluster_redis_tls = on\ncluster_redis_ca_file = {d}/ca.pem\n"
       "cluster_redis_server_name = redis.test",
       "", "redis.test"},
      {"cluster_redis_tls = on\ncluster_redis_ca_file = {d}/ca.pem\n"
       "cluster_redis_cert_file = {d}/client.pem\ncluster_redis_key_file = {d}/client.key",
       ""},
      {"cluster_redis_ca_file = {d}/ca.pem",
       "cluster_redis_ca_file is set but cluster_redis_tls is off"},
      {"cluster_redis_key_file = {d}/client.key",
       "cluster_redis_key_file is set but cluster_redis_tls is off"},
      {"cluster_redis_tls = on\ncluster_redis_cert_file = {d}/client.pem", "go together"},
      {"cluster_redis_tls = on\ncluster_redis_ca_file = {d}/missing.pem", "cluster_redis_ca_file"},
      {"cluster_redis_tls = on\ncluster_redis_ca_file = {d}/junk.pem",
       "holds no usable certificate"},
      {"cluster_redis_tls = on\ncluster_redis_cert_file = {d}/client.pem\n"
       "cluster_redis_key_file = {d}/open.key",
       "cluster_redis_key_file"},
      {"cluster_redis_tls = on\ncluster_redis_cert_file = {d}/client.pem\n"
       "cluster_redis_key_file = {d}/server.key",
       "key values mismatch"},
  };
  for (const Case& c : cases) {
    std::string conf = "cluster_redis = 127.0.0.1:6379\ninstance_name = a\n" + c.conf + "\n";
    for (auto at = conf.find("{d}"); at != std::string::npos; at = conf.find("{d}")) {
      conf.replace(at, 3, dir);
    }
    SCOPED_TRACE(conf);
    std::vector<std::string> parse_problems;
    const auto settings = shaping::ParseProxySettings(conf, &parse_problems);
    EXPECT_TRUE(parse_problems.empty()) << ::testing::PrintToString(parse_problems);
    std::string problem;
    const auto options = ClusterOptionsFrom(settings, &problem);
    if (c.problem.empty()) {
      ASSERT_TRUE(options) << problem;
      const bool tls = conf.find("cluster_redis_tls = on") != std::string::npos;
      EXPECT_EQ(options->tls.on(), tls);
      if (tls) {
        EXPECT_EQ(options->tls.server_name, c.server_name);
      }
    } else {
      EXPECT_FALSE(options);
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
  }
  std::vector<std::string> problems;
  shaping::ParseProxySettings("cluster_redis_server_name = a b\ncluster_redis_tls = maybe\n",
                              &problems);
  EXPECT_EQ(problems.size(), 2u);
}

// The session is made once, at the start: a reload may not pretend to change it.
TEST_F(RedisTlsTest, AReloadThatChangesTheTlsIsRefused) {
  asio::io_context io;
  shaping::ProxySettings settings;
  settings.listen_address = "127.0.0.1";
  settings.listen_port = 0;
  shaping::ProxyEngine engine(io, settings, [](std::string_view) {});
  using Tls = shaping::ProxySettings::RedisTls;
  for (std::string Tls::*file :
       {&Tls::ca_file, &Tls::server_name, &Tls::cert_file, &Tls::key_file}) {
    shaping::ProxySettings changed = settings;
    changed.cluster_redis_tls.on = file == &Tls::ca_file;
    changed.cluster_redis_tls.*file = "x";
    std::string why;
    EXPECT_FALSE(engine.Reload(changed, &why));
    EXPECT_NE(why.find("cluster_"), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace quenlarbix::cluster::testing
