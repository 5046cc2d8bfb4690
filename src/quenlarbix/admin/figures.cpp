/*
 * Gathers the shaping's counters into one Figures snapshot and renders it as Prometheus text or as
 * JSON. The Collect functions run first: they add each core's counts, overwrite the configured
 * values, and add the events once. MetricsText and StatusJson then only read the finished
 * snapshot, so both formats show the same numbers. Because counts are added, a snapshot has to
 * start from a fresh Figures; collecting into a used one would count everything twice.
 */
#include "quenlarbix/admin/figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/code_page.h"
#include "quenlarbix/shaping/connection.h"
#include "quenlarbix/shaping/shaping_core.h"
#include "quenlarbix/shaping/worker_group.h"

namespace quenlarbix::admin {

namespace tdrv = tarnovelle::driver;
using shaping::ProxyEvents;
using shaping::Timeout;
using shaping::UpstreamFailure;

namespace {

// Reads a fixed-width field that is NUL-terminated only when its text is shorter than the field.
// "a.com" in a 16-byte field gives 5 bytes, while a field filled to its last byte gives all 16.
// The search never goes past `width`. The bytes are code page 936 and leave here as UTF-8.
std::string FieldText(const std::uint8_t* field, std::size_t width) {
  const void* nul = std::memchr(field, 0, width);
  const std::size_t length =
      nul == nullptr ? width
                     : static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - field);
  return tarnovelle::Cp936ToUtf8({reinterpret_cast<const char*>(field), length});
}

// The configuration block knows a site only by its host rows: it is called by its first one.
std::string SiteName(const tdrv::DriverConfig& config, std::size_t site) {
  // The count comes from the configuration block, so it is capped at the array's size before it
  // bounds the loop.
  const std::size_t rows = std::min<std::size_t>(config.host_count, tdrv::kMaxHostEntries);
  for (std::size_t i = 0; i < rows; ++i) {
    if (config.host_entries[i].site_index == site) {
      return FieldText(config.host_entries[i].host, tdrv::kHostNameWidth);
    }
  }
  // Sites are indexed from 0 but shown from 1: index 2 without a host row becomes "site 3".
  return "site " + std::to_string(site + 1);
}

// The limit is assigned while the other two are added. When several workers fill the same row,
// their queues and bytes sum up but the limit is only the last worker's part, until the group's
// Collect replaces it.
void AddBucket(const shaping::Limiter& limiter, const shaping::TokenBucket& bucket, LimitRow& row) {
  row.limit = bucket.rate();
  row.waiting += limiter.queued_on(bucket);
  row.sent_bytes += bucket.passed();
}

}  // namespace

void Collect(const shaping::ShapingCore& core, Figures& figures) {
  CollectCounters(core, figures);
  CollectEvents(core.events(), figures);
}

// Counters are read once per worker, but the events once for the whole group: the workers share
// them, and adding them inside OnEach would multiply every answer by the number of workers. The
// limits are set last because CollectCounters leaves a single worker's rate in each row.
void Collect(const shaping::WorkerGroup& group, Figures& figures) {
  group.OnEach([&figures](const shaping::ShapingCore& core) { CollectCounters(core, figures); });
  CollectEvents(group.events(), figures);
  // Each worker's buckets hold its part; the limit is what they hold together.
  const auto limit = [&group](LimitRow& row, std::size_t pool) {
    row.limit = group.pool_rate(pool);
  };
  // Pool numbers run through the sites first and then the content types, which start at
  // kMaxSiteLimits whatever number of sites is configured.
  for (std::size_t i = 0; i < figures.sites.size(); ++i) limit(figures.sites[i], i);
  for (std::size_t i = 0; i < figures.content_types.size(); ++i) {
    limit(figures.content_types[i], tdrv::kMaxSiteLimits + i);
  }
  limit(figures.unknown_host, shaping::ShapingPolicy::kUnknownHostPool);
  limit(figures.large_files, shaping::ShapingPolicy::kLargeFilePool);
}

