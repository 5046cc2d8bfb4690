#include "quenlarbix/shaping/exchange_tracker.h"

#include <boost/asio/buffer.hpp>
// GCC 12 with the sanitizers sees Beast's empty optional content length as maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include "quenlarbix/shaping/client_hello.h"
#include "quenlarbix/shaping/names.h"

namespace quenlarbix::shaping {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

// Bodies are streamed through, never held, so they need no limit. (Beast 1.74 compares a body
// against an empty limit as if it were exceeded, hence the largest value instead of none.)
constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

// Beast frames the messages; bodies are only stepped over, never stored.
template <bool isRequest>
class FramingParser : public http::basic_parser<isRequest> {
 private:
  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

class RequestParser final : public FramingParser<true> {
 public:
  http::verb method = http::verb::unknown;
  std::string target;
  std::optional<std::string> host;

 private:
  void on_request_impl(http::verb verb, string_view, string_view request_target, int,
                       error_code&) override {
    method = verb;
    target.assign(request_target.data(), request_target.size());
  }
  void on_field_impl(http::field name, string_view, string_view value, error_code&) override {
    if (name == http::field::host && !host) host.emplace(value.data(), value.size());
  }
};

class ResponseParser final : public FramingParser<false> {
 public:
  int status = 0;
  std::optional<std::string> content_type;

 private:
  void on_response_impl(int code, string_view, int, error_code&) override { status = code; }
  void on_field_impl(http::field name, string_view, string_view value, error_code&) override {
    if (name == http::field::content_type && !content_type) {
      content_type.emplace(value.data(), value.size());
    }
  }
};

struct Pending {
  std::string host;
  bool head = false;
  bool connect = false;
  bool upgrade = false;
};

// Where the X-Forwarded-For line goes: before the empty line that ends the head.
std::size_t EndOfFields(std::span<const std::uint8_t> bytes, std::size_t head_end) {
  if (head_end >= 2 && bytes[head_end - 2] == '\r' && bytes[head_end - 1] == '\n') {
    return head_end - 2;
  }
  return head_end >= 1 ? head_end - 1 : head_end;
}

void Emit(std::vector<OutRun>& runs, const std::shared_ptr<ResponseTag>& tag, bool header,
          std::uint64_t body_offset, std::uint64_t length) {
  if (length == 0) return;
  if (!runs.empty()) {
    OutRun& last = runs.back();
    if (last.tag == tag && last.header == header &&
        (header || last.body_offset + last.length == body_offset)) {
      last.length += length;
      return;
    }
  }
  runs.push_back(OutRun{length, tag, header, body_offset});
}

}  // namespace

struct ExchangeTracker::State {
  enum class Mode { kDetect, kHttp, kTunnel };

  explicit State(Options o) : options(std::move(o)) {
    forwarded_line = "X-Forwarded-For: " + options.client_address + "\r\n";
  }

  Options options;
  std::string forwarded_line;
  Mode mode = Mode::kDetect;
  bool started = false;
  bool hello_partial = false;
  int rejection = 0;
  bool broken = false;

  std::optional<RequestParser> request;
  bool request_head_done = false;
  std::size_t request_held = 0;
  std::deque<Pending> pending;

  std::optional<ResponseParser> response;
  bool response_head_done = false;
  std::size_t response_held = 0;
  bool response_has_body = false;
  std::shared_ptr<ResponseTag> tag;  // of the response being read
  std::uint64_t body_seen = 0;

  std::shared_ptr<ResponseTag> tunnel_tag;
  std::uint64_t tunnel_seen = 0;

  bool Blocked() const {
    if (request) return false;  // a request under way is always read to its end
    if (pending.size() >= options.max_pipeline) return true;
    return !pending.empty() && (pending.back().upgrade || pending.back().connect);
  }

  void BecomeTunnel(std::string host) {
    mode = Mode::kTunnel;
    tunnel_tag = std::make_shared<ResponseTag>();
    tunnel_tag->host = std::move(host);
    tunnel_tag->tunnel = true;
    request.reset();
    response.reset();
    pending.clear();
  }

  void StartResponse() {
    response.emplace();
    response->header_limit(options.max_response_header);
    response->body_limit(kNoBodyLimit);
    if (!pending.empty() && pending.front().head) response->skip(true);
    response_head_done = false;
    response_held = 0;
    response_has_body = false;
    body_seen = 0;
    tag.reset();
  }

