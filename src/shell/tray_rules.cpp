/*
 * Turns button and window state into flags that start false, so kOther asks for nothing.
 */
#include "shell/tray_rules.h"

namespace tarnovelle::shell {

TrayAction DecideTrayClick(TrayButton button, TrayWindowState state) {
  TrayAction action;
  switch (button) {
    case TrayButton::kLeft:
      action.show_main = !state.main_visible;
      action.bring_to_front = true;
      break;
    case TrayButton::kRight:
      // A hidden window gets the menu even when main_active is false.
      if (state.main_active || !state.main_visible) {
        action.popup_menu = true;
      } else {
        action.bring_to_front = true;
      }
      break;
    case TrayButton::kOther:
      break;
  }
  return action;
}

}  // namespace tarnovelle::shell
