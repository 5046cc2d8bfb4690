#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QCompleter>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "common/code_page.h"
#include "dialog_fixture.h"
#include "fakes/temp_directory.h"

namespace tarnovelle::testing {
namespace {

using ::testing::ElementsAre;

class SiteImport : public DialogTest {
 protected:
  void PutFile(const std::string& name, const std::string& text) {
    fakes::WriteFileBytes(dir_ / name, std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  QString PathOf(const std::string& name) { return QString::fromStdString(dir_ / name); }

  // Presses the import button and answers the file dialog with `answer`.
  void Import(dialogs::TForm_rules& form, std::function<void(QFileDialog&)> answer) {
    WhenModalOpens([answer](QWidget& window) {
      auto* dialog = qobject_cast<QFileDialog*>(&window);
      ASSERT_NE(dialog, nullptr);
      answer(*dialog);
    });
    form.BitBtn_site_import->click();
  }

  static QLineEdit& FileNameEdit(QFileDialog& dialog) {
    return *dialog.findChild<QLineEdit*>("fileNameEdit");
  }
  // Puts the name into the dialog's file name field and presses "Open". An entry selected in the
  // dialog's list would win over the typed name, and the field's completion selects entries as
  // the directory loads, now and then; both are kept out of this.
  static void Choose(QFileDialog& dialog, const QString& path) {
    for (auto* view : dialog.findChildren<QAbstractItemView*>()) view->clearSelection();
    {
      const QSignalBlocker no_completion(FileNameEdit(dialog));
      FileNameEdit(dialog).setText(path);
    }
    static_cast<QDialog&>(dialog).accept();
    EXPECT_FALSE(dialog.isVisible()) << "the file dialog refused " << path.toStdString();
  }

  fakes::TempDirectory dir_;
};

TEST_F(SiteImport, AUtf8FileWithChineseNamesReplacesTheSitesAndIsStoredAsCp936) {
  PutFile("站点.TXT", "\n新浪\nsina.com;sina.cn\n150\n\n搜狐\tremark\nsohu.com\n  $96\n");
  RunRules([&](dialogs::TForm_rules& form) {
    Import(form, [&](QFileDialog& dialog) {
      EXPECT_EQ(dialog.windowTitle(), "导入网站限速列表");
      EXPECT_EQ(dialog.defaultSuffix(), "TXT");
      EXPECT_EQ(dialog.nameFilters(), QStringList{"txt list files (*.txt)"});
      EXPECT_EQ(dialog.fileMode(), QFileDialog::AnyFile);
      Choose(dialog, PathOf("站点.TXT"));
    });
    EXPECT_THAT(SiteListTexts(), ElementsAre("新浪|sina.com;sina.cn|150", "搜狐|sohu.com|  $96"));
    form.BitBtn_ok->click();
  });
  ASSERT_EQ(table().site_count, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(table().sites[1].name)), Utf8ToCp936("搜狐"));
  EXPECT_EQ(table().sites[1].limit, 150u * 1024);
}

TEST_F(SiteImport, TheFilterListsTxtFilesWhateverTheirCase) {
  PutFile("upper.TXT", "");
  PutFile("lower.txt", "");
  PutFile("other.dat", "");
  RunRules([&](dialogs::TForm_rules& form) {
    Import(form, [&](QFileDialog& dialog) {
      auto* model = dialog.findChild<QFileSystemModel*>();
      ASSERT_NE(model, nullptr);
      dialog.setDirectory(QString::fromStdString(dir_.path()));
      // The model reads the directory in a thread of its own and may report it loaded before
      // its entries are in, so they are read until they are there or 20 s have passed.
      const QStringList expected{"lower.txt", "upper.TXT"};
      QStringList shown;
      for (QDeadlineTimer deadline(20000); !deadline.hasExpired(); QTest::qWait(20)) {
        const QModelIndex root = model->index(QString::fromStdString(dir_.path()));
        shown.clear();
        for (int row = 0; row < model->rowCount(root); ++row) {
          const QModelIndex index = model->index(row, 0, root);
          if (model->flags(index) & Qt::ItemIsEnabled) shown << model->fileName(index);
        }
        shown.sort();
        if (shown == expected) break;
      }
      EXPECT_EQ(shown, expected);
      dialog.reject();
    });
    form.BitBtn_cancel->click();
  });
}

TEST_F(SiteImport, CancellingTheFileDialogChangesNothing) {
  RunRules([&](dialogs::TForm_rules& form) {
    const auto before = SiteListTexts();
    Import(form, [](QFileDialog& dialog) { dialog.reject(); });
    EXPECT_EQ(SiteListTexts(), before);
    form.BitBtn_cancel->click();
  });
}

TEST_F(SiteImport, AFileThatCannotBeOpenedLeavesTheListAndSaysSo) {
  PutFile("good.txt", "a\na.com\n1\n");
  RunRules([&](dialogs::TForm_rules& form) {
    const auto before = SiteListTexts();
    std::shared_ptr<SeenBox> box;
    Import(form, [&](QFileDialog& dialog) {
      box = PressInNextBox("确定");
      Choose(dialog, PathOf("missing"));  // a typed name; the dialog adds the suffix
    });
    ASSERT_TRUE(box->seen);
    EXPECT_EQ(box->title, "Tarnovelle");
    EXPECT_TRUE(box->text.contains("missing.TXT")) << box->text.toStdString();
    EXPECT_EQ(SiteListTexts(), before);
    EXPECT_TRUE(form.ListView_site->updatesEnabled());

    // The next import offers the name chosen last.
    Import(form, [&](QFileDialog& dialog) {
      EXPECT_TRUE(FileNameEdit(dialog).text().endsWith("missing.TXT"))
          << FileNameEdit(dialog).text().toStdString();
      Choose(dialog, PathOf("good.txt"));
    });
    EXPECT_THAT(SiteListTexts(), ElementsAre("a|a.com|1"));
    form.BitBtn_cancel->click();
  });
  EXPECT_EQ(table().site_count, 1u);  // cancelled: the imported rows are gone
  EXPECT_NE(std::string(reinterpret_cast<const char*>(table().sites[0].name)), "a");
}

TEST_F(SiteImport, ATypedNameFindsItsFileWhateverTheCaseOfTheSuffix) {
  PutFile("sites.txt", "a\na.com\n1\n");
  PutFile("both.txt", "b\nb.com\n2\n");
  PutFile("BOTH.txt", "c\nc.com\n3\n");
  RunRules([&](dialogs::TForm_rules& form) {
    // The dialog adds its suffix "TXT" to a name typed without one, as on Windows, where the
    // file system does not tell the two apart.
    Import(form, [&](QFileDialog& dialog) { Choose(dialog, PathOf("sites")); });
    EXPECT_THAT(SiteListTexts(), ElementsAre("a|a.com|1"));
    // Two files that differ only in case: neither is guessed.
    std::shared_ptr<SeenBox> box;
    Import(form, [&](QFileDialog& dialog) {
      box = PressInNextBox("确定");
      Choose(dialog, PathOf("Both"));
    });
    ASSERT_TRUE(box->seen);
    EXPECT_TRUE(box->text.endsWith("Both.TXT")) << box->text.toStdString();
    EXPECT_THAT(SiteListTexts(), ElementsAre("a|a.com|1"));
    form.BitBtn_cancel->click();
  });
}

TEST_F(SiteImport, TheFirstImportOffersNoNameAndQtsOwnTextsAreChinese) {
  RunRules([&](dialogs::TForm_rules& form) {
    Import(form, [&](QFileDialog& dialog) {
      EXPECT_EQ(FileNameEdit(dialog).text(), "");
      QStringList buttons;
      for (auto* button : dialog.findChildren<QPushButton*>()) buttons << button->text();
      EXPECT_THAT(buttons, ::testing::IsSupersetOf({"打开(&O)", "取消"}))
          << buttons.join(",").toStdString();
      auto* look_in = dialog.findChild<QLabel*>("lookInLabel");
      ASSERT_NE(look_in, nullptr);
      EXPECT_EQ(look_in->text(), "查找范围：");
      auto* name_label = dialog.findChild<QLabel*>("fileNameLabel");
      ASSERT_NE(name_label, nullptr);
      EXPECT_EQ(name_label->text(), "文件名称(&N)：");
      // The edit menu of every text field.
      std::unique_ptr<QMenu> menu(FileNameEdit(dialog).createStandardContextMenu());
      QStringList entries;
      for (const QAction* action : menu->actions()) {
        if (!action->isSeparator()) entries << action->text();
      }
      EXPECT_EQ(entries.value(0), "撤消(&U)\tCtrl+Z");
      EXPECT_EQ(entries.value(entries.size() - 1), "全选\tCtrl+A");
      dialog.reject();
    });
    form.BitBtn_cancel->click();
  });
}

TEST_F(SiteImport, TheNameCompletionClosesWithTheFileDialog) {
  PutFile("goods.txt", "a\na.com\n1\n");
  PutFile("goodies.txt", "b\nb.com\n2\n");
  RunRules([&](dialogs::TForm_rules& form) {
    QWidget* popup = nullptr;
    Import(form, [&](QFileDialog& dialog) {
      dialog.setDirectory(QString::fromStdString(dir_.path()));
      QLineEdit& name = FileNameEdit(dialog);
      name.setFocus();
      ASSERT_NE(name.completer(), nullptr);
      popup = name.completer()->popup();
      // The folder loads in a thread of its own; the list comes up once it has.
      for (QDeadlineTimer deadline(20000); !deadline.hasExpired() && !popup->isVisible();) {
        name.clear();
        QTest::keyClicks(&name, "goo");
        QTest::qWait(100);
      }
      ASSERT_TRUE(popup->isVisible()) << "no completion came up";
      QTest::keyClicks(popup, "ds.txt");
      QTest::keyClick(popup, Qt::Key_Return);
    });
    EXPECT_THAT(SiteListTexts(), ElementsAre("a|a.com|1"));
    ASSERT_NE(popup, nullptr);
    QTest::qWait(300);
    EXPECT_FALSE(popup->isVisible()) << "the completion's list stays over the rules dialog";
    form.BitBtn_cancel->click();
  });
}

TEST_F(SiteImport, AFileWithNoGoodGroupEmptiesTheList) {
  PutFile("bad.txt", std::string(40, 'n') + "\na.com\n1\n");
  RunRules([&](dialogs::TForm_rules& form) {
    form.ImportSiteList(PathOf("bad.txt"));
    EXPECT_EQ(form.ListView_site->rowCount(), 0);
    form.BitBtn_ok->click();
  });
  EXPECT_EQ(table().site_count, 0u);
}

}  // namespace
}  // namespace tarnovelle::testing
