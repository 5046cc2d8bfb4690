/*
 * Runs the real options dialog over the fakes and follows a change to the places it reaches: the
 * option record, the option file, the autorun entry, the window order and the configuration sent
 * to the driver. Each test puts its input and clicks into the answer given to RunOptions and
 * checks the results once the dialog has closed. Counts and logs are taken or cleared just before
 * that, because the fixture's start-up has already used the same fakes.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <cstring>

#include "dialog_fixture.h"

namespace tarnovelle::testing {
namespace {

using OptionsDialog = DialogTest;

TEST_F(OptionsDialog, ShowsTheDefaultsOverTheMainWindowsCorner) {
  RunOptions([&](dialogs::TForm_options& form) {
    EXPECT_EQ(form.pos(), main_window_.pos());
    EXPECT_EQ(form.windowTitle(), "选项");
    EXPECT_EQ(form.Edit_server_port->text(), "80");
    EXPECT_FALSE(form.CheckBox_autorun->isChecked());
    EXPECT_FALSE(form.CheckBox_ontop->isChecked());
    EXPECT_FALSE(form.CheckBox_minimized->isChecked());
    // Armed while the dialog is up, so it reacts only to a further window. Both keys must leave
    // the dialog open and bring up no message.
    auto none = ExpectNoModal();
    QTest::keyClick(form.Edit_server_port, Qt::Key_Escape);  // no cancel button
    QTest::keyClick(form.Edit_server_port, Qt::Key_Return);  // no default button
    none->Cancel();
    EXPECT_TRUE(form.isVisible());
    // Closing the window counts as not accepted, the same as Cancel.
    form.close();
  });
  EXPECT_EQ(options_form_.Accepted, 0);
}

TEST_F(OptionsDialog, OkStoresThePortsLow16BitsSavesAndAppliesOptionsAndRules) {
  const std::size_t sent_before = ConfigsSent();
  autorun_.log().Clear();
  window_order_.log().Clear();
  RunOptions([&](dialogs::TForm_options& form) {
    form.Edit_server_port->clear();
    QTest::keyClicks(form.Edit_server_port, "70000");
    // Aimed near the left edge, where the check mark is drawn; a click in the middle might miss
    // the part that reacts.
    QTest::mouseClick(form.CheckBox_autorun, Qt::LeftButton, {}, QPoint(6, 8));
    QTest::mouseClick(form.CheckBox_ontop, Qt::LeftButton, {}, QPoint(6, 8));
    form.BitBtn_ok->click();
  });
  EXPECT_EQ(options_form_.Accepted, 1);
  // 70000 - 65536 = 4464, which is 0x1170. The record keeps the high byte first, whatever the byte
  // order of the machine.
  EXPECT_EQ(options().server_port[0], 0x11);  // 70000 keeps 4464
  EXPECT_EQ(options().server_port[1], 0x70);
  EXPECT_EQ(options().autorun, 1);
  EXPECT_EQ(options().always_on_top, 1);
  EXPECT_EQ(options().start_minimized, 0);
  // The port closes the file with its high byte first, as in the record.
  EXPECT_EQ(OptionFile(), (std::vector<std::uint8_t>{1, 0, 1, 0, 0x11, 0x70}));
  EXPECT_EQ(autorun_.log().entries(),
            std::vector<std::string>{"AutorunWrite(Tarnovelle,/opt/tarnovelle/tarnovelle)"});
  EXPECT_EQ(window_order_.log().entries(), std::vector<std::string>{"AlwaysOnTop(1)"});
  // One OK sends one configuration, not one for the options and another for the rules.
  ASSERT_EQ(ConfigsSent(), sent_before + 1);
  const auto config =
      device_.RequestsWith(driver::DriverSetConfig).back().InputAs<driver::DriverConfig>();
  // Looked at as bytes, because reading the field as a number would give a result that depends on
  // the machine's byte order.
  const auto* port = reinterpret_cast<const std::uint8_t*>(&config.server_port);
  EXPECT_EQ(port[0], 0x11);
  EXPECT_EQ(port[1], 0x70);

  RunOptions([&](dialogs::TForm_options& form) {
    // The dialog shows what was stored, not the 70000 that was typed.
    EXPECT_EQ(form.Edit_server_port->text(), "4464");
    EXPECT_TRUE(form.CheckBox_autorun->isChecked());
    form.BitBtn_cancel->click();
  });
}

TEST_F(OptionsDialog, RefusesAnEmptyPortAndOneThatIsNoWholeNumber) {
  // 1999999 is all digits and is still refused, while 70000 passes in the test above, so the check
  // has an upper bound and does not only look for letters.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {{"", "端口值不能为空！"},
               {"1999999", "端口值必须是整数！"},
               {"99999999999", "端口值必须是整数！"},
               {"8o", "端口值必须是整数！"}};
  RunOptions([&](dialogs::TForm_options& form) {
    for (const auto& c : cases) {
      // A refusal leaves the dialog open, so all cases run in one showing and each paste replaces
      // the text before it.
      Paste(*form.Edit_server_port, c.text);  // the edit has no length limit
      EXPECT_EQ(form.Edit_server_port->text(), c.text);
      auto box = PressInNextBox("确定");
      form.BitBtn_ok->click();
      EXPECT_EQ(box->text, c.message) << c.text;
      EXPECT_EQ(box->title, "Tarnovelle");
      EXPECT_TRUE(form.isVisible());
    }
    // Zero is a whole number and is accepted, which also ends the dialog.
    Paste(*form.Edit_server_port, "0");
    form.BitBtn_ok->click();
  });
  EXPECT_EQ(options_form_.Accepted, 1);
  EXPECT_EQ(options().server_port[0], 0);
  EXPECT_EQ(options().server_port[1], 0);
}

TEST_F(OptionsDialog, CancelLeavesRecordFileAutorunEntryAndWindowOrderAlone) {
  // An entry with a different path, so that rewriting or removing it would show.
  autorun_.Put("Tarnovelle", "/elsewhere/tarnovelle");
  // A copy, since options() returns a reference that would follow any change.
  const auto record_before = options();
  const auto file_before = OptionFile();
  const auto autorun_before = autorun_.entries();
  const bool on_top_before = window_order_.on_top();
  autorun_.log().Clear();
  window_order_.log().Clear();
  const std::size_t sent_before = ConfigsSent();
  RunOptions([&](dialogs::TForm_options& form) {
    form.CheckBox_autorun->setChecked(true);
    form.CheckBox_ontop->setChecked(true);
    form.CheckBox_minimized->setChecked(true);
    form.Edit_server_port->setText("8080");
    form.BitBtn_cancel->click();
  });
  EXPECT_EQ(options_form_.Accepted, 0);
  EXPECT_EQ(std::memcmp(&options(), &record_before, sizeof record_before), 0);
  EXPECT_EQ(OptionFile(), file_before);
  EXPECT_EQ(autorun_.entries(), autorun_before);
  // The log would also show a write that left the same entry behind, which comparing the entries
  // cannot.
  EXPECT_TRUE(autorun_.log().entries().empty());
  EXPECT_EQ(window_order_.on_top(), on_top_before);
  EXPECT_TRUE(window_order_.log().entries().empty());
  EXPECT_EQ(ConfigsSent(), sent_before);
}

TEST_F(OptionsDialog, AnAutorunEntryThatCannotBeWrittenIsReportedAfterTheRulesAreApplied) {
  autorun_.set_result(platform::AutorunEntry::Result::kWriteFailed);
  const std::size_t sent_before = ConfigsSent();
  std::size_t sent_when_reported = 0;
  QString title;
  RunOptions([&](dialogs::TForm_options& form) {
    form.CheckBox_autorun->setChecked(true);
    WhenModalOpens([&](QWidget& box) {
      // Read while the box is still up. A count already one higher proves that the configuration
      // went out before the failure was reported.
      sent_when_reported = ConfigsSent();
      title = box.windowTitle();
      box.close();
    });
    form.BitBtn_ok->click();
  });
  EXPECT_EQ(title, "Tarnovelle");
  EXPECT_EQ(sent_when_reported, sent_before + 1);
  // The failed entry does not undo the choice: record and file both keep autorun switched on.
  EXPECT_EQ(options().autorun, 1);
  EXPECT_EQ(OptionFile()[0], 1);
}

}  // namespace
}  // namespace tarnovelle::testing