  void FinishResponse(bool interim) {
    response.reset();
    response_head_done = false;
    if (!interim && !pending.empty()) pending.pop_front();
  }

  std::string FrontHost() const { return pending.empty() ? std::string() : pending.front().host; }
};

ExchangeTracker::ExchangeTracker(Options options)
    : state_(std::make_unique<State>(std::move(options))) {}

ExchangeTracker::~ExchangeTracker() = default;

ExchangeTracker::ClientStep ExchangeTracker::OnClientBytes(std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  ClientStep step;
  if (s.rejection != 0 || s.broken || bytes.empty()) return step;

  if (s.mode == State::Mode::kDetect) {
    const ClientHello hello = ReadClientHello(bytes);
    s.hello_partial = hello.kind == ClientHello::Kind::kNeedMore;
    if (s.hello_partial) return step;
    if (hello.kind == ClientHello::Kind::kHello) {
      s.BecomeTunnel(NormalizeHost(hello.server_name));
      s.started = true;
    } else {
      s.mode = State::Mode::kHttp;
    }
  }
  if (s.mode == State::Mode::kTunnel) {
    step.consumed = bytes.size();
    return step;
  }

  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (s.Blocked()) break;
    if (!s.request) {
      s.request.emplace();
      s.request->header_limit(s.options.max_request_header);
      s.request->body_limit(kNoBodyLimit);
      s.request_head_done = false;
      s.request_held = 0;
    }
    // Beast takes a head's first line before the rest has come; those bytes stay unconsumed for
    // the caller until the whole head is there, and are skipped when offered again.
    const std::size_t skip = s.request_head_done ? 0 : s.request_held;
    if (pos + skip > bytes.size()) break;
    error_code ec;
    const std::size_t n = s.request->put(
        boost::asio::buffer(bytes.data() + pos + skip, bytes.size() - pos - skip), ec);
    if (ec && ec != http::error::need_more) {
      // Bytes the parser refused are never forwarded.
      if (s.request_head_done) {
        s.broken = true;
      } else {
        s.rejection = ec == http::error::header_limit ? 431 : 400;
      }
      break;
    }
    if (!s.request_head_done) {
      if (!s.request->is_header_done()) {
        s.request_held = skip + n;
        // Beast measures the limit from where it resumed, so the whole head is measured here.
        if (bytes.size() - pos >= s.options.max_request_header) s.rejection = 431;
        break;
      }
      // Beast limits the request line and the fields each on their own, so a head that came
      // at once may be up to twice the limit; the limit is the whole head's, however it came.
      if (skip + n > s.options.max_request_header) {
        s.rejection = 431;
        break;
      }
      const std::size_t head_end = pos + skip + n;
      s.request_head_done = true;
      s.request_held = 0;
      s.started = true;
      Pending p;
      std::string_view host;
      if (s.request->host) {
        host = *s.request->host;
      } else if (s.request->method == http::verb::connect) {
        host = s.request->target;  // CONNECT names its authority in the target
      }
      p.host = NormalizeHost(host);
      p.head = s.request->method == http::verb::head;
      p.connect = s.request->method == http::verb::connect;
      p.upgrade = s.request->upgrade();
      s.pending.push_back(std::move(p));
      if (s.options.forwarded_for) {
        step.inserts.push_back({EndOfFields(bytes, head_end), s.forwarded_line});
      }
      pos = head_end;
    } else {
      pos += n;
    }
    if (s.request->is_done()) {
      s.request.reset();
      s.request_head_done = false;
    } else if (ec == http::error::need_more || n == 0) {
      break;
    }
  }
  step.consumed = pos;
  return step;
}

