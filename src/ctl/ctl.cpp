/*
 * Turns a whole command line into one call of a command handler, and turns the exceptions of that
 * call into an exit status. RunCtl wraps Dispatch, which reads the options ahead of the command,
 * looks the command up in a constant table, parses the rest with that entry's OptionSpec, checks
 * the operand count and settles the settings directory before it builds the Session. The same
 * table feeds the help texts. Help and version requests return before a Session exists.
 */
#include "ctl/ctl.h"

#include <exception>
#include <filesystem>
#include <ostream>
#include <span>

#include "ctl/commands.h"
#include "ctl/errors.h"

namespace tarnovelle::ctl {
namespace {

// Has to be defined before kCommands, like kJsonOnly: both hold vectors and a map filled at run
// time, and the table copies them during its own initialization, which within one source file
// follows the order of definition.
const OptionSpec kNoOptions{};
const OptionSpec kJsonOnly{{"--json"}, {}, {}};

// Dispatch enforces the two operand counts, while the operand text is only shown, so they have to
// be changed together. FindCommand splits the words at their first space and takes the first row
// that matches, so a command has one or two words, and a one-word row equal to the first word of a
// later pair would hide that pair. Row order is also the order of the overview.
const Command kCommands[] = {
    {"rules", "", "print the rule table",
     "Prints every site in use (index, name, host list, limit), the content types, the large-file\n"
     "threshold and limit, the per-IP and unknown-host limits and the dynamic trigger. A missing\n"
     "rule file is shown as the defaults and is not created.\n"
     "  --json   the record's field names; limits in bytes per second and in KB/s (_kbps)\n",
     kJsonOnly, 0, 0, ShowRules},
    {"options", "", "print the four options",
     "Prints autorun, start minimized, always on top and the Web server port (in host order).\n"
     "A missing option file is shown as the defaults and is not created.\n"
     "  --json   the record's field names\n",
     kJsonOnly, 0, 0, ShowOptions},
    {"site add", "NAME HOSTS KBPS", "append a site",
     "Appends a site as the site editor does: no field may be empty, KBPS must be a whole number\n"
     "(decimal, or hexadecimal after $ or 0x) of at most 6 characters, the name may take 40 bytes\n"
     "(20 Chinese or 40 Latin characters) and the host list 256 bytes (128 Chinese or 256 Latin).\n"
     "HOSTS separates host names with \";\". At most 100 sites are kept. 0 KB/s means no limit.\n",
     kNoOptions, 3, 3, AddSite},
    {"site set", "INDEX NAME HOSTS KBPS", "replace the site at INDEX",
     "Replaces the site at INDEX (as `rules` lists it) with the same checks as `site add`.\n",
     kNoOptions, 4, 4, SetSite},
    {"site remove", "INDEX", "remove the site at INDEX",
     "Removes the site at INDEX; the sites behind it move up by one.\n", kNoOptions, 1, 1,
     RemoveSite},
    {"type add", "TYPE KBPS", "append a content type",
     "Appends a response content type (such as text/html) with its limit, as the content-type\n"
     "editor does: neither may be empty, KBPS is a whole number of at most 6 characters, TYPE\n"
     "takes at most 80 bytes (40 Chinese or 80 Latin characters). At most 20 content types are\n"
     "kept.\n",
     kNoOptions, 2, 2, AddType},
    {"type set", "INDEX TYPE KBPS", "replace the content type at INDEX",
     "Replaces the content type at INDEX with the same checks as `type add`.\n", kNoOptions, 3, 3,
     SetType},
    {"type remove", "INDEX", "remove the content type at INDEX",
     "Removes the content type at INDEX; the ones behind it move up by one.\n", kNoOptions, 1, 1,
     RemoveType},
    {"set", "NAME VALUE", "change one value",
     "Changes one value as the rules or options dialog stores it:\n"
     "  per-ip KBPS             limit for each visiting IP address\n"
     "  unknown-host KBPS       shared limit of hosts that belong to no site\n"
     "  large-file KBPS         shared limit of files longer than the threshold\n"
     "  threshold BYTES         file length above which a file counts as large\n"
     "  dynamic on|off          the dynamic trigger\n"
     "  dynamic-threshold KBPS  average outgoing rate at which the trigger shapes\n"
     "  port PORT               the Web server's TCP port (only its low 16 bits are kept)\n"
     "  autorun on|off          start the desktop controller tarnovelle at log-on\n"
     "  on-top on|off           keep the controller's windows on top (stored only here)\n"
     "  minimized on|off        start the controller minimized to the tray\n"
     "The five numbers of the rules dialog take at most 6 characters; an empty one becomes 0.\n"
     "autorun writes or deletes the autostart entry Tarnovelle.desktop for the tarnovelle beside\n"
     "tarnovelle-ctl.\n",
     kNoOptions, 2, 2, SetValue},
    {"import", "FILE", "replace the site list with a site list file",
     "Replaces the site list with the sites of FILE: three lines to a site (name, host list,\n"
     "limit in KB/s); empty lines are skipped and a TAB starts a remark. A group whose name is\n"
     "over 39 bytes, whose host list is over 255 bytes or whose limit is over 15 bytes or not a\n"
     "whole number is dropped. The first 100 sites are kept. Prints what was taken and what was\n"
     "dropped and why.\n"
     "  --dry-run   print the same, change nothing\n"
     "  --json      the report as JSON\n",
     OptionSpec{{"--dry-run", "--json"}, {}, {}}, 1, 1, ImportSites},
    {"compile", "", "write the configuration block",
     "Writes the 6312-byte configuration block that these files give the service, as `apply` and\n"
     "the controller send it, to standard output or to FILE.\n"
     "  -o FILE, --output FILE   write the block to FILE\n",
     OptionSpec{{}, {"-o"}, {{"--output", "-o"}}}, 0, 0, Compile},
    {"start", "", "load the service and apply the rules",
     "Registers quenlarbix (the program beside tarnovelle-ctl) with the service manager and\n"
     "starts it, or finds it registered, probes its device and sends the configuration block and\n"
     "the shaping flag compiled from the files in DIR.\n",
     kNoOptions, 0, 0, StartService},
    {"stop", "", "stop the service and remove its registration",
     "Sends DriverStop to quenlarbix, stops it and removes its registration, as the controller's\n"
     "\"卸载退出\" (unload and exit) does.\n",
     kNoOptions, 0, 0, StopService},
    {"check", "", "check the rule, option and service settings files",
     "Checks that ShaperRule.dat and ShaperOption.dat in DIR are whole records that can be opened\n"
     "(a missing one stands for its defaults), then has quenlarbix beside tarnovelle-ctl check\n"
     "its quenlarbix.conf (`quenlarbix --check`), naming each error and its line. Exit status 0\n"
     "when all are in order, 1 otherwise.\n"
     "  --config FILE   check FILE instead of the quenlarbix.conf the service reads\n",
     OptionSpec{{}, {"--config"}, {}}, 0, 0, CheckFiles},
    {"status", "", "say whether the service is registered, running and answering",
     "Under systemd the unit's state and the journal; from the service itself where it listens\n"
     "(or why not), where it forwards, whether it holds a configuration and since when.\n"
     "Exit status 0 when the service's device answers and it listens, 1 otherwise.\n"
     "  --json   the same as JSON\n",
     kJsonOnly, 0, 0, ShowStatus},
    {"apply", "", "send the rules to the running service",
     "Compiles the files in DIR and sends the block and the shaping flag to the running service.\n"
     "With the dynamic trigger on, shaping stays off until a running controller decides.\n",
     kNoOptions, 0, 0, Apply},
    {"stats", "", "print the rates",
     "Reads the service's statistics and prints the total outgoing and incoming rates and every\n"
     "site's outgoing rate in KB/s (the sites named after the rule file in DIR).\n"
     "  --watch   read and print once a second until interrupted\n"
     "  --json    as JSON (with --watch: one object per line)\n",
     OptionSpec{{"--watch", "--json"}, {}, {}}, 0, 0, ShowStats},
    {"run", "", "the controller without a window",
     "Runs the controller's start-up (single-instance guard, service, options, rules), then once\n"
     "a second reads the statistics, prints one line of rates and steps the dynamic trigger, "
     "until\n"
     "SIGINT or SIGTERM runs the shutdown (DriverStop, the guard released). SIGHUP reads the\n"
     "files again and applies them. The service keeps running afterwards.\n"
     "  --unload   stop the service and remove its registration at the end\n"
     "  --json     one JSON object per line\n",
     OptionSpec{{"--unload", "--json"}, {}, {}}, 0, 0, Run},
    {"service remove", "", "delete the service's registration",
     "Deletes the registration of quenlarbix, as an administrator would with the platform's own\n"
     "service tool, for the case where the registered program was moved or removed. Refused while\n"
     "the service runs (use `stop`).\n",
     kNoOptions, 0, 0, RemoveServiceRegistration},
};

constexpr std::string_view kGlobalUsage = "tarnovelle-ctl [--dir DIR] ";

void PrintOverview(std::ostream& out) {
  out << "Usage: " << kGlobalUsage
      << "COMMAND [ARGUMENTS]\n"
         "\n"
         "The Tarnovelle controller without a window: the same rule and option files, the same\n"
         "shaping service and statistics, for servers without a desktop and for scripts.\n"
         "DIR holds ShaperRule.dat and ShaperOption.dat. By default it is where the desktop\n"
         "controller keeps them: beside the programs when they run from a directory of their\n"
         "own, else /etc/tarnovelle/ for root and ~/.config/tarnovelle/ for other users.\n"
         "\n"
         "Commands:\n";
  for (const Command& command : kCommands) {
    std::string left = std::string(command.words);
    if (!command.operands.empty()) left += " " + std::string(command.operands);
    out << "  " << left;
    // Pads words and operands to 32 columns so that the summaries line up: "set NAME VALUE" has 14
    // characters and gets 18 spaces. A longer text would get no padding, and the single space
    // printed next would still keep it apart from its summary.
    for (std::size_t i = left.size(); i < 32; ++i) out << ' ';
    out << ' ' << command.summary << '\n';
  }
  out << "\n"
         "Limits are in KB/s (1 KB = 1024 bytes); 0 means no limit. Texts are UTF-8.\n"
         "Exit status: 0 done, 1 a value was refused or the service cannot be reached, 2 usage.\n"
         "`tarnovelle-ctl COMMAND --help` tells more about one command; see also\n"
         "tarnovelle-ctl(1).\n";
}

// The summary is stored without a full stop because the overview prints it bare, so the stop is
// added here. The details bring their own final newline.
void PrintCommandHelp(std::ostream& out, const Command& command) {
  out << "Usage: " << kGlobalUsage << command.words;
  if (!command.options.flags.empty() || !command.options.valued.empty()) out << " [OPTIONS]";
  if (!command.operands.empty()) out << ' ' << command.operands;
  out << "\n\n" << command.summary << ".\n" << command.details;
}

// The command whose words the arguments start with; `used` is how many words it took.
const Command* FindCommand(std::span<const std::string> args, std::size_t& used) {
  for (const Command& command : kCommands) {
    const std::string_view words = command.words;
    const std::size_t space = words.find(' ');
    if (space == std::string_view::npos) {
      if (!args.empty() && args[0] == words) {
        used = 1;
        return &command;
      }
    } else if (args.size() >= 2 && args[0] == words.substr(0, space) &&
               args[1] == words.substr(space + 1)) {
      used = 2;
      return &command;
    }
  }
  return nullptr;
}

// "site" alone, or "site frob": which words may follow.
std::string Followers(const std::string& first) {
  std::string list;
  for (const Command& command : kCommands) {
    const std::string_view words = command.words;
    // The size test comes first because it makes the read of words[first.size()] valid. The space
    // then demands a whole word: "site" matches "site add" and yields "add", while "se" fits the
    // start of "set" but meets a "t" and is passed over. For "site" the list becomes "add, set,
    // remove".
    if (words.size() > first.size() && words.substr(0, first.size()) == first &&
        words[first.size()] == ' ') {
      if (!list.empty()) list += ", ";
      list += std::string(words.substr(first.size() + 1));
    }
  }
  return list;
}

// Global options count only ahead of the command, since the loop stops at the first argument that
// is not an option. Returns the handler's status, or kExitOk after help or version; a wrong
// command line leaves as UsageError for RunCtl to report.
int Dispatch(const std::vector<std::string>& all, const Environment& env) {
  std::ostream& out = *env.out;
  std::string dir = env.settings_dir.empty() ? env.program_dir : env.settings_dir;
  // Becomes false as soon as --dir is given, even if that names the same directory as the default,
  // so the Session is told whether the directory was chosen by the user.
  bool default_dir = true;
  std::size_t i = 0;
  for (; i < all.size(); ++i) {
    const std::string& arg = all[i];
    if (arg == "--help" || arg == "-h") {
      PrintOverview(out);
      return kExitOk;
    }
    if (arg == "--version") {
      out << "tarnovelle-ctl " TARNOVELLE_VERSION "\n";
      return kExitOk;
    }
    if (arg == "--dir") {
      if (i + 1 >= all.size()) throw UsageError("the option --dir needs a directory.");
      // The increment consumes the directory, so the loop does not take it for the command. When
      // --dir is repeated, the last one counts.
      dir = all[++i];
      default_dir = false;
    } else if (arg.rfind("--dir=", 0) == 0) {
      // The match at position 0 makes this a prefix test, and 6 is the length of "--dir=", so
      // "--dir=/tmp/r" leaves "/tmp/r". A bare "--dir=" leaves an empty text, which is turned down
      // further below, once a command is about to run.
      dir = arg.substr(6);
      default_dir = false;
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw UsageError("unknown option \"" + arg + "\".");
    } else {
      break;
    }
  }
  const std::span<const std::string> rest(all.data() + i, all.size() - i);
  if (rest.empty()) throw UsageError("no command given.");

  // "help" is not a row of the table, so it has to be handled ahead of the lookup. Words that do
  // not name a full command, as in "help site", bring up the overview instead of an error.
  if (rest[0] == "help") {
    std::size_t used = 0;
    const Command* command = FindCommand(rest.subspan(1), used);
    if (command == nullptr) {
      PrintOverview(out);
    } else {
      PrintCommandHelp(out, *command);
    }
    return kExitOk;
  }

  std::size_t used = 0;
  const Command* command = FindCommand(rest, used);
  if (command == nullptr) {
    // A one-word command would have been found already, so a non-empty list means that the first
    // argument opens a two-word command whose second word is absent or wrong: "site frob" is
    // answered with "site takes one of: add, set, remove."
    const std::string followers = Followers(rest[0]);
    if (!followers.empty()) {
      if (rest.size() >= 2 && (rest[1] == "--help" || rest[1] == "-h")) {
        for (const Command& c : kCommands) {
          // The prefix includes the space, so "type" picks just the rows "type add", "type set"
          // and "type remove". substr stops at the end of shorter words, which then simply compare
          // unequal.
          if (std::string_view(c.words).substr(0, rest[0].size() + 1) == rest[0] + " ") {
            PrintCommandHelp(out, c);
            out << '\n';
          }
        }
        return kExitOk;
      }
      throw UsageError(rest[0] + " takes one of: " + followers + ".");
    }
    throw UsageError("unknown command \"" + rest[0] + "\".");
  }

  const CommandArgs args = ParseCommandArgs(rest.subspan(used), command->options);
  // Has to come before the operand count, or "site add --help" would be turned down for its
  // missing operands. An unknown option still throws earlier, inside the parser.
  if (args.help) {
    PrintCommandHelp(out, *command);
    return kExitOk;
  }
  const std::size_t operands = args.positional.size();
  // "site add" with two operands gives "site add needs NAME HOSTS KBPS.", and "rules x" gives
  // "rules takes no arguments."
  if (operands < command->min_operands || operands > command->max_operands) {
    std::string expected =
        command->operands.empty() ? std::string("no arguments") : std::string(command->operands);
    throw UsageError(std::string(command->words) +
                     (operands < command->min_operands ? " needs " : " takes ") + expected + ".");
  }
  // This check also keeps dir.back() below valid, which must not be called on an empty string.
  if (dir.empty()) throw UsageError("the directory given with --dir is empty.");
  // Absolute, so that every message names the files wherever the command was started.
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, ignored);
  // On failure absolute() returns an empty path, and the directory then stays as it was given.
  if (!absolute.empty()) dir = absolute.string();
  // The default directories of Environment end with a slash too, so the Session gets the same form
  // whichever way the directory was chosen.
  if (dir.back() != '/') dir += '/';

  Session session(env, dir, default_dir);
  return command->handler(session, args);
}

}  // namespace

// env.out and env.err have to point to streams: both default to null, and both are dereferenced
// before any argument is looked at.
int RunCtl(const std::vector<std::string>& args, const Environment& env) {
  std::ostream& err = *env.err;
  try {
    return Dispatch(args, env);
  } catch (const UsageError& error) {
    // The two specific handlers stand ahead of std::exception because their types derive from it
    // and the first matching handler wins; placed after it, a usage error would end with status 1.
    err << "tarnovelle-ctl: " << error.what() << "\n"
        << "Try `tarnovelle-ctl --help`.\n";
    return kExitUsage;
  } catch (const Refused& error) {
    err << "tarnovelle-ctl: " << error.what() << '\n';
    return kExitRefused;
  } catch (const std::exception& error) {
    err << "tarnovelle-ctl: " << error.what() << '\n';
    return kExitRefused;
  }
}

}  // namespace tarnovelle::ctl
