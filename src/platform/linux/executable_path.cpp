#include "platform/linux/executable_path.h"

#include <unistd.h>

#include <vector>

namespace tarnovelle::platform {

std::string ExecutablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink cuts silently; only a result shorter than the buffer is known to be whole.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string DirectoryWithSeparator(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string ExeDir() { return DirectoryWithSeparator(ExecutablePath()); }

}  // namespace tarnovelle::platform
