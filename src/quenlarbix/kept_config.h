// The last configuration block and shaping flag that the service accepted, kept in its state
// directory so that a restart or a boot shapes by the rules last sent, with no controller in the
// room. The file is one fixed-size record, written whole (temporary file, fsync, rename) and
// checked whole when read back: a damaged one is set aside and never half applied.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "driver/driver_config.h"
#include "driver/driver_contract.h"
#include "quenlarbix/service_log.h"
#include "quenlarbix/shaping_engine.h"

namespace quenlarbix {

struct KeptConfig {
  tarnovelle::driver::DriverConfig config{};
  tarnovelle::driver::ShapingFlag flag = 0;
  std::int64_t accepted_at = 0;  // seconds since the epoch when the controller sent it
};

// The file's image: magic "QLBK", version, time, flag, block, CRC-32 of everything before it.
inline constexpr std::size_t kKeptConfigFileSize =
    4 + 2 + 2 + 8 + 4 + sizeof(tarnovelle::driver::DriverConfig) + 4;
static_assert(kKeptConfigFileSize == 6336);

std::string EncodeKeptConfig(const KeptConfig& kept);
// nullopt with *why set when the bytes are not one whole, intact record.
std::optional<KeptConfig> DecodeKeptConfig(std::string_view bytes, std::string* why);

class KeptConfigFile {
 public:
  // path empty: nothing is kept (the service was given no state directory).
  explicit KeptConfigFile(std::string path) : path_(std::move(path)) {}

  struct Loaded {
    std::optional<KeptConfig> kept;
    // Empty when the file was read or there was none; else what is wrong with it, and
    // set_aside_as where it was moved (empty when even that failed).
    std::string problem;
    std::string set_aside_as;
    // Not a regular file of this user or root: never set aside, so never moved by this service.
    bool left_alone = false;
  };
  // Reads the file; a file that is damaged or of the wrong size is renamed to PATH.damaged.
  Loaded Load() const;
  // Replaces the file in one step; false with *error set when it could not be written.
  bool Save(const KeptConfig& kept, std::string* error) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Passes every request on to the engine and keeps what it accepted in the file.
class KeepingEngine final : public ForwardingEngine {
 public:
  using Now = std::function<std::int64_t()>;  // seconds since the epoch
  KeepingEngine(ShapingEngine& engine, KeptConfigFile file, LogSink log, Now now);

  // Gives the engine the kept configuration and flag, if any, and says in the log what it found.
  // Call once, before the control device starts.
  void Restore();

  void SetConfig(const tarnovelle::driver::DriverConfig& config) override;
  void SetShapingFlag(tarnovelle::driver::ShapingFlag flag) override;

  // When the configuration in use was first accepted; nullopt while the service has none.
  std::optional<std::int64_t> config_since() const {
    return has_config_ ? std::optional(kept_.accepted_at) : std::nullopt;
  }
  tarnovelle::driver::ShapingFlag flag() const { return kept_.flag; }
  // The Web server's port of the configuration in use, in host order; 0 without one.
  std::uint16_t server_port() const;

 private:
  void Keep();

  KeptConfigFile file_;
  LogSink log_;
  Now now_;
  KeptConfig kept_;
  bool has_config_ = false;
  std::string last_error_;
};

}  // namespace quenlarbix
