// What the service keeps in its runtime and state directories (the device socket, the pid file)
// is safe only where nobody else can rename, replace or plant files.
#pragma once

#include <cstddef>
#include <string>

namespace quenlarbix {

// True when path is a directory itself (no symbolic link), owned by this user or by root, that no
// group or other user may write to; else false with *error saying why.
bool IsPrivateDirectory(const std::string& path, std::string* error);

// Sets the sticky bit that keeps a runtime directory's periodic clean-up away from the socket at
// path, and its mode 0600, on the socket itself: never through a symbolic link, and only on a
// socket of this user, whatever has been put in its place since the bind.
void MarkOwnSocketKept(const std::string& path);

// How much of the service's trust a file read by ReadOwnFile needs.
enum class FileTrust {
  // Settings: whoever could write the file could steer the service, so no group or other user
  // may; a symbolic link is followed (configuration management keeps them in /etc), its target
  // is what is checked.
  kSettings,
  // A password or credentials: nobody but its owner may even read it, and no link is followed.
  kSecret,
};

struct OwnFile {
  enum class Result { kRead, kMissing, kRefused };
  Result result = Result::kRefused;
  std::string text;
  std::string error;  // why it was not read, a sentence that names the path
};

// Reads at most max_bytes of the regular file at path, owned by root or by this user, under the
// rule of trust. A FIFO or device never blocks the caller (it is opened without blocking and
// refused), and a larger file is refused rather than cut. kMissing: there is no such file.
OwnFile ReadOwnFile(const std::string& path, std::size_t max_bytes, FileTrust trust);

}  // namespace quenlarbix
