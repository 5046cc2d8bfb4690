// The commands over the settings files, in-process over temporary directories: each edit with the
// checks and limits of the dialog it stands for, the configuration block of default and edited
// files, the site list import, and the promise that a read-only command creates nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "common/code_page.h"
#include "common/text_field.h"
#include "ctl_fixture.h"
#include "driver/driver_config.h"

namespace tarnovelle::ctl {
namespace {

using settings::OptionRecord;
using settings::RuleTable;
using Args = std::vector<std::string>;

// The count is of pieces, not bytes: twenty times "站" is 60 bytes of UTF-8 here but 40 bytes once
// stored as CP936.
std::string Repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// The width must be the real size of the field, since a full field has no NUL and the read then
// ends at the width alone.
std::string Field(const std::uint8_t* field, std::size_t width) {
  return std::string(ReadTextField(std::span<const std::uint8_t>(field, width)));
}

// A missing file reads as an empty vector, so a snapshot can be taken before the file exists, and
// content written later shows as a difference.
std::vector<std::uint8_t> FileOrNothing(const std::string& path) {
  return fakes::FileExists(path) ? fakes::ReadFileBytes(path) : std::vector<std::uint8_t>{};
}

// One row of the edit table: commands that prepare the state, the command under test, and what its
// exit status, error text and stored records must be.
struct EditCase {
  // Becomes the suffix of the test name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::vector<Args> before;  // each must succeed
  Args command;
  // In this table 0 means stored, 1 a value or index that was refused, and 2 a command line that
  // could not be understood.
  int status;
  // Looked for as a part of standard error. An empty string is found in any text, so rows that
  // leave it empty say nothing about messages.
  std::string err_has;
  // Called only for rows that expect status 0; a null one is skipped.
  std::function<void(const RuleTable&, const OptionRecord&)> check = nullptr;
};

// googletest uses this to print the parameter, so a failure shows the row's name and not a dump of
// its bytes.
std::ostream& operator<<(std::ostream& os, const EditCase& c) { return os << c.name; }

class CtlEdit : public CtlFixture, public ::testing::WithParamInterface<EditCase> {};

// Runs the preparation, takes a snapshot of both files, runs the command, then either compares the
// files with the snapshot or hands the stored records to the row's check.
TEST_P(CtlEdit, ChecksAndStoresAsTheDialogDoes) {
  const EditCase& c = GetParam();
  for (const Args& args : c.before) {
    const Outcome outcome = Ctl(args);
    // Fatal, because the row's expectations count on this state: a lost add would shift the
    // indexes that the command uses.
    ASSERT_EQ(outcome.status, 0) << outcome;
  }
  // Taken after the preparation, so that what those commands wrote belongs to the expected state
  // of a refused edit.
  const auto rules_before = FileOrNothing(RuleFile());
  const auto options_before = FileOrNothing(OptionFile());

  const Outcome outcome = Ctl(c.command);
  EXPECT_EQ(outcome.status, c.status) << outcome;
  EXPECT_NE(outcome.err.find(c.err_has), std::string::npos) << outcome;
  if (c.status != 0) {
    // Refused: neither file was created or touched.
    EXPECT_EQ(FileOrNothing(RuleFile()), rules_before);
    EXPECT_EQ(FileOrNothing(OptionFile()), options_before);
    return;
  }
  // An edit may leave one of the two files missing. A zeroed record, not the defaults, stands in
  // for it, so a check must look only at the record its command writes.
  const RuleTable rules = fakes::FileExists(RuleFile()) ? Rules() : RuleTable{};
  const OptionRecord options = fakes::FileExists(OptionFile()) ? Options() : OptionRecord{};
  if (fakes::FileExists(RuleFile())) {
    // The whole record is written whatever the edit: 100 sites of 300 bytes (40 + 256 + 4), 20
    // content types of 84 (80 + 4) and eight 4-byte numbers make 31712, however few entries are in
    // use.
    EXPECT_EQ(fakes::ReadFileBytes(RuleFile()).size(), 31712u);
  }
  if (c.check) c.check(rules, options);
}

// The default rules hold one site already, so this one lands at index 1, and index 0 stays the
// default site.
const Args kAddSite = {"site", "add", "blog", "blog.example", "20"};

// With the default site in place, 99 of these fill the table of 100, and the next add is the one
// refused.
std::vector<Args> Sites(int count) {
  std::vector<Args> adds;
  for (int i = 0; i < count; ++i)
    adds.push_back({"site", "add", "s" + std::to_string(i), "h", "1"});
  return adds;
}

// The default rules have no content type, so here the full count of 20 is needed to fill the
// table.
std::vector<Args> Types(int count) {
  std::vector<Args> adds;
  for (int i = 0; i < count; ++i) adds.push_back({"type", "add", "t/" + std::to_string(i), "1"});
  return adds;
}

// Must stay below kAddSite, which some rows copy: objects of one source file are initialized in
// the order of their definitions. The limits are shifted by ten bits as 32-bit values, so -5
// becomes -5120, stored as 0xFFFFEC00. The width of six characters holds for limits and the rule
// numbers but not for the port, where 1999999 and 4294967296 get as far as the whole-number check.
const EditCase kEditCases[] = {
    // The site editor.
    {"SiteAddStoresCp936AndKilobytesTimes1024",
     {},
     {"site", "add", "博客", "Blog.Example.org; www.example.org", "150"},
     0,
     "",
     [](const RuleTable& t, const OptionRecord&) {
       // One default site plus the new one. Fatal, so that the checks of index 1 do not run on an
       // entry that was never added.
       ASSERT_EQ(t.site_count, 2u);
       // Two characters typed as six bytes of UTF-8 are stored as four bytes of CP936.
       EXPECT_EQ(Field(t.sites[1].name, 40), "\xB2\xA9\xBF\xCD");
       EXPECT_EQ(t.sites[1].name[4], 0);
       EXPECT_EQ(Field(t.sites[1].hosts, 256), "Blog.Example.org; www.example.org");
       EXPECT_EQ(t.sites[1].limit, 153600u);
       EXPECT_EQ(t.per_ip_limit, 204800u);  // the defaults under the new site
     }},
    {"SiteLimitWithBlankAndLeadingZeros",
     {},
     {"site", "add", "a", "a", " 007"},
     0,
     "",
     [](const RuleTable& t, const OptionRecord&) { EXPECT_EQ(t.sites[1].limit, 7u * 1024); }},
    {"SiteLimitInHexadecimal",
     {},
     {"site", "add", "a", "a", "$96"},
     0,
     "",
     [](const RuleTable& t, const OptionRecord&) { EXPECT_EQ(t.sites[1].limit, 150u * 1024); }},
    {"SiteLimitNegativeIsShiftedAsTheDialogShiftsIt",
     {},
     {"site", "add", "a", "a", "-5"},
     0,
     "",
     [](const RuleTable& t, const OptionRecord&) { EXPECT_EQ(t.sites[1].limit, 0xFFFFEC00u); }},
    {"SiteNameOf40Cp936BytesFillsTheField",
     {},
     {"site", "add", Repeat("站", 20), "a", "1"},
     0,
     "",
     [](const RuleTable& t, const OptionRecord&) {
       // Twenty characters of two bytes fill the 40 bytes exactly, so no NUL follows and the
       // reader ends at the width.
       EXPECT_EQ(Field(t.sites[1].name, 40), Repeat("\xD5\xBE", 20));
     }},
    {"SiteNameOf41Cp936BytesIsRefused",
     {},
     {"site", "add", "a" + Repeat("站", 20), "a", "1"},
     1,
     "the site name is too long: at most 40 bytes: 20 Chinese or 40 Latin characters."},
    {"HostListOf256Bytes",
     {},
     {"site", "add", "a", Repeat("h", 256), "1"},
     0,
     "",
     [](const RuleTable& t, const OptionRecord&) {
       // The full width is usable here too: 256 bytes are kept without a terminator.
       EXPECT_EQ(Field(t.sites[1].hosts, 256), Repeat("h", 256));
     }},
    {"HostListOf257BytesIsRefused",
     {},
     {"site", "add", "a", Repeat("h", 257), "1"},
     1,
     "the host list is too long: at most 256 bytes: 128 Chinese or 256 Latin characters."},
    {"EmptyNameBeforeABadNumber", {}, {"site", "add", "", "a", "x"}, 1, "参数值不能为空！"},
    {"EmptyHosts", {}, {"site", "add", "a", "", "1"}, 1, "参数值不能为空！"},
    {"LimitNotWhole", {}, {"site", "add", "a", "a", "12a"}, 1, "速率值必须是整数！"},
    {"LimitWiderThanTheEdit",
     {},
     {"site", "add", "a", "a", "1234567"},
     1,
     "the limit is too long: at most 6 characters."},
    {"NameOutsideTheCodePage", {}, {"site", "add", "😀", "a", "1"}, 1, "cannot store"},
    {"NameNotUtf8", {}, {"site", "add", "\xFF", "a", "1"}, 1, "not valid UTF-8"},
    {"TheHundredAndFirstSiteIsRefused", Sites(99), kAddSite, 1, "at most 100"},
    {"SiteSetReplacesInPlace",
     {kAddSite},
     {"site", "set", "0", "shop", "Shop.Example", "30"},
     0,
     "",
     [](const RuleTable& t, const OptionRecord&) {
       // Still two: the entry at index 0 is overwritten in place, and the added one behind it
       // keeps its index.
       ASSERT_EQ(t.site_count, 2u);
       EXPECT_EQ(Field(t.sites[0].name, 40), "shop");
       EXPECT_EQ(t.sites[0].limit, 30u * 1024);
       EXPECT_EQ(Field(t.sites[1].name, 40), "blog");
     }},
    {"SiteSetPastTheEnd", {}, {"site", "set", "1", "a", "a", "1"}, 1, "there is no site 1"},
    {"SiteSetWithAWordForIndex", {}, {"site", "set", "one", "a", "a", "1"}, 2, "INDEX"},
    {"SiteRemoveMovesTheRestUpAndKeepsTheOldEntryBehindTheCount",
     {kAddSite},
     {"site", "remove", "0"},
     0,
     "",
     [](const RuleTable& t, const OptionRecord&) {
       // The count drops from 2 to 1 and "blog" moves from index 1 to 0. The slot it left is not
       // cleared, so readers have to go by the count.
       ASSERT_EQ(t.site_count, 1u);
       EXPECT_EQ(Field(t.sites[0].name, 40), "blog");
       EXPECT_EQ(Field(t.sites[1].name, 40), "blog");  // past the count, as it was
     }},
    {"SiteRemoveOfTheLastOneLeavesNone",
     {},
     {"site", "remove", "0"},
     0,
     "",
     [](const RuleTable& t, const OptionRecord&) { EXPECT_EQ(t.site_count, 0u); }},
    {"SiteRemoveWithNothingThere",
     {{"site", "remove", "0"}},
     {"site", "remove", "0"},
     1,
     "the list holds 0"},
    // The content-type editor.
    {"TypeAddKeepsCapitals",
     {},
     {"type", "add", "Text/HTML", "50"},
     0,
     "",
     [](const RuleTable& t, const OptionRecord&) {
       ASSERT_EQ(t.content_type_count, 1u);
       // Capitals survive in the rule file; they are folded later, when the configuration block is
       // compiled.
       EXPECT_EQ(Field(t.content_types[0].content_type, 80), "Text/HTML");
       EXPECT_EQ(t.content_types[0].limit, 50u * 1024);
     }},
    {"TypeEmpty", {}, {"type", "add", "", "5"}, 1, "参数值不能为空！"},
    {"TypeEmptyLimit", {}, {"type", "add", "a/b", ""}, 1, "参数值不能为空！"},
    {"TypeLimitNotWhole", {}, {"type", "add", "a/b", "fast"}, 1, "速率值必须是整数！"},
    {"TypeOf81BytesIsRefused", {}, {"type", "add", Repeat("t", 81), "1"}, 1, "at most 80"},
    {"TheTwentyFirstTypeIsRefused", Types(20), {"type", "add", "x/y", "1"}, 1, "at most 20"},
    {"TypeSetAndRemove",
     Types(2),
     {"type", "remove", "0"},
     0,
     "",
     [](const RuleTable& t, const OptionRecord&) {
       // "t/0" is gone and "t/1" has moved up to index 0.
       ASSERT_EQ(t.content_type_count, 1u);
       EXPECT_EQ(Field(t.content_types[0].content_type, 80), "t/1");
     }},
    // The rules dialog's numbers.
    {"PerIp",
     {},
     {"set", "per-ip", "300"},
     0,
     "",
     [](const RuleTable& t, const OptionRecord&) { EXPECT_EQ(t.per_ip_limit, 300u * 1024); }},
    {"AnEmptyNumberBecomesZero",
     {},
     {"set", "unknown-host", ""},
     0,
     "",
     [](const RuleTable& t, const OptionRecord&) { EXPECT_EQ(t.unknown_host_limit, 0u); }},
    {"ThresholdIsPlainBytes",
     {},
     {"set", "threshold", "1500"},
     0,
     "",
     [](const RuleTable& t, const OptionRecord&) { EXPECT_EQ(t.file_length_threshold, 1500u); }},
    {"LargeFile",
     {},
     {"set", "large-file", "10"},
     0,
     "",
     [](const RuleTable& t, const OptionRecord&) { EXPECT_EQ(t.large_file_limit, 10240u); }},
    {"DynamicOnWithThreshold",
     {{"set", "dynamic", "on"}},
     {"set", "dynamic-threshold", "50"},
     0,
     "",
     [](const RuleTable& t, const OptionRecord&) {
       // The switch was set by the earlier command, so this shows that the second edit loads the
       // stored table and keeps what it does not change.
       EXPECT_EQ(t.dynamic_enabled, 1u);
       EXPECT_EQ(t.dynamic_threshold, 50u * 1024);
     }},
    {"NumberNotWhole", {}, {"set", "per-ip", "12a"}, 1, "参数值必须是整数！"},
    {"NumberWiderThanTheEdit", {}, {"set", "threshold", "1000000"}, 1, "at most 6"},
    {"SwitchTakesOnOrOff", {}, {"set", "dynamic", "maybe"}, 1, "on or off"},
    // The options dialog.
    {"Port8080InNetworkOrder",
     {},
     {"set", "port", "8080"},
     0,
     "",
     [](const RuleTable&, const OptionRecord& o) {
       // 8080 is 0x1F90; network order puts the high byte 0x1F first, whatever the host's own byte
       // order.
       EXPECT_EQ(o.server_port[0], 0x1F);
       EXPECT_EQ(o.server_port[1], 0x90);
     }},
    {"PortKeepsItsLow16Bits",
     {},
     {"set", "port", "70000"},
     0,
     "",
     [](const RuleTable&, const OptionRecord& o) {
       // 70000 - 65536 = 4464: a port above 16 bits is cut, not refused.
       EXPECT_EQ(settings::ServerPortHostOrder(o), 4464);
     }},
    {"PortZero",
     {},
     {"set", "port", "0"},
     0,
     "",
     [](const RuleTable&, const OptionRecord& o) {
       // Zero is a whole number and is stored like any other port; an empty text, in contrast, is
       // refused.
       EXPECT_EQ(settings::ServerPortHostOrder(o), 0);
     }},
    {"PortEmpty", {}, {"set", "port", ""}, 1, "端口值不能为空！"},
    {"PortSentinel", {}, {"set", "port", "1999999"}, 1, "端口值必须是整数！"},
    {"PortOutsideTheSigned32BitRange", {}, {"set", "port", "4294967296"}, 1, "端口值必须是整数！"},
    {"OnTopAndMinimizedAreStored",
     {{"set", "on-top", "on"}},
     {"set", "minimized", "on"},
     0,
     "",
     [](const RuleTable&, const OptionRecord& o) {
       // Set by the command before, so the second edit has to keep it, just as it keeps the
       // defaults 0 for autorun and 80 for the port.
       EXPECT_EQ(o.always_on_top, 1);
       EXPECT_EQ(o.start_minimized, 1);
       EXPECT_EQ(o.autorun, 0);
       EXPECT_EQ(settings::ServerPortHostOrder(o), 80);
     }},
    // The command line itself.
    {"UnknownValueName", {}, {"set", "speed", "1"}, 2, "no value named"},
    {"MissingArgument", {}, {"site", "add", "a", "b"}, 2, "needs NAME HOSTS KBPS"},
    {"ExtraArgument", {}, {"site", "remove", "0", "1"}, 2, "takes INDEX"},
    {"UnknownOption", {}, {"rules", "--yaml"}, 2, "unknown option"},
    {"DoubleDashMakesANameThatLooksLikeAnOption",
     {},
     {"site", "add", "--", "--x", "a", "1"},
     0,
     "",
     [](const RuleTable& t, const OptionRecord&) { EXPECT_EQ(Field(t.sites[1].name, 40), "--x"); }},
};

// The last argument names the tests after the rows, so one row can be picked with a filter and a
// failure tells which edit broke.
INSTANTIATE_TEST_SUITE_P(Commands, CtlEdit, ::testing::ValuesIn(kEditCases),
                         [](const auto& info) { return std::string(info.param.name); });

class CtlCommands : public CtlFixture {
 protected:
  // Compiles into the given path and returns the bytes, or none if no file is there. The outcome
  // goes back through the reference, because the ASSERT macros cannot be used in a function that
  // returns a value; callers must check it themselves.
  std::vector<std::uint8_t> Block(const std::string& path, Outcome& outcome) const {
    outcome = Ctl({"compile", "-o", path});
    return fakes::FileExists(path) ? fakes::ReadFileBytes(path) : std::vector<std::uint8_t>{};
  }
};

// The switch has two effects that must go together: the flag in the option file and the desktop
// entry in the autostart folder.
TEST_F(CtlCommands, AutorunWritesAndDeletesTheEntryForTheControllerBesideThisProgram) {
  const std::string entry = dir_ / "autostart/Tarnovelle.desktop";
  ASSERT_EQ(Ctl({"set", "autorun", "on"}).status, 0);
  EXPECT_EQ(Options().autorun, 1);
  ASSERT_TRUE(fakes::FileExists(entry));
  const auto text = fakes::ReadFileBytes(entry);
  // ProgramDir() is joined without a separator, so it has to end in one. The entry must carry the
  // full path, since a session start has no reason to look beside this program.
  EXPECT_NE(std::string(text.begin(), text.end()).find(ProgramDir() + "tarnovelle"),
            std::string::npos);

  ASSERT_EQ(Ctl({"set", "autorun", "off"}).status, 0);
  EXPECT_EQ(Options().autorun, 0);
  // Clearing the flag is not enough: an entry left behind would still start the controller.
  EXPECT_FALSE(fakes::FileExists(entry));
}

TEST_F(CtlCommands, AutorunMakesAMissingAutostartFolderAndNamesTheControllerItStarts) {
  const std::string folder = dir_ / "autostart";
  // Deletes the folder only while it is empty and throws otherwise, so the test cannot quietly go
  // on with the folder in place.
  std::filesystem::remove(folder);
  const Outcome on = Ctl({"set", "autorun", "on"});
  // Status 0 although the controller is missing: the entry is written all the same, and the
  // missing program is only noted on standard error.
  ASSERT_EQ(on.status, 0) << on;
  EXPECT_TRUE(fakes::FileExists(folder + "/Tarnovelle.desktop"));
  // No controller lies beside this program in the test; the note names the one the entry starts.
  EXPECT_NE(on.err.find("starts " + ProgramDir() + "tarnovelle, which is not there"),
            std::string::npos)
      << on;
}

TEST_F(CtlCommands, AnAutostartEntryThatCannotBeDeletedIsANoteNotAFailure) {
  const std::string entry = dir_ / "autostart/Tarnovelle.desktop";
  std::filesystem::create_directory(entry);  // unlink fails on it
  const Outcome off = Ctl({"set", "autorun", "off"});
  EXPECT_EQ(off.status, 0) << off;
  EXPECT_NE(off.err.find("could not be deleted"), std::string::npos) << off;
  // The flag is stored as off even though the entry is still there, which is why the note matters
  // to the user.
  EXPECT_EQ(Options().autorun, 0);
}

TEST_F(CtlCommands, AnEditStoresTheWholeTableAsTheRulesDialogsOkDoes) {
  // A name that is no valid CP936 goes back byte for byte; a limit that is no whole KB/s is
  // shown as 1 and stored back as 1024; bytes behind the record stay.
  RuleTable table{};
  table.site_count = 1;
  // The first two bytes are a valid pair. 0x81 is a lead byte, but 0x20 is no trail byte for it,
  // and 0xFE is a lead byte with nothing after it, so a round trip through Unicode could not bring
  // these bytes back.
  WriteTextField(table.sites[0].name, "\xD5\xBE\x81\x20\xFE");
  WriteTextField(table.sites[0].hosts, "a.example");
  // 1500 / 1024 is about 1.46, so the fraction is lost once the value passes through whole KB/s.
  table.sites[0].limit = 1500;
  // Any nonzero value would do: it counts as on and is written back as 1.
  table.dynamic_enabled = 7;
  // Three bytes more than the record, with a fill that differs from the zeros in the record, so a
  // cut or an overrun shows.
  std::vector<std::uint8_t> file(sizeof table + 3, 0xEE);
  std::memcpy(file.data(), &table, sizeof table);
  fakes::WriteFileBytes(RuleFile(), file);

  // The command names per-ip alone, so every other change found below comes from loading and
  // saving the whole table.
  ASSERT_EQ(Ctl({"set", "per-ip", "1"}).status, 0);
  const auto bytes = fakes::ReadFileBytes(RuleFile());
  // The file keeps its length, so the save overwrites the record in place and does not truncate
  // what follows. Fatal, since the next check steps back three bytes from the end.
  ASSERT_EQ(bytes.size(), file.size());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 3, bytes.end()),
            std::vector<std::uint8_t>(3, 0xEE));
  const RuleTable after = Rules();
  EXPECT_EQ(Field(after.sites[0].name, 40), "\xD5\xBE\x81\x20\xFE");
  EXPECT_EQ(after.sites[0].limit, 1024u);
  EXPECT_EQ(after.dynamic_enabled, 1u);
  EXPECT_EQ(after.per_ip_limit, 1024u);
}

