// A command's own arguments split into options and positional values. Hand-written because the
// commands take numbers that may be negative ("-5" is a limit the dialogs accept, not an option)
// and texts that may look like options, which general parsers treat as options.
#pragma once

#include <initializer_list>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnovelle::ctl {

struct OptionSpec {
  std::vector<std::string> flags;   // e.g. "--json"
  std::vector<std::string> valued;  // e.g. "-o"; also taken as "-o=FILE"
  // Other spellings of an option, mapped to the spelling above: {"--output", "-o"}.
  std::map<std::string, std::string> aliases;
};

struct CommandArgs {
  std::vector<std::string> positional;
  std::set<std::string> flags;
  std::map<std::string, std::string> values;
  bool help = false;

  bool Has(const std::string& flag) const { return flags.count(flag) != 0; }
};

// "--help" and "-h" ask for help wherever they stand; "--" makes every later argument
// positional; an argument of a "-" followed by a digit is a value. Throws UsageError for an
// unknown option or an option without its value.
CommandArgs ParseCommandArgs(std::span<const std::string> args, const OptionSpec& grammar);

// A list index as the listing commands print it: plain decimal digits only.
bool ParseIndex(std::string_view text, std::size_t& index);

// "on"/"off" (also "1"/"0", "yes"/"no", "true"/"false"); false when the text is none of them.
bool ParseSwitch(std::string_view text, bool& on);

}  // namespace tarnovelle::ctl
