#include "quenlarbix/shaping/exchange_tracker.h"

#include <boost/asio/buffer.hpp>
// GCC 12 with the sanitizers sees Beast's empty optional content length as maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#pragma GCC diagnostic pop
#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "quenlarbix/shaping/client_hello.h"
#include "quenlarbix/shaping/flat_queue.h"
#include "quenlarbix/shaping/names.h"
#include "quenlarbix/shaping/request_framing.h"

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
  int version = 11;
  std::string target;
  std::optional<std::string> host;
  int host_fields = 0;
  std::optional<std::string> transfer_encoding;  // every Transfer-Encoding field, as one list
  bool content_length_field = false;

 private:
  void on_request_impl(http::verb verb, string_view, string_view request_target, int v,
                       error_code&) override {
    method = verb;
    version = v;
    target.assign(request_target.data(), request_target.size());
  }
  void on_field_impl(http::field name, string_view, string_view value, error_code&) override {
    if (name == http::field::host) {
      ++host_fields;
      if (!host) host.emplace(value.data(), value.size());
    } else if (name == http::field::transfer_encoding) {
      if (transfer_encoding) transfer_encoding->push_back(',');
      transfer_encoding.emplace(transfer_encoding.value_or("").append(value.data(), value.size()));
    } else if (name == http::field::content_length) {
      content_length_field = true;
    }
  }
};

