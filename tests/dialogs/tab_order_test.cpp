// Tab walks every control of each dialog in the order of its form, and comes back to the first.
// Offscreen the keys go to the focused control; on a desktop (scripts/x-session.sh) they go
// through the X server as a keyboard's do, to the window that the window manager made active.
#include <gtest/gtest.h>

#include <QTest>
#include <functional>

#include "common/text_field.h"
#include "dialog_fixture.h"
#include "shell/Unit_about.h"
#include "shell/real_desktop.h"
#include "ui_Form_about.h"

namespace tarnovelle::testing {
namespace {

class TabOrder : public DialogTest {
 protected:
  // The control that has the focus, by the name its form gives it (Qt's inner widgets, such as a
  // page control's tab bar, answer for the control that holds them).
  static QString FocusName(QWidget& window) {
    QWidget* widget = window.focusWidget();
    while (widget != nullptr &&
           (widget->objectName().isEmpty() || widget->objectName().startsWith("qt_"))) {
      widget = widget->parentWidget();
    }
    return widget != nullptr ? widget->objectName() : QStringLiteral("(none)");
  }

  // The key goes in and has arrived when `arrived` holds (by default: the focus has moved).
  static void Press(QWidget& window, const char* xdotool_key, Qt::Key key,
                    std::function<bool()> arrived = {}) {
    QWidget* before = window.focusWidget();
    if (!arrived) arrived = [&] { return window.focusWidget() != before; };
    if (OnRealDesktop()) {
      PressKeys(xdotool_key);
    } else {
      QTest::keyClick(before != nullptr ? before : &window, key);
    }
    EXPECT_TRUE(QTest::qWaitFor(arrived, 5000)) << xdotool_key;
  }

  // Starting at the control that has the focus as the window opens, which must be the first of
  // `order`.
  static void ExpectTabWalk(QWidget& window, const QStringList& order) {
    // On a desktop the window manager activates the window a moment after it is shown.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window.isActiveWindow() && window.focusWidget(); }, 10000))
        << "the window has no focus";
    EXPECT_EQ(FocusName(window), order.first());
    QStringList walked{FocusName(window)};
    for (qsizetype i = 1; i <= order.size(); ++i) {
      Press(window, "Tab", Qt::Key_Tab);
      walked << FocusName(window);
    }
    EXPECT_EQ(walked, order + QStringList{order.first()});
  }
};

TEST_F(TabOrder, RulesDialogPageByPage) {
  table().content_type_count = 1;
  WriteTextField(table().content_types[0].content_type, "text/html");
  const QStringList pages[] = {
      {"PageControl_rule", "ListView_site", "BitBtn_site_add", "BitBtn_site_edit",
       "BitBtn_site_delete", "BitBtn_site_empty", "BitBtn_site_import", "BitBtn_ok",
       "BitBtn_cancel"},
      {"PageControl_rule", "ListView_filetype", "BitBtn_filetype_add", "BitBtn_filetype_edit",
       "BitBtn_filetype_delete", "BitBtn_filetype_empty", "Edit_file_length_threshold",
       "Edit_largefile_lmt", "BitBtn_ok", "BitBtn_cancel"},
      {"PageControl_rule", "Edit_per_ip", "Edit_unknown_host", "BitBtn_ok", "BitBtn_cancel"},
      {"PageControl_rule", "Edit_dynamic_threshold", "CheckBox_dynamic", "BitBtn_ok",
       "BitBtn_cancel"},
  };
  RunRules([&](dialogs::TForm_rules& form) {
    for (int page = 0; page < 4; ++page) {
      SCOPED_TRACE(page);
      if (page > 0) {  // on the page control's tabs, where each walk ends
        Press(form, "Right", Qt::Key_Right,
              [&] { return form.PageControl_rule->currentIndex() == page; });
      }
      ExpectTabWalk(form, pages[page]);
    }
    form.BitBtn_cancel->click();
  });
}

TEST_F(TabOrder, SiteAndContentTypeEditors) {
  RunRules([&](dialogs::TForm_rules& form) {
    WhenModalOpens([&](QWidget&) {
      ExpectTabWalk(site_form_, {"Edit_site_id", "Memo_site_domains", "Edit_site_lmt",
                                 "Memo_site_domains_hint", "BitBtn_ok", "BitBtn_cancel"});
      site_form_.BitBtn_cancel->click();
    });
    form.BitBtn_site_add->click();
    WhenModalOpens([&](QWidget&) {
      ExpectTabWalk(filetype_form_,
                    {"ComboBox_filetype", "Edit_filetype_lmt", "BitBtn_ok", "BitBtn_cancel"});
      filetype_form_.BitBtn_cancel->click();
    });
    form.BitBtn_filetype_add->click();
    form.BitBtn_cancel->click();
  });
}

TEST_F(TabOrder, OptionsDialogAndAboutWindow) {
  RunOptions([&](dialogs::TForm_options& form) {
    ExpectTabWalk(form, {"CheckBox_autorun", "CheckBox_ontop", "CheckBox_minimized", "BitBtn_ok",
                         "BitBtn_cancel", "Edit_server_port"});
    form.BitBtn_cancel->click();
  });
  shell::TForm_about about;
  WhenModalOpens([&](QWidget&) {
    ExpectTabWalk(about, {"BitBtn_ok", "Memo_ver"});
    about.ui().BitBtn_ok->click();
  });
  about.ShowModal();
}

}  // namespace
}  // namespace tarnovelle::testing
