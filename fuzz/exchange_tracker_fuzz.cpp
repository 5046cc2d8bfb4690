// The HTTP exchange tracker over a client's and a server's bytes, delivered in pieces as a
// connection would deliver them. Whatever the bytes, it must consume only what it was offered,
// put the X-Forwarded-For line on a line of its own at the end of a request head, cover every
// server byte it consumes with exactly one run and keep each response's body offsets in step;
// the only other rewrites are an absolute-form target and its Host line.
// And how the bytes were cut must not matter: delivered whole, the same bytes must be forwarded,
// refused and attributed alike.
//
// Input: a byte of options, a byte that seeds the cuts, the client's bytes, the separator
// FF FE FD FC, the server's bytes.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz_check.h"
#include "quenlarbix/shaping/exchange_tracker.h"

namespace {

using quenlarbix::shaping::ExchangeTracker;
using quenlarbix::shaping::OutRun;
using quenlarbix::shaping::ResponseTag;

constexpr std::string_view kSeparator("\xFF\xFE\xFD\xFC", 4);
constexpr const char* kClientAddress = "192.0.2.7";

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What the limiter would see of a stretch of outgoing bytes.
struct Piece {
  std::uint64_t length = 0;
  bool header = false;
  std::size_t response = 0;  // the tag's place among the tags, in order of first use
  std::string host, media_type;
  std::optional<std::uint64_t> content_length, file_length;
  int status = 0;
  bool tunnel = false;

  bool SameStretch(const Piece& o) const {
    return header == o.header && response == o.response && host == o.host &&
           media_type == o.media_type && content_length == o.content_length &&
           file_length == o.file_length && status == o.status && tunnel == o.tunnel;
  }
  bool operator==(const Piece& o) const { return length == o.length && SameStretch(o); }
};

struct Outcome {
  std::size_t client_consumed = 0;
  std::vector<std::size_t> inserts;  // offsets in the client's bytes
  std::size_t server_consumed = 0;
  std::vector<Piece> pieces;
  int rejection = 0;
  bool broken = false;
  bool tunnel = false;
  bool started = false;
  bool head_partial = false;
  bool closing = false;
  bool operator==(const Outcome&) const = default;
};

// Cuts from a small generator, so that a byte of input gives many different cuttings.
class Cutter {
 public:
  explicit Cutter(std::uint8_t seed) : state_(seed * 2654435761u + 1), whole_(seed == 0) {}
  std::size_t Next(std::size_t left) {
    if (whole_) return left;
    state_ = state_ * 1103515245u + 12345u;
    const std::uint32_t r = state_ >> 16;
    const std::size_t n = (r & 3) == 0 ? 1 + (r >> 2) % 3 : 1 + (r >> 2) % 97;
    return std::min(n, left);
  }

 private:
  std::uint32_t state_;
  bool whole_;
};

class Run {
 public:
  Run(const ExchangeTracker::Options& options, std::string_view client, std::string_view server)
      : options_(options),
        tracker_(options),
        client_(client),
        server_(server),
        line_("X-Forwarded-For: " + options.client_address + "\r\n") {}

  Outcome Go(Cutter cutter, bool server_ends) {
    std::size_t ci = 0;
    std::size_t si = 0;
    while (ci < client_.size() || (tracker_.started() && si < server_.size())) {
      if (ci < client_.size()) {
        const std::size_t n = cutter.Next(client_.size() - ci);
        pending_client_.append(client_.substr(ci, n));
        ci += n;
        Pump();
      }
      // The server is reached only once something was forwarded to it.
      if (tracker_.started() && si < server_.size()) {
        const std::size_t n = cutter.Next(server_.size() - si);
        pending_server_.append(server_.substr(si, n));
        si += n;
        Pump();
      }
    }
    if (server_ends && tracker_.started()) {
      std::vector<OutRun> runs;
      const std::size_t covered = tracker_.OnServerEnd(Bytes(pending_server_), runs);
      FUZZ_CHECK(Covered(runs) == covered && covered <= pending_server_.size());
      // What goes on when the server closes is a tunnel's; a head cut short is owed a 502.
      if (!tracker_.tunnel()) FUZZ_CHECK(covered == 0);
      Take(runs);
      outcome_.server_consumed += pending_server_.size();
      pending_server_.clear();
    }
    outcome_.rejection = tracker_.rejection();
    outcome_.broken = tracker_.broken();
    outcome_.tunnel = tracker_.tunnel();
    outcome_.started = tracker_.started();
    outcome_.head_partial = tracker_.head_partial();
    outcome_.closing = tracker_.closing();
    Describe();
    return outcome_;
  }

