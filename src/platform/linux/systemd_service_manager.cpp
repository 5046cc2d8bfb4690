/*
 * Registers, starts, stops and removes a service as a systemd unit over the system bus, and
 * chooses between this and LocalServiceManager at run time. A manager handle comes first, since
 * opening or creating a service checks for one; the service handle that results carries the name
 * from which starting, stopping and deleting derive the unit. All handles share one bus
 * connection, which is dropped when the last of them is closed. The generated unit passes the
 * program the same runtime directory in which a start later looks for its device, so both sides
 * must agree on it. Bus calls that change a unit's state only queue a job, so the outcome is found
 * by polling.
 */
#include "platform/linux/systemd_service_manager.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/linux/local_service_manager.h"
#include "platform/linux/runtime_paths.h"
#include "platform/linux/socket_device.h"
#include "driver/device_protocol.h"

namespace tarnovelle::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
// One service unit's bus object carries both interfaces: load state, active state and job are read
// from this one, the command from the Service interface below.
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
// systemd makes RuntimeDirectory= below this one for system units.
constexpr std::string_view kSystemRuntimeRoot = "/run/";

// Blocking bus calls on one owned connection. Whatever goes wrong is reduced to false or nullopt;
// the error details are dropped.
class SdBus : public SystemdBus {
 public:
  ~SdBus() override { Disconnect(); }

  // An open connection is reused, so opening a second manager handle costs nothing.
  bool Connect() override { return bus_ != nullptr || sd_bus_open_system(&bus_) >= 0; }

  // sd-bus returns null here and accepts null, so bus_ is reset for a later Connect and a second
  // Disconnect, such as the one in the destructor, does nothing.
  void Disconnect() override { bus_ = sd_bus_flush_close_unref(bus_); }

  std::optional<std::string> UnitFileState(const std::string& unit) override {
    Message reply;
    const char* state = nullptr;
    if (!Call("GetUnitFileState", &reply, "s", unit.c_str()) ||
        sd_bus_message_read(reply.get(), "s", &state) < 0) {
      return std::nullopt;
    }
    // The text belongs to the reply, which is released on return, so it has to be copied out.
    return std::string(state);
  }

  // LoadUnit, unlike systemd's own GetUnit method, also answers for units not in memory. A unit
  // with no file still yields an object, with load state "not-found", so nullopt here means that
  // the bus failed and not that the unit is absent. The properties are read one call at a time and
  // are therefore not a single snapshot.
  std::optional<Unit> GetUnit(const std::string& unit) override {
    Message loaded;
    const char* object_path = nullptr;
    if (!Call("LoadUnit", &loaded, "s", unit.c_str()) ||
        sd_bus_message_read(loaded.get(), "o", &object_path) < 0) {
      return std::nullopt;
    }
    const std::string object(object_path);
    Unit result;
    const auto load_state = StringProperty(object, kUnitInterface, "LoadState");
    const auto active_state = StringProperty(object, kUnitInterface, "ActiveState");
    if (!load_state || !active_state) return std::nullopt;
    result.load_state = *load_state;
    result.active_state = *active_state;

    Message job;
    Error error;
    std::uint32_t job_id = 0;
    const char* job_path = nullptr;
    if (sd_bus_get_property(bus_, kDestination, object.c_str(), kUnitInterface, "Job",
                            error.get(), job.out(), "(uo)") < 0 ||
        sd_bus_message_read(job.get(), "(uo)", &job_id, &job_path) < 0) {
      return std::nullopt;
    }
    // systemd reports job id 0 when nothing is queued or running for the unit.
    result.job_pending = job_id != 0;

    // Only a loaded service has commands; for any other unit the program stays empty.
    Message exec;
    // ExecStart is an array of structures that start with the program's path. Only the first
    // command's path is read. An empty array makes the second enter return 0, which leaves the
    // program empty without failing the whole query.
    Error exec_error;
    if (sd_bus_get_property(bus_, kDestination, object.c_str(), kServiceInterface, "ExecStart",
                            exec_error.get(), exec.out(), "a(sasbttttuii)") >= 0 &&
        sd_bus_message_enter_container(exec.get(), 'a', "(sasbttttuii)") > 0 &&
        sd_bus_message_enter_container(exec.get(), 'r', "sasbttttuii") > 0) {
      const char* program = nullptr;
      if (sd_bus_message_read(exec.get(), "s", &program) >= 0) result.program = program;
    }
    return result;
  }