// The complete length of a Content-Range value ("bytes 0-99/5000"), when it gives one.
std::optional<std::uint64_t> CompleteLength(std::string_view range) {
  const auto slash = range.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view digits = range.substr(slash + 1);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t'))
    digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The boundary parameter of a multipart Content-Type, without its quotes.
std::string BoundaryOf(std::string_view content_type) {
  for (std::size_t at = content_type.find(';'); at != std::string_view::npos;
       at = content_type.find(';', at + 1)) {
    std::string_view param = content_type.substr(at + 1);
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t'))
      param.remove_prefix(1);
    if (!StartsWithNoCase(param, "boundary=")) continue;
    param.remove_prefix(9);
    if (!param.empty() && param.front() == '"') {
      param.remove_prefix(1);
      return std::string(param.substr(0, param.find('"')));
    }
    param = param.substr(0, param.find(';'));
    while (!param.empty() && (param.back() == ' ' || param.back() == '\t')) param.remove_suffix(1);
    return std::string(param);
  }
  return {};
}

class ResponseParser final : public FramingParser<false> {
 public:
  int status = 0;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> complete_length;
  // A multipart/byteranges body is read up to its first part's head, whose type and range are
  // then the response's for the limits.
  std::shared_ptr<ResponseTag> sniff_tag;
  std::string boundary;

 private:
  static constexpr std::size_t kMostSniffed = 4096;

  void on_response_impl(int code, string_view, int, error_code&) override { status = code; }
  void on_field_impl(http::field name, string_view, string_view value, error_code&) override {
    if (name == http::field::content_type && !content_type) {
      content_type.emplace(value.data(), value.size());
    } else if (name == http::field::content_range && !complete_length) {
      complete_length = CompleteLength(std::string_view(value.data(), value.size()));
    }
  }
  std::size_t on_body_impl(string_view body, error_code&) override {
    Sniff(body);
    return body.size();
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    Sniff(body);
    return body.size();
  }

  void Sniff(string_view body) {
    if (!sniff_tag) return;
    sniffed_.append(body.data(), std::min(body.size(), kMostSniffed - sniffed_.size()));
    const std::string delimiter = "--" + boundary;
    const auto start = sniffed_.find(delimiter);
    const auto head_end =
        start == std::string::npos ? std::string::npos : sniffed_.find("\r\n\r\n", start);
    if (head_end == std::string::npos) {
      if (sniffed_.size() >= kMostSniffed) sniff_tag.reset();
      return;
    }
    std::string_view head = std::string_view(sniffed_).substr(start, head_end + 2 - start);
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      if (StartsWithNoCase(line, "content-type:")) {
        sniff_tag->media_type = NormalizeMediaType(line.substr(13));
      } else if (StartsWithNoCase(line, "content-range:")) {
        sniff_tag->file_length = CompleteLength(line.substr(14));
      }
    }
    sniff_tag->generation = 0;  // attributed anew by its parts' type
    sniff_tag.reset();
    sniffed_.clear();
  }

  std::string sniffed_;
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
  // A request or a response said the connection ends after it: no request is taken after that.
  bool closing = false;
  bool hello_partial = false;
  int rejection = 0;
  bool broken = false;

  std::optional<RequestParser> request;
  std::size_t request_held = 0;
  bool in_body = false;
  RequestBody body;
  FlatQueue<Pending> pending;

  std::optional<ResponseParser> response;
  bool response_head_done = false;
  std::size_t response_held = 0;
  bool response_has_body = false;
  std::shared_ptr<ResponseTag> tag;  // of the response being read
  std::uint64_t body_seen = 0;

  std::shared_ptr<ResponseTag> tunnel_tag;
  std::uint64_t tunnel_seen = 0;

  bool Blocked() const {
    if (request || in_body) return false;  // a request under way is always read to its end
    if (closing) return true;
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

  // A complete request head at input offset `at`: 0 and the request pending with its body's
  // framing begun and its rewrites in `inserts`, or the status that refuses it.
  int TakeHead(std::string_view head, std::size_t at, std::vector<Insert>& inserts) {
    RequestParser& r = *request;
    const HeadLayout layout = LayOut(head);
    if (layout.faulty) return 400;
    // One Host, and on HTTP/1.1 always one, with a value that can be an authority.
    if (r.host_fields > 1 || (r.version >= 11 && r.host_fields == 0)) return 400;
    if (r.host && !ValidAuthority(*r.host)) return 400;
    // A length past a signed 64-bit number, which nginx refuses too, is one a server may read
    // as another.
    if (const auto length = r.content_length();
        length && *length > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
      return 400;
    }
    if (r.transfer_encoding) {
      // Over HTTP/1.0 the server may not know chunked; beside Content-Length it is smuggling.
      if (r.version < 11 || r.content_length_field) return 400;
      if (const int verdict = CheckTransferEncoding(*r.transfer_encoding)) return verdict;
    }

    Pending p;
    p.head = r.method == http::verb::head;
    p.connect = r.method == http::verb::connect;
    p.upgrade = r.upgrade();
    std::string_view target = r.target;
    if (p.connect) {
      if (!ValidAuthority(target)) return 400;
      p.host = NormalizeHost(target);  // CONNECT names its authority in the target
    } else if (!target.empty() && target.front() != '/' && target != "*") {
      // Absolute form: the authority, not Host, is what the server serves.
      const auto colon = target.find("://");
      if (colon == std::string_view::npos) return 400;
      const std::string scheme = LowerToken(target.substr(0, colon));
      if (scheme != "http" && scheme != "https") return 400;
      const std::string_view rest = target.substr(colon + 3);
      const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
      const std::string_view authority = rest.substr(0, end);
      if (authority.empty() || !ValidAuthority(authority) ||
          authority.find('@') != std::string_view::npos) {
        return 400;
      }
      std::string origin(rest.substr(end));
      if (origin.empty() || origin.front() != '/') {
        origin.insert(0, r.method == http::verb::options && origin.empty() ? "*" : "/");
      }
      inserts.push_back({at + layout.target, std::move(origin), layout.target_length});
      std::string host_line = "Host: " + std::string(authority) + "\r\n";
      if (layout.host_line_length != 0) {
        inserts.push_back({at + layout.host_line, std::move(host_line), layout.host_line_length});
      } else {
        const auto head_bytes = std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
        inserts.push_back({at + EndOfFields(head_bytes, head.size()), std::move(host_line)});
      }
      p.host = NormalizeHost(authority);
    } else if (r.host) {
      p.host = NormalizeHost(*r.host);
    }

    if (r.transfer_encoding) {
      body.StartChunked(options.max_request_header);
      in_body = true;
    } else if (const auto length = r.content_length(); length && *length > 0) {
      body.StartLength(*length);
      in_body = true;
    }
    // The server closes after answering it and reads no further request; none goes on.
    if (!r.keep_alive()) closing = true;
    pending.push_back(std::move(p));
    request.reset();
    request_held = 0;
    return 0;
  }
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
    if (s.in_body) {
      const std::size_t n = s.body.Feed(bytes.subspan(pos));
      pos += n;
      if (s.body.bad()) {
        s.rejection = 400;
        s.broken = true;
        break;
      }
      if (!s.body.done()) break;
      s.in_body = false;
      continue;
    }
    if (!s.request) {
      s.request.emplace();
      s.request->header_limit(s.options.max_request_header);
      s.request->body_limit(kNoBodyLimit);
      s.request_held = 0;
    }
    // Beast takes a head's first line before the rest has come; those bytes stay unconsumed for
    // the caller until the whole head is there, and are skipped when offered again.
    const std::size_t skip = s.request_held;
    if (pos + skip > bytes.size()) break;
    error_code ec;
    const std::size_t n = s.request->put(
        boost::asio::buffer(bytes.data() + pos + skip, bytes.size() - pos - skip), ec);
    if (ec && ec != http::error::need_more) {
      // Bytes the parser refused are never forwarded.
      s.rejection = ec == http::error::header_limit ? 431 : 400;
      break;
    }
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
    const std::string_view head(reinterpret_cast<const char*>(bytes.data() + pos), skip + n);
    s.rejection = s.TakeHead(head, pos, step.inserts);
    if (s.rejection != 0) break;
    s.started = true;
    if (s.options.forwarded_for) {
      step.inserts.push_back({EndOfFields(bytes, head_end), s.forwarded_line});
    }
    pos = head_end;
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
      if (status / 100 != 1 && !s.response->keep_alive()) s.closing = true;
      const bool head_request = !s.pending.empty() && s.pending.front().head;
      s.response_has_body = !(head_request || status / 100 == 1 || status == 204 || status == 304);
      s.tag = std::make_shared<ResponseTag>();
      s.tag->host = s.FrontHost();
      s.tag->status = status;
      if (s.response->content_type)
        s.tag->media_type = NormalizeMediaType(*s.response->content_type);
      if (s.response_has_body) {
        if (const auto length = s.response->content_length()) s.tag->content_length = *length;
        if (status == 206) s.tag->file_length = s.response->complete_length;
        if (s.tag->media_type == "multipart/byteranges") {
          s.response->boundary = BoundaryOf(*s.response->content_type);
          if (!s.response->boundary.empty()) s.response->sniff_tag = s.tag;
        }
      }
      Emit(runs, s.tag, true, 0, head);
      pos += head;
      const bool connected = !s.pending.empty() && s.pending.front().connect && status / 100 == 2;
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

std::size_t ExchangeTracker::OnServerEnd(std::span<const std::uint8_t> rest,
                                         std::vector<OutRun>& runs) {
  State& s = *state_;
  if (s.mode != State::Mode::kTunnel && s.response && s.response_head_done) {
    error_code ec;
    s.response->put_eof(ec);
    if (!ec && s.response->is_done()) s.FinishResponse(false);
  }
  if (s.mode == State::Mode::kTunnel) {
    Emit(runs, s.tunnel_tag, false, s.tunnel_seen, rest.size());
    s.tunnel_seen += rest.size();
    return rest.size();
  }
  // A head cut short by the close is no response: nothing of it goes on, and the request it
  // was to answer is owed a 502. Bytes that answer no request are owed to nobody.
  if (s.response && !s.response_head_done) {
    s.response.reset();
    s.response_held = 0;
  }
  return 0;
}

bool ExchangeTracker::started() const { return state_->started; }
bool ExchangeTracker::tunnel() const { return state_->mode == State::Mode::kTunnel; }
bool ExchangeTracker::closing() const { return state_->closing; }
bool ExchangeTracker::client_blocked() const {
  return state_->mode == State::Mode::kHttp && state_->Blocked();
}
int ExchangeTracker::rejection() const { return state_->rejection; }
bool ExchangeTracker::broken() const { return state_->broken; }
std::size_t ExchangeTracker::outstanding() const { return state_->pending.size(); }

void ExchangeTracker::Trim() { state_->pending.Release(); }
bool ExchangeTracker::head_partial() const {
  const State& s = *state_;
  if (s.mode == State::Mode::kDetect) return s.hello_partial;
  return s.mode == State::Mode::kHttp && s.request && s.request->got_some();
}
bool ExchangeTracker::hello_partial() const {
  return state_->mode == State::Mode::kDetect && state_->hello_partial;
}
bool ExchangeTracker::body_partial() const {
  return state_->mode == State::Mode::kHttp && state_->in_body;
}
bool ExchangeTracker::answering() const {
  const State& s = *state_;
  return s.mode == State::Mode::kHttp && s.response &&
         (s.response_head_done || s.response_held > 0 || s.response->got_some());
}

}  // namespace quenlarbix::shaping
