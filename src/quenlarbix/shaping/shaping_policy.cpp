/*
 * Decides which token buckets a run of response bytes must pass. SetConfig stores the
 * configuration, raises generation_ and sets the rates of buckets that exist from construction on.
 * Resolve then matches a tag's host and media type to rows, keeps the result in the tag until the
 * generation changes, and builds the path from the site, content type, large-file and client
 * buckets. Row counts are clamped wherever they are used, and names are compared as exact bytes,
 * so tags must be normalised beforehand.
 */
#include "quenlarbix/shaping/shaping_policy.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quenlarbix::shaping {

namespace tdrv = tarnovelle::driver;

namespace {

// A row's text: the bytes before the first NUL, never more than the field's width.
std::string_view FieldText(const std::uint8_t* field, std::size_t width) {
  // A name that fills its field has no NUL, so the search must stop at the width.
  const void* nul = std::memchr(field, 0, width);
  const std::size_t length =
      nul == nullptr ? width : static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - field);
  return {reinterpret_cast<const char*>(field), length};
}

std::size_t Clamp(std::uint32_t count, std::size_t most) {
  return std::min<std::size_t>(count, most);
}

}  // namespace

// unknown_host_ and large_files_ call the parameter before it is moved into clock_, so both must
// stay declared ahead of clock_.
ShapingPolicy::ShapingPolicy(Clock clock)
    : unknown_host_(0, clock()), large_files_(0, clock()), clock_(std::move(clock)) {
  const Nanos now = clock_();
  // One bucket for each possible row is made here, and later only rates change. Resolve hands out
  // pointers to these buckets, which would dangle if the vectors grew.
  sites_.reserve(tdrv::kMaxSiteLimits);
  for (std::size_t i = 0; i < tdrv::kMaxSiteLimits; ++i) sites_.emplace_back(0, now);
  content_types_.reserve(tdrv::kMaxContentTypes);
  for (std::size_t i = 0; i < tdrv::kMaxContentTypes; ++i) content_types_.emplace_back(0, now);
}

void ShapingPolicy::SetConfig(const tdrv::DriverConfig& config, ClientTable* clients) {
  config_ = config;
  // Makes the site and content type kept in existing tags stale, so that Resolve looks them up
  // again.
  ++generation_;
  ApplyShares();
  if (clients != nullptr) clients->SetRate(config_.per_ip_limit);
}

void ShapingPolicy::ApplyShares() {
  const Nanos now = clock_();
  const auto rate = [this](std::size_t pool, std::uint32_t limit) {
    // A limit of 0 is passed on as it is, so share_rate is asked only about pools with a limit.
    return share_rate && limit != 0 ? share_rate(pool, limit) : limit;
  };
  // A damaged block may count more rows than it has; what lies past the arrays is never read.
  const std::size_t site_count = Clamp(config_.site_count, tdrv::kMaxSiteLimits);
  for (std::size_t i = 0; i < sites_.size(); ++i) {
    // Slots past the count are set to 0, so a row dropped from the configuration does not leave
    // its old rate behind.
    sites_[i].SetRate(i < site_count ? rate(i, config_.site_limits[i]) : 0, now);
  }
  const std::size_t type_count = Clamp(config_.content_type_count, tdrv::kMaxContentTypes);
  for (std::size_t i = 0; i < content_types_.size(); ++i) {
    // Pools are numbered with the sites first and the content types after them: with 4 site slots,
    // content type 2 would be pool 6. pool_bucket undoes the same numbering, so the two must
    // change together.
    content_types_[i].SetRate(
        i < type_count ? rate(sites_.size() + i, config_.content_types[i].limit) : 0, now);
  }
  unknown_host_.SetRate(rate(kUnknownHostPool, config_.unknown_host_limit), now);
  large_files_.SetRate(rate(kLargeFilePool, config_.large_file_limit), now);
}

const TokenBucket& ShapingPolicy::pool_bucket(std::size_t pool) const {
  if (pool < sites_.size()) return sites_[pool];
  if (pool < kUnknownHostPool) return content_types_[pool - sites_.size()];
  // Any number above kUnknownHostPool gives the large-file bucket; there is no range check.
  return pool == kUnknownHostPool ? unknown_host_ : large_files_;
}

int ShapingPolicy::SiteOf(std::string_view host) const {
  if (host.empty()) return -1;
  const std::size_t rows = Clamp(config_.host_count, tdrv::kMaxHostEntries);
  const std::size_t sites = Clamp(config_.site_count, tdrv::kMaxSiteLimits);
  for (std::size_t i = 0; i < rows; ++i) {
    const tdrv::HostEntry& row = config_.host_entries[i];
    // The first matching row decides, even if its site_index is out of range; later rows with the
    // same host are not tried.
    if (FieldText(row.host, tdrv::kHostNameWidth) != host) continue;
    // A row that names no existing site leaves the host to the unknown-host pool.
    return row.site_index < sites ? row.site_index : -1;
  }
  return -1;
}

int ShapingPolicy::ContentTypeOf(std::string_view media_type) const {
  if (media_type.empty()) return -1;
  const std::size_t rows = Clamp(config_.content_type_count, tdrv::kMaxContentTypes);
  for (std::size_t i = 0; i < rows; ++i) {
    if (FieldText(config_.content_types[i].content_type, tdrv::kContentTypeWidth) == media_type) {
      // The row number is also the index of the bucket in content_types_.
      return static_cast<int>(i);
    }
  }
  return -1;
}

ShapingPolicy::Resolved ShapingPolicy::Resolve(ResponseTag& tag, bool header,
                                               std::uint64_t body_offset, std::uint64_t length,
                                               TokenBucket* client) {
  // The lookups walk the rows one by one, so their result is kept in the tag and reused by all
  // runs of a response under one configuration.
  if (tag.generation != generation_) {
    tag.site = SiteOf(tag.host);
    tag.content_type = tag.tunnel ? -1 : ContentTypeOf(tag.media_type);
    tag.generation = generation_;
  }
  Resolved resolved;
  resolved.site = tag.site;
  resolved.length = length;
  // With shaping off the path stays empty, but the site is still reported and the length is not
  // cut.
  if (!shaping()) return resolved;

  resolved.path.Add(tag.site >= 0 ? &sites_[static_cast<std::size_t>(tag.site)] : &unknown_host_);
  if (tag.content_type >= 0) {
    resolved.path.Add(&content_types_[static_cast<std::size_t>(tag.content_type)]);
  }
  if (large_files_.limited() && !tag.tunnel) {
    const std::uint64_t threshold = config_.file_length_threshold;
    bool large = false;
    // A part of a file is as large as the file: a Range request gets the whole file's limits.
    if (const auto& size = tag.file_length ? tag.file_length : tag.content_length) {
      // A file of exactly the threshold is not large. The file's own size goes before
      // content_length, so a 10-byte part of a huge file counts as huge.
      large = *size > threshold;
    } else if (!header) {
      // The body is a large file from the byte that takes it past the threshold on.
      large = body_offset >= threshold;
      // Cuts the run where the limit begins: with a threshold of 1000, an offset of 900 and a
      // length of 300, only 100 bytes are resolved. The caller must resolve the rest again from
      // offset 1000, where the large-file bucket joins the path.
      if (!large) resolved.length = std::min(length, threshold - body_offset);
    }
    if (large) resolved.path.Add(&large_files_);
  }
  resolved.path.Add(client);
  return resolved;
}

}  // namespace quenlarbix::shaping
