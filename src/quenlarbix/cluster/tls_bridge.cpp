#include "quenlarbix/cluster/tls_bridge.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "quenlarbix/private_directory.h"
#include "quenlarbix/shaping/proxy_settings.h"

namespace quenlarbix::cluster {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
using Local = asio::local::stream_protocol;

namespace {

constexpr const char* kSystemStore = "/etc/ssl/certs";
constexpr std::size_t kMaxPemBytes = 1 << 20;  // a whole system bundle is about 200 KB
constexpr std::size_t kMaxKeyBytes = 65536;
// Per direction: a claims reply of a large cluster fits, and a stalled side holds no more.
constexpr std::size_t kBufferBytes = 16384;
constexpr std::string_view kSocketName = "/redis";

// Where the private directory goes: the service's runtime directory under systemd, else the
// user's, else $TMPDIR, else /tmp; mkdtemp makes it 0700 wherever it is. A base too long for
// a socket's path is passed over.
std::string SocketBase() {
  constexpr std::size_t room =
      sizeof(sockaddr_un::sun_path) - sizeof("/quenlarbix-redis-XXXXXX") - kSocketName.size() - 1;
  for (const char* name : {"RUNTIME_DIRECTORY", "XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') continue;
    std::string dir(value);
    // systemd puts a colon between the directories of a unit that has several.
    if (std::strcmp(name, "RUNTIME_DIRECTORY") == 0) dir = dir.substr(0, dir.find(':'));
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.size() <= room) return dir;
  }
  return "/tmp";
}

bool Fail(std::string* problem, std::string what) {
  *problem = std::move(what);
  return false;
}

class Session final : public TlsBridge, public std::enable_shared_from_this<Session> {
 public:
  Session(asio::io_context& io, const RedisTls& tls, Ready ready)
      : io_(io),
        context_(tls.context),
        server_name_(tls.server_name),
        tls_(io, *context_),
        acceptor_(io),
        unix_(io),
        linger_(io),
        ready_(std::move(ready)) {}

  ~Session() override { RemoveDirectory(); }

  void Start(const asio::ip::tcp::endpoint& endpoint) {
    if (!NameTheServer()) {
      asio::post(io_, [self = shared_from_this()] {
        self->GiveUp("cannot verify the name " + self->server_name_);
      });
      return;
    }
    tls_.lowest_layer().async_connect(endpoint, [self = shared_from_this()](const error_code& ec) {
      if (self->closed_) return;
      if (ec) return self->GiveUp(ec.message());
      self->tls_.async_handshake(ssl::stream_base::client, [self](const error_code& ec) {
        if (self->closed_) return;
        if (ec) return self->GiveUp(self->HandshakeFailure(ec));
        self->Offer();
      });
    });
  }

  void Finish(std::chrono::milliseconds linger) override {
    ready_ = nullptr;
    if (closed_) return;
    if (!bridging_) return Close();
    if (Flush()) return Close();
    linger_.expires_after(linger);
    linger_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->Close();
    });
  }