TEST_F(CtlCommands, AFileThatCannotBeOpenedIsShownAsTheDefaultsAndNeverOverwritten) {
  // Shorter than a rule record and nothing like one, so any save over it would be seen. The mode
  // set below still allows reading but not writing; root is not bound by it, so the test needs an
  // ordinary user.
  const std::vector<std::uint8_t> held(100, 0x41);
  fakes::WriteFileBytes(RuleFile(), held);
  ::chmod(RuleFile().c_str(), 0444);

  // Showing the rules succeeds with the defaults, and the note on standard error tells that they
  // are not what the file holds.
  const Outcome shown = Ctl({"rules"});
  EXPECT_EQ(shown.status, 0) << shown;
  // These characters are part of the default site's name; the held bytes are all 'A' and could not
  // produce them.
  EXPECT_NE(shown.out.find("站点"), std::string::npos) << shown;
  EXPECT_NE(shown.err.find("cannot be opened"), std::string::npos) << shown;

  // Saving here would replace the user's rules with the defaults plus one site, so the edit must
  // stop before any write.
  const Outcome edit = Ctl(kAddSite);
  EXPECT_EQ(edit.status, 1) << edit;
  EXPECT_NE(edit.err.find("nothing was changed"), std::string::npos) << edit;
  EXPECT_EQ(fakes::ReadFileBytes(RuleFile()), held);
}