 private:
  void Pump() {
    bool moved = true;
    while (moved) {
      moved = StepClient();
      moved = StepServer() || moved;
    }
  }

  bool StepClient() {
    if (pending_client_.empty()) return false;
    const bool refused = tracker_.rejection() != 0 || tracker_.broken();
    const ExchangeTracker::ClientStep step = tracker_.OnClientBytes(Bytes(pending_client_));
    FUZZ_CHECK(step.consumed <= pending_client_.size());
    if (refused) FUZZ_CHECK(step.consumed == 0 && step.inserts.empty());
    if (tracker_.tunnel()) FUZZ_CHECK(step.inserts.empty());
    std::size_t last = 0;
    for (const auto& insert : step.inserts) {
      FUZZ_CHECK(insert.offset >= last && insert.offset >= 1 && insert.offset < step.consumed);
      FUZZ_CHECK(insert.offset + insert.replaced <= step.consumed);
      last = insert.offset + insert.replaced;
      outcome_.inserts.push_back(outcome_.client_consumed + insert.offset);
      // An absolute-form target in origin form, and the Host line that names its authority.
      if (insert.text != line_) {
        FUZZ_CHECK(insert.text.starts_with("/") || insert.text == "*" ||
                   (insert.text.starts_with("Host: ") && insert.text.ends_with("\r\n")));
        continue;
      }
      FUZZ_CHECK(options_.forwarded_for && insert.replaced == 0);
      // On a line of its own, right before the empty line that ends the head.
      const std::string_view at = std::string_view(pending_client_).substr(insert.offset);
      FUZZ_CHECK(pending_client_[insert.offset - 1] == '\n');
      FUZZ_CHECK(at.starts_with("\r\n") || at.starts_with("\n"));
    }
    FUZZ_CHECK(tracker_.outstanding() <= options_.max_pipeline);
    outcome_.client_consumed += step.consumed;
    pending_client_.erase(0, step.consumed);
    return step.consumed > 0;
  }

  bool StepServer() {
    if (pending_server_.empty() || !tracker_.started()) return false;
    std::vector<OutRun> runs;
    const std::size_t n = tracker_.OnServerBytes(Bytes(pending_server_), runs);
    FUZZ_CHECK(n <= pending_server_.size());
    FUZZ_CHECK(Covered(runs) == n);
    Take(runs);
    outcome_.server_consumed += n;
    pending_server_.erase(0, n);
    return n > 0;
  }

  static std::uint64_t Covered(const std::vector<OutRun>& runs) {
    std::uint64_t total = 0;
    for (const OutRun& run : runs) total += run.length;
    return total;
  }

  void Take(const std::vector<OutRun>& runs) {
    for (const OutRun& run : runs) {
      FUZZ_CHECK(run.length > 0);
      FUZZ_CHECK(run.tag != nullptr);
      const ResponseTag& tag = *run.tag;
      if (tag.tunnel) FUZZ_CHECK(!run.header && !tag.content_length && tag.media_type.empty());
      auto [known, added] = body_seen_.try_emplace(run.tag, 0);
      if (added) order_[run.tag] = order_.size();
      if (run.header) {
        FUZZ_CHECK(run.body_offset == 0);
      } else {
        FUZZ_CHECK(run.body_offset == known->second);
        known->second += run.length;
      }
      taken_.emplace_back(run.length, run.header, run.tag);
    }
  }

  // A multipart/byteranges response learns its parts' type and file size as its body passes,
  // so its runs are described by what their tag says in the end, not when they were taken.
  void Describe() {
    for (const auto& [length, header, tag] : taken_) {
      Piece piece{length,           header,          order_[tag],
                  tag->host,        tag->media_type, tag->content_length,
                  tag->file_length, tag->status,     tag->tunnel};
      if (!outcome_.pieces.empty() && outcome_.pieces.back().SameStretch(piece)) {
        outcome_.pieces.back().length += piece.length;
      } else {
        outcome_.pieces.push_back(piece);
      }
    }
  }

