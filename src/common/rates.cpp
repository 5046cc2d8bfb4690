#include "common/rates.h"

#include <cstdio>

namespace tarnovelle {

std::string RateText(std::uint32_t bytes_per_second) {
  // Multiplying by 1/1024 is exact in a double, so the rounding is that of "%.1f" alone.
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", bytes_per_second * (1.0 / 1024));
  return text;
}

}  // namespace tarnovelle
