/*
 * Serves the status page, its JSON figures and the metrics text over HTTP. Listen opens the port
 * and starts the accept loop; an accepted socket becomes an AdminSession, which reads a request,
 * answers it and reads the next while the connection is kept alive. The server, its sessions and
 * the pending handlers share one State, so a handler that runs after the server is gone still
 * finds it and quits on its stopped flag. No lock guards that state, so the handlers and Stop must
 * not run at the same time.
 */
#include "quenlarbix/admin/admin_server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <unordered_set>

#include "quenlarbix/admin/status_page.h"
#include "quenlarbix/shaping/beast_http.h"

namespace quenlarbix::admin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Runs anew for each read and each write, so it also limits how long a kept-alive connection may
// sit idle between requests.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// A request over this limit or the body limit fails the read, and the connection is closed without
// an answer.
constexpr std::size_t kHeaderLimit = 8192;
// Nothing here takes a body; a small one is read and ignored so that the answer can be 405.
constexpr std::size_t kBodyLimit = 4096;

// Copies nothing: the result is valid only as long as the text it was made from.
std::string_view Text(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

struct AdminServer::State {
  State(asio::io_context& io, tcp::endpoint where, std::optional<Credentials> c, Snapshot s, Log l)
      : acceptor(io),
        retry(io),
        endpoint(where),
        credentials(std::move(c)),
        snapshot(std::move(s)),
        log(std::move(l)) {}

  tcp::acceptor acceptor;
  // Serves both the wait before another Listen and the pause after a failed accept. Setting a new
  // expiry cancels a pending wait, so the two must not overlap; accepting starts only once Listen
  // has succeeded.
  asio::steady_timer retry;
  tcp::endpoint endpoint;
  std::optional<Credentials> credentials;
  Snapshot snapshot;
  Log log;
  // Set once by Stop and not cleared again, so a stopped server cannot be restarted.
  bool stopped = false;
  // Not owning: a session enters itself when constructed and leaves when destroyed. The size is
  // therefore the number of live sessions that Accept checks against the limit.
  std::unordered_set<AdminSession*> sessions;
};

class AdminSession : public std::enable_shared_from_this<AdminSession> {
 public:
  AdminSession(std::shared_ptr<AdminServer::State> state, tcp::socket socket)
      : state_(std::move(state)), stream_(std::move(socket)) {
    state_->sessions.insert(this);
  }
  ~AdminSession() { state_->sessions.erase(this); }

  // Each request needs a new parser, since one parser takes a single message. buffer_ is kept,
  // because it may already hold the start of the client's next request. The handler's self pointer
  // is what keeps the session alive during the read.
  void Read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kRequestTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnRead(ec); });
  }

  // May run twice, once from Stop and again from the handler that the closing cancels; errors from
  // the second shutdown are ignored.
  void Close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void OnRead(const error_code& ec) {
    // A client that hangs up, a timeout and a malformed request all end here without a reply.
    // Testing stopped before Answer also keeps the snapshot callback from running after its owner
    // has stopped the server.
    if (ec || state_->stopped) {
      Close();
      return;
    }
    Answer(parser_->get());
    stream_.expires_after(kRequestTimeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](const error_code& e, std::size_t) {
                        if (e || self->state_->stopped || !self->keep_alive_) {
                          self->Close();
                        } else {
                          self->Read();
                        }
                      });
  }

  // Starts from an empty response so that no header of the previous answer on this connection
  // survives. Callers must therefore add their own headers after this call. prepare_payload sets
  // Content-Length from the body given here.
  void Reply(http::status status, std::string_view type, std::string body) {
    response_ = {};
    response_.version(11);
    response_.result(status);
    response_.set(http::field::content_type, beast::string_view(type.data(), type.size()));
    response_.set(http::field::cache_control, "no-store");
    response_.set("X-Content-Type-Options", "nosniff");
    response_.body() = std::move(body);
    response_.prepare_payload();
  }

  void Answer(const http::request<http::string_body>& request) {
    keep_alive_ = request.keep_alive();
    // Without the right credentials every request gets the same answer, whatever it asked for.
    if (state_->credentials &&
        !state_->credentials->Accepts(Text(request[http::field::authorization]))) {
      Reply(http::status::unauthorized, "text/plain; charset=utf-8", "401 Unauthorized\n");
      response_.set(http::field::www_authenticate, "Basic realm=\"quenlarbix\", charset=\"UTF-8\"");
      response_.keep_alive(keep_alive_);
      return;
    }
    const bool head = request.method() == http::verb::head;
    if (request.method() != http::verb::get && !head) {
      Reply(http::status::method_not_allowed, "text/plain; charset=utf-8",
            "405 Method Not Allowed\n");
      response_.set(http::field::allow, "GET, HEAD");
    } else {
      const auto raw_target = request.target();
      std::string_view target(raw_target.data(), raw_target.size());
      // Drops the query: "/metrics?x=1" becomes "/metrics". Without a "?" find gives npos and the
      // whole target stays.
      target = target.substr(0, target.find('?'));
      if (target == "/") {
        Reply(http::status::ok, "text/html; charset=utf-8", std::string(kStatusPage));
        // The page's script and style are inline, so both must be allowed here; its requests may
        // go only to this server, where /status.json is.
        response_.set("Content-Security-Policy",
                      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                      "connect-src 'self'; frame-ancestors 'none'");
      } else if (target == "/status.json" || target == "/metrics") {
        Figures figures;
        ServiceFacts facts;
        // Called afresh for each such request, so the figures are those of this moment and nothing
        // is cached between clients.
        state_->snapshot(figures, facts);
        if (target == "/metrics") {
          Reply(http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                MetricsText(figures, facts));
        } else {
          Reply(http::status::ok, "application/json", StatusJson(figures, facts));
        }
      } else {
        Reply(http::status::not_found, "text/plain; charset=utf-8", "404 Not Found\n");
      }
    }
    // Must follow Reply, which has set the length: HEAD for an unknown path announces 14 bytes,
    // those of "404 Not Found\n", and sends none.
    if (head) response_.body().clear();  // the length stays that of the GET
    response_.keep_alive(keep_alive_);
  }

  std::shared_ptr<AdminServer::State> state_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  bool keep_alive_ = false;
};