  bool Reload() override {
    Message reply;
    return Call("Reload", &reply, "");
  }

  // Variadic sd-bus arguments give an array as its length and then its elements: 1 and the unit
  // name, followed by the two booleans.
  bool EnableUnitFile(const std::string& unit) override {
    Message reply;
    // Not for this boot only, and never over a file that something else put in the unit's place.
    return Call("EnableUnitFiles", &reply, "asbb", 1, unit.c_str(), 0, 0);
  }

  bool DisableUnitFile(const std::string& unit) override {
    Message reply;
    return Call("DisableUnitFiles", &reply, "asb", 1, unit.c_str(), 0);
  }

  // The reply comes when the job is queued, not when it is done, so true means no more than
  // accepted. "replace" lets the job displace a conflicting one already in the queue. StopUnit
  // works the same way.
  bool StartUnit(const std::string& unit) override {
    Message reply;
    return Call("StartUnit", &reply, "ss", unit.c_str(), "replace");
  }

  bool StopUnit(const std::string& unit) override {
    Message reply;
    return Call("StopUnit", &reply, "ss", unit.c_str(), "replace");
  }

  // The result is ignored: callers use this to tidy up and go on whether or not there was a failed
  // state to clear.
  void ResetFailedUnit(const std::string& unit) override {
    Message reply;
    Call("ResetFailedUnit", &reply, "s", unit.c_str());
  }

 private:
  // Owns one message reference. out() hands sd-bus the bare slot to fill without releasing what it
  // held, so use an object for one reply only.
  class Message {
   public:
    Message() = default;
    ~Message() { sd_bus_message_unref(message_); }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    sd_bus_message* get() const { return message_; }
    sd_bus_message** out() { return &message_; }

   private:
    sd_bus_message* message_ = nullptr;
  };

  class Error {
   public:
    Error() = default;
    ~Error() { sd_bus_error_free(&error_); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    sd_bus_error* get() { return &error_; }

   private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
  };

  // Without a connection this fails at once, and GetUnit relies on that: its property reads use
  // bus_ unchecked after a successful Call. The compiler does not compare the arguments with the
  // types string, so keep the two in step by hand.
  bool Call(const char* method, Message* reply, const char* types, ...) {
    if (bus_ == nullptr) return false;
    Error error;
    va_list args;
    va_start(args, types);
    const int r = sd_bus_call_methodv(bus_, kDestination, kManagerPath, kManagerInterface, method,
                                      error.get(), reply->out(), types, args);
    va_end(args);
    return r >= 0;
  }

  std::optional<std::string> StringProperty(const std::string& object, const char* interface,
                                            const char* name) {
    Error error;
    char* value = nullptr;
    if (sd_bus_get_property_string(bus_, kDestination, object.c_str(), interface, name,
                                   error.get(), &value) < 0) {
      return std::nullopt;
    }
    std::string text(value);
    // sd-bus allocates this string for the caller, who has to free it.
    std::free(value);
    return text;
  }