TEST_F(CtlCommands, ASaveThatCannotLandIsAnError) {
  // Calls RunCtl directly to pass a --dir of its own. The streams live in this lambda, so their
  // text is copied into the Outcome before they go away.
  const Outcome outcome = [&] {
    std::ostringstream out, err;
    Environment env = MakeEnvironment(out, err);
    const int status = RunCtl({"--dir", dir_ / "missing", "set", "per-ip", "1"}, env);
    return Outcome{status, out.str(), err.str()};
  }();
  // A directory named with --dir is not made by a write, so the save has nowhere to land and the
  // command must not report success.
  EXPECT_EQ(outcome.status, 1) << outcome;
  EXPECT_NE(outcome.err.find("could not write"), std::string::npos) << outcome;
}

TEST_F(CtlCommands, WithoutDirTheEnvironmentsDirectoryIsUsedAndMadeOnlyByAWrite) {
  // Ends in a slash because file names are appended to it directly, as the check of the rule file
  // below does.
  const std::string installed = dir_ / "config/tarnovelle/";
  // Runs without --dir, so settings_dir decides where the files go. The callback holds a reference
  // to the path above, which outlives every call.
  const auto run = [&](const Args& args) {
    std::ostringstream out, err;
    Environment env = MakeEnvironment(out, err);
    env.settings_dir = installed;
    env.make_settings_dir = [&] { std::filesystem::create_directories(installed); };
    return RunCtl(args, env);
  };
  // The order matters: the read has to come first, while the directory is still missing, to show
  // that it does not make it.
  EXPECT_EQ(run({"rules"}), 0);
  EXPECT_FALSE(fakes::FileExists(installed));
  EXPECT_EQ(run({"set", "per-ip", "1"}), 0);
  // The file exists only if the callback ran before the save, and it holds a full record although
  // one number was set.
  EXPECT_EQ(fakes::ReadFileBytes(installed + "ShaperRule.dat").size(), 31712u);
  // Nothing was put beside the program either.
  EXPECT_FALSE(fakes::FileExists(ProgramDir()));
}

