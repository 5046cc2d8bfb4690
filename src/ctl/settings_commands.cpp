// The commands over the two settings files. Each edit goes the way of the dialogs: the table's
// rows and numbers as the rules dialog shows them, one change checked as its editor checks it,
// then what the dialog's OK stores, and the same save.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>

#include "common/code_page.h"
#include "common/rates.h"
#include "common/whole_number.h"
#include "ctl/commands.h"
#include "ctl/errors.h"
#include "ctl/report.h"
#include "ctl/typed_text.h"
#include "settings/option_edits.h"
#include "settings/rule_edits.h"
#include "settings/site_list_import.h"

namespace tarnovelle::ctl {
namespace {

using settings::FileTypeRow;
using settings::SiteRow;

// 16u << 20 is 16,777,216 bytes. ImportSites reads up to one byte more than this, which is how it
// tells a file of exactly the limit from a larger one.
constexpr std::size_t kMaxSiteListBytes = 16u << 20;

// A number the dialogs refuse, in one sentence that names the value and keeps the dialog's own
// message.
[[noreturn]] void RefuseNumber(std::string_view what, std::string_view text,
                               std::string_view message) {
  // The sentence is built in two halves: the value as it was given, then the reason, with the
  // dialog's message in brackets at the end.
  std::string sentence = std::string(what) + " \"" + std::string(text) + "\"";
  // A result equal to the sentinel means that the text did parse, to the one number reserved for
  // marking bad text. Calling it "not a whole number" would be untrue, so it gets its own wording.
  if (ParseWholeNumber(text, 0) == kNotWholeSentinel) {
    sentence += " is refused: that value stands for a text that is not a whole number";
  } else {
    sentence += " is not a whole number";
  }
  throw Refused(sentence + " (" + std::string(message) + ").");
}

// Takes the names of several fields at once, because the dialogs' message for an empty field does
// not say which one was empty.
[[noreturn]] void RefuseEmpty(std::string_view fields, std::string_view message) {
  throw Refused(std::string(fields) + " must not be empty (" + std::string(message) + ").");
}

// The rules dialog, opened over the rule file: its lists and edits as it would fill them.
class RulesDialog {
 public:
  // The load comes first, since the rows and texts are filled from the table it leaves in the
  // session. If the file cannot be opened it throws here, so no command gets as far as editing
  // rows made from defaults.
  explicit RulesDialog(Session& session) : session_(session) {
    session.LoadRulesForEdit();
    const settings::RuleTable& table = session.rules();
    sites = settings::SiteRowsOf(table);
    types = settings::FileTypeRowsOf(table);
    numbers = settings::RuleNumbersOf(table);
  }

  // OK: the five numbers checked, the whole dialog stored into the table, the table saved.
  void Ok() {
    // The check is given a copy, and that copy is what gets stored; numbers keeps the texts as the
    // command left them.
    settings::RuleNumbers checked = numbers;
    if (!settings::CheckRuleNumbers(checked)) {
      // RefuseNumber throws, so just the first bad text in this order is named: with both the file
      // length threshold and the per-IP limit bad, the message is about the threshold.
      for (const std::string* text :
           {&checked.file_length_threshold, &checked.large_file_limit, &checked.per_ip_limit,
            &checked.unknown_host_limit, &checked.dynamic_threshold}) {
        if (!IsWholeNumber(*text)) {
          RefuseNumber("the value", *text, settings::kNumbersNotWholeMessage);
        }
      }
    }
    // The stores come after the number check, so a refused number leaves the session's table and
    // the file as they were. Rows and numbers are all stored, whichever of them the command
    // edited, and the save comes last because it writes what the table holds.
    settings::RuleTable& table = session_.rules();
    settings::StoreSiteRows(sites, table);
    settings::StoreFileTypeRows(types, table);
    settings::StoreRuleNumbers(checked, table);
    session_.SaveRules();
  }

  // Commands edit these directly between the constructor and Ok. A row's position here is the
  // INDEX that the user types and the index used on the stored table afterwards.
  std::vector<SiteRow> sites;
  std::vector<FileTypeRow> types;
  settings::RuleNumbers numbers;

