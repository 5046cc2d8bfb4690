// What the service keeps in its runtime and state directories (the device socket, the pid file)
// is safe only where nobody else can rename, replace or plant files.
#pragma once

#include <string>

namespace quenlarbix {

// True when path is a directory itself (no symbolic link), owned by this user or by root, that no
// group or other user may write to; else false with *error saying why.
bool IsPrivateDirectory(const std::string& path, std::string* error);

// Sets the sticky bit that keeps a runtime directory's periodic clean-up away from the socket at
// path, and its mode 0600, on the socket itself: never through a symbolic link, and only on a
// socket of this user, whatever has been put in its place since the bind.
void MarkOwnSocketKept(const std::string& path);

}  // namespace quenlarbix
