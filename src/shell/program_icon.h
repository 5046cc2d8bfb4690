// The program's icon, painted rather than shipped: rising traffic bars under a limit line.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace tarnovelle::shell {

// A square image of size x size pixels; drawn on a 16-pixel grid, so 16 and 32 come out sharp.
QPixmap DrawProgramIcon(int size);
// The 16 x 16 image (the tray's) and the 32 x 32 one.
QIcon ProgramIcon();

}  // namespace tarnovelle::shell