 private:
  Session& session_;
};

// Turns the typed arguments into a row, or refuses. It needs no session, so the commands call it
// before the rule file is opened.
SiteRow TypedSite(const std::string& name, const std::string& hosts, const std::string& kbps) {
  SiteRow row{TypedText(name, settings::kSiteNameWidth, "the site name"),
              TypedText(hosts, settings::kHostListWidth, "the host list"),
              TypedNumber(kbps, settings::kNumberEditWidth, "the limit")};
  // The check sees the converted texts, not the raw arguments, so what is checked is what will be
  // stored.
  if (const auto message = settings::CheckSiteFields(row.name.utf8, row.hosts.utf8, row.limit)) {
    // The message is the sole sign of which rule failed. RefuseEmpty does not return, so the line
    // after this block is reached just for a bad limit.
    if (*message == settings::kFieldEmptyMessage) {
      RefuseEmpty("the site name, the host list and the limit", *message);
    }
    RefuseNumber("the limit", row.limit, *message);
  }
  return row;
}

// The same path as TypedSite, for a row with two fields.
FileTypeRow TypedType(const std::string& type, const std::string& kbps) {
  FileTypeRow row{TypedText(type, settings::kContentTypeWidth, "the content type"),
                  TypedNumber(kbps, settings::kNumberEditWidth, "the limit")};
  if (const auto message = settings::CheckFileTypeFields(row.content_type.utf8, row.limit)) {
    if (*message == settings::kFieldEmptyMessage) {
      RefuseEmpty("the limit and the content type", *message);
    }
    RefuseNumber("the limit", row.limit, *message);
  }
  return row;
}

// Text that is no index is a usage error; a proper index with no row behind it is a refusal, since
// that depends on what the file holds now.
std::size_t RowIndex(const std::string& text, std::size_t rows, std::string_view what) {
  std::size_t index = 0;
  if (!ParseIndex(text, index)) {
    throw UsageError("INDEX must be a " + std::string(what) +
                     " number as `rules` lists it, not \"" + text + "\".");
  }
  // With 3 rows, index 3 is refused with "0 to 2". With none, every index is refused and the range
  // is left out, because rows - 1 would wrap around to a huge number.
  if (index >= rows) {
    throw Refused("there is no " + std::string(what) + " " + text + "; the list holds " +
                  std::to_string(rows) +
                  (rows == 0 ? "." : " (0 to " + std::to_string(rows - 1) + ")."));
  }
  return index;
}

std::string Quoted(const settings::RowText& text) { return "\"" + Printable(text.utf8) + "\""; }

// The options dialog's OK: store, save, carry the options out.
void StoreOptions(Session& session, const settings::OptionFields& fields) {
  // The port is checked before anything is stored, so a refusal leaves both the record and the
  // file alone.
  if (const auto message = settings::CheckServerPort(fields.server_port)) {
    if (*message == settings::kPortEmptyMessage) RefuseEmpty("the port", *message);
    RefuseNumber("the port", fields.server_port, *message);
  }
  settings::StoreOptionFields(fields, session.options());
  // The save precedes ApplyOptions, which makes the last case below true when it says that the
  // options are saved: only the autostart entry failed.
  session.SaveOptions();

  // The entry names the controller beside tarnovelle-ctl, wherever the files are.
  const std::string controller = session.env().program_dir + kControllerProgram;
  // Taken from the stored record. It decides whether a missing program or a missing directory
  // matters: with autorun off, neither is worth a note.
  const bool autorun = session.options().autorun == 1;
  switch (session.core().options.ApplyOptions()) {
    case platform::AutorunEntry::Result::kDone:
      // The entry was dealt with, but that does not show that its program exists, so the file is
      // looked up separately. The command still succeeds.
      if (struct stat st{}; autorun && ::stat(controller.c_str(), &st) != 0) {
        session.err() << "tarnovelle-ctl: note: the autostart entry starts " << controller
                      << ", which is not there.\n";
      }
      break;
    case platform::AutorunEntry::Result::kDeleteFailed:
      session.err() << "tarnovelle-ctl: note: the autostart entry in "
                    << session.env().autostart_dir
                    << " could not be deleted; the controller will still start at log-on.\n";
      break;
    case platform::AutorunEntry::Result::kNoList:
      if (autorun) {
        session.err() << "tarnovelle-ctl: note: there is no usable autostart directory \""
                      << session.env().autostart_dir << "\"; the autorun option is stored only.\n";
      }
      break;
    // The one outcome that fails the command; the others end in a note at most.
    case platform::AutorunEntry::Result::kWriteFailed:
      throw Refused("the options are saved, but the autostart entry could not be written in " +
                    session.env().autostart_dir + ".");
  }
}

bool SwitchValue(const std::string& name, const std::string& text) {
  bool on = false;
  if (!ParseSwitch(text, on)) {
    throw Refused(name + " takes on or off, not \"" + text + "\".");
  }
  return on;
}

}  // namespace

// The byte count is asked for after ReadRules because it describes the last read. It is empty when
// no file was read, which lets the output tell defaults from a file's own values.
int ShowRules(Session& session, const CommandArgs& args) {
  session.ReadRules();
  if (args.Has("--json")) {
    PrintJson(session.out(), RulesJson(session.rules(), session.RuleFileBytesRead()));
  } else {
    PrintRules(session.out(), session.rules(), session.RuleFileBytesRead());
  }
  return kExitOk;
}

// Reads only the options file, so an unreadable rule file does not matter here.
int ShowOptions(Session& session, const CommandArgs& args) {
  session.ReadOptions();
  if (args.Has("--json")) {
    PrintJson(session.out(), OptionsJson(session.options()));
  } else {
    PrintOptions(session.out(), session.options());
  }
  return kExitOk;
}

int AddSite(Session& session, const CommandArgs& args) {
  const auto& p = args.positional;
  // The arguments are judged before the dialog opens, so a mistyped limit is reported without
  // touching the rule file.
  SiteRow row = TypedSite(p[0], p[1], p[2]);
  RulesDialog dialog(session);
  // Checked before the row is added: a full list is refused, instead of letting the new row fall
  // off the end when it is stored.
  if (dialog.sites.size() >= settings::kMaxSites) {
    throw Refused("the site list is full: the rule file keeps at most " +
                  std::to_string(settings::kMaxSites) + " sites.");
  }
  dialog.sites.push_back(std::move(row));
  dialog.Ok();
  // The new row is the last one: if there were 4 sites there are now 5, and the index shown is 4.
  const std::size_t index = dialog.sites.size() - 1;
  // The limit is read back from the stored table, so the user sees the value in effect and not the
  // text typed. This relies on the dialog's rows and the table's sites sharing their order.
  session.out() << "Added site " << index << ' ' << Quoted(dialog.sites[index].name) << ", limit "
                << LimitText(session.rules().sites[index].limit) << ".\n";
  return kExitOk;
}

// Replaces the whole row: name, hosts and limit must all be given, and nothing of the old row is
// kept.
int SetSite(Session& session, const CommandArgs& args) {
  const auto& p = args.positional;
  SiteRow row = TypedSite(p[1], p[2], p[3]);
  RulesDialog dialog(session);
  const std::size_t index = RowIndex(p[0], dialog.sites.size(), "site");
  dialog.sites[index] = std::move(row);
  dialog.Ok();
  session.out() << "Changed site " << index << ' ' << Quoted(dialog.sites[index].name) << ", limit "
                << LimitText(session.rules().sites[index].limit) << ".\n";
  return kExitOk;
}

int RemoveSite(Session& session, const CommandArgs& args) {
  RulesDialog dialog(session);
  const std::size_t index = RowIndex(args.positional[0], dialog.sites.size(), "site");
  // Copied, not referenced: the erase moves the later rows down, and a reference would then show
  // the next site or point past the end. The later indexes shift too: after removing 1 of 0 to 3,
  // the former 2 and 3 are 1 and 2, so several removals by number should go from the highest down.
  const settings::RowText name = dialog.sites[index].name;
  dialog.sites.erase(dialog.sites.begin() + static_cast<std::ptrdiff_t>(index));
  dialog.Ok();
  session.out() << "Removed site " << index << ' ' << Quoted(name) << "; " << dialog.sites.size()
                << " left.\n";
  return kExitOk;
}

int AddType(Session& session, const CommandArgs& args) {
  FileTypeRow row = TypedType(args.positional[0], args.positional[1]);
  RulesDialog dialog(session);
  // The same early refusal as for sites, against the content types' own maximum.
  if (dialog.types.size() >= settings::kMaxContentTypes) {
    throw Refused("the content-type list is full: the rule file keeps at most " +
                  std::to_string(settings::kMaxContentTypes) + " content types.");
  }
  dialog.types.push_back(std::move(row));
  dialog.Ok();
  const std::size_t index = dialog.types.size() - 1;
  session.out() << "Added content type " << index << ' ' << Quoted(dialog.types[index].content_type)
                << ", limit " << LimitText(session.rules().content_types[index].limit) << ".\n";
  return kExitOk;
}

// The typed row is checked first and the index after the load, so bad fields are reported even
// when the index is wrong too.
int SetType(Session& session, const CommandArgs& args) {
  FileTypeRow row = TypedType(args.positional[1], args.positional[2]);
  RulesDialog dialog(session);
  const std::size_t index = RowIndex(args.positional[0], dialog.types.size(), "content type");
  dialog.types[index] = std::move(row);
  dialog.Ok();
  session.out() << "Changed content type " << index << ' '
                << Quoted(dialog.types[index].content_type) << ", limit "
                << LimitText(session.rules().content_types[index].limit) << ".\n";
  return kExitOk;
}

int RemoveType(Session& session, const CommandArgs& args) {
  RulesDialog dialog(session);
  const std::size_t index = RowIndex(args.positional[0], dialog.types.size(), "content type");
  // Copied before the erase, for the reason given in RemoveSite.
  const settings::RowText type = dialog.types[index].content_type;
  dialog.types.erase(dialog.types.begin() + static_cast<std::ptrdiff_t>(index));
  dialog.Ok();
  session.out() << "Removed content type " << index << ' ' << Quoted(type) << "; "
                << dialog.types.size() << " left.\n";
  return kExitOk;
}

// Looks the name up among the rule numbers, then the dynamic switch, the option flags and the
// port. The first match finishes the command, and just the file that holds the value is loaded and
// saved.
int SetValue(Session& session, const CommandArgs& args) {
  const std::string& name = args.positional[0];
  const std::string& value = args.positional[1];

  // The rules dialog's five edits and its check box.
  using Field = std::string settings::RuleNumbers::*;
  using Stored = std::uint32_t settings::RuleTable::*;
  // Ties a word to two members: the text edit that takes the new value, and the stored number that
  // is read back for the message. A new number needs a line in the table below and, if it is not a
  // rate, a case in the message.
  struct Number {
    std::string_view word;
    Field field;
    Stored stored;
  };
  static const Number kNumbers[] = {
      {"per-ip", &settings::RuleNumbers::per_ip_limit, &settings::RuleTable::per_ip_limit},
      {"unknown-host", &settings::RuleNumbers::unknown_host_limit,
       &settings::RuleTable::unknown_host_limit},
      {"large-file", &settings::RuleNumbers::large_file_limit,
       &settings::RuleTable::large_file_limit},
      {"threshold", &settings::RuleNumbers::file_length_threshold,
       &settings::RuleTable::file_length_threshold},
      {"dynamic-threshold", &settings::RuleNumbers::dynamic_threshold,
       &settings::RuleTable::dynamic_threshold},
  };
  for (const Number& number : kNumbers) {
    if (name != number.word) continue;
    const std::string text = TypedNumber(value, settings::kNumberEditWidth, "the value");
    RulesDialog dialog(session);
    // One text changes; the others go back as the constructor filled them from the file, and Ok
    // checks them all together.
    dialog.numbers.*number.field = text;
    dialog.Ok();
    const std::uint32_t stored = session.rules().*number.stored;
    // Only "threshold" itself is a count of bytes. "dynamic-threshold" is a different word and is
    // shown by LimitText, as the limits are.
    session.out() << name << " is now "
                  << (name == "threshold" ? std::to_string(stored) + " bytes" : LimitText(stored))
                  << ".\n";
    return kExitOk;
  }
  // This switch is kept with the rule numbers, so it is saved through the rules dialog and not
  // with the option flags below.
  if (name == "dynamic") {
    const bool on = SwitchValue(name, value);
    RulesDialog dialog(session);
    dialog.numbers.dynamic_enabled = on;
    dialog.Ok();
    session.out() << "The dynamic trigger is now " << (on ? "on" : "off") << ".\n";
    return kExitOk;
  }

  // The options dialog.
  using Flag = bool settings::OptionFields::*;
  static const std::pair<std::string_view, Flag> kFlags[] = {
      {"autorun", &settings::OptionFields::autorun},
      {"on-top", &settings::OptionFields::always_on_top},
      {"minimized", &settings::OptionFields::start_minimized},
  };
  for (const auto& [word, flag] : kFlags) {
    if (name != word) continue;
    const bool on = SwitchValue(name, value);
    session.LoadOptionsForEdit();
    // The fields start as a copy of the loaded options, so the flags and the port not named on the
    // command line keep their values.
    settings::OptionFields fields = settings::OptionFieldsOf(session.options());
    fields.*flag = on;
    StoreOptions(session, fields);
    session.out() << name << " is now " << (on ? "on" : "off") << ".\n";
    return kExitOk;
  }
  if (name == "port") {
    // Only the encoding is checked here; whether the text is a usable port is decided in
    // StoreOptions, before anything is stored.
    if (!IsValidUtf8(value)) throw Refused("the port is not valid UTF-8.");
    session.LoadOptionsForEdit();
    settings::OptionFields fields = settings::OptionFieldsOf(session.options());
    fields.server_port = value;
    StoreOptions(session, fields);
    session.out() << "The server port is now " << settings::ServerPortHostOrder(session.options())
                  << ".\n";
    return kExitOk;
  }
  // Reached when no group knew the name. Neither file has been read by then.
  throw UsageError("there is no value named \"" + name +
                   "\"; see `tarnovelle-ctl set --help` for the names.");
}

// Reads and parses the whole list before the rule file is opened, so a file that cannot be used
// changes nothing. The report, as JSON or text, is made from the parsed list after the save.
int ImportSites(Session& session, const CommandArgs& args) {
  const std::string& file = args.positional[0];
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Refused("cannot read " + file + ": " + std::strerror(errno) + ".");
  // A site list of a thousand sites takes some 100 KB; a device or a runaway file must not
  // take all memory.
  std::string bytes(kMaxSiteListBytes + 1, '\0');
  // A file shorter than the buffer sets the end and fail bits, which is the normal case here. That
  // is why bad() is tested next and not the stream as a whole.
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) throw Refused("cannot read " + file + ".");
  // Cuts the buffer to what was really read, so the zero filler does not reach the parser.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxSiteListBytes) {
    throw Refused(file + " is larger than " + std::to_string(kMaxSiteListBytes >> 20) +
                  " MB; that is no site list.");
  }

  const settings::SiteListImport import = settings::ParseSiteList(bytes);
  const std::vector<SiteRow> rows = settings::ToSiteRows(import);
  const bool dry_run = args.Has("--dry-run");
  // How many rows the report calls kept. As a minimum it cannot exceed rows.size(), so the
  // subtractions below do not wrap.
  const std::size_t kept = std::min(rows.size(), settings::kMaxSites);
  // A dry run does not construct the dialog, so it does not even read the rule file.
  if (!dry_run) {
    RulesDialog dialog(session);
    // The import replaces the site list and does not add to it. Content types and numbers come
    // from the file just loaded and are saved back with it.
    dialog.sites = rows;
    dialog.Ok();
  }

  const bool cp936 = import.encoding == settings::SiteListEncoding::kCp936;
  // Limits and dropped values are still in the file's own encoding and need converting for output;
  // the rows' names and hosts already have a UTF-8 form.
  const auto shown = [cp936](const std::string& raw) { return cp936 ? Cp936ToUtf8(raw) : raw; };
  const std::string rule_file = session.core().rules.RuleFilePath();

  if (args.Has("--json")) {
    Json json;
    json["file"] = file;
    json["encoding"] = cp936 ? "cp936" : "utf-8";
    json["byte_order_mark_skipped"] = import.byte_order_mark_skipped;
    json["dry_run"] = dry_run;
    json["sites"] = Json::array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::uint32_t limit = settings::StoredLimit(rows[i].limit);
      Json site;
      site["index"] = i;
      // rows[i] and import.sites[i] are taken to be the same site. Sorting or filtering one of
      // them alone would attach the wrong line numbers.
      site["line"] = import.sites[i].name.line;
      site["name"] = rows[i].name.utf8;
      site["hosts"] = rows[i].hosts.utf8;
      // The limit appears three ways: the text in the file, the stored number, and that number
      // converted back to the unit in which limits are typed.
      site["limit_text"] = shown(rows[i].limit);
      site["limit"] = limit;
      site["limit_kbps"] = StoredToKbps(limit);
      site["kept"] = i < kept;
      json["sites"].push_back(site);
    }
    json["dropped"] = Json::array();
    for (const settings::DroppedSiteGroup& group : import.dropped) {
      Json dropped;
      dropped["reason"] = settings::DropReasonText(group.reason);
      dropped["lines"] = Json::array();
      dropped["values"] = Json::array();
      for (const settings::SiteListValue& value : group.values) {
        // Both arrays grow together, so entry n of "lines" is the line of entry n of "values".
        dropped["lines"].push_back(value.line);
        dropped["values"].push_back(shown(value.text));
      }
      json["dropped"].push_back(dropped);
    }
    json["kept"] = kept;
    json["left_out"] = rows.size() - kept;
    // Present only when the file was written, so a dry run names no rule file.
    if (!dry_run) json["rule_file"] = rule_file;
    PrintJson(session.out(), json);
    return kExitOk;
  }

  std::ostream& out = session.out();
  out << "Taken from " << file << " (" << (cp936 ? "code page 936" : "UTF-8")
      << "): " << rows.size() << (rows.size() == 1 ? " site" : " sites") << '\n';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t limit = settings::StoredLimit(rows[i].limit);
    out << "  " << i << "  " << Printable(rows[i].name.utf8) << "  limit " << LimitText(limit);
    // The written text is shown when it is not the plain form of the stored limit. If "050" is
    // stored as 50, it differs from "50" and is shown; "50" itself is not.
    if (rows[i].limit != std::to_string(StoredToKbps(limit))) {
      out << " (written \"" << Printable(shown(rows[i].limit)) << "\")";
    }
    out << "  hosts " << Printable(rows[i].hosts.utf8) << "  (line " << import.sites[i].name.line
        << ")\n";
  }
  out << "Dropped: " << import.dropped.size() << (import.dropped.size() == 1 ? " group" : " groups")
      << '\n';
  for (const settings::DroppedSiteGroup& group : import.dropped) {
    out << "  line";
    if (group.values.size() > 1) out << 's';
    for (std::size_t i = 0; i < group.values.size(); ++i) {
      out << (i == 0 ? " " : ", ") << group.values[i].line;
    }
    out << ": " << settings::DropReasonText(group.reason) << ':';
    for (const settings::SiteListValue& value : group.values) {
      out << " \"" << Printable(shown(value.text)) << '"';
    }
    out << '\n';
  }
  if (rows.size() > kept) {
    out << "Only the first " << kept << " sites are kept; the " << rows.size() - kept
        << " after them are left out.\n";
  }
  if (dry_run) {
    out << "Dry run: nothing was changed.\n";
  } else {
    out << "The site list in " << rule_file << " now holds " << kept
        << (kept == 1 ? " site.\n" : " sites.\n");
  }
  return kExitOk;
}

