// The desktop of scripts/x-session.sh: an X server, a window manager and a notification area.
// What only a real desktop shows (the close box, the window manager's stacking bands, keys and
// clicks that go through the X server) is tried there with xdotool and read back with xprop;
// elsewhere those tests skip.
#pragma once

#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWindow>

class QWidget;

namespace tarnovelle::testing {

inline constexpr const char* kNeedsRealDesktop =
    "needs an X server with a window manager and a tray: run it through scripts/x-session.sh";

// Qt runs on X11 and a window manager is there.
bool OnRealDesktop();
// Waits until the notification area takes icons; false when none came up.
bool WaitForTray();

// A tool's standard output; the test fails when it does not exit with 0.
QString RunTool(const QString& program, const QStringList& arguments);

// Keys and clicks as the X server delivers a keyboard's and a mouse's, to whatever window has
// the focus or lies under the pointer. xdotool's names: "Tab", "alt+F4".
void PressKeys(const QString& keys);
void ClickAt(const QPoint& global, int button = 1, int clicks = 1);

// Where the notification area lies on the screen (trayer's panel); empty when it is not there.
QRect TrayArea();

// The states the window manager gives a window (_NET_WM_STATE_ABOVE, ...).
QStringList NetWmState(const QWidget& window);
// The windows of this process that the window manager manages (_NET_CLIENT_LIST).
QList<WId> ManagedWindowsOfThisProcess();

}  // namespace tarnovelle::testing
