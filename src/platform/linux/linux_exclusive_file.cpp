#include "platform/linux/linux_exclusive_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tarnovelle::platform {
namespace {

class LinuxExclusiveFile : public ExclusiveFile {
 public:
  explicit LinuxExclusiveFile(int fd) : fd_(fd) {}
  ~LinuxExclusiveFile() override { ::close(fd_); }  // also drops the lock
  LinuxExclusiveFile(const LinuxExclusiveFile&) = delete;
  LinuxExclusiveFile& operator=(const LinuxExclusiveFile&) = delete;

  std::size_t Read(void* buffer, std::size_t size) override {
    std::size_t done = 0;
    while (done < size && !failed_) {
      const ssize_t n = ::read(fd_, static_cast<char*>(buffer) + done, size - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        failed_ = true;
      }
    }
    return done;
  }

  std::size_t Write(const void* buffer, std::size_t size) override {
    std::size_t done = 0;
    while (done < size && !failed_) {
      const ssize_t n = ::write(fd_, static_cast<const char*>(buffer) + done, size - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        failed_ = true;
      }
    }
    return done;
  }

 private:
  int fd_;
  bool failed_ = false;
};

bool InGroup(gid_t gid) {
  if (gid == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  }
  return false;
}

// The counterpart of the Windows read-only attribute. Root may open any file for writing, so for
// root a file with no write bit at all counts as read-only; for others the bit of their class.
bool IsReadOnly(const struct stat& st) {
  const uid_t uid = ::geteuid();
  if (uid == 0) return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  if (st.st_uid == uid) return (st.st_mode & S_IWUSR) == 0;
  if (InGroup(st.st_gid)) return (st.st_mode & S_IWGRP) == 0;
  return (st.st_mode & S_IWOTH) == 0;
}

// Checks what open() cannot and takes the lock; closes fd and returns null when either fails.
// A second hard link may be another user's file that was linked into the settings directory, so
// writing through it would change their file; it counts as a file that cannot be opened.
std::unique_ptr<ExclusiveFile> Claim(int fd, bool check_read_only) {
  struct stat st {};
  const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                      !(check_read_only && IsReadOnly(st)) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!usable) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<LinuxExclusiveFile>(fd);
}

// Never through a symbolic link: one planted in the settings directory would turn a save into a
// write over whatever it names. O_NONBLOCK keeps a FIFO in the file's place from hanging the open.
int OpenRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

LinuxExclusiveFileSystem::LinuxExclusiveFileSystem() {
  // With SIGXFSZ at its default a save that meets RLIMIT_FSIZE kills the program; ignored, the
  // write comes back short, the file keeps what was not rewritten and the next save mends it.
  struct sigaction current {};
  if (::sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    ::signal(SIGXFSZ, SIG_IGN);
  }
}

std::unique_ptr<ExclusiveFile> LinuxExclusiveFileSystem::OpenExisting(const std::string& path) {
  const int fd = OpenRetrying(path, O_RDWR);
  if (fd < 0) return nullptr;
  return Claim(fd, /*check_read_only=*/true);
}

std::unique_ptr<ExclusiveFile> LinuxExclusiveFileSystem::Create(const std::string& path) {
  // A file this call brings into being is ours even if the umask left it without write bits.
  bool created = true;
  int fd = OpenRetrying(path, O_RDWR | O_CREAT | O_EXCL, 0644);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = OpenRetrying(path, O_RDWR);
  }
  if (fd < 0) return nullptr;
  // Under a umask that takes the owner's write bit the new file would be read-only, and every
  // later open would refuse it; the program's own file keeps that bit.
  if (created) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & S_IWUSR) == 0) {
      ::fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
    }
  }
  auto file = Claim(fd, /*check_read_only=*/!created);
  if (file && ::ftruncate(fd, 0) != 0) return nullptr;
  return file;
}

}  // namespace tarnovelle::platform
