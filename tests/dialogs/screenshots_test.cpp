// Pictures of every dialog as the user sees it, for the documentation and for looking at the
// layout: run with TARNOVELLE_SCREENSHOT_DIR set (under Xvfb, for the real fonts and X11 style).
#include <gtest/gtest.h>

#include <QDir>
#include <QTest>
#include <cstdlib>

#include "common/code_page.h"
#include "common/text_field.h"
#include "dialog_fixture.h"

namespace tarnovelle::testing {
namespace {

// Fills the rule table with sample data, opens the rules, site, content type and options dialogs
// in turn, and writes PNG pictures of them into the directory named by the environment variable.
// Each picture is taken inside the callback that runs while its dialog is open, and the callback
// then presses Cancel so that the run can go on. Without the variable the test is skipped.
class Screenshots : public DialogTest {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("TARNOVELLE_SCREENSHOT_DIR");
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "TARNOVELLE_SCREENSHOT_DIR not set";
    dir_ = QString::fromLocal8Bit(dir);
    // mkpath also succeeds for a directory that already exists. If it fails, the fatal assertion
    // in SetUp keeps the test body from running.
    ASSERT_TRUE(QDir().mkpath(dir_)) << dir;
  }

  void Save(QWidget& window, const QString& name) {
    QTest::qWait(150);  // let it paint with its final fonts
    EXPECT_TRUE(window.grab().save(dir_ + "/dialog-" + name + ".png")) << name.toStdString();
  }

  void Site(std::size_t i, const char* name, const char* hosts, std::uint32_t kbps) {
    WriteTextField(table().sites[i].name, Utf8ToCp936(name));
    WriteTextField(table().sites[i].hosts, hosts);
    // The shift turns 150 into 153600, and 0 stays 0.
    table().sites[i].limit = kbps << 10;
  }

  QString dir_;
};

TEST_F(Screenshots, EveryDialog) {
  settings::RuleTable& t = table();
  t.site_count = 4;
  Site(0, "站点example.com", "example.com;example.cn;example.net.cn", 150);
  Site(1, "新闻中心", "news.example.com", 300);
  Site(2, "图片服务器", "img.example.com;img2.example.com", 0);
  Site(3, "下载", "dl.example.org", 64);
  t.content_type_count = 3;
  const char* types[] = {"image/jpeg", "video/mpeg", "application/zip"};
  for (std::size_t i = 0; i < 3; ++i) {
    WriteTextField(t.content_types[i].content_type, types[i]);
    t.content_types[i].limit = static_cast<std::uint32_t>(20 * (i + 1)) << 10;
  }
  t.file_length_threshold = 1048576;
  t.large_file_limit = 100 << 10;
  t.dynamic_enabled = 1;
  t.dynamic_threshold = 500 << 10;

  RunRules([&](dialogs::TForm_rules& form) {
    form.ListView_site->selectRow(1);
    const char* pages[] = {"rules-sites", "rules-filetypes", "rules-access", "rules-dynamic"};
    for (int page = 0; page < 4; ++page) {
      form.PageControl_rule->setCurrentIndex(page);
      Save(form, pages[page]);
    }
    form.PageControl_rule->setCurrentIndex(0);

    // The handler is set before the click, because the click opens the modal dialog and comes back
    // only after Cancel in the handler has closed it.
    WhenModalOpens([&](QWidget&) {
      Save(site_form_, "site");
      site_form_.BitBtn_cancel->click();
    });
    form.BitBtn_site_edit->click();

    WhenModalOpens([&](QWidget&) {
      filetype_form_.ComboBox_filetype->setEditText("text/html");
      filetype_form_.Edit_filetype_lmt->setText("32");
      Save(filetype_form_, "filetype");
      filetype_form_.BitBtn_cancel->click();
    });
    // click() works here although the button sits on the second page while the first one is
    // showing.
    form.BitBtn_filetype_add->click();

    form.BitBtn_cancel->click();
  });

  options().autorun = 1;
  RunOptions([&](dialogs::TForm_options& form) {
    Save(form, "options");
    form.BitBtn_cancel->click();
  });
}

}  // namespace
}  // namespace tarnovelle::testing
