#include "real_desktop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

namespace tarnovelle::testing {
namespace {

// xprop's answer for one property, without failing the test when the window has none.
QString Property(const QString& window, const QString& name) {
  QProcess xprop;
  xprop.start(QStringLiteral("xprop"),
              window == "root" ? QStringList{"-root", name} : QStringList{"-id", window, name});
  if (!xprop.waitForFinished(10000)) return {};
  return QString::fromUtf8(xprop.readAllStandardOutput());
}

QString Hex(WId id) { return QStringLiteral("0x") + QString::number(id, 16); }

}  // namespace

bool OnRealDesktop() {
  static const bool real = QGuiApplication::platformName() == QStringLiteral("xcb") &&
                           Property("root", "_NET_SUPPORTING_WM_CHECK").contains("window id");
  return real;
}

bool WaitForTray() {
  return QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000);
}

QString RunTool(const QString& program, const QStringList& arguments) {
  QProcess tool;
  tool.start(program, arguments);
  const bool finished = tool.waitForFinished(20000);
  EXPECT_TRUE(finished && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0)
      << program.toStdString() << " " << arguments.join(' ').toStdString() << ": "
      << tool.readAllStandardError().toStdString();
  return QString::fromUtf8(tool.readAllStandardOutput());
}

void PressKeys(const QString& keys) { RunTool("xdotool", {"key", "--clearmodifiers", keys}); }

void ClickAt(const QPoint& global, int button, int clicks) {
  // No --sync: it waits for a motion that never comes when the pointer is already there. The
  // server takes the move and the click in their order all the same.
  RunTool("xdotool", {"mousemove", QString::number(global.x()), QString::number(global.y()),
                      "click", "--repeat", QString::number(clicks), QString::number(button)});
}

QRect TrayArea() {
  QProcess xdotool;
  xdotool.start("xdotool",
                {"search", "--onlyvisible", "--class", "^trayer$", "getwindowgeometry", "--shell"});
  if (!xdotool.waitForFinished(10000) || xdotool.exitCode() != 0) return {};
  // WINDOW=... X=1278 Y=776 WIDTH=2 HEIGHT=24 SCREEN=0
  QMap<QString, int> values;
  for (const QString& line : QString::fromUtf8(xdotool.readAllStandardOutput()).split('\n')) {
    const qsizetype equals = line.indexOf('=');
    if (equals > 0) values[line.left(equals)] = line.mid(equals + 1).toInt();
  }
  return QRect(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
}

QStringList NetWmState(const QWidget& window) {
  // "_NET_WM_STATE(ATOM) = _NET_WM_STATE_ABOVE, _NET_WM_STATE_FOCUSED"
  // The native window's own id: Qt makes the X window anew when a window changes its stacking
  // band while hidden, and the widget's winId() may still name the old one.
  if (window.windowHandle() == nullptr) return {};
  const QString line = Property(Hex(window.windowHandle()->winId()), "_NET_WM_STATE");
  const qsizetype equals = line.indexOf('=');
  if (equals < 0) return {};
  QStringList states;
  for (const QString& state : line.mid(equals + 1).split(',', Qt::SkipEmptyParts)) {
    states << state.trimmed();
  }
  return states;
}

QList<WId> ManagedWindowsOfThisProcess() {
  QList<WId> windows;
  const QString list = Property("root", "_NET_CLIENT_LIST");
  static const QRegularExpression id(QStringLiteral("0x[0-9a-fA-F]+"));
  const QString pid = QString::number(::getpid());
  for (auto match = id.globalMatch(list); match.hasNext();) {
    const QString window = match.next().captured();
    if (Property(window, "_NET_WM_PID").trimmed().endsWith("= " + pid)) {
      windows << window.toULongLong(nullptr, 16);
    }
  }
  return windows;
}

}  // namespace tarnovelle::testing