TEST_F(CtlCommands, RulesJsonUsesTheRecordNamesWithBytesAndKilobytes) {
  ASSERT_EQ(Ctl({"type", "add", "text/html", "50"}).status, 0);
  const Outcome outcome = Ctl({"rules", "--json"});
  ASSERT_EQ(outcome.status, 0) << outcome;
  const auto json = nlohmann::json::parse(outcome.out);
  // The one default site; the command before added a content type and so made the rule file.
  EXPECT_EQ(json["site_count"], 1);
  EXPECT_EQ(json["sites"][0]["name"], "站点example.com");
  EXPECT_EQ(json["sites"][0]["hosts"], "example.com;example.cn;example.net.cn");
  // Limits come twice, as the stored bytes per second and as KB/s: 153600 / 1024 = 150.
  EXPECT_EQ(json["sites"][0]["limit"], 153600);
  EXPECT_EQ(json["sites"][0]["limit_kbps"], 150);
  EXPECT_EQ(json["content_types"][0]["content_type"], "text/html");
  EXPECT_EQ(json["content_types"][0]["limit"], 51200);
  EXPECT_EQ(json["per_ip_limit_kbps"], 200);
  // 350 KB/s: 350 * 1024 = 358400.
  EXPECT_EQ(json["unknown_host_limit"], 358400);
  EXPECT_EQ(json["dynamic_enabled"], 0);

  const auto options = nlohmann::json::parse(Ctl({"options", "--json"}).out);
  // Given as the plain number, although the record holds the two bytes in network order.
  EXPECT_EQ(options["server_port"], 80);
  EXPECT_EQ(options["autorun"], 0);
}