AdminServer::AdminServer(asio::io_context& io, tcp::endpoint endpoint,
                         std::optional<Credentials> credentials, Snapshot snapshot, Log log)
    : state_(std::make_shared<State>(io, endpoint, std::move(credentials), std::move(snapshot),
                                     std::move(log))) {}

AdminServer::~AdminServer() { Stop(); }

bool AdminServer::Start(std::string& error) { return Listen(state_, error); }

// Each step runs only if the one before it succeeded. On failure the acceptor is closed again,
// since a retry could not open one that is still open.
bool AdminServer::Listen(const std::shared_ptr<State>& state, std::string& error) {
  error_code ec;
  tcp::acceptor& acceptor = state->acceptor;
  acceptor.open(state->endpoint.protocol(), ec);
  // Lets a restarted program bind the port while old connections on it still linger in the system.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(state->endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    error = "cannot listen on " + state->endpoint.address().to_string() + " port " +
            std::to_string(state->endpoint.port()) + ": " + ec.message();
    return false;
  }
  Accept(state);
  return true;
}

void AdminServer::RetryEvery(std::chrono::milliseconds interval, Listening listening) {
  Retry(state_, interval, std::move(listening));
}

// The first new attempt comes after one interval, not at once. Failures are not passed on, so
// listening hears only of success. The handler holds the state rather than the server, which may
// be destroyed during the wait.
void AdminServer::Retry(const std::shared_ptr<State>& state, std::chrono::milliseconds interval,
                        Listening listening) {
  state->retry.expires_after(interval);
  state->retry.async_wait(
      [state, interval, listening = std::move(listening)](const error_code& ec) {
        // Cancelling the timer misses a handler that is already queued without an error; the
        // stopped flag catches that one.
        if (ec || state->stopped) return;
        std::string error;
        if (!Listen(state, error)) {
          Retry(state, interval, listening);
        } else if (listening) {
          error_code ignored;
          listening(state->acceptor.local_endpoint(ignored));
        }
      });
}

void AdminServer::Accept(const std::shared_ptr<State>& state) {
  state->acceptor.async_accept([state](const error_code& ec, tcp::socket socket) {
    if (state->stopped || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: try again in a moment rather than spin.
      state->retry.expires_after(std::chrono::milliseconds(100));
      state->retry.async_wait([state](const error_code& e) {
        if (!e && !state->stopped) Accept(state);
      });
      return;
    }
    // A crowd of admin clients must not grow without bound; the newest is turned away.
    if (state->sessions.size() < kMaxSessions) {
      // Read needs a shared owner to exist, so it cannot be called from the constructor. Its
      // handler then holds the only reference, and the session is destroyed when no handler keeps
      // it.
      std::make_shared<AdminSession>(state, std::move(socket))->Read();
    }
    Accept(state);
  });
}

// Can be called again without effect, as the destructor does after an explicit stop. The flag is
// set before anything is closed so that every handler run afterwards sees it. The loop goes over a
// copy of the set, which sessions change as they end.
void AdminServer::Stop() {
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  error_code ignored;
  state_->acceptor.close(ignored);
  state_->retry.cancel();
  // Closing cancels their reads; each session ends in its own handler.
  for (AdminSession* session :
       std::vector<AdminSession*>(state_->sessions.begin(), state_->sessions.end())) {
    session->Close();
  }
}

// Empty while the acceptor is not open: before a successful Listen, between retries and after
// Stop.
std::optional<tcp::endpoint> AdminServer::endpoint() const {
  error_code ec;
  const auto endpoint = state_->acceptor.local_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint;
}

}  // namespace quenlarbix::admin
