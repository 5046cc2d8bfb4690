#include "quenlarbix/kept_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <cerrno>
#include <cstring>

namespace quenlarbix {

namespace {

constexpr std::uint32_t kMagic = 0x4B424C51;  // the bytes "QLBK"
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kFlagOffset = 16;
constexpr std::size_t kConfigOffset = 20;
constexpr std::size_t kCrcOffset = kKeptConfigFileSize - 4;

template <typename T>
void Put(std::string& out, std::size_t offset, const T& value) {
  std::memcpy(out.data() + offset, &value, sizeof value);
}

template <typename T>
T Get(std::string_view in, std::size_t offset) {
  T value;
  std::memcpy(&value, in.data() + offset, sizeof value);
  return value;
}

std::uint32_t Crc(std::string_view bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string EncodeKeptConfig(const KeptConfig& kept) {
  std::string out(kKeptConfigFileSize, '\0');
  Put(out, 0, kMagic);
  Put(out, 4, kVersion);
  Put(out, 8, kept.accepted_at);
  Put(out, kFlagOffset, kept.flag);
  Put(out, kConfigOffset, kept.config);
  Put(out, kCrcOffset, Crc(std::string_view(out).substr(0, kCrcOffset)));
  return out;
}

std::optional<KeptConfig> DecodeKeptConfig(std::string_view bytes, std::string* why) {
  const auto fail = [&](std::string text) -> std::optional<KeptConfig> {
    *why = std::move(text);
    return std::nullopt;
  };
  if (bytes.size() != kKeptConfigFileSize) {
    return fail(std::to_string(bytes.size()) + " bytes, not " +
                std::to_string(kKeptConfigFileSize));
  }
  if (Get<std::uint32_t>(bytes, 0) != kMagic) return fail("not a kept configuration");
  if (Get<std::uint16_t>(bytes, 4) != kVersion) {
    return fail("version " + std::to_string(Get<std::uint16_t>(bytes, 4)) + " is not known");
  }
  if (Get<std::uint32_t>(bytes, kCrcOffset) != Crc(bytes.substr(0, kCrcOffset))) {
    return fail("its checksum does not match");
  }
  KeptConfig kept;
  kept.accepted_at = Get<std::int64_t>(bytes, 8);
  kept.flag = Get<tarnovelle::driver::ShapingFlag>(bytes, kFlagOffset);
  if (kept.flag != 0 && kept.flag != 1) return fail("shaping flag " + std::to_string(kept.flag));
  kept.config = Get<tarnovelle::driver::DriverConfig>(bytes, kConfigOffset);
  return kept;
}

KeptConfigFile::Loaded KeptConfigFile::Load() const {
  Loaded loaded;
  if (path_.empty()) return loaded;
  // Not blocking: a FIFO in its place must not hold up the start.
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT) loaded.problem = Errno("cannot open it");
    return loaded;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0)) {
    close(fd);
    // Never set aside: what is not this service's own file is left where it is.
    loaded.left_alone = true;
    loaded.problem = S_ISREG(st.st_mode) ? "it belongs to user " + std::to_string(st.st_uid)
                                         : std::string("it is not a regular file");
    return loaded;
  }
  // One byte more than a record can hold tells a longer file from a whole one.
  std::string bytes(kKeptConfigFileSize + 1, '\0');
  std::size_t got = 0;
  ssize_t n = 0;
  while (got < bytes.size() && ((n = read(fd, bytes.data() + got, bytes.size() - got)) > 0 ||
                                (n < 0 && errno == EINTR))) {
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  const int read_errno = errno;
  close(fd);
  if (n < 0) {
    errno = read_errno;
    loaded.problem = Errno("cannot read it");
    return loaded;
  }
  bytes.resize(got);
  loaded.kept = DecodeKeptConfig(bytes, &loaded.problem);
  if (!loaded.kept) {
    const std::string aside = path_ + ".damaged";
    if (rename(path_.c_str(), aside.c_str()) == 0) loaded.set_aside_as = aside;
  }
  return loaded;
}

bool KeptConfigFile::Save(const KeptConfig& kept, std::string* error) const {
  if (path_.empty()) {
    *error = "no state directory";
    return false;
  }
  const std::string temporary = path_ + ".new";
  // Whatever a crash or somebody else left under the temporary name (a file, a link, a FIFO, a
  // hard link to another file) goes first: the record is written only into a file made here.
  if (unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    *error = Errno("cannot remove " + temporary);
    return false;
  }
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = Errno("cannot create " + temporary);
    return false;
  }
  // The umask may have taken bits away, never added them; 0600 is set whatever it is.
  const bool written =
      fchmod(fd, 0600) == 0 && WriteAll(fd, EncodeKeptConfig(kept)) && fsync(fd) == 0;
  const int write_errno = errno;
  if (close(fd) != 0 || !written) {
    errno = written ? errno : write_errno;
    *error = Errno("cannot write " + temporary);
    unlink(temporary.c_str());
    return false;
  }
  if (rename(temporary.c_str(), path_.c_str()) != 0) {
    *error = Errno("cannot rename " + temporary);
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself must reach the disk, or a crash may bring back the old file.
  const auto slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path_.substr(0, slash);
  if (const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return true;
}

KeepingEngine::KeepingEngine(ShapingEngine& engine, KeptConfigFile file, LogSink log, Now now)
    : ForwardingEngine(engine),
      file_(std::move(file)),
      log_(std::move(log)),
      now_(std::move(now)) {}

void KeepingEngine::Restore() {
  if (file_.path().empty()) {
    log_("warning: no state directory, so the configuration is not kept across restarts");
  }
  const KeptConfigFile::Loaded loaded = file_.Load();
  if (!loaded.problem.empty()) {
    log_("warning: kept configuration " + file_.path() + " not used: " + loaded.problem +
         (loaded.left_alone             ? std::string(" (left where it is)")
          : loaded.set_aside_as.empty() ? std::string(" (it could not be set aside)")
                                        : "; set aside as " + loaded.set_aside_as));
  }
  if (!loaded.kept) {
    log_(
        "warning: no configuration yet, so every request gets \"502 Bad Gateway\" until the "
        "controller sends one (tarnovelle-ctl apply)");
    return;
  }
  kept_ = *loaded.kept;
  has_config_ = true;
  inner().SetConfig(kept_.config);
  inner().SetShapingFlag(kept_.flag);
  log_("shaping by the configuration kept in " + file_.path() + " since " +
       UtcStamp(kept_.accepted_at) + ", shaping flag " + std::to_string(kept_.flag));
}

void KeepingEngine::SetConfig(const tarnovelle::driver::DriverConfig& config) {
  inner().SetConfig(config);
  // The same block sent again (every controller start sends it) changes neither the time the
  // configuration has been in use nor the file.
  if (has_config_ && std::memcmp(&config, &kept_.config, sizeof config) == 0) return;
  kept_.config = config;
  kept_.accepted_at = now_();
  has_config_ = true;
  Keep();
}

void KeepingEngine::SetShapingFlag(tarnovelle::driver::ShapingFlag flag) {
  inner().SetShapingFlag(flag);
  if (kept_.flag == flag) return;
  kept_.flag = flag;
  // A flag alone, before any block, has nothing to shape by; it is kept with the first block.
  if (has_config_) Keep();
}

std::uint16_t KeepingEngine::server_port() const {
  return has_config_ ? ntohs(kept_.config.server_port) : 0;
}

void KeepingEngine::Keep() {
  if (file_.path().empty()) return;
  std::string error;
  if (file_.Save(kept_, &error)) {
    last_error_.clear();
    return;
  }
  // Once per kind of failure, not once per request.
  if (error != last_error_) log_("warning: the configuration is in use but not kept: " + error);
  last_error_ = error;
}

}  // namespace quenlarbix