// The configuration block.

driver::DriverConfig AsConfig(const std::vector<std::uint8_t>& bytes) {
  // Zeroed first, so that a missing or short block leaves zeros in the fields it does not reach
  // and not stray memory.
  driver::DriverConfig config{};
  // The smaller size bounds both sides of the copy. Fields are filled by their offset in the
  // block, so DriverConfig must have exactly the layout that the compile command writes.
  std::memcpy(&config, bytes.data(), std::min(bytes.size(), sizeof config));
  return config;
}

TEST_F(CtlCommands, CompileOfTheDefaultFilesGivesTheDefaultBlockAndCreatesNothing) {
  Outcome outcome;
  // The block goes beside the settings directory, not into it, so the check that the directory is
  // still empty is not upset by it.
  const auto bytes = Block(dir_ / "block.bin", outcome);
  ASSERT_EQ(outcome.status, 0) << outcome;
  // Fatal, because the first bytes are indexed directly below.
  ASSERT_EQ(bytes.size(), 6312u);
  EXPECT_TRUE(DirectoryEmpty(Settings()));

  EXPECT_EQ(bytes[0], 0x00);  // port 80, network order
  EXPECT_EQ(bytes[1], 0x50);
  const driver::DriverConfig config = AsConfig(bytes);
  EXPECT_EQ(config.per_ip_limit, 204800u);
  EXPECT_EQ(config.unknown_host_limit, 358400u);
  // The default site's list "example.com;example.cn;example.net.cn" is split into one entry for
  // each host.
  ASSERT_EQ(config.host_count, 3u);
  EXPECT_EQ(Field(config.host_entries[0].host, 40), "example.com");
  EXPECT_EQ(Field(config.host_entries[2].host, 40), "example.net.cn");
  // Hosts point to their site by a zero-based index, so all three share the single limit in
  // site_limits[0].
  EXPECT_EQ(config.host_entries[2].site_index, 0);
  EXPECT_EQ(config.site_count, 1u);
  EXPECT_EQ(config.site_limits[0], 153600u);
  EXPECT_EQ(config.content_type_count, 0u);

  // Standard output carries the same bytes; a terminal gets none.
  const Outcome to_stdout = Ctl({"compile"});
  EXPECT_EQ(to_stdout.status, 0);
  // The block contains NUL bytes, so the output is compared over its full length and not as a C
  // string.
  EXPECT_EQ(std::vector<std::uint8_t>(to_stdout.out.begin(), to_stdout.out.end()), bytes);
  // Makes the next run see standard output as a terminal.
  terminal_ = true;
  const Outcome to_terminal = Ctl({"compile"});
  // Refused as a usage error, with not even a part of the block written.
  EXPECT_EQ(to_terminal.status, 2) << to_terminal;
  EXPECT_TRUE(to_terminal.out.empty());
}

