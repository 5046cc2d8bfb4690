/*
 * Sorts a command's arguments into flags, valued options and operands according to the command's
 * OptionSpec, and turns single operand texts into an index or a switch. The parser makes one
 * left-to-right pass and throws UsageError at the first argument it cannot place, whereas the two
 * text readers return false and leave their output untouched. None of them keeps state between
 * calls.
 */
#include "ctl/command_line.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "ctl/errors.h"

namespace tarnovelle::ctl {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool LooksLikeNumber(std::string_view arg) {
  return arg.size() >= 2 && arg[0] == '-' && std::isdigit(static_cast<unsigned char>(arg[1]));
}

}  // namespace

CommandArgs ParseCommandArgs(std::span<const std::string> args, const OptionSpec& grammar) {
  CommandArgs parsed;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is positional because it is shorter than two characters. After "--" even "--help"
    // lands here, so this test has to precede the option tests.
    if (options_ended || arg.size() < 2 || arg[0] != '-' || LooksLikeNumber(arg)) {
      parsed.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    std::string name = arg;
    std::string value;
    bool has_value = false;
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (const auto alias = grammar.aliases.find(name); alias != grammar.aliases.end()) {
      name = alias->second;
    }
    // A flag given as "--json=1" fails this test and, unless it is also listed as valued, ends as
    // an unknown option.
    if (Contains(grammar.flags, name) && !has_value) {
      parsed.flags.insert(name);
    } else if (Contains(grammar.valued, name)) {
      if (!has_value) {
        if (i + 1 >= args.size()) throw UsageError("the option " + name + " needs a value.");
        value = args[++i];
      }
      parsed.values[name] = value;
    } else {
      throw UsageError("unknown option \"" + arg + "\".");
    }
  }
  return parsed;
}

bool ParseIndex(std::string_view text, std::size_t& index) {
  // Nine digits reach at most 999999999, which fits a 32-bit size_t, so the sum below cannot
  // overflow.
  if (text.empty() || text.size() > 9) return false;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  index = value;
  return true;
}

bool ParseSwitch(std::string_view text, bool& on) {
  static constexpr std::string_view kOn[] = {"on", "1", "yes", "true"};
  static constexpr std::string_view kOff[] = {"off", "0", "no", "false"};
  if (std::find(std::begin(kOn), std::end(kOn), text) != std::end(kOn)) {
    on = true;
    return true;
  }
  if (std::find(std::begin(kOff), std::end(kOff), text) != std::end(kOff)) {
    on = false;
    return true;
  }
  return false;
}

}  // namespace tarnovelle::ctl
