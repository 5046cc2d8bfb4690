// The one font of every window: SimSun, 12 pixels, falling back to the CJK fonts that Debian
// ships (fonts-noto-cjk), so the Chinese texts render on a machine without SimSun.
#pragma once

#include <QFont>

namespace tarnovelle::shell {

QFont ProgramFont();

}  // namespace tarnovelle::shell