TEST_F(CtlCommands, CompileOfEditedFilesFollowsTheEdits) {
  for (const Args& args :
       std::vector<Args>{{"site", "add", "Shop", "A.Example.COM; b.example", "20"},
                         {"type", "add", "Text/HTML", "50"},
                         {"set", "port", "8080"},
                         {"set", "threshold", "4096"},
                         {"set", "large-file", "64"}}) {
    const Outcome edit = Ctl(args);
    ASSERT_EQ(edit.status, 0) << edit;
  }
  Outcome outcome;
  // Block fills in the outcome, so the status can be checked only after this line. If the compile
  // fails, the config is merely zeroed and the next line ends the test.
  const driver::DriverConfig config = AsConfig(Block(dir_ / "block.bin", outcome));
  ASSERT_EQ(outcome.status, 0) << outcome;
  // The bytes 0x1F 0x90 read as one 16-bit number on a little-endian host give 0x901F; port 8080
  // itself is 0x1F90.
  EXPECT_EQ(config.server_port, 0x901F);
  // Three hosts of the default site and two of the new one. Fatal, as entries 3 and 4 are read
  // next.
  ASSERT_EQ(config.host_count, 5u);
  // Typed as "A.Example.COM; b.example": the list is split at the semicolon, the blank after it is
  // dropped and capitals are folded.
  EXPECT_EQ(Field(config.host_entries[3].host, 40), "a.example.com");
  // Both new hosts belong to the second site, so they carry index 1 and lead to site_limits[1].
  EXPECT_EQ(config.host_entries[3].site_index, 1);
  EXPECT_EQ(Field(config.host_entries[4].host, 40), "b.example");
  EXPECT_EQ(config.site_count, 2u);
  EXPECT_EQ(config.site_limits[1], 20u * 1024);
  ASSERT_EQ(config.content_type_count, 1u);
  EXPECT_EQ(Field(config.content_types[0].content_type, 80), "text/html");
  EXPECT_EQ(config.content_types[0].limit, 50u * 1024);
  // The threshold is a size in bytes and is passed on as typed, while large-file on the next line
  // is in KB/s and is multiplied by 1024.
  EXPECT_EQ(config.file_length_threshold, 4096u);
  EXPECT_EQ(config.large_file_limit, 64u * 1024);
  // The rule file keeps the spelling that was typed.
  EXPECT_EQ(Field(Rules().content_types[0].content_type, 80), "Text/HTML");
}

// The site list import.

// Two good groups, one whose name is too long, and two lines left over; empty lines and a remark
// after a TAB in between. Texts in code page 936.
const std::string kSiteList =
    "\xD5\xBE\xB5\xE3"
    "A\tthe first site\n"
    "a.example.com;b.example.com\n"
    "150\n"
    "\n" +
    std::string(40, 'n') +
    "\n"
    "x.example\n"
    "5\r\n"
    "Blog\n"
    "blog.example\n"
    "  $96\n"
    "Left\n"
    "over.example";

// Puts the list above into a file before each test. It lies beside the settings directory, so the
// file itself cannot break a check that the directory is empty.
class CtlImport : public CtlFixture {
 protected:
  // The base class is built first and file_ gets its value before this body runs, so the directory
  // and the path are ready here.
  CtlImport() {
    fakes::WriteFileBytes(file_, std::vector<std::uint8_t>(kSiteList.begin(), kSiteList.end()));
  }
  std::string file_ = dir_ / "sites.txt";
};