  sd_bus* bus_ = nullptr;
};

bool HasControlCharacter(std::string_view text) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61, below 0x20, and
  // an accented path would be refused as a control character.
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// One word of a command line in a unit file. Specifiers ("%") and variables ("$") are expanded
// everywhere, so both are doubled; quotes are needed only around blanks, quotes and backslashes.
std::string UnitWord(std::string_view word) {
  // For example, /opt/a b/50% becomes "/opt/a b/50%%" with the quotes: the blank asks for quoting
  // and the percent sign is doubled. A single quote needs no backslash because the surrounding
  // quotes are double. Line breaks are not handled here; UnitFileText refuses them in the
  // program's path beforehand.
  std::string escaped;
  bool quote = false;
  for (const char c : word) {
    if (c == '%' || c == '$') {
      escaped.push_back(c);
    } else if (c == '"' || c == '\\') {
      escaped.push_back('\\');
      quote = true;
    } else if (c == ' ' || c == '\t' || c == '\'') {
      quote = true;
    }
    escaped.push_back(c);
  }
  return quote ? "\"" + escaped + "\"" : escaped;
}

// "/run/a/b" gives "a/b"; nullopt unless every part below /run is a plain file name.
std::optional<std::string> RuntimeDirectoryBelowRun(std::string_view directory) {
  if (!directory.starts_with(kSystemRuntimeRoot)) return std::nullopt;
  std::string_view rest = directory.substr(kSystemRuntimeRoot.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  // With "a/b", the first round checks "a" and drops two characters, the second checks "b" and
  // drops the one that is left. The min calls keep the last part, which has no slash after it,
  // within bounds.
  for (std::string_view parts = rest; !parts.empty();) {
    const std::size_t slash = std::min(parts.find('/'), parts.size());
    if (!IsSafeFileName(parts.substr(0, slash))) return std::nullopt;
    parts.remove_prefix(std::min(slash + 1, parts.size()));
  }
  return std::string(rest);
}

// A missing, unreadable or empty file counts as not ours. Only the first line is compared, so a
// file of ours that was edited further down is still taken as ours.
bool IsOwnUnitFile(const std::string& path) {
  std::ifstream in(path);
  std::string first_line;
  return in && std::getline(in, first_line) && first_line == kOwnUnitMark;
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Written whole under another name and renamed into place: systemd never reads half a unit.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
  // The temporary file sits in the same directory because rename is atomic only within one file
  // system. The process id keeps two processes from writing to the same name.
  const std::string temporary = path + ".tmp-" + std::to_string(getpid());
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  std::string_view rest = text;
  bool written = true;
  while (written && !rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part of the text, so the rest goes round again; a result of 0 counts
    // as failure, which keeps the loop from spinning.
    written = n > 0;
    if (written) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial file.
  written = written && fsync(fd) == 0;
  // close stands first so that it runs even when writing has failed; the other way round, the
  // descriptor would leak.
  written = close(fd) == 0 && written;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// States such as "disabled", "static" or "masked" do not count. That is how a packaged unit whose
// file stays on disk stops being registered once DeleteService has disabled it.
bool IsRegisteredState(const std::string& state) {
  return state == "enabled" || state == "enabled-runtime";
}

}  // namespace

std::unique_ptr<SystemdBus> MakeSystemBus() { return std::make_unique<SdBus>(); }

std::string UnitName(std::string_view service_name) {
  return std::string(service_name) + ".service";
}

// The name and the runtime directory also go into the file unquoted, so they must be made of plain
// file names. A line break in the program's path would end its line and begin another setting,
// hence the check for control characters.
std::optional<std::string> UnitFileText(std::string_view service_name, std::string_view program,
                                        std::string_view runtime_directory) {
  const auto below_run = RuntimeDirectoryBelowRun(runtime_directory);
  if (!below_run || !IsSafeFileName(service_name) || !program.starts_with('/') ||
      HasControlCharacter(program)) {
    return std::nullopt;
  }
  const std::string name(service_name);
  // Rebuilt from the checked part, so "/run/tarnovelle/" is passed as "/run/tarnovelle", the very
  // directory that RuntimeDirectory=tarnovelle makes systemd create.
  const std::string runtime = std::string(kSystemRuntimeRoot) + *below_run;
  return std::string(kOwnUnitMark) + "\n" +
         "[Unit]\n"
         "Description=" + name + ", the Tarnovelle bandwidth-shaping service\n"
         "Documentation=man:quenlarbix(8)\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         // The start job ends once the program runs; the controller then waits for its device.
         "Type=exec\n"
         "ExecStart=" + UnitWord(program) + " " +
         std::string(quenlarbix::protocol::kRuntimeDirOption) + " " + UnitWord(runtime) + " " +
         std::string(quenlarbix::protocol::kServiceNameOption) + " " + name + "\n"
         // A file with errors fails the reload job, so that `systemctl reload` says so; the
         // service would refuse it too. The shell's own kill needs no procps in the image.
         "ExecReload=" + UnitWord(program) + " --check\n"
         "ExecReload=/bin/sh -c \"kill -HUP ${MAINPID}\"\n"
         "RuntimeDirectory=" + *below_run + "\n"
         "RuntimeDirectoryMode=0700\n"
         "StateDirectory=tarnovelle\n"
         "StateDirectoryMode=0700\n"
         // Made when missing, so that the service finds quenlarbix.conf's directory in place.
         "ConfigurationDirectory=tarnovelle\n"
         "ConfigurationDirectoryMode=0755\n"
         "TimeoutStopSec=10\n"
         // Two descriptors for every connection the proxy carries, and room for its default cap.
         "LimitNOFILE=65536\n"
         "NoNewPrivileges=yes\n"
         "PrivateTmp=yes\n"
         "ProtectSystem=full\n"
         "ProtectHome=read-only\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectControlGroups=yes\n"
         "RestrictSUIDSGID=yes\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// Takes ownership of the bus, which must not be null: the destructor and the methods use it
// unchecked.
SystemdServiceManager::SystemdServiceManager(std::unique_ptr<SystemdBus> bus,
                                             std::string runtime_directory,
                                             std::string unit_directory, Timing timing)
    : bus_(std::move(bus)),
      runtime_(std::move(runtime_directory)),
      unit_dir_(std::move(unit_directory)),
      timing_(timing) {}

SystemdServiceManager::~SystemdServiceManager() { bus_->Disconnect(); }

std::string SystemdServiceManager::UnitFilePath(std::string_view name) const {
  return IsSafeFileName(name) ? unit_dir_ + "/" + UnitName(name) : std::string();
}

// The kind has to match as well as the number, so a manager handle given to StartService finds
// nothing. The pointer leads into handles_ and must not be used after its entry is erased.
const SystemdServiceManager::Entry* SystemdServiceManager::Find(Handle handle,
                                                               bool manager) const {
  const auto it = handles_.find(handle);
  return it != handles_.end() && it->second.manager == manager ? &it->second : nullptr;
}

// Numbers go up and are not handed out again on closing, so a stale handle finds nothing instead
// of somebody else's entry.
ServiceControl::Handle SystemdServiceManager::Add(Entry entry) {
  const Handle handle = next_handle_++;
  handles_.emplace(handle, std::move(entry));
  return handle;
}

ServiceControl::Handle SystemdServiceManager::OpenManager(std::uint32_t) {
  if (!bus_->Connect()) return kNoHandle;
  return Add({true, {}});
}

ServiceControl::Handle SystemdServiceManager::OpenService(Handle manager, std::string_view name,
                                                          std::uint32_t) {
  if (!Find(manager, true) || !IsSafeFileName(name)) return kNoHandle;
  const std::string unit = UnitName(name);
  const auto state = bus_->UnitFileState(unit);
  // An installed but disabled unit is treated as not registered.
  if (!state || !IsRegisteredState(*state)) return kNoHandle;
  const Handle handle = Add({false, std::string(name)});
  // A unit with a job under way is left alone. The start's result is ignored, so the caller gets a
  // handle even if it fails, but this call may block for as long as StartService does.
  if (start_stopped_on_open_) {
    const auto now = bus_->GetUnit(unit);
    if (now && !now->job_pending &&
        (now->active_state == "inactive" || now->active_state == "failed")) {
      StartService(handle);
    }
  }
  return handle;
}

// Either adopts an installed unit that already runs this program or writes one of our own. The
// text is built first, so that bad input is refused before anything on the system changes.
ServiceControl::Handle SystemdServiceManager::CreateService(
    Handle manager, const ServiceRegistration& registration) {
  if (!Find(manager, true)) return kNoHandle;
  const std::string& name = registration.name;
  const auto text = UnitFileText(name, registration.binary_path, runtime_);
  if (!text) return kNoHandle;
  const std::string unit = UnitName(name);

  // A unit installed since systemd last looked (a package, say) must be seen before we decide.
  if (!bus_->Reload()) return kNoHandle;
  const auto installed = bus_->GetUnit(unit);
  if (!installed) return kNoHandle;
  // The paths are compared as plain text: another spelling of the same file counts as a different
  // program and leads to a unit of our own.
  if (installed->load_state == "loaded" && installed->program == registration.binary_path) {
    if (!bus_->EnableUnitFile(unit) || !bus_->Reload()) return kNoHandle;
    return Add({false, name});
  }

  // No installed unit runs this program: ours goes into the administrator's directory, where it
  // takes precedence over a packaged one. An administrator's own file is never replaced.
  const std::string path = UnitFilePath(name);
  // This also respects a masked unit: its link to /dev/null in this directory exists but has no
  // first line to match. A file with our mark may be overwritten, which is how a registration gets
  // a new program path.
  if (FileExists(path) && !IsOwnUnitFile(path)) return kNoHandle;
  if (!WriteFileAtomically(path, *text)) return kNoHandle;
  // If enabling fails, the file is taken away again and systemd told, so that a failed
  // registration does not leave a unit behind.
  if (!bus_->EnableUnitFile(unit)) {
    unlink(path.c_str());
    bus_->Reload();
    return kNoHandle;
  }
  if (!bus_->Reload()) return kNoHandle;
  return Add({false, name});
}

// True only once the program's device has greeted us. Blocks for up to about the start timeout,
// and after that for up to the stop timeout if the service has to be taken down again.
bool SystemdServiceManager::StartService(Handle service) {
  const Entry* entry = Find(service, false);
  if (!entry) return false;
  const std::string unit = UnitName(entry->service);
  const auto before = bus_->GetUnit(unit);
  // The platform refuses to start a service that runs or is on its way; so do we.
  if (!before || before->load_state != "loaded" || before->active_state == "active" ||
      before->active_state == "activating" || before->active_state == "reloading") {
    return false;
  }
  // A unit that ended badly starts afresh, not held back by the start limit of its failures.
  if (before->active_state == "failed") bus_->ResetFailedUnit(unit);
  if (!bus_->StartUnit(unit)) return false;

  // Built the same way as SocketDevice::DevicePath: directory, slash, service name.
  const std::string device_path = runtime_ + "/" + entry->service;
  const auto deadline = Clock::now() + timing_.start;
  while (Clock::now() < deadline) {
    const auto now = bus_->GetUnit(unit);
    if (!now) return false;
    if (now->active_state == "failed") return false;
    // Down with no job left: the start is over and did not take.
    if (now->active_state == "inactive" && !now->job_pending) return false;
    // With Type=exec, "active" says only that the program was executed, so its device is asked
    // too. A greeting with any verdict will do.
    if (now->active_state == "active") {
      // Each attempt is capped at 500 ms so that the loop soon looks at the unit again and notices
      // a crash. With 3000 ms left it waits 500, with 200 left it waits 200, and if the deadline
      // passed during the query the negative rest becomes 1.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (DeviceAnswers(device_path, std::clamp(left, std::chrono::milliseconds(1),
                                                std::chrono::milliseconds(500)))) {
        return true;
      }
    }
    std::this_thread::sleep_for(timing_.poll);
  }
  // A service that never answers is stopped, as the local manager ends its program: a later
  // start should begin afresh.
  if (bus_->StopUnit(unit)) WaitUntilDown(unit);
  return false;
}

// The state is checked before the clock, so even a zero timeout gets one look. A failed query is
// retried until the deadline, whereas StartService gives up on it. A pending job rules out
// success, since an inactive unit with a queued start is about to come up again.
bool SystemdServiceManager::WaitUntilDown(const std::string& unit) {
  const auto deadline = Clock::now() + timing_.stop;
  for (;;) {
    const auto now = bus_->GetUnit(unit);
    if (now && !now->job_pending &&
        (now->active_state == "inactive" || now->active_state == "failed")) {
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(timing_.poll);
  }
}

bool SystemdServiceManager::StopService(Handle service) {
  const Entry* entry = Find(service, false);
  if (!entry) return false;
  const std::string unit = UnitName(entry->service);
  const auto before = bus_->GetUnit(unit);
  // A unit that is still activating is refused, like one that is already down.
  if (!before || (before->active_state != "active" && before->active_state != "reloading")) {
    return false;
  }
  return bus_->StopUnit(unit) && WaitUntilDown(unit);
}

// Does not stop a running program; that is StopService's part. The handle stays in the table until
// CloseHandle.
bool SystemdServiceManager::DeleteService(Handle service) {
  const Entry* entry = Find(service, false);
  if (!entry) return false;
  const std::string unit = UnitName(entry->service);
  // Disabling comes before removing the file, so if the removal fails the unit at least no longer
  // starts at boot.
  if (!bus_->DisableUnitFile(unit)) return false;
  const std::string path = UnitFilePath(entry->service);
  // A unit from a package or an administrator keeps its file and is merely disabled.
  if (FileExists(path) && IsOwnUnitFile(path) && unlink(path.c_str()) != 0) return false;
  // A unit that ended badly keeps its "failed" state until told otherwise; nothing of it stays.
  bus_->ResetFailedUnit(unit);
  bus_->Reload();
  return true;
}

// A service handle may outlive the manager handle it came from and keeps the connection open by
// itself. After the last one is closed, OpenManager connects anew.
void SystemdServiceManager::CloseHandle(Handle handle) {
  handles_.erase(handle);
  if (handles_.empty()) bus_->Disconnect();
}

bool SystemdManagesServices(const std::string& state_directory,
                            const std::string& runtime_directory) {
  // sd_booted is negative on error, which counts as no systemd. Both directories must be root's
  // defaults because the unit text has StateDirectory=tarnovelle built in; custom directories go
  // to the local manager.
  return sd_booted() > 0 && geteuid() == 0 && state_directory == ServiceStateDirectory() &&
         runtime_directory == ServiceRuntimeDirectory();
}

// Opens and closes the connection itself, so do not pass a bus on which a manager still has
// handles open. Nullopt means a bad name or no bus; a query that fails later just leaves its field
// empty, and an empty file state reads as not registered.
std::optional<SystemdUnitState> InspectSystemdUnit(SystemdBus& bus, std::string_view service_name) {
  if (!IsSafeFileName(service_name) || !bus.Connect()) return std::nullopt;
  const std::string unit = UnitName(service_name);
  SystemdUnitState state;
  state.file_state = bus.UnitFileState(unit).value_or("");
  state.registered = IsRegisteredState(state.file_state);
  if (const auto loaded = bus.GetUnit(unit)) state.active_state = loaded->active_state;
  bus.Disconnect();
  return state;
}

std::unique_ptr<ServiceControl> MakeServiceManager(const std::string& state_directory,
                                                   const std::string& runtime_directory,
                                                   bool start_stopped_on_open) {
  if (SystemdManagesServices(state_directory, runtime_directory)) {
    // The new bus is not connected yet; the first OpenManager does that.
    auto manager = std::make_unique<SystemdServiceManager>(MakeSystemBus(), runtime_directory);
    manager->set_start_stopped_on_open(start_stopped_on_open);
    return manager;
  }
  return std::make_unique<LocalServiceManager>(state_directory, runtime_directory);
}

}  // namespace tarnovelle::platform
