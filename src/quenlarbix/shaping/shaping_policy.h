// Turns the configuration block and the shaping flag into limits: one bucket per site, per
// content-type row, for the unknown-host pool and for the large-file pool, and per client address,
// and decides which of them the next bytes of a response must fit.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "driver/driver_config.h"
#include "driver/driver_contract.h"
#include "quenlarbix/shaping/client_table.h"
#include "quenlarbix/shaping/clock.h"
#include "quenlarbix/shaping/limiter.h"
#include "quenlarbix/shaping/response_tag.h"
#include "quenlarbix/shaping/token_bucket.h"

namespace quenlarbix::shaping {

class ShapingPolicy {
 public:
  explicit ShapingPolicy(Clock clock);
  ShapingPolicy(const ShapingPolicy&) = delete;
  ShapingPolicy& operator=(const ShapingPolicy&) = delete;

  // Buckets keep their tokens across configurations; only their rates change. `clients` (may be
  // null) takes the per-address limit.
  void SetConfig(const tarnovelle::driver::DriverConfig& config, ClientTable* clients);
  void SetFlag(tarnovelle::driver::ShapingFlag flag) { flag_ = flag; }
  bool shaping() const { return flag_ != 0; }
  const tarnovelle::driver::DriverConfig& config() const { return config_; }
  // Changes with every SetConfig; tags attributed under an older one are attributed again.
  std::uint32_t generation() const { return generation_; }

  // Index of the site of the first host row equal to `host` (normalised), or -1 for the
  // unknown-host pool.
  int SiteOf(std::string_view host) const;
  // Index of the first content-type row equal to `media_type` (normalised), or -1.
  int ContentTypeOf(std::string_view media_type) const;

  struct Resolved {
    Path path;             // empty when nothing limits these bytes (or shaping is off)
    int site = -1;         // for the meter
    std::uint64_t length;  // how many of the asked bytes share this path
  };
  // The next `length` bytes of a run: the response's head when `header`, otherwise its body from
  // `body_offset` on. Without a Content-Length the path changes where the body passes the
  // large-file threshold, so `length` may come back shorter.
  Resolved Resolve(ResponseTag& tag, bool header, std::uint64_t body_offset, std::uint64_t length,
                   TokenBucket* client);

  // Cluster hook. Pools are numbered sites first, then content-type rows, then the unknown-host
  // and the large-file pool. `share_rate` turns a pool's configured limit into this instance's
  // part of it (never 0 for a limit above 0); ApplyShares sets the rates again after it changed.
  static constexpr std::size_t kUnknownHostPool =
      tarnovelle::driver::kMaxSiteLimits + tarnovelle::driver::kMaxContentTypes;
  static constexpr std::size_t kLargeFilePool = kUnknownHostPool + 1;
  static constexpr std::size_t kPoolCount = kLargeFilePool + 1;
  std::function<std::uint32_t(std::size_t pool, std::uint32_t limit)> share_rate;
  void ApplyShares();
  const TokenBucket& pool_bucket(std::size_t pool) const;
  // The limits themselves, read by the admin listener.
  const TokenBucket& site_bucket(std::size_t site) const { return sites_[site]; }
  const TokenBucket& content_type_bucket(std::size_t row) const { return content_types_[row]; }
  const TokenBucket& unknown_host_bucket() const { return unknown_host_; }
  const TokenBucket& large_file_bucket() const { return large_files_; }

 private:
  tarnovelle::driver::DriverConfig config_{};
  tarnovelle::driver::ShapingFlag flag_ = 0;
  std::uint32_t generation_ = 1;
  // Never resized, so that paths may point into them.
  std::vector<TokenBucket> sites_;
  std::vector<TokenBucket> content_types_;
  TokenBucket unknown_host_;
  TokenBucket large_files_;
  Clock clock_;
};

}  // namespace quenlarbix::shaping