TEST_F(CtlImport, DryRunReportsWhatWasTakenAndDroppedAndChangesNothing) {
  const Outcome text = Ctl({"import", file_, "--dry-run"});
  ASSERT_EQ(text.status, 0) << text;
  // The remark after the TAB is not part of the name, and the CP936 bytes are shown as UTF-8.
  EXPECT_NE(text.out.find("站点A  limit 150 KB/s  hosts a.example.com;b.example.com  (line 1)"),
            std::string::npos)
      << text;
  // "  $96" is 0x96 = 150 KB/s; the text as written is shown too, since it differs from the plain
  // number.
  EXPECT_NE(text.out.find("(written \"  $96\")"), std::string::npos) << text;
  EXPECT_NE(text.out.find("lines 5, 6, 7: site name longer than 39 bytes"), std::string::npos)
      << text;
  EXPECT_NE(text.out.find("Dry run"), std::string::npos) << text;

  // The options stand before the file name here and after it above; both orders must work.
  const Outcome json_outcome = Ctl({"import", "--json", "--dry-run", file_});
  ASSERT_EQ(json_outcome.status, 0) << json_outcome;
  const auto json = nlohmann::json::parse(json_outcome.out);
  EXPECT_EQ(json["encoding"], "cp936");
  ASSERT_EQ(json["sites"].size(), 2u);
  EXPECT_EQ(json["sites"][0]["name"], "站点A");
  EXPECT_EQ(json["sites"][1]["line"], 8);
  EXPECT_EQ(json["sites"][1]["limit_text"], "  $96");
  EXPECT_EQ(json["sites"][1]["limit"], 153600);
  ASSERT_EQ(json["dropped"].size(), 2u);
  EXPECT_EQ(json["dropped"][0]["lines"], nlohmann::json::array({5, 6, 7}));
  // The file ends after two of three lines; they are reported with their values and not silently
  // lost.
  EXPECT_EQ(json["dropped"][1]["reason"], "incomplete group at the end of the file");
  EXPECT_EQ(json["dropped"][1]["values"], nlohmann::json::array({"Left", "over.example"}));
  // Left out means valid sites beyond the table's room, which is counted apart from dropped
  // groups.
  EXPECT_EQ(json["left_out"], 0);

  // A dry run must not even create a rule file with the defaults.
  EXPECT_TRUE(DirectoryEmpty(Settings()));
}

TEST_F(CtlImport, ReplacesTheSiteListAndKeepsTheRest) {
  // A value other than the default 200, so that a reset of the table by the import would show.
  ASSERT_EQ(Ctl({"set", "per-ip", "99"}).status, 0);
  const Outcome outcome = Ctl({"import", file_});
  ASSERT_EQ(outcome.status, 0) << outcome;
  const RuleTable table = Rules();
  // The default site is gone: the imported sites replace the list and are not added to it.
  ASSERT_EQ(table.site_count, 2u);
  // The name is stored as CP936 bytes, without the TAB and the remark.
  EXPECT_EQ(Field(table.sites[0].name, 40),
            "\xD5\xBE\xB5\xE3"
            "A");
  EXPECT_EQ(Field(table.sites[1].hosts, 256), "blog.example");
  EXPECT_EQ(table.sites[1].limit, 153600u);
  EXPECT_EQ(table.per_ip_limit, 99u * 1024);
}

TEST_F(CtlImport, KeepsTheFirstHundredSites) {
  std::string list;
  // 150 groups of three lines with no empty line between them, so the groups are told apart by
  // counting lines alone.
  for (int i = 0; i < 150; ++i) list += "s" + std::to_string(i) + "\nh\n1\n";
  fakes::WriteFileBytes(file_, std::vector<std::uint8_t>(list.begin(), list.end()));
  const Outcome outcome = Ctl({"import", file_, "--json"});
  ASSERT_EQ(outcome.status, 0) << outcome;
  const auto json = nlohmann::json::parse(outcome.out);
  // 100 kept and 50 left out account for all 150. Going over the limit is not an error: the
  // command still ends with status 0.
  EXPECT_EQ(json["kept"], 100);
  EXPECT_EQ(json["left_out"], 50);
  // The report lists the sites left out as well, so index 100, the 101st, is present and marked as
  // not kept.
  EXPECT_EQ(json["sites"][100]["kept"], false);
  EXPECT_EQ(Rules().site_count, 100u);
  // The last slot holds the hundredth site of the file, so the first ones win and their order is
  // kept.
  EXPECT_EQ(Field(Rules().sites[99].name, 40), "s99");
}

TEST_F(CtlImport, AFileThatCannotBeReadLeavesTheSiteListAlone) {
  // Stores a list that differs from the defaults, so a reset would be noticed as well as a cleared
  // list.
  ASSERT_EQ(Ctl(kAddSite).status, 0);
  const auto before = fakes::ReadFileBytes(RuleFile());
  const Outcome outcome = Ctl({"import", dir_ / "absent.txt"});
  EXPECT_EQ(outcome.status, 1) << outcome;
  EXPECT_NE(outcome.err.find("cannot read"), std::string::npos) << outcome;
  // The list file has to be read before the old sites are given up, or a mistyped path would cost
  // the user the whole list.
  EXPECT_EQ(fakes::ReadFileBytes(RuleFile()), before);
}

// Read-only commands: a missing file is shown as the defaults, and stays missing.

class CtlReadOnly : public CtlFixture, public ::testing::WithParamInterface<Args> {};

// Runs one command line against an empty settings directory, with placeholders in the row replaced
// by paths of this test.
TEST_P(CtlReadOnly, CreatesNoFile) {
  // The smallest list that gives a site: a name, a host and a limit. It lies outside the settings
  // directory.
  fakes::WriteFileBytes(dir_ / "sites.txt", {'a', '\n', 'b', '\n', '1', '\n'});
  // A copy, since GetParam() returns a const reference to a row shared by the suite.
  Args args = GetParam();
  for (std::string& arg : args) {
    // The temporary directory is not known when the rows are built, so "@" and "@out" stand for
    // paths in it. Whole arguments are compared, so a path put in by the first test is not taken
    // for the second placeholder.
    if (arg == "@") arg = dir_ / "sites.txt";
    if (arg == "@out") arg = dir_ / "block.bin";
  }
  const Outcome outcome = Ctl(args);
  // Status 1 is let through, as a row may have nothing to report on here; 2 would mean that the
  // row itself is not a valid command line and proves nothing.
  EXPECT_LE(outcome.status, 1) << outcome;
  EXPECT_TRUE(DirectoryEmpty(Settings())) << outcome;
  // The service side is only looked at: no directory of the service manager is made.
  EXPECT_FALSE(fakes::FileExists(dir_ / "state")) << outcome;
  EXPECT_FALSE(fakes::FileExists(dir_ / "run")) << outcome;
}