 private:
  // The name goes into the handshake (SNI) and is what the chain's leaf must name; an IP address
  // must stand in the certificate as one.
  bool NameTheServer() {
    SSL* ssl = tls_.native_handle();
    error_code not_ip;
    asio::ip::make_address(server_name_, not_ip);
    if (!not_ip) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name_.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, server_name_.c_str()) == 1 &&
           SSL_set1_host(ssl, server_name_.c_str()) == 1;
  }

  std::string HandshakeFailure(const error_code& ec) {
    const long verify = SSL_get_verify_result(tls_.native_handle());
    if (verify != X509_V_OK) {
      return std::string("Redis's certificate is refused: ") +
             X509_verify_cert_error_string(verify);
    }
    return "TLS handshake failed: " + ec.message();
  }

  void Offer() {
    std::string path = SocketBase() + "/quenlarbix-redis-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) {
      const int error = errno;
      return GiveUp("cannot make a private directory in " + SocketBase() + ": " +
                    std::strerror(error));
    }
    directory_ = path;
    socket_path_ = path + std::string(kSocketName);
    error_code ec;
    acceptor_.open(Local(), ec);
    if (!ec) acceptor_.bind(Local::endpoint(socket_path_), ec);
    if (!ec) acceptor_.listen(1, ec);
    if (ec) return GiveUp("cannot listen at " + socket_path_ + ": " + ec.message());
    Accept();
    if (Ready ready = std::exchange(ready_, nullptr)) ready(socket_path_, {});
  }

  void Accept() {
    acceptor_.async_accept(unix_, [self = shared_from_this()](const error_code& ec) {
      if (self->closed_) return;
      if (ec) return self->Close();
      // The directory keeps other users out; this keeps out any other process that got in.
      ucred peer{};
      socklen_t size = sizeof peer;
      if (getsockopt(self->unix_.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
          peer.pid != getpid()) {
        error_code ignored;
        self->unix_.close(ignored);
        return self->Accept();
      }
      error_code ignored;
      self->acceptor_.close(ignored);
      self->RemoveDirectory();
      self->bridging_ = true;
      self->ToRedis();
      self->FromRedis();
    });
  }

  // The service stops its loop before its engine goes, so the last word of a stop (hiredis has
  // written it and closed its end) is forwarded here and now, as far as both sockets take it
  // without waiting. True when the session has nothing more to do: all that hiredis wrote has
  // gone to Redis, or cannot go.
  bool Flush() {
    if (to_redis_busy_) return false;  // a write of the session is half done: nothing may cut in
    error_code ec;
    unix_.non_blocking(true, ec);
    tls_.next_layer().non_blocking(true, ec);
    std::array<char, kBufferBytes> last;
    for (;;) {
      const std::size_t n = unix_.read_some(asio::buffer(last), ec);
      if (ec == asio::error::eof) return true;
      if (ec) return false;
      asio::write(tls_, asio::buffer(last.data(), n), ec);
      // A record cut short would spoil the session: it ends here.
      if (ec) return true;
    }
  }

  void ToRedis() {
    unix_.async_read_some(
        asio::buffer(to_redis_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
          if (self->closed_) return;
          if (ec) return self->Close();  // hiredis has closed its end, and said all it had
          self->to_redis_busy_ = true;
          asio::async_write(self->tls_, asio::buffer(self->to_redis_.data(), n),
                            [self](const error_code& ec, std::size_t) {
                              self->to_redis_busy_ = false;
                              if (self->closed_) return;
                              if (ec) return self->Close();
                              self->ToRedis();
                            });
        });
  }

  void FromRedis() {
    tls_.async_read_some(asio::buffer(from_redis_), [self = shared_from_this()](
                                                        const error_code& ec, std::size_t n) {
      if (self->closed_) return;
      if (ec) return self->Close();  // Redis or the session went: hiredis sees the close
      asio::async_write(self->unix_, asio::buffer(self->from_redis_.data(), n),
                        [self](const error_code& ec, std::size_t) {
                          if (self->closed_) return;
                          // hiredis has gone; what it wrote last is still on its way out,
                          // and that read closes the session.
                          if (ec) return;
                          self->FromRedis();
                        });
    });
  }

  void GiveUp(const std::string& why) {
    Close();
    if (Ready ready = std::exchange(ready_, nullptr)) ready({}, why);
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    linger_.cancel();
    tls_.lowest_layer().close(ignored);
    unix_.close(ignored);
    acceptor_.close(ignored);
    RemoveDirectory();
  }

  void RemoveDirectory() {
    if (directory_.empty()) return;
    unlink(socket_path_.c_str());
    rmdir(directory_.c_str());
    directory_.clear();
  }

  asio::io_context& io_;
  std::shared_ptr<ssl::context> context_;
  std::string server_name_;
  ssl::stream<asio::ip::tcp::socket> tls_;
  Local::acceptor acceptor_;
  Local::socket unix_;
  asio::steady_timer linger_;
  Ready ready_;
  std::string directory_;
  std::string socket_path_;
  std::array<char, kBufferBytes> to_redis_;
  std::array<char, kBufferBytes> from_redis_;
  bool bridging_ = false;
  bool to_redis_busy_ = false;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<TlsBridge> TlsBridge::Open(asio::io_context& io, const RedisTls& tls,
                                           const asio::ip::tcp::endpoint& endpoint, Ready ready) {
  auto session = std::make_shared<Session>(io, tls, std::move(ready));
  session->Start(endpoint);
  return session;
}

bool RedisTlsFrom(const shaping::ProxySettings& settings, const std::string& host, RedisTls* tls,
                  std::string* problem) {
  const shaping::ProxySettings::RedisTls& keys = settings.cluster_redis_tls;
  *tls = {};
  if (!keys.on) {
    for (const auto& [key, value] : {std::pair{"cluster_redis_ca_file", &keys.ca_file},
                                     {"cluster_redis_server_name", &keys.server_name},
                                     {"cluster_redis_cert_file", &keys.cert_file},
                                     {"cluster_redis_key_file", &keys.key_file}}) {
      if (!value->empty()) {
        return Fail(problem, std::string(key) + " is set but cluster_redis_tls is off");
      }
    }
    return true;
  }
  if (keys.cert_file.empty() != keys.key_file.empty()) {
    return Fail(problem, "cluster_redis_cert_file and cluster_redis_key_file go together");
  }
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_verify_mode(ssl::verify_peer);
  // An encrypted key would have OpenSSL ask for its pass phrase at a terminal the service has
  // not got: it is refused instead.
  context->set_password_callback(
      [](std::size_t, ssl::context::password_purpose) { return std::string(); });
  error_code ec;
  if (keys.ca_file.empty()) {
    context->add_verify_path(kSystemStore, ec);
    if (ec)
      return Fail(problem,
                  std::string("the system's CA store ") + kSystemStore + ": " + ec.message());
  } else {
    // Whoever may write the CA file chooses whom this instance trusts: as for the settings.
    const OwnFile ca = ReadOwnFile(keys.ca_file, kMaxPemBytes, FileTrust::kSettings);
    if (ca.result != OwnFile::Result::kRead)
      return Fail(problem, "cluster_redis_ca_file " + ca.error);
    context->add_certificate_authority(asio::buffer(ca.text), ec);
    if (ec) {
      return Fail(problem, "cluster_redis_ca_file " + keys.ca_file +
                               " holds no usable certificate: " + ec.message());
    }
  }
  if (!keys.cert_file.empty()) {
    const OwnFile cert = ReadOwnFile(keys.cert_file, kMaxPemBytes, FileTrust::kSettings);
    if (cert.result != OwnFile::Result::kRead) {
      return Fail(problem, "cluster_redis_cert_file " + cert.error);
    }
    context->use_certificate_chain(asio::buffer(cert.text), ec);
    if (ec) {
      return Fail(problem, "cluster_redis_cert_file " + keys.cert_file +
                               " holds no usable certificate: " + ec.message());
    }
    OwnFile key = ReadOwnFile(keys.key_file, kMaxKeyBytes, FileTrust::kSecret);
    if (key.result != OwnFile::Result::kRead) {
      return Fail(problem, "cluster_redis_key_file " + key.error);
    }
    context->use_private_key(asio::buffer(key.text), ssl::context::pem, ec);
    OPENSSL_cleanse(key.text.data(), key.text.size());
    // OpenSSL also checks that it is the certificate's key.
    if (ec) {
      return Fail(problem, "cluster_redis_key_file " + keys.key_file +
                               " holds no usable key for cluster_redis_cert_file (an encrypted "
                               "one is not taken): " +
                               ec.message());
    }
  }
  tls->context = std::move(context);
  tls->server_name = keys.server_name.empty() ? host : keys.server_name;
  return true;
}

}  // namespace quenlarbix::cluster
