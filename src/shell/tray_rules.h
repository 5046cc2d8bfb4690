// What a click on the tray icon does, decided from the main window's state alone.
#pragma once

namespace tarnovelle::shell {

enum class TrayButton { kLeft, kRight, kOther };

struct TrayWindowState {
  bool main_visible = false;
  bool main_active = false;  // the main window, not a dialog of the program, is in front
};

struct TrayAction {
  bool show_main = false;       // show the hidden main window first
  bool bring_to_front = false;  // raise the program and restore it from a minimised state
  bool popup_menu = false;      // open the tray menu at the cursor
};

// Left: show the window when hidden, then bring the program forward. Right: the menu, unless a
// dialog of the program is in front of the visible main window; then only bring it forward.
TrayAction DecideTrayClick(TrayButton button, TrayWindowState state);

}  // namespace tarnovelle::shell
