/*
 * Sets up and observes the shell's windows in tests without real files, driver, browser or user.
 * Options, rules and traffic go into the fakes as the raw bytes or records the program reads, and
 * the shared log is searched for what it did in return. Two helper objects act while they live:
 * one answers message boxes from a timer, the other catches web addresses the program opens. Files
 * should be put before the form is built, since it loads them then.
 */
#include "shell_rig.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <cstring>

#include "common/text_field.h"
#include "shell/message_box.h"
#include "shell/qt_translations.h"

namespace tarnovelle::testing {

void EnsureApplication() {
  if (QApplication::instance() != nullptr) return;
  // QApplication keeps referring to argc and argv for as long as it lives, so they must be static.
  static int argc = 1;
  static char name[] = "shell_windows";
  static char* argv[] = {name, nullptr};
  // Lives until the process ends, as the entry point's does.
  auto* app = new QApplication(argc, argv);
  app->setApplicationName(QString::fromUtf8(shell::kApplicationTitle));
  // Tests close and hide windows, and the last one to go must not end the event loop for those
  // that follow.
  app->setQuitOnLastWindowClosed(false);
  shell::InstallQtTranslations();
}

void Rig::PutOptions(std::uint8_t autorun_flag, std::uint8_t start_minimized, std::uint8_t on_top) {
  files.Put(kOptionFile, {autorun_flag, start_minimized, on_top, 0, 0, 80});
}

void Rig::PutRules(const settings::RuleTable& table) {
  // The rule file is the table's memory image, so the struct's layout is the file format.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&table);
  files.Put(kRuleFile, std::vector<std::uint8_t>(bytes, bytes + sizeof table));
}

void Rig::SetStats(const driver::TrafficStats& stats) {
  device.SetReplyRecord(driver::DriverReadStats, stats);
}

std::vector<std::string> Rig::Calls(const std::string& containing) const {
  std::vector<std::string> found;
  for (const std::string& entry : log.entries()) {
    if (entry.find(containing) != std::string::npos) found.push_back(entry);
  }
  return found;
}

// Gives the first match, or -1; comparing two results tells which call came first.
int Rig::IndexOf(const std::string& containing) const {
  const auto& entries = log.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(containing) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

ModalAnswerer::ModalAnswerer() {
  EnsureApplication();
  // A modal box runs its own event loop, where this timer still fires, so the box is answered
  // while the code that opened it waits.
  timer_.setInterval(5);
  connect(&timer_, &QTimer::timeout, this, &ModalAnswerer::Poll);
  timer_.start();
}

void ModalAnswerer::Poll() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (box == nullptr || !box->isVisible()) return;
  // Recorded before the click, which closes the box.
  Box seen{box->windowTitle(), box->text(), {}, box->icon()};
  for (QAbstractButton* button : box->buttons()) seen.buttons << button->text();
  boxes_.push_back(seen);
  box->buttons().first()->click();
}

QStringList ModalAnswerer::texts() const {
  QStringList result;
  for (const Box& box : boxes_) result << box.text;
  return result;
}

UrlRecorder::UrlRecorder() {
  // Handlers hold for the whole process and call the slot by its name, so keep one recorder alive
  // at a time.
  for (const char* scheme : {"http", "https"})
    QDesktopServices::setUrlHandler(scheme, this, "Open");
}

UrlRecorder::~UrlRecorder() {
  for (const char* scheme : {"http", "https"}) QDesktopServices::unsetUrlHandler(scheme);
}

settings::RuleTable TableWithSites(std::size_t count) {
  settings::RuleTable table{};
  table.site_count = static_cast<std::uint32_t>(count);
  for (std::size_t i = 0; i < count; ++i) {
    WriteTextField(table.sites[i].name, "site" + std::to_string(i));
    WriteTextField(table.sites[i].hosts, "site" + std::to_string(i) + ".example.com");
  }
  return table;
}

}  // namespace tarnovelle::testing

// fontconfig and D-Bus keep what they allocate until the process ends; LeakSanitizer would take
// that for leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