  ExchangeTracker::Options options_;
  ExchangeTracker tracker_;
  std::string_view client_;
  std::string_view server_;
  std::string line_;
  std::string pending_client_;
  std::string pending_server_;
  Outcome outcome_;
  std::map<std::shared_ptr<ResponseTag>, std::uint64_t> body_seen_;
  std::map<std::shared_ptr<ResponseTag>, std::size_t> order_;
  std::vector<std::tuple<std::uint64_t, bool, std::shared_ptr<ResponseTag>>> taken_;
};

void Print(const char* name, const Outcome& o) {
  std::fprintf(stderr, "%s: client %zu, inserts %zu, server %zu, rejection %d%s%s%s\n", name,
               o.client_consumed, o.inserts.size(), o.server_consumed, o.rejection,
               o.broken ? ", broken" : "", o.tunnel ? ", tunnel" : "",
               o.started ? ", started" : "");
  for (const Piece& p : o.pieces) {
    std::fprintf(stderr, "  %llu bytes%s of response %zu, host '%s', type '%s'%s\n",
                 static_cast<unsigned long long>(p.length), p.header ? " (head)" : "", p.response,
                 p.host.c_str(), p.media_type.c_str(), p.tunnel ? ", tunnel" : "");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t choices = data[0];
  ExchangeTracker::Options options;
  options.forwarded_for = (choices & 1) != 0;
  options.client_address = kClientAddress;
  options.max_request_header = std::array<std::uint32_t, 4>{16384, 64, 256, 1024}[choices >> 1 & 3];
  options.max_response_header =
      std::array<std::uint32_t, 4>{65536, 64, 256, 4096}[choices >> 3 & 3];
  options.max_pipeline = std::array<std::size_t, 4>{32, 1, 2, 4}[choices >> 5 & 3];
  const bool server_ends = (choices & 0x80) == 0;

  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t separator = input.find(kSeparator);
  const std::string_view client = input.substr(0, separator);
  const std::string_view server = separator == std::string_view::npos
                                      ? std::string_view()
                                      : input.substr(separator + kSeparator.size());

  const Outcome whole = Run(options, client, server).Go(Cutter(0), server_ends);
  const Outcome cut = Run(options, client, server).Go(Cutter(data[1] | 1), server_ends);
  // To read a find: EXCHANGE_FUZZ_PRINT=1 exchange_tracker_fuzz FILE
  if (std::getenv("EXCHANGE_FUZZ_PRINT") != nullptr) {
    Print("whole", whole);
    Print("cut", cut);
  }
  FUZZ_CHECK(cut.started == whole.started);
  // Once the server closes, every byte it sent has gone on or been dropped.
  for (const Outcome* o : {&whole, &cut}) {
    if (server_ends && o->started) FUZZ_CHECK(o->server_consumed == server.size());
  }
  // Which client bytes were still requests when a server turned the connection into a tunnel
  // depends on how the two directions' bytes interleaved, which the cuts change; and a server's
  // head that is no HTTP is seen as such at once when it comes whole (the rest is tunnelled)
  // but only at its end when it comes in pieces (the rest is dropped as a head cut short). Short
  // of a tunnel, nothing may depend on the cuts. A response that says the connection closes
  // stops the requests behind it where it came, which the cuts change as well.
  if (whole.tunnel || cut.tunnel || whole.closing || cut.closing) return 0;
  FUZZ_CHECK(cut.client_consumed == whole.client_consumed);
  FUZZ_CHECK(cut.inserts == whole.inserts);
  // Beast checks a request line as soon as it can when the head comes at once, but only once
  // the whole head is there when it comes in pieces: a head that is no HTTP may be refused
  // later, or for its size, but nothing of it goes on.
  if (cut.rejection != whole.rejection) {
    FUZZ_CHECK(whole.rejection != 0);
    FUZZ_CHECK(cut.rejection != 0 || cut.head_partial);
  }
  FUZZ_CHECK(cut.broken == whole.broken);
  FUZZ_CHECK(cut.server_consumed == whole.server_consumed);
  FUZZ_CHECK(cut.pieces == whole.pieces);
  return 0;
}
