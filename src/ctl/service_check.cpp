// `check`: the files an administrator edits, read the way their programs read them, each problem
// named before anything is started.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ctl/commands.h"
#include "ctl/errors.h"
#include "driver/driver_contract.h"
#include "settings/option_record.h"
#include "settings/rule_table.h"

namespace tarnovelle::ctl {
namespace {

// A record file that is there must be whole: a shorter one loads with its end missing, a longer
// one with its end ignored, and either way not as it was meant.
bool CheckRecordFile(Session& session, const std::string& path, std::size_t expected) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      session.out() << path << ": not there: its defaults stand in\n";
      return true;
    }
    session.err() << "tarnovelle-ctl: " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != expected) {
    session.err() << "tarnovelle-ctl: " << path << ": " << st.st_size << " bytes, not the "
                  << expected << " of a whole record\n";
    return false;
  }
  if (access(path.c_str(), R_OK | W_OK) != 0) {
    session.err() << "tarnovelle-ctl: " << path
                  << ": cannot be opened for reading and writing: " << std::strerror(errno) << "\n";
    return false;
  }
  session.out() << path << ": ok\n";
  return true;
}

// quenlarbix reads its own file by its own rule, so it is the one to check it.
bool CheckServiceSettings(Session& session, const std::string& config) {
  const std::string program = session.env().program_dir + driver::kServiceName;
  std::vector<std::string> args = {program, "--check"};
  if (!config.empty()) args.insert(args.end(), {"--config", config});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    session.err() << "tarnovelle-ctl: pipe: " << std::strerror(errno) << "\n";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    session.err() << "tarnovelle-ctl: cannot run " << program << ": " << std::strerror(spawned)
                  << "\n";
    return false;
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  (ok ? session.out() : session.err()) << text;
  return ok;
}

}  // namespace

int CheckFiles(Session& session, const CommandArgs& args) {
  bool ok =
      CheckRecordFile(session, session.core().rules.RuleFilePath(), sizeof(settings::RuleTable));
  ok = CheckRecordFile(session, session.core().options.OptionFilePath(),
                       sizeof(settings::OptionRecord)) &&
       ok;
  const auto config = args.values.find("--config");
  ok =
      CheckServiceSettings(session, config == args.values.end() ? std::string() : config->second) &&
      ok;
  return ok ? kExitOk : kExitRefused;
}

}  // namespace tarnovelle::ctl
