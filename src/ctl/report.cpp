/*
 * Renders rules, options and statistics in two forms, JSON for scripts and plain text for people.
 * The JSON builders return an object that PrintJson can write, while the text printers write to
 * the stream themselves and StatsLine returns a single line. JSON carries limits and rates in
 * bytes per second with a converted value beside them; the text form passes names through
 * Printable and explains odd values in words.
 */
#include "ctl/report.h"

#include <ostream>

#include "common/rates.h"
#include "ctl/typed_text.h"
#include "settings/rule_edits.h"

namespace tarnovelle::ctl {
namespace {

void AddLimit(Json& json, const std::string& field, std::uint32_t bytes_per_second) {
  json[field] = bytes_per_second;
  json[field + "_kbps"] = StoredToKbps(bytes_per_second);
}

// The rate as a number with the one decimal of its "%.1f" text.
double RateKbps(std::uint32_t bytes_per_second) { return std::stod(RateText(bytes_per_second)); }

std::string OnOff(bool on) { return on ? "on" : "off"; }

// A count that a damaged or foreign file holds above the capacity is used as the capacity.
std::string ClampNote(std::uint32_t stored, std::size_t used) {
  // Empty when nothing was cut, so callers append it without a test. A stored 130 with 100 rows in
  // use gives " (the file says 130; only the first 100 are used)".
  if (stored <= used) return {};
  return " (the file says " + std::to_string(stored) + "; only the first " + std::to_string(used) +
         " are used)";
}

}  // namespace

void PrintJson(std::ostream& out, const Json& json) {
  // Indents by two spaces, keeps non-ASCII text as UTF-8 and puts a replacement character where a
  // string is not valid UTF-8; the library's default handler would throw there, and one bad name
  // would cost the whole output.
  out << json.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

std::string LimitText(std::uint32_t bytes_per_second) {
  std::string text = std::to_string(StoredToKbps(bytes_per_second)) + " KB/s";
  if (bytes_per_second == 0) text += " (no limit)";
  return text;
}

Json RulesJson(const settings::RuleTable& table, std::optional<std::size_t> bytes_read) {
  Json json;
  // The key is present only when fewer bytes were read than a full table holds, so a script can
  // take its mere presence as the sign of a short file.
  if (bytes_read && *bytes_read < sizeof table) json["file_bytes_read"] = *bytes_read;
  const auto site_rows = settings::SiteRowsOf(table);
  // The count as stored, which may exceed the length of "sites"; the loop below follows the rows
  // instead and so lists just the sites in use.
  json["site_count"] = table.site_count;
  json["sites"] = Json::array();
  for (std::size_t i = 0; i < site_rows.size(); ++i) {
    Json site;
    site["index"] = i;
    site["name"] = site_rows[i].name.utf8;
    site["hosts"] = site_rows[i].hosts.utf8;
    // Names come from the converted rows but limits from the table itself, so row i has to stand
    // for table entry i. The content types below rely on the same match.
    AddLimit(site, "limit", table.sites[i].limit);
    json["sites"].push_back(site);
  }
  const auto type_rows = settings::FileTypeRowsOf(table);
  json["content_type_count"] = table.content_type_count;
  json["content_types"] = Json::array();
  for (std::size_t i = 0; i < type_rows.size(); ++i) {
    Json type;
    type["index"] = i;
    type["content_type"] = type_rows[i].content_type.utf8;
    AddLimit(type, "limit", table.content_types[i].limit);
    json["content_types"].push_back(type);
  }
  json["file_length_threshold"] = table.file_length_threshold;
  AddLimit(json, "large_file_limit", table.large_file_limit);
  AddLimit(json, "per_ip_limit", table.per_ip_limit);
  AddLimit(json, "unknown_host_limit", table.unknown_host_limit);
  json["dynamic_enabled"] = table.dynamic_enabled;
  AddLimit(json, "dynamic_threshold", table.dynamic_threshold);
  return json;
}

void PrintRules(std::ostream& out, const settings::RuleTable& table,
                std::optional<std::size_t> bytes_read) {
  if (bytes_read && *bytes_read < sizeof table) {
    out << "The rule file is short: it holds " << *bytes_read << " of " << sizeof table
        << " bytes, and what it lacks reads as zero.\n";
  }
  const auto site_rows = settings::SiteRowsOf(table);
  out << "Sites: " << site_rows.size() << " of at most " << settings::kMaxSites
      << ClampNote(table.site_count, site_rows.size()) << '\n';
  for (std::size_t i = 0; i < site_rows.size(); ++i) {
    out << "  " << i << "  " << Printable(site_rows[i].name.utf8) << "  limit "
        << LimitText(table.sites[i].limit) << "  hosts " << Printable(site_rows[i].hosts.utf8)
        << '\n';
  }
  const auto type_rows = settings::FileTypeRowsOf(table);
  out << "Content types: " << type_rows.size() << " of at most " << settings::kMaxContentTypes
      << ClampNote(table.content_type_count, type_rows.size()) << '\n';
  for (std::size_t i = 0; i < type_rows.size(); ++i) {
    out << "  " << i << "  " << Printable(type_rows[i].content_type.utf8) << "  limit "
        << LimitText(table.content_types[i].limit) << '\n';
  }
  out << "Large files: longer than " << table.file_length_threshold << " bytes share "
      << LimitText(table.large_file_limit) << '\n';
  out << "Per visiting IP: " << LimitText(table.per_ip_limit) << '\n';
  out << "Unknown hosts share: " << LimitText(table.unknown_host_limit) << '\n';
  out << "Dynamic trigger: " << OnOff(table.dynamic_enabled != 0) << ", threshold "
      << StoredToKbps(table.dynamic_threshold) << " KB/s";
  // A value other than zero counts as on, and one above 1 is also shown as it is: a stored 3
  // prints "on" and, after the threshold, "(stored value 3)".
  if (table.dynamic_enabled > 1) out << " (stored value " << table.dynamic_enabled << ')';
  out << '\n';
}

Json OptionsJson(const settings::OptionRecord& record) {
  Json json;
  json["autorun"] = record.autorun;
  json["start_minimized"] = record.start_minimized;
  json["always_on_top"] = record.always_on_top;
  json["server_port"] = settings::ServerPortHostOrder(record);
  return json;
}

void PrintOptions(std::ostream& out, const settings::OptionRecord& record) {
  out << "Autorun: " << OnOff(record.autorun != 0) << '\n'
      << "Start minimized: " << OnOff(record.start_minimized != 0) << '\n'
      << "Always on top: " << OnOff(record.always_on_top != 0) << '\n'
      << "Server port: " << settings::ServerPortHostOrder(record) << '\n';
}

Json StatsJson(const driver::TrafficStats& stats, const driver::MonitorRows& rows) {
  Json json;
  json["total_out_rate"] = stats.total_out_rate;
  json["total_out_rate_kbps"] = RateKbps(stats.total_out_rate);
  json["total_in_rate"] = stats.total_in_rate;
  json["total_in_rate_kbps"] = RateKbps(stats.total_in_rate);
  json["site_out_rates"] = Json::array();
  for (std::size_t i = 0; i < rows.rows().size(); ++i) {
    Json site;
    site["index"] = i;
    site["name"] = rows.rows()[i].caption;
    // Rates come from stats and names from rows by the same index, so rows must list the sites in
    // the order of site_out_rates and be no longer than it.
    site["out_rate"] = stats.site_out_rates[i];
    site["out_rate_kbps"] = RateKbps(stats.site_out_rates[i]);
    json["site_out_rates"].push_back(site);
  }
  return json;
}

void PrintStats(std::ostream& out, const driver::TrafficStats& stats,
                const driver::MonitorRows& rows) {
  // The totals are formatted from stats, but the site rates below are texts kept in rows, so the
  // two agree only if rows was last updated from the same stats.
  out << driver::MonitorRows::StatusLine(stats) << '\n';
  for (std::size_t i = 0; i < rows.rows().size(); ++i) {
    out << "  " << i << "  " << Printable(rows.rows()[i].caption) << "  "
        << rows.rows()[i].rate_text << " KB/s\n";
  }
}

std::string StatsLine(const driver::TrafficStats& stats, const driver::MonitorRows& rows) {
  std::string line = driver::MonitorRows::StatusLine(stats);
  for (std::size_t i = 0; i < rows.rows().size(); ++i) {
    // Two spaces set the first site off from the totals and "; " parts the others, so sites a and
    // b end the line as "  a 1.0; b 2.5". No newline is added.
    line += i == 0 ? "  " : "; ";
    line += Printable(rows.rows()[i].caption) + " " + rows.rows()[i].rate_text;
  }
  return line;
}

}  // namespace tarnovelle::ctl
