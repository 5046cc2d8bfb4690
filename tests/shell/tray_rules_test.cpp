// What a click on the tray icon does in each state of the main window.
#include "shell/tray_rules.h"

#include <gtest/gtest.h>

namespace tarnovelle::shell {
namespace {

// Left brings the window to the front in each state and shows it first only when hidden. Right
// opens the menu when the window is hidden or active; when it is visible but not active, it is
// brought forward instead. Another button does nothing.
TEST(TrayRules, DecisionTable) {
  struct Case {
    const char* name;
    TrayButton button;
    // active is set only in rows where visible is set too; a hidden window is not active.
    bool visible, active;
    bool show, front, menu;
  };
  const Case cases[] = {
      {"left, hidden", TrayButton::kLeft, false, false, true, true, false},
      {"left, visible", TrayButton::kLeft, true, false, false, true, false},
      {"left, visible and active", TrayButton::kLeft, true, true, false, true, false},
      {"right, hidden", TrayButton::kRight, false, false, false, false, true},
      {"right, main active", TrayButton::kRight, true, true, false, false, true},
      {"right, a dialog in front", TrayButton::kRight, true, false, false, true, false},
      {"other, hidden", TrayButton::kOther, false, false, false, false, false},
      {"other, visible", TrayButton::kOther, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    const TrayAction a = DecideTrayClick(c.button, {c.visible, c.active});
    EXPECT_EQ(a.show_main, c.show) << c.name;
    EXPECT_EQ(a.bring_to_front, c.front) << c.name;
    EXPECT_EQ(a.popup_menu, c.menu) << c.name;
  }
}

}  // namespace
}  // namespace tarnovelle::shell