// May be called several times on one snapshot, once per worker. The shaping flag, the per-address
// limit and the row limits are overwritten by each call; everything counted is added to what
// earlier calls left.
void CollectCounters(const shaping::ShapingCore& core, Figures& figures) {
  const shaping::ShapingPolicy& policy = core.policy();
  const tdrv::DriverConfig& config = policy.config();
  const std::size_t sites = std::min<std::size_t>(config.site_count, tdrv::kMaxSiteLimits);
  const std::size_t types =
      std::min<std::size_t>(config.content_type_count, tdrv::kMaxContentTypes);
  figures.shaping = policy.shaping();
  figures.per_ip_limit = config.per_ip_limit;
  // Rows are created and named only when their number does not fit yet, which is the first
  // worker's call on a fresh snapshot. Assigning them again for the second worker would wipe the
  // first one's sums.
  if (figures.sites.size() != sites) {
    figures.sites.assign(sites, {});
    for (std::size_t i = 0; i < sites; ++i) figures.sites[i].name = SiteName(config, i);
  }
  if (figures.content_types.size() != types) {
    figures.content_types.assign(types, {});
    for (std::size_t i = 0; i < types; ++i) {
      figures.content_types[i].name =
          FieldText(config.content_types[i].content_type, tdrv::kContentTypeWidth);
    }
  }
  figures.unknown_host.name = "unknown_host";
  figures.large_files.name = "large_file";

  tdrv::TrafficStats stats{};
  core.meter().Read(stats);
  figures.out_rate += stats.total_out_rate;
  figures.in_rate += stats.total_in_rate;
  figures.sent_bytes += core.meter().sent_total();
  figures.received_bytes += core.meter().received_total();
  figures.connections += core.connection_count();
  figures.waiting += core.limiter().waiter_count();

  for (std::size_t i = 0; i < sites; ++i) {
    LimitRow& row = figures.sites[i];
    // A site's bytes come from the meter and not from its bucket, unlike the other rows, which go
    // through AddBucket and show only what their bucket let pass.
    const auto& bucket = policy.site_bucket(i);
    row.limit = bucket.rate();
    row.waiting += core.limiter().queued_on(bucket);
    // The meter's per-site figures are read only below kMaxSites, a bound of their own beside
    // kMaxSiteLimits. A site at or above it still shows its limit and its queue, but adds 0 to
    // rate and bytes.
    row.rate += i < tdrv::kMaxSites ? stats.site_out_rates[i] : 0;
    row.sent_bytes += i < tdrv::kMaxSites ? core.meter().site_sent_total(i) : 0;
  }
  for (std::size_t i = 0; i < types; ++i) {
    AddBucket(core.limiter(), policy.content_type_bucket(i), figures.content_types[i]);
  }
  AddBucket(core.limiter(), policy.unknown_host_bucket(), figures.unknown_host);
  AddBucket(core.limiter(), policy.large_file_bucket(), figures.large_files);
  core.ForEachConnection([&](const shaping::Connection& connection) {
    const int site = connection.site();
    // A negative site, or one outside the configured rows, is counted under the unknown host, so
    // the connections of all rows together equal the connections visited.
    if (site >= 0 && static_cast<std::size_t>(site) < sites) {
      ++figures.sites[static_cast<std::size_t>(site)].connections;
    } else {
      ++figures.unknown_host.connections;
    }
  });

  // Per worker an address's connections are counted apart; summed buckets then count it once per
  // worker it has connections on, which the bounds were never meant to be exact about.
  core.clients().ForEachAddress([&](const shaping::ClientKey&, std::size_t users) {
    // An address may still be listed without a connection open; counting it would raise `visitors`
    // above what the histogram's sum can explain.
    if (users == 0) return;
    ++figures.visitors;
    figures.visitor_connections += users;
    // Every bound that is large enough is raised, which makes the buckets cumulative. An address
    // with 3 connections counts under 4, 8, 16, 32, 64 and 256, but not under 1 or 2. One with 300
    // fits no bound and shows only in `visitors`.
    for (std::size_t i = 0; i < Figures::kVisitorBounds.size(); ++i) {
      if (users <= Figures::kVisitorBounds[i]) ++figures.visitors_at_most[i];
    }
  });
}

