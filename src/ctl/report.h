// How the records are shown: as text for people, as JSON (the records' own field names, limits in
// bytes per second and, beside them, in KB/s) for scripts.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "driver/driver_contract.h"
#include "driver/monitor_rows.h"
#include "settings/option_record.h"
#include "settings/rule_table.h"

namespace tarnovelle::ctl {

using Json = nlohmann::ordered_json;

// Texts are converted from code page 936; invalid sequences never make the output invalid.
void PrintJson(std::ostream& out, const Json& json);

// "150 KB/s", or "0 KB/s (no limit)".
std::string LimitText(std::uint32_t bytes_per_second);

// bytes_read: what the rule file gave, when one was read; a short file is said so.
Json RulesJson(const settings::RuleTable& table,
               std::optional<std::size_t> bytes_read = std::nullopt);
void PrintRules(std::ostream& out, const settings::RuleTable& table,
                std::optional<std::size_t> bytes_read = std::nullopt);

Json OptionsJson(const settings::OptionRecord& record);
void PrintOptions(std::ostream& out, const settings::OptionRecord& record);

// The totals and every monitor row's rate, as the controller's monitor shows them after a tick.
Json StatsJson(const driver::TrafficStats& stats, const driver::MonitorRows& rows);
void PrintStats(std::ostream& out, const driver::TrafficStats& stats,
                const driver::MonitorRows& rows);
// One line: the controller's status line, then every site's rate.
std::string StatsLine(const driver::TrafficStats& stats, const driver::MonitorRows& rows);

}  // namespace tarnovelle::ctl
