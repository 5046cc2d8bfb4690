/*
 * Drives the site editor and the content-type editor as a user reaches them, from the rules
 * dialog's add and edit buttons or a double click. RunRules answers the outer dialog, and a second
 * WhenModalOpens inside that answer handles the editor nested in it. An editor's OK only changes a
 * row of the list; the rule table changes when the rules dialog itself is left with OK. That is
 * why the checks on table() stand after RunRules has returned, and why some tests open the dialog
 * again to see how the stored values read back.
 */
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QTest>
#include <cstring>

#include "common/code_page.h"
#include "common/text_field.h"
#include "dialog_fixture.h"

namespace tarnovelle::testing {
namespace {

class Editors : public DialogTest {
 protected:
  // Takes the full width of the field, zero padding included, because a name that fills it has no
  // terminator to stop at. An expected value shorter than the field has to be padded with zeros
  // before it is compared.
  std::string SiteName(std::size_t i) {
    return std::string(reinterpret_cast<const char*>(table().sites[i].name),
                       settings::kSiteNameWidth);
  }
  // The point is in viewport coordinates, so mouse events that use it must go to the list's
  // viewport and not to the list.
  QPoint RowCentre(QTableWidget& list, int row) {
    return list.visualRect(list.model()->index(row, 0)).center();
  }
};

TEST_F(Editors, AnAddedSiteKeepsItsLimitAsTypedUntilTheRulesAreStored) {
  RunRules([&](dialogs::TForm_rules& form) {
    // The watch has to be armed before the add button is clicked: click() does not return until
    // the editor is closed, so nothing after it could answer the editor.
    WhenModalOpens([&](QWidget& window) {
      EXPECT_EQ(&window, &site_form_);
      EXPECT_EQ(site_form_.pos(), form.pos());
      EXPECT_EQ(site_form_.GroupBox_site->title(), "新增站点");
      EXPECT_TRUE(site_form_.Edit_site_id->text().isEmpty());
      QTest::keyClicks(site_form_.Edit_site_id, "shop");
      QTest::keyClicks(site_form_.Memo_site_domains, "a.com;b.com");
      QTest::keyClicks(site_form_.Edit_site_lmt, "007");
      site_form_.BitBtn_ok->click();
    });
    form.BitBtn_site_add->click();
    EXPECT_EQ(site_form_.Accepted, 1);
    EXPECT_TRUE(form.ListView_site->selectionModel()->selectedRows().isEmpty());
    // The row holds the limit as text, so the leading zeros survive as long as the dialog has not
    // stored it.
    EXPECT_EQ(SiteListTexts().back(), "shop|a.com;b.com|007");
    form.BitBtn_ok->click();
  });
  ASSERT_EQ(table().site_count, 2u);
  // The stored limit is the typed number times 1024, here 7168.
  EXPECT_EQ(table().sites[1].limit, 7u * 1024);
  RunRules([&](dialogs::TForm_rules& form) {
    // This text is made anew from the stored number, 7168 / 1024 = 7, which has no zeros to show.
    EXPECT_EQ(SiteListTexts().back(), "shop|a.com;b.com|7");
    form.BitBtn_cancel->click();
  });
}

TEST_F(Editors, SiteEditorRefusesEmptyFieldsBeforeItLooksAtTheNumber) {
  struct Case {
    const char* name;
    const char* hosts;
    const char* limit;
    const char* message;
  };
  // The first row breaks both rules at once, an empty name and a limit of "12a", and expects the
  // message for empty fields. That pins the order of the two checks.
  const Case cases[] = {
      {"", "a.com", "12a", "参数值不能为空！"},
      {"n", "", "1", "参数值不能为空！"},
      {"n", "a.com", "", "参数值不能为空！"},
      {"n", "a.com", "12a", "速率值必须是整数！"},
      {"n", "a.com", " 12 ", "速率值必须是整数！"},
      {" ", " ", "0", nullptr},  // blanks are text, and 0 means no limit
  };
  RunRules([&](dialogs::TForm_rules& form) {
    for (const Case& c : cases) {
      // Declared outside the inner answer because the box is still looked at after the editor has
      // closed.
      std::shared_ptr<SeenBox> box;
      WhenModalOpens([&](QWidget&) {
        site_form_.Edit_site_id->setText(c.name);
        site_form_.Memo_site_domains->setPlainText(c.hosts);
        // Pasted, since letters and blanks have to get into the field for the number check to see
        // them.
        Paste(*site_form_.Edit_site_lmt, c.limit);
        box = PressInNextBox("确定");
        site_form_.BitBtn_ok->click();
        // An accepted editor is already on its way out, so there is nothing left to cancel.
        if (c.message == nullptr) return;
        EXPECT_TRUE(site_form_.isVisible());
        EXPECT_EQ(site_form_.Edit_site_id->text(), c.name);
        site_form_.BitBtn_cancel->click();
      });
      form.BitBtn_site_add->click();
      if (c.message == nullptr) {
        // No box came, so its watch is still waiting. Left alone it would take the next editor for
        // its box and fail the test.
        box->Cancel();
        EXPECT_FALSE(box->seen);
        EXPECT_EQ(site_form_.Accepted, 1);
        continue;
      }
      EXPECT_EQ(box->text, c.message) << c.name << "|" << c.hosts << "|" << c.limit;
      EXPECT_EQ(site_form_.Accepted, 0);
    }
    // The default site and the one accepted case, whose name and hosts are a blank each.
    EXPECT_EQ(form.ListView_site->rowCount(), 2);
    form.BitBtn_cancel->click();
  });
}

TEST_F(Editors, ContentTypeEditorChecksTheLimitFirstAndOffersTheTwelveTypes) {
  ASSERT_EQ(filetype_form_.ComboBox_filetype->count(), 12);
  EXPECT_EQ(filetype_form_.ComboBox_filetype->itemText(0), "text/html");
  EXPECT_EQ(filetype_form_.ComboBox_filetype->itemText(11), "application/octet-stream");
  RunRules([&](dialogs::TForm_rules& form) {
    form.PageControl_rule->setCurrentIndex(1);
    std::shared_ptr<SeenBox> empty;
    WhenModalOpens([&](QWidget&) {
      EXPECT_EQ(filetype_form_.GroupBox_filetype->title(), "新增文件类型");
      empty = PressInNextBox("确定");
      filetype_form_.BitBtn_ok->click();  // both fields empty: one message
      EXPECT_EQ(empty->text, "参数值不能为空！");
      // The open editor does not trip this watch, because it was shown before the watch began.
      // Only a further window, such as another message box, would.
      auto none = ExpectNoModal();
      QTest::keyClick(filetype_form_.Edit_filetype_lmt, Qt::Key_Escape);  // closes nothing
      QTest::keyClick(filetype_form_.Edit_filetype_lmt, Qt::Key_Return);
      none->Cancel();
      EXPECT_TRUE(filetype_form_.isVisible());
      filetype_form_.ComboBox_filetype->setEditText("my/own-type");
      QTest::keyClicks(filetype_form_.Edit_filetype_lmt, "64");
      filetype_form_.BitBtn_ok->click();
    });
    form.BitBtn_filetype_add->click();
    ASSERT_EQ(form.ListView_filetype->rowCount(), 1);
    EXPECT_EQ(form.ListView_filetype->item(0, 0)->text(), "my/own-type");
    EXPECT_EQ(form.ListView_filetype->item(0, 1)->text(), "64");

    // Edit by double click: the row keeps its place.
    WhenModalOpens([&](QWidget&) {
      EXPECT_EQ(filetype_form_.GroupBox_filetype->title(), "编辑文件类型");
      EXPECT_EQ(filetype_form_.ComboBox_filetype->currentText(), "my/own-type");
      filetype_form_.ComboBox_filetype->setCurrentIndex(0);  // picked from the list
      // The limit is not touched here, so the 64 typed when the row was added must come through
      // the edit as well.
      filetype_form_.BitBtn_ok->click();
    });
    // A double click arrives as a click and a second press.
    QTest::mouseClick(form.ListView_filetype->viewport(), Qt::LeftButton, {},
                      RowCentre(*form.ListView_filetype, 0));
    // Returns only after the editor opened by it has been answered, so the row can be read right
    // away.
    QTest::mouseDClick(form.ListView_filetype->viewport(), Qt::LeftButton, {},
                       RowCentre(*form.ListView_filetype, 0));
    EXPECT_EQ(form.ListView_filetype->item(0, 0)->text(), "text/html");
    form.BitBtn_ok->click();
  });
  ASSERT_EQ(table().content_type_count, 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(table().content_types[0].content_type), "text/html");
  // 64 becomes 65536 in the table, the same factor of 1024 as for sites.
  EXPECT_EQ(table().content_types[0].limit, 64u * 1024);
}

TEST_F(Editors, ContentTypeListIsWideEnoughForItsLongestType) {
  RunRules([&](dialogs::TForm_rules& form) {
    form.PageControl_rule->setCurrentIndex(1);
    WhenModalOpens([&](QWidget&) {
      QComboBox& combo = *filetype_form_.ComboBox_filetype;
      // The list has its real width only while it is open, so it is measured with the popup up.
      combo.showPopup();
      QAbstractItemView& view = *combo.view();
      EXPECT_TRUE(QTest::qWaitFor([&] { return view.isVisible(); }));
      for (int row = 0; row < combo.count(); ++row) {
        const QModelIndex index = combo.model()->index(row, 0);
        // What the list draws is cut when the row is narrower than the text wants.
        EXPECT_LE(view.sizeHintForIndex(index).width(), view.viewport()->width())
            << combo.itemText(row).toStdString();
      }
      // Making room for long types may widen the popup but not the combo box itself.
      EXPECT_EQ(combo.width(), 137) << "the field keeps its place in the form";
      combo.hidePopup();
      filetype_form_.BitBtn_cancel->click();
    });
    form.BitBtn_filetype_add->click();
    form.BitBtn_cancel->click();
  });
}

TEST_F(Editors, EditWithoutASelectionOpensNothing) {
  RunRules([&](dialogs::TForm_rules& form) {
    form.ListView_site->clearSelection();
    auto none = ExpectNoModal();
    form.BitBtn_site_edit->click();
    // Called directly, as a real double click would land on a row and select it.
    form.ListView_siteDblClick();
    none->Cancel();
    form.BitBtn_cancel->click();
  });
}

TEST_F(Editors, AFortyByteNameIsStoredWithoutTerminatorAndComesBackWhole) {
  RunRules([&](dialogs::TForm_rules& form) {
    form.ListView_site->selectRow(0);
    WhenModalOpens([&](QWidget&) {
      EXPECT_EQ(site_form_.GroupBox_site->title(), "编辑站点");
      QLineEdit& name = *site_form_.Edit_site_id;
      name.clear();
      QTest::keyClicks(&name, QString(45, 'n'));
      // The last five of the 45 typed characters are dropped at the 40-byte limit.
      EXPECT_EQ(name.text(), QString(40, 'n'));
      site_form_.BitBtn_ok->click();
    });
    form.BitBtn_site_edit->click();
    form.BitBtn_ok->click();
  });
  EXPECT_EQ(SiteName(0), std::string(40, 'n'));
  EXPECT_EQ(table().sites[0].hosts[0] != 0, true);  // the host list behind it is its own
  RunRules([&](dialogs::TForm_rules& form) {
    // Reading back must stop at the field's width, since no zero byte marks the end of this name.
    EXPECT_EQ(form.ListView_site->item(0, 0)->text(), QString(40, 'n'));
    form.BitBtn_cancel->click();
  });
}

TEST_F(Editors, ChineseTextIsLimitedInCodePageBytesWithoutSplittingACharacter) {
  RunRules([&](dialogs::TForm_rules& form) {
    WhenModalOpens([&](QWidget&) {
      QLineEdit& name = *site_form_.Edit_site_id;
      QTest::keyClicks(&name, "a");
      for (int i = 0; i < 25; ++i) TypeText(name, "站");
      EXPECT_EQ(name.text(), "a" + QString(19, QChar(0x7AD9)));  // 39 bytes; a 20th would need 41
      // A paste is cut at the end of what it inserts.
      name.clear();
      QApplication::clipboard()->setText(QString(30, QChar(0x70B9)));
      name.paste();
      // Each of these characters takes two bytes in CP936, so 20 of the 30 pasted fill the 40
      // bytes exactly.
      EXPECT_EQ(name.text(), QString(20, QChar(0x70B9)));
      // The host list takes 256 bytes, a pasted line break included.
      QPlainTextEdit& hosts = *site_form_.Memo_site_domains;
      hosts.clear();
      QApplication::clipboard()->setText(QString(250, 'h') + "\nxyz.com");
      hosts.paste();
      // 250 letters, the line break and "xyz.c" make 256 bytes, and the final "om" is lost.
      EXPECT_EQ(hosts.toPlainText(), QString(250, 'h') + "\nxyz.c");
      QTest::keyClick(&hosts, Qt::Key_Return);  // Enter goes nowhere
      EXPECT_EQ(hosts.toPlainText().size(), 256);
      // An empty limit would be refused, and the test needs this editor to close with OK.
      QTest::keyClicks(site_form_.Edit_site_lmt, "1");
      site_form_.BitBtn_ok->click();
    });
    form.BitBtn_site_add->click();
    form.BitBtn_ok->click();
  });
  ASSERT_EQ(table().site_count, 2u);
  // The name is exactly 40 bytes long, so no padding is needed for the comparison.
  EXPECT_EQ(SiteName(1), Utf8ToCp936(QString(20, QChar(0x70B9)).toStdString()));
  // The length is given because the host list fills its field and has no terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(table().sites[1].hosts), 256),
            std::string(250, 'h') + "\nxyz.c");
}

TEST_F(Editors, ARowNobodyEditedGoesBackByteForByte) {
  // Bytes that are no valid CP936 text: a lead byte with a blank behind it, and a lone 0xFF.
  const std::string name = "\xD5\xBE\x81 \xFF";
  const std::string hosts = "a.com;\x81\x7F.cn";
  // Written straight into the table before the dialog opens, since the editor could not be made to
  // type such bytes.
  WriteTextField(table().sites[0].name, name);
  WriteTextField(table().sites[0].hosts, hosts);
  RunRules([&](dialogs::TForm_rules& form) {
    // Opened in the editor and left with OK unchanged, it is still not edited.
    form.ListView_site->selectRow(0);
    // OK with nothing changed must not send the name and hosts through a conversion to text and
    // back, which would lose the invalid bytes.
    WhenModalOpens([&](QWidget&) { site_form_.BitBtn_ok->click(); });
    form.BitBtn_site_edit->click();
    form.BitBtn_ok->click();
  });
  EXPECT_EQ(SiteName(0), name + std::string(40 - name.size(), '\0'));
  // These hosts are far shorter than their field, so reading up to the first zero byte gets them
  // whole.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(table().sites[0].hosts)), hosts);
  // The rule file is the table's memory byte for byte, so the odd bytes have to be on disk too.
  EXPECT_EQ(RuleFile(), TableBytes());
}

}  // namespace
}  // namespace tarnovelle::testing
