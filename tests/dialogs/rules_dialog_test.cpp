/*
 * Tests the rules dialog as a whole: its pages, number edits, lists and buttons, and what OK and
 * Cancel leave behind. The dialog works on its own copy of the rules, filled from the table at
 * each opening, and OK writes that copy to the table, saves the file and sends the driver one
 * configuration. Tests therefore set up table() before RunRules, act inside the answer, and
 * compare table, file and sent requests afterwards. A second RunRules shows what the dialog makes
 * of the stored values.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTest>

#include "common/code_page.h"
#include "common/text_field.h"
#include "dialog_fixture.h"
#include "fakes/temp_directory.h"
#include "settings/rule_store.h"

namespace tarnovelle::testing {
namespace {

using ::testing::ElementsAre;

class RulesDialog : public DialogTest {
 protected:
  // Through the content-type editor, as the user adds a row.
  void AddContentType(dialogs::TForm_rules& form, const QString& type, const QString& limit) {
    // Armed before the click that opens the editor. That click returns once the editor has closed,
    // so the new row is in the list when this helper returns.
    WhenModalOpens([&](QWidget&) {
      filetype_form_.ComboBox_filetype->setEditText(type);
      filetype_form_.Edit_filetype_lmt->setText(limit);
      filetype_form_.BitBtn_ok->click();
    });
    form.BitBtn_filetype_add->click();
  }
};

TEST_F(RulesDialog, OpensOnTheSitesPageOverTheMainWindowsCornerAndCancelChangesNothing) {
  // Moved off the first page beforehand, so that the opening has something to reset.
  rules_form_.PageControl_rule->setCurrentIndex(3);
  const auto file_before = RuleFile();
  const auto table_before = TableBytes();
  const std::size_t sent_before = ConfigsSent();
  RunRules([&](dialogs::TForm_rules& form) {
    EXPECT_EQ(form.PageControl_rule->currentIndex(), 0);
    EXPECT_EQ(form.PageControl_rule->tabText(0), "站点");
    EXPECT_EQ(form.pos(), main_window_.pos());
    EXPECT_EQ(form.windowTitle(), "规则");
    EXPECT_EQ(form.size(), QSize(448, 316));
    // An edit that Cancel has to throw away; the second opening below must show 200 again and not
    // 5.
    form.Edit_per_ip->setText("5");
    form.PageControl_rule->setCurrentIndex(2);
    form.BitBtn_cancel->click();
  });
  EXPECT_EQ(rules_form_.Accepted, 0);
  EXPECT_TRUE(rules_form_.isHidden());
  EXPECT_EQ(TableBytes(), table_before);
  EXPECT_EQ(RuleFile(), file_before);
  EXPECT_EQ(ConfigsSent(), sent_before);

  // The default site and limits, and the next opening on the first page again.
  RunRules([&](dialogs::TForm_rules& form) {
    EXPECT_EQ(form.PageControl_rule->currentIndex(), 0);
    EXPECT_EQ(form.Edit_per_ip->text(), "200");
    EXPECT_EQ(form.Edit_unknown_host->text(), "350");
    EXPECT_EQ(form.ListView_site->rowCount(), 1);
    form.close();  // the close box
  });
  EXPECT_EQ(rules_form_.Accepted, 0);
  EXPECT_EQ(TableBytes(), table_before);
}

TEST_F(RulesDialog, OkStoresSavesAndAppliesAnEmptyEditAsZero) {
  const std::size_t sent_before = ConfigsSent();
  RunRules([&](dialogs::TForm_rules& form) {
    form.PageControl_rule->setCurrentIndex(2);
    form.Edit_per_ip->clear();
    QTest::mouseClick(form.BitBtn_ok, Qt::LeftButton);
  });
  EXPECT_EQ(rules_form_.Accepted, 1);
  EXPECT_EQ(table().per_ip_limit, 0u);
  // The file is compared with the whole table, as saving writes the table's bytes unchanged.
  EXPECT_EQ(RuleFile(), TableBytes());
  ASSERT_EQ(ConfigsSent(), sent_before + 1);
  EXPECT_EQ(device_.RequestsWith(driver::DriverSetConfig)
                .back()
                .InputAs<driver::DriverConfig>()
                .per_ip_limit,
            0u);
  // Read before the dialog opens again: OK itself has put the 0 into the empty edit.
  EXPECT_EQ(rules_form_.Edit_per_ip->text(), "0");
  RunRules([&](dialogs::TForm_rules& form) {
    EXPECT_EQ(form.Edit_per_ip->text(), "0");
    form.BitBtn_cancel->click();
  });
}

TEST_F(RulesDialog, PastedTextThatIsNoWholeNumberIsRefusedAndNothingIsStored) {
  const auto file_before = RuleFile();
  const auto table_before = TableBytes();
  std::shared_ptr<SeenBox> box;
  RunRules([&](dialogs::TForm_rules& form) {
    form.PageControl_rule->setCurrentIndex(1);
    // On the second page, while the empty edit belongs to another one, to see that a refusal does
    // not switch pages.
    Paste(*form.Edit_largefile_lmt, "12a");
    form.Edit_per_ip->clear();
    box = PressInNextBox("确定");
    form.BitBtn_ok->click();
    EXPECT_TRUE(form.isVisible());
    // The empty edit was already turned into 0 although the OK was refused. The faulty text stays
    // as it is, so the user can correct it.
    EXPECT_EQ(form.Edit_per_ip->text(), "0");
    EXPECT_EQ(form.Edit_largefile_lmt->text(), "12a");
    EXPECT_EQ(form.PageControl_rule->currentIndex(), 1);
    form.BitBtn_cancel->click();
  });
  ASSERT_TRUE(box->seen);
  EXPECT_EQ(box->text, "参数值必须是整数！");
  EXPECT_EQ(box->title, "Tarnovelle");
  EXPECT_EQ(box->buttons, QStringList{"确定"});
  EXPECT_EQ(rules_form_.Accepted, 0);
  // One bad number stops everything, including the 0 that would have been valid for the other
  // edit.
  EXPECT_EQ(TableBytes(), table_before);
  EXPECT_EQ(RuleFile(), file_before);
}

TEST_F(RulesDialog, MinusOneIsStoredShiftedAndShownBackAsSevenDigits) {
  RunRules([&](dialogs::TForm_rules& form) {
    Paste(*form.Edit_per_ip, "-1");
    form.BitBtn_ok->click();
  });
  // The limit is shifted left by ten bits in 32 bits: -1 is 0xFFFFFFFF and becomes 0xFFFFFC00.
  EXPECT_EQ(table().per_ip_limit, 0xFFFFFC00u);
  RunRules([&](dialogs::TForm_rules& form) {
    // Shifted back as an unsigned number, 0xFFFFFC00 gives 0x3FFFFF, which is 4194303. The sign is
    // gone, and the text is one digit longer than typing allows.
    EXPECT_EQ(form.Edit_per_ip->text(), "4194303");
    // A text longer than the edit's limit is shown whole and takes no more typing...
    form.Edit_per_ip->setFocus();
    form.Edit_per_ip->end(false);
    QTest::keyClicks(form.Edit_per_ip, "9");
    EXPECT_EQ(form.Edit_per_ip->text(), "4194303");
    // ...but can be shortened.
    QTest::keyClick(form.Edit_per_ip, Qt::Key_Backspace);
    EXPECT_EQ(form.Edit_per_ip->text(), "419430");
    form.BitBtn_ok->click();
  });
  // With six digits the shift fits into 32 bits, so this value comes back unchanged.
  EXPECT_EQ(table().per_ip_limit, 419430u << 10);
}

TEST_F(RulesDialog, NumberEditsTakeTypedDigitsOnly) {
  RunRules([&](dialogs::TForm_rules& form) {
    form.PageControl_rule->setCurrentIndex(2);
    QLineEdit& edit = *form.Edit_unknown_host;
    edit.setFocus();
    edit.clear();
    // Letters, the blank and both signs are dropped one by one, and the digits around them still
    // arrive.
    QTest::keyClicks(&edit, "1a2 -b3+");
    EXPECT_EQ(edit.text(), "123");
    QApplication::clipboard()->setText("77");
    QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
    // The same shortcut again, now carrying the control character as its text. Neither form may
    // paste the 77.
    SendKey(edit, Qt::Key_V, Qt::ControlModifier, QString(QChar(0x16)));
    EXPECT_EQ(edit.text(), "123");
    edit.selectAll();
    QTest::keyClick(&edit, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(&edit, Qt::Key_X, Qt::ControlModifier);
    // Ctrl+X would have emptied the edit, as all of its text was selected.
    EXPECT_EQ(edit.text(), "123");
    QTest::keyClick(&edit, Qt::Key_Home);
    // Delete must work even though it arrives with a character that is no digit: 123 becomes 23.
    // The 9 typed before the 3 then gives 293.
    SendKey(edit, Qt::Key_Delete, Qt::NoModifier, QString(QChar(0x7F)));
    QTest::keyClick(&edit, Qt::Key_End);
    QTest::keyClick(&edit, Qt::Key_Left);
    QTest::keyClicks(&edit, "9");
    EXPECT_EQ(edit.text(), "293");
    QTest::keyClick(&edit, Qt::Key_Backspace);
    TypeText(edit, "站");  // what an input method without keys would type
    // Backspace took the 9 away, leaving 23 with the cursor in between. 4, 5, 6 and 7 fill the
    // edit up to six digits, and the 8 finds no room.
    QTest::keyClicks(&edit, "45678");
    EXPECT_EQ(edit.text(), "245673");  // six digits at most
    form.BitBtn_cancel->click();
  });
}

TEST_F(RulesDialog, EnterPressesOkAndEscPressesCancel) {
  RunRules([&](dialogs::TForm_rules& form) {
    // If Esc stored anything, this empty edit would turn the limit into 0, so the old value of 200
    // below proves that it did not.
    form.Edit_per_ip->setText("");
    // The focus is in the list, which must pass Esc on to the dialog instead of keeping it.
    form.ListView_site->setFocus();
    QTest::keyClick(form.ListView_site, Qt::Key_Escape);
  });
  EXPECT_EQ(rules_form_.Accepted, 0);
  EXPECT_EQ(table().per_ip_limit, 200u << 10);
  RunRules([&](dialogs::TForm_rules& form) {
    form.PageControl_rule->setCurrentIndex(2);
    form.Edit_per_ip->setFocus();
    form.Edit_per_ip->setText("3");
    // Return is sent to the edit, not to the button, so the dialog's default button has to pick it
    // up.
    QTest::keyClick(form.Edit_per_ip, Qt::Key_Return);
  });
  EXPECT_EQ(rules_form_.Accepted, 1);
  EXPECT_EQ(table().per_ip_limit, 3u << 10);
}

TEST_F(RulesDialog, DeleteAsksOnlyWithASelectionAndClearAlwaysAsks) {
  RunRules([&](dialogs::TForm_rules& form) {
    form.ListView_site->clearSelection();
    auto none = ExpectNoModal();
    form.BitBtn_site_delete->click();
    // Cancelled before the next step, because the confirmation that is wanted there would fail
    // this watch.
    none->Cancel();
    EXPECT_EQ(form.ListView_site->rowCount(), 1);

    form.ListView_site->selectRow(0);
    auto cancelled = PressInNextBox("取消");
    form.BitBtn_site_delete->click();
    EXPECT_EQ(cancelled->title, "确认");
    EXPECT_EQ(cancelled->text, "确定删除该站点设置?");
    EXPECT_EQ(cancelled->buttons, (QStringList{"确定", "取消"}));
    EXPECT_EQ(form.ListView_site->rowCount(), 1);

    auto confirmed = PressInNextBox("确定");
    form.BitBtn_site_delete->click();
    EXPECT_TRUE(confirmed->seen);
    EXPECT_EQ(form.ListView_site->rowCount(), 0);

    auto empty = PressInNextBox("确定");
    // The list has no rows any more at this point, and the question still comes.
    form.BitBtn_site_empty->click();
    EXPECT_TRUE(empty->seen);
    EXPECT_EQ(empty->text, "确定删除所有站点?");

    form.PageControl_rule->setCurrentIndex(1);
    auto none_types = ExpectNoModal();
    form.BitBtn_filetype_delete->click();
    none_types->Cancel();
    auto types = PressInNextBox("确定");
    form.BitBtn_filetype_empty->click();
    EXPECT_EQ(types->text, "确定删除所有文件类型?");
    form.BitBtn_ok->click();
  });
  // The deletion reaches the table only through the OK above.
  EXPECT_EQ(table().site_count, 0u);
}

TEST_F(RulesDialog, DeleteLeavesNoRowSelectedSoASecondDeleteAsksNothing) {
  settings::RuleTable& t = table();
  t.site_count = 3;
  // Names are enough here, since the test counts rows and never reads hosts or limits.
  for (std::size_t i = 0; i < 3; ++i) WriteTextField(t.sites[i].name, "s" + std::to_string(i));
  t.content_type_count = 2;
  WriteTextField(t.content_types[0].content_type, "text/html");
  WriteTextField(t.content_types[1].content_type, "image/gif");
  RunRules([&](dialogs::TForm_rules& form) {
    struct List {
      int page;
      QTableWidget* list;
      QPushButton* delete_button;
    };
    // Both lists have to follow the same rule, so one loop runs through their pages.
    for (const List& l : {List{0, form.ListView_site, form.BitBtn_site_delete},
                          List{1, form.ListView_filetype, form.BitBtn_filetype_delete}}) {
      form.PageControl_rule->setCurrentIndex(l.page);
      const int rows = l.list->rowCount();
      l.list->selectRow(0);
      // The result can be dropped: the waiting timer keeps the watch and its record alive until
      // the box is answered.
      PressInNextBox("确定");
      l.delete_button->click();
      EXPECT_EQ(l.list->rowCount(), rows - 1);
      EXPECT_TRUE(l.list->selectionModel()->selectedRows().isEmpty())
          << l.list->objectName().toStdString();
      // If deleting moved the selection to a neighbour, this second click would ask about a row
      // the user never chose.
      auto none = ExpectNoModal();
      l.delete_button->click();
      none->Cancel();
      EXPECT_EQ(l.list->rowCount(), rows - 1);
    }
    form.BitBtn_cancel->click();
  });
}

TEST_F(RulesDialog, TabLeavesEachListForItsButtons) {
  table().content_type_count = 1;
  WriteTextField(table().content_types[0].content_type, "text/html");
  RunRules([&](dialogs::TForm_rules& form) {
    const std::pair<QTableWidget*, QPushButton*> lists[] = {
        {form.ListView_site, form.BitBtn_site_add},
        {form.ListView_filetype, form.BitBtn_filetype_add}};
    for (int page = 0; page < 2; ++page) {
      form.PageControl_rule->setCurrentIndex(page);
      auto [list, first_button] = lists[page];
      list->setFocus();
      // With a current cell, a table would by default use Tab to move on to the next cell, which
      // is what must not happen here.
      list->setCurrentCell(0, 0);
      QTest::keyClick(list, Qt::Key_Tab);
      EXPECT_EQ(form.focusWidget(), first_button) << list->objectName().toStdString();
      // Going back has to work too, so that the list is not skipped from the other side.
      QTest::keyClick(first_button, Qt::Key_Backtab);
      EXPECT_EQ(form.focusWidget(), list);
    }
    form.BitBtn_cancel->click();
  });
}

TEST_F(RulesDialog, CancelAfterClearingKeepsTheTableAndTheFile) {
  const auto file_before = RuleFile();
  RunRules([&](dialogs::TForm_rules& form) {
    // Confirms the question that the next click asks; without it the click would stay blocked in
    // the box.
    PressInNextBox("确定");
    form.BitBtn_site_empty->click();
    EXPECT_EQ(form.ListView_site->rowCount(), 0);
    form.BitBtn_cancel->click();
  });
  // Clearing emptied only the rows in the dialog, so the default site is still in the table and
  // returns at the next opening.
  EXPECT_EQ(table().site_count, 1u);
  EXPECT_EQ(RuleFile(), file_before);
  RunRules([&](dialogs::TForm_rules& form) {
    EXPECT_EQ(form.ListView_site->rowCount(), 1);
    form.BitBtn_cancel->click();
  });
}

TEST_F(RulesDialog, OkKeepsTheFirst100SitesAnd20ContentTypes) {
  fakes::TempDirectory dir;
  // The list has three lines for each site: name, host and limit. The names run from s0 to s119.
  std::string list;
  for (int i = 0; i < 120; ++i)
    list += "s" + std::to_string(i) + "\nh" + std::to_string(i) + "\n1\n";
  fakes::WriteFileBytes(dir / "sites.txt", std::vector<std::uint8_t>(list.begin(), list.end()));
  // A reference to the live table, so the checks after OK see what the dialog stored.
  settings::RuleTable& t = table();
  t.content_type_count = 20;
  for (std::size_t i = 0; i < 20; ++i) {
    WriteTextField(t.content_types[i].content_type, "type/" + std::to_string(i));
  }
  RunRules([&](dialogs::TForm_rules& form) {
    form.ImportSiteList(QString::fromStdString(dir / "sites.txt"));
    // The import does not stop at 100 and replaces the default site, otherwise there would be 121
    // rows.
    EXPECT_EQ(form.ListView_site->rowCount(), 120);
    AddContentType(form, "type/20", "5");
    // The table already holds its 20 types, so this is one more than can be stored. The dialog
    // accepts it and the cut comes with OK.
    EXPECT_EQ(form.ListView_filetype->rowCount(), 21);
    form.BitBtn_ok->click();
  });
  EXPECT_EQ(t.site_count, 100u);
  EXPECT_EQ(t.content_type_count, 20u);
  // The last place holds the hundredth site of the list, so the rows from s100 on were dropped and
  // the order was kept.
  EXPECT_STREQ(reinterpret_cast<const char*>(t.sites[99].name), "s99");
  RunRules([&](dialogs::TForm_rules& form) {
    // The surplus rows do not linger in the dialog, as it is filled from the table again.
    EXPECT_EQ(form.ListView_site->rowCount(), 100);
    EXPECT_EQ(form.ListView_filetype->rowCount(), 20);
    form.BitBtn_cancel->click();
  });
}

}  // namespace
}  // namespace tarnovelle::testing