void CollectEvents(const shaping::ProxyEvents& events, Figures& figures) {
  for (std::size_t c = 0; c < ProxyEvents::kClasses; ++c) {
    figures.local_answers[c] += events.local_answers(c);
    // The events' answer count includes the local ones, so they are taken out to leave the Web
    // server's: 100 answers of which 7 are local give 93 here and 7 above.
    figures.answers[c] += events.answers(c) - events.local_answers(c);
  }
  // The arrays are sized by the enumerations' kCount, so the index can be cast straight back to
  // the cause it stands for.
  for (std::size_t i = 0; i < figures.failures.size(); ++i) {
    figures.failures[i] += events.failures(static_cast<UpstreamFailure>(i));
  }
  for (std::size_t i = 0; i < figures.timeouts.size(); ++i) {
    figures.timeouts[i] += events.timeouts(static_cast<Timeout>(i));
  }
}

namespace {

// A label value: backslash, double quote and newline escaped; names are UTF-8 already.
std::string LabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Class 0 collects what has no status class of its own; class 2 becomes "2xx".
std::string ClassName(std::size_t status_class) {
  return status_class == 0 ? "other" : std::to_string(status_class) + "xx";
}

// Builds the exposition text line by line. A caller writes a Family once and then all of its
// samples, since the format wants a metric's lines together under its HELP and TYPE. Labels are
// appended as given, so they must come from Label, which quotes and escapes the value.
class Exposition {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  void Sample(std::string_view name, std::string_view labels, double value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    char number[32];
    // Whole numbers print without decimals and others with three: 1500 gives "1500" and 0.5 gives
    // "0.500". From 1e15 on the second form is used for whole numbers too. Even the largest 64-bit
    // count, with 20 digits before the point, fits the 32-byte buffer.
    if (std::floor(value) == value && std::fabs(value) < 1e15) {
      std::snprintf(number, sizeof number, " %.0f\n", value);
    } else {
      std::snprintf(number, sizeof number, " %.3f\n", value);
    }
    out_ += number;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string Label(std::string_view key, std::string_view value) {
  return std::string(key) + "=\"" + LabelValue(value) + "\"";
}

}  // namespace

std::string MetricsText(const Figures& f, const ServiceFacts& facts) {
  Exposition e;
  e.Family("quenlarbix_build_info", "gauge", "The running build; always 1.");
  e.Sample("quenlarbix_build_info", Label("version", facts.version), 1);
  e.Family("quenlarbix_shaping_enabled", "gauge",
           "1 while responses are shaped, 0 while they pass unshaped.");
  e.Sample("quenlarbix_shaping_enabled", "", f.shaping ? 1 : 0);
  e.Family("quenlarbix_config_received_timestamp_seconds", "gauge",
           "When the latest configuration block was received, Unix time; 0 before the first.");
  // No configuration yet is written as 0 here, whereas StatusJson writes null.
  e.Sample("quenlarbix_config_received_timestamp_seconds", "", facts.config_received.value_or(0));

  e.Family("quenlarbix_sent_bytes_total", "counter",
           "Bytes written to visitors, the service's own answers included.");
  e.Sample("quenlarbix_sent_bytes_total", "", static_cast<double>(f.sent_bytes));
  e.Family("quenlarbix_received_bytes_total", "counter", "Bytes read from visitors.");
  e.Sample("quenlarbix_received_bytes_total", "", static_cast<double>(f.received_bytes));
  e.Family("quenlarbix_connections", "gauge", "Visitors' connections open.");
  e.Sample("quenlarbix_connections", "", static_cast<double>(f.connections));
  e.Family("quenlarbix_waiting_flows", "gauge", "Responses waiting for their share of a limit.");
  e.Sample("quenlarbix_waiting_flows", "", static_cast<double>(f.waiting));
  e.Family("quenlarbix_client_limit_bytes_per_second", "gauge",
           "Each visitor address's limit; 0: none.");
  e.Sample("quenlarbix_client_limit_bytes_per_second", "", f.per_ip_limit);

  // Writes one group of rows a family at a time, looping over all rows for each metric. Looping
  // over the rows first would scatter a metric's samples between other families. The key also
  // picks the name of the byte counter, because only sites count every byte sent.
  const auto rows = [&](std::string_view prefix, std::string_view key,
                        const std::vector<const LimitRow*>& list, std::string_view bytes_help,
                        bool connections) {
    const std::string p(prefix);
    e.Family(p + (key == "site" ? "_sent_bytes_total" : "_shaped_bytes_total"), "counter",
             bytes_help);
    for (const LimitRow* r : list) {
      e.Sample(p + (key == "site" ? "_sent_bytes_total" : "_shaped_bytes_total"),
               Label(key, r->name), static_cast<double>(r->sent_bytes));
    }
    e.Family(p + "_limit_bytes_per_second", "gauge", "The limit; 0: none.");
    for (const LimitRow* r : list)
      e.Sample(p + "_limit_bytes_per_second", Label(key, r->name), r->limit);
    e.Family(p + "_waiting_flows", "gauge", "Responses waiting for their share of this limit.");
    for (const LimitRow* r : list) {
      e.Sample(p + "_waiting_flows", Label(key, r->name), static_cast<double>(r->waiting));
    }
    if (connections) {
      e.Family(p + "_connections", "gauge", "Connections whose latest response belongs here.");
      for (const LimitRow* r : list) {
        e.Sample(p + "_connections", Label(key, r->name), static_cast<double>(r->connections));
      }
    }
  };
  std::vector<const LimitRow*> list;
  for (const LimitRow& r : f.sites) list.push_back(&r);
  rows("quenlarbix_site", "site", list, "Bytes written to visitors for the site.", true);
  // The list holds pointers into `f` and is reused, so the site rows must be cleared before the
  // content types go in.
  list.clear();
  for (const LimitRow& r : f.content_types) list.push_back(&r);
  rows("quenlarbix_content_type", "content_type", list,
       "Bytes the content type's limit let pass (counted while shaping and limited).", false);
  rows("quenlarbix_pool", "pool", {&f.unknown_host, &f.large_files},
       "Bytes the pool's limit let pass (counted while shaping and limited).", false);
  // Written apart from the other pool families because only the unknown host counts connections;
  // passing true above would add a meaningless zero for large files.
  e.Family("quenlarbix_pool_connections", "gauge",
           "Connections whose latest response belongs to no site.");
  e.Sample("quenlarbix_pool_connections", Label("pool", f.unknown_host.name),
           static_cast<double>(f.unknown_host.connections));

  e.Family("quenlarbix_visitor_connections", "histogram",
           "Visitor addresses by the connections each has open.");
  for (std::size_t i = 0; i < Figures::kVisitorBounds.size(); ++i) {
    e.Sample("quenlarbix_visitor_connections_bucket",
             Label("le", std::to_string(Figures::kVisitorBounds[i])),
             static_cast<double>(f.visitors_at_most[i]));
  }
  // The "+Inf" bucket must equal the histogram's count, so both are taken from `visitors`.
  // Addresses above the last bound appear only here.
  e.Sample("quenlarbix_visitor_connections_bucket", Label("le", "+Inf"),
           static_cast<double>(f.visitors));
  e.Sample("quenlarbix_visitor_connections_sum", "", static_cast<double>(f.visitor_connections));
  e.Sample("quenlarbix_visitor_connections_count", "", static_cast<double>(f.visitors));

  e.Family("quenlarbix_responses_total", "counter",
           "Answers to visitors by status class and origin.");
  for (std::size_t c = 0; c < ProxyEvents::kClasses; ++c) {
    e.Sample("quenlarbix_responses_total",
             Label("code", ClassName(c)) + "," + Label("origin", "upstream"),
             static_cast<double>(f.answers[c]));
    e.Sample("quenlarbix_responses_total",
             Label("code", ClassName(c)) + "," + Label("origin", "proxy"),
             static_cast<double>(f.local_answers[c]));
  }
  e.Family("quenlarbix_upstream_failures_total", "counter",
           "Ways the Web server failed, by cause.");
  for (std::size_t i = 0; i < f.failures.size(); ++i) {
    e.Sample("quenlarbix_upstream_failures_total",
             Label("cause", shaping::NameOf(static_cast<UpstreamFailure>(i))),
             static_cast<double>(f.failures[i]));
  }
  e.Family("quenlarbix_timeouts_total", "counter", "Waits that ran out, by cause.");
  for (std::size_t i = 0; i < f.timeouts.size(); ++i) {
    e.Sample("quenlarbix_timeouts_total", Label("cause", shaping::NameOf(static_cast<Timeout>(i))),
             static_cast<double>(f.timeouts[i]));
  }
  return e.take();
}

namespace {

nlohmann::json RowJson(const LimitRow& r) {
  return {{"name", r.name},
          {"limit", r.limit},
          {"rate", r.rate},
          {"sent_bytes", r.sent_bytes},
          {"connections", r.connections},
          {"waiting", r.waiting}};
}

}  // namespace

// Gives the figures as one line of JSON, with UTF-8 names left unescaped. Rows are arrays in the
// configuration's order, while responses, failures and timeouts are objects keyed by the same
// names that MetricsText uses as label values.
std::string StatusJson(const Figures& f, const ServiceFacts& facts) {
  nlohmann::json j;
  j["version"] = facts.version;
  j["shaping"] = f.shaping;
  j["config_received"] = facts.config_received ? nlohmann::json(*facts.config_received) : nullptr;
  j["out_rate"] = f.out_rate;
  j["in_rate"] = f.in_rate;
  j["sent_bytes"] = f.sent_bytes;
  j["received_bytes"] = f.received_bytes;
  j["connections"] = f.connections;
  j["waiting"] = f.waiting;
  j["per_ip_limit"] = f.per_ip_limit;
  j["visitors"] = f.visitors;
  j["sites"] = nlohmann::json::array();
  for (const LimitRow& r : f.sites) j["sites"].push_back(RowJson(r));
  j["content_types"] = nlohmann::json::array();
  for (const LimitRow& r : f.content_types) j["content_types"].push_back(RowJson(r));
  // The order is fixed: the unknown host first, large files second.
  j["pools"] = nlohmann::json::array({RowJson(f.unknown_host), RowJson(f.large_files)});
  nlohmann::json answers = nlohmann::json::object();
  for (std::size_t c = 0; c < ProxyEvents::kClasses; ++c) {
    answers[ClassName(c)] = {{"upstream", f.answers[c]}, {"proxy", f.local_answers[c]}};
  }
  j["responses"] = answers;
  nlohmann::json failures = nlohmann::json::object();
  for (std::size_t i = 0; i < f.failures.size(); ++i) {
    failures[std::string(shaping::NameOf(static_cast<UpstreamFailure>(i)))] = f.failures[i];
  }
  j["upstream_failures"] = failures;
  nlohmann::json timeouts = nlohmann::json::object();
  for (std::size_t i = 0; i < f.timeouts.size(); ++i) {
    timeouts[std::string(shaping::NameOf(static_cast<Timeout>(i)))] = f.timeouts[i];
  }
  j["timeouts"] = timeouts;
  // Invalid UTF-8 cannot come from the code-page conversion; replace rather than throw regardless.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quenlarbix::admin
