// The controller's core over fakes, with the six windows' dialogs made in their order of start-up
// and a stand-in main window that the openers place their dialogs against.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWidget>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "dialogs/Unit_filetype.h"
#include "dialogs/Unit_options.h"
#include "dialogs/Unit_rules.h"
#include "dialogs/Unit_site.h"
#include "driver/controller_core.h"
#include "driver/driver_contract.h"
#include "fakes/fake_autorun_entry.h"
#include "fakes/fake_device.h"
#include "fakes/fake_file_system.h"
#include "fakes/fake_instance_guard.h"
#include "fakes/fake_service_control.h"
#include "modal_answers.h"

// Failures show Qt's texts as text (found by argument-dependent lookup, so beside QString).
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace tarnovelle::testing {

inline constexpr const char* kExeDir = "/opt/tarnovelle/";

class DialogTest : public ::testing::Test {
 protected:
  DialogTest() {
    core_.rules.SetRuleFileDirectory(kExeDir);
    core_.options.SetOptionFileDirectory(kExeDir);
    core_.options.LoadOptions();
    core_.rules.LoadRules();
    core_.channel.OpenDevice(driver::kServiceName);
    main_window_.setFixedSize(244, 201);
    main_window_.move(120, 90);
    main_window_.show();
    rules_form_.SetEditors(&site_form_, &filetype_form_);
  }

  ~DialogTest() override { CancelAllWatches(); }

  settings::RuleTable& table() { return core_.rules.GetRuleTable(); }
  settings::OptionRecord& options() { return core_.options.GetOptionRecord(); }

  std::vector<std::uint8_t> RuleFile() { return files_.Find(core_.rules.RuleFilePath())->bytes; }
  std::vector<std::uint8_t> OptionFile() {
    return files_.Find(core_.options.OptionFilePath())->bytes;
  }
  std::vector<std::uint8_t> TableBytes() {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&table());
    return std::vector<std::uint8_t>(bytes, bytes + sizeof(settings::RuleTable));
  }
  std::size_t ConfigsSent() const { return device_.RequestsWith(driver::DriverSetConfig).size(); }
  // The site list as it reads in the rules dialog, one "name|hosts|limit" text per row.
  std::vector<std::string> SiteListTexts() {
    std::vector<std::string> rows;
    QTableWidget& list = *rules_form_.ListView_site;
    for (int row = 0; row < list.rowCount(); ++row) {
      rows.push_back(list.item(row, 0)->text().toStdString() + "|" +
                     list.item(row, 1)->text().toStdString() + "|" +
                     list.item(row, 2)->text().toStdString());
    }
    return rows;
  }

  // The rules dialog opened from the main window, `answer` running while it is up.
  void RunRules(std::function<void(dialogs::TForm_rules&)> answer) {
    WhenModalOpens([this, answer](QWidget&) { answer(rules_form_); });
    dialogs::RunRulesDialog(rules_form_, main_window_, core_);
  }
  void RunOptions(std::function<void(dialogs::TForm_options&)> answer) {
    WhenModalOpens([this, answer](QWidget&) { answer(options_form_); });
    dialogs::RunOptionsDialog(options_form_, main_window_, core_);
  }

  // Text that reaches an edit through the clipboard and its context menu, unfiltered.
  static void Paste(QLineEdit& edit, const QString& text) {
    QApplication::clipboard()->setText(text);
    edit.selectAll();
    edit.paste();
  }

  QApplication& app_ = TestApplication();  // before any widget
  ModalWatchdog watchdog_;
  // A key as X11 delivers it, with the character it types (Ctrl+V types 0x16, Delete 0x7F).
  static void SendKey(QWidget& widget, int key, Qt::KeyboardModifiers modifiers,
                      const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(&widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(&widget, &release);
  }
  // A typed character that has no key of its own on the test keyboard.
  static void TypeText(QWidget& widget, const QString& text) {
    SendKey(widget, 0, Qt::NoModifier, text);
  }

  fakes::FakeInstanceGuard guard_;
  fakes::FakeServiceControl services_;
  fakes::FakeDevice device_;
  fakes::FakeFileSystem files_;
  fakes::FakeAutorunEntry autorun_;
  fakes::FakeWindowOrder window_order_;
  platform::Platform platform_{guard_,
                               services_,
                               device_,
                               files_,
                               autorun_,
                               window_order_,
                               std::string(kExeDir) + "tarnovelle",
                               kExeDir,
                               kExeDir};
  driver::ControllerCore core_{platform_};

  QWidget main_window_;
  dialogs::TForm_rules rules_form_;
  dialogs::TForm_site site_form_;
  dialogs::TForm_filetype filetype_form_;
  dialogs::TForm_options options_form_;
};

}  // namespace tarnovelle::testing
