// Keeps every top-level window of the program above other programs' windows, or not.
// Implemented by the shell; a change keeps each window where it was and as visible as it was.
#pragma once

namespace tarnovelle::platform {

class WindowOrder {
 public:
  virtual ~WindowOrder() = default;
  virtual void SetAlwaysOnTop(bool on_top) = 0;
};

}  // namespace tarnovelle::platform