// "apply" and "stop" are held to the same rule, and "site add" is there with --help, which must
// keep it from editing.
INSTANTIATE_TEST_SUITE_P(Commands, CtlReadOnly,
                         ::testing::Values(Args{"rules"}, Args{"rules", "--json"}, Args{"options"},
                                           Args{"options", "--json"}, Args{"compile", "-o", "@out"},
                                           Args{"import", "@", "--dry-run"},
                                           Args{"import", "@", "--dry-run", "--json"},
                                           Args{"status"}, Args{"stats"}, Args{"apply"},
                                           Args{"stop"}, Args{"help"},
                                           Args{"site", "add", "--help"}));

// A file that opens but is too short is not treated as missing: what it lacks reads as zero, not
// as the default.
TEST_F(CtlCommands, AShortFileIsReadAsItIsAndNotRepaired) {
  std::vector<std::uint8_t> bytes(100, 0);
  bytes[0] = 'a';
  fakes::WriteFileBytes(RuleFile(), bytes);
  const Outcome outcome = Ctl({"rules", "--json"});
  ASSERT_EQ(outcome.status, 0) << outcome;
  const auto json = nlohmann::json::parse(outcome.out);
  EXPECT_EQ(json["site_count"], 0);
  // The default would be 204800.
  EXPECT_EQ(json["per_ip_limit"], 0);
  // Reading neither extends the file to the full record nor rewrites it.
  EXPECT_EQ(fakes::ReadFileBytes(RuleFile()), bytes);
}

TEST_F(CtlCommands, RulesSaysWhenTheFileIsShortOrItsCountsAreClamped) {
  // All zeros, so the site count reads as 0 and the message about the length stands without one
  // about clamping.
  fakes::WriteFileBytes(RuleFile(), std::vector<std::uint8_t>(20000, 0));
  const Outcome short_file = Ctl({"rules"});
  ASSERT_EQ(short_file.status, 0) << short_file;
  EXPECT_NE(short_file.out.find("The rule file is short: it holds 20000 of 31712 bytes"),
            std::string::npos)
      << short_file;
  EXPECT_NE(short_file.out.find("Sites: 0 of at most 100\n"), std::string::npos) << short_file;
  // The key is there only for a short file; for the full-sized one at the end of this test it must
  // be absent.
  EXPECT_EQ(nlohmann::json::parse(Ctl({"rules", "--json"}).out)["file_bytes_read"], 20000);

  RuleTable damaged{};
  // Both counts are beyond the arrays, 100 sites and 20 content types. Used unclamped, they would
  // lead reads past the end of the table.
  damaged.site_count = 5000;
  damaged.content_type_count = 21;
  // The record's raw bytes; &damaged + 1 is the address just behind it, so the file has the full
  // size and is not reported as short.
  fakes::WriteFileBytes(
      RuleFile(), std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&damaged),
                                            reinterpret_cast<const std::uint8_t*>(&damaged + 1)));
  const Outcome clamped = Ctl({"rules"});
  ASSERT_EQ(clamped.status, 0) << clamped;
  EXPECT_EQ(clamped.out.find("short"), std::string::npos) << clamped;
  // The text names both numbers: the 100 that are used and the 5000 found in the file.
  EXPECT_NE(clamped.out.find("Sites: 100 of at most 100 (the file says 5000; only the first 100 "
                             "are used)"),
            std::string::npos)
      << clamped;
  EXPECT_NE(clamped.out.find("Content types: 20 of at most 20 (the file says 21; only the first "
                             "20 are used)"),
            std::string::npos)
      << clamped;
  EXPECT_FALSE(nlohmann::json::parse(Ctl({"rules", "--json"}).out).contains("file_bytes_read"));
}

// Help.

class CtlHelp : public CtlFixture, public ::testing::WithParamInterface<std::string> {};

// Help goes to standard output with status 0, leaves standard error empty and creates no settings,
// even for commands that need further arguments or would edit something.
TEST_P(CtlHelp, EveryCommandExplainsItself) {
  Args args;
  // Splits a row such as "site add" at the blank into the two arguments that the command line
  // expects.
  std::istringstream words(GetParam());
  for (std::string word; words >> word;) args.push_back(word);
  args.push_back("--help");
  const Outcome outcome = Ctl(args);
  EXPECT_EQ(outcome.status, 0) << outcome;
  // rfind with position 0 can match only at the start, so the usage line must open the output and
  // name the full command.
  EXPECT_EQ(outcome.out.rfind("Usage: tarnovelle-ctl [--dir DIR] " + GetParam(), 0), 0u) << outcome;
  EXPECT_TRUE(outcome.err.empty()) << outcome;
  EXPECT_TRUE(DirectoryEmpty(Settings()));
}

INSTANTIATE_TEST_SUITE_P(Commands, CtlHelp,
                         ::testing::Values("rules", "options", "site add", "site set",
                                           "site remove", "type add", "type set", "type remove",
                                           "set", "import", "compile", "start", "stop", "status",
                                           "apply", "stats", "run", "service remove"),
                         [](const auto& info) {
                           // Test names may not contain blanks, so "site add" becomes "site_add".
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

TEST_F(CtlCommands, UsageErrorsExitWithTwo) {
  // No command at all, an unknown command, a group without an action, an unknown action in a known
  // group, and an unknown option before the command.
  for (const Args& args : std::vector<Args>{
           {}, {"frobnicate"}, {"site"}, {"site", "move", "1"}, {"--bogus", "rules"}}) {
    const Outcome outcome = Ctl(args);
    EXPECT_EQ(outcome.status, 2) << outcome;
    // The prefix names the program, so the message can be told apart in a script's mixed output.
    EXPECT_NE(outcome.err.find("tarnovelle-ctl: "), std::string::npos) << outcome;
  }
  // Asking for help without a command is no usage error, unlike the empty command line above.
  EXPECT_EQ(Ctl({"--help"}).status, 0);
}

}  // namespace
}  // namespace tarnovelle::ctl