int Compile(Session& session, const CommandArgs& args) {
  const auto output = args.values.find("-o");
  // Tested before any file is read, so binary data cannot land on a terminal.
  if (output == args.values.end() && session.env().out_is_terminal) {
    throw UsageError("the block is binary; name a file with -o FILE or redirect the output.");
  }
  session.ReadFilesToSend("no block was written.");
  // No device is open in this session, so ApplyRules builds the block and sends nothing.
  driver::ControllerCore& core = session.core();
  core.compiler.ApplyRules();
  // The block is written as the structure lies in memory, so its layout and byte order are those
  // of this build. Its length is fixed, however many rules there are.
  const auto* bytes = reinterpret_cast<const char*>(&core.compiler.config());
  const auto size = static_cast<std::streamsize>(sizeof(driver::DriverConfig));

  if (output == args.values.end()) {
    session.out().write(bytes, size);
    // Flushed before the test, because a failed write to a full disk or closed pipe may show only
    // when the buffer is emptied.
    session.out().flush();
    if (!session.out()) throw Refused("could not write the block to standard output.");
    return kExitOk;
  }
  // Opening empties an existing file. It comes after the settings are read and the block is built,
  // so a refusal there leaves the old output as it was.
  std::ofstream file(output->second, std::ios::binary | std::ios::trunc);
  if (file) file.write(bytes, size);
  // Closed by hand because closing writes out the rest and can fail; the destructor would hide
  // that. Each step is skipped once the stream has failed, so the single test below covers open,
  // write and close.
  if (file) file.close();
  if (!file) {
    throw Refused("could not write " + output->second + ": " + std::strerror(errno) + ".");
  }
  return kExitOk;
}

}  // namespace tarnovelle::ctl