std::size_t ExchangeTracker::OnServerBytes(std::span<const std::uint8_t> bytes,
                                           std::vector<OutRun>& runs) {
  State& s = *state_;
  if (s.mode == State::Mode::kTunnel) {
    Emit(runs, s.tunnel_tag, false, s.tunnel_seen, bytes.size());
    s.tunnel_seen += bytes.size();
    return bytes.size();
  }
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // A response answers a request: bytes ahead of any wait for it (or for the close).
    if (!s.response && s.pending.empty()) break;
    if (!s.response) s.StartResponse();
    const std::size_t skip = s.response_head_done ? 0 : s.response_held;
    if (pos + skip > bytes.size()) break;
    error_code ec;
    const std::size_t n = s.response->put(
        boost::asio::buffer(bytes.data() + pos + skip, bytes.size() - pos - skip), ec);
    if (ec && ec != http::error::need_more) {
      // Not HTTP as far as we can tell: pass the rest on unparsed, under the request it answers.
      const std::string host = s.tag ? s.tag->host : s.FrontHost();
      s.BecomeTunnel(host);
      const std::size_t rest = bytes.size() - pos;
      Emit(runs, s.tunnel_tag, false, 0, rest);
      s.tunnel_seen = rest;
      return bytes.size();
    }
    if (!s.response_head_done) {
      if (!s.response->is_header_done()) {
        s.response_held = skip + n;
        if (bytes.size() - pos >= s.options.max_response_header) {
          // A head this large is not one we can frame: pass it on unparsed.
          s.BecomeTunnel(s.FrontHost());
          const std::size_t rest = bytes.size() - pos;
          Emit(runs, s.tunnel_tag, false, 0, rest);
          s.tunnel_seen = rest;
          return bytes.size();
        }
        break;
      }
      const std::size_t head = skip + n;
      s.response_head_done = true;
      s.response_held = 0;
      const int status = s.response->status;
      const bool head_request = !s.pending.empty() && s.pending.front().head;
      s.response_has_body = !(head_request || status / 100 == 1 || status == 204 || status == 304);
      s.tag = std::make_shared<ResponseTag>();
      s.tag->host = s.FrontHost();
      if (s.response->content_type) s.tag->media_type = NormalizeMediaType(*s.response->content_type);
      if (s.response_has_body) {
        if (const auto length = s.response->content_length()) s.tag->content_length = *length;
      }
      Emit(runs, s.tag, true, 0, head);
      pos += head;
      const bool connected =
          !s.pending.empty() && s.pending.front().connect && status / 100 == 2;
      if (status == 101 || connected) {
        s.BecomeTunnel(s.tag->host);
        const std::size_t rest = bytes.size() - pos;
        Emit(runs, s.tunnel_tag, false, 0, rest);
        s.tunnel_seen = rest;
        return bytes.size();
      }
      if (s.response->is_done()) s.FinishResponse(status / 100 == 1);
      continue;
    }
    Emit(runs, s.tag, false, s.body_seen, n);
    s.body_seen += n;
    pos += n;
    if (s.response->is_done()) {
      s.FinishResponse(false);
    } else if (ec == http::error::need_more || n == 0) {
      break;
    }
  }
  return pos;
}

void ExchangeTracker::OnServerEnd(std::span<const std::uint8_t> rest, std::vector<OutRun>& runs) {
  State& s = *state_;
  if (s.mode != State::Mode::kTunnel && s.response && s.response_head_done) {
    error_code ec;
    s.response->put_eof(ec);
    if (!ec && s.response->is_done()) s.FinishResponse(false);
  }
  if (rest.empty()) return;
  if (s.mode == State::Mode::kTunnel) {
    Emit(runs, s.tunnel_tag, false, s.tunnel_seen, rest.size());
    s.tunnel_seen += rest.size();
    return;
  }
  // A head cut short by the close still reaches the client as it was.
  auto tag = s.tag;
  if (!tag) {
    tag = std::make_shared<ResponseTag>();
    tag->host = s.FrontHost();
  }
  Emit(runs, tag, true, 0, rest.size());
}

bool ExchangeTracker::started() const { return state_->started; }
bool ExchangeTracker::tunnel() const { return state_->mode == State::Mode::kTunnel; }
bool ExchangeTracker::client_blocked() const {
  return state_->mode == State::Mode::kHttp && state_->Blocked();
}
int ExchangeTracker::rejection() const { return state_->rejection; }
bool ExchangeTracker::broken() const { return state_->broken; }
std::size_t ExchangeTracker::outstanding() const { return state_->pending.size(); }
bool ExchangeTracker::head_partial() const {
  const State& s = *state_;
  if (s.mode == State::Mode::kDetect) return s.hello_partial;
  return s.mode == State::Mode::kHttp && s.request && !s.request_head_done && s.request->got_some();
}

}  // namespace quenlarbix::shaping
