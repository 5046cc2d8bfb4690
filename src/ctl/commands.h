// The commands, each a function of the session and its parsed arguments that returns the exit
// status or throws UsageError / Refused.
#pragma once

#include <string_view>

#include "ctl/command_line.h"
#include "ctl/session.h"

namespace tarnovelle::ctl {

using CommandHandler = int (*)(Session&, const CommandArgs&);

struct Command {
  std::string_view words;     // "site add"
  std::string_view operands;  // "NAME HOSTS KBPS"
  std::string_view summary;   // one line for the overview
  std::string_view details;   // the rest of its --help
  OptionSpec options;
  std::size_t min_operands;
  std::size_t max_operands;
  CommandHandler handler;
};

// Settings files.
int ShowRules(Session& session, const CommandArgs& args);
int ShowOptions(Session& session, const CommandArgs& args);
int AddSite(Session& session, const CommandArgs& args);
int SetSite(Session& session, const CommandArgs& args);
int RemoveSite(Session& session, const CommandArgs& args);
int AddType(Session& session, const CommandArgs& args);
int SetType(Session& session, const CommandArgs& args);
int RemoveType(Session& session, const CommandArgs& args);
int SetValue(Session& session, const CommandArgs& args);
int ImportSites(Session& session, const CommandArgs& args);
int Compile(Session& session, const CommandArgs& args);

// The service.
int StartService(Session& session, const CommandArgs& args);
int StopService(Session& session, const CommandArgs& args);
int ShowStatus(Session& session, const CommandArgs& args);
int Apply(Session& session, const CommandArgs& args);
int ShowStats(Session& session, const CommandArgs& args);
int RemoveServiceRegistration(Session& session, const CommandArgs& args);
int CheckFiles(Session& session, const CommandArgs& args);

// The controller without a window.
int Run(Session& session, const CommandArgs& args);

}  // namespace tarnovelle::ctl
