#include "quenlarbix/transparent/nft_ruleset.h"

#include <cstdio>

namespace quenlarbix::transparent {

namespace {

std::string Table() { return std::string(kTableFamily) + " " + kTableName; }

}  // namespace

std::string CreateTableText() {
  // Priority dstnat in both hooks: the same place where a nat redirect of the administrator's own
  // would go, so the table works beside an existing firewall without reordering it.
  return "add table " + Table() + " { flags owner; }\n" +
         "add chain " + Table() +
         " prerouting { type nat hook prerouting priority dstnat; policy accept; }\n" +
         "add chain " + Table() +
         " output { type nat hook output priority -100; policy accept; }\n";
}

std::string ReplaceRedirectText(const Redirect& redirect) {
  std::string text = "flush chain " + Table() + " prerouting\n" + "flush chain " + Table() +
                     " output\n";
  if (redirect.server_port == 0 || redirect.listen_port == 0) return text;
  const std::string to = " redirect to :" + std::to_string(redirect.listen_port) + "\n";
  // Only connections for this host's own addresses: traffic that a router forwards elsewhere is
  // not the Web server's.
  const std::string match =
      " tcp dport " + std::to_string(redirect.server_port) + " fib daddr type local";
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%08x", redirect.mark);
  text += "add rule " + Table() + " prerouting" + match + to;
  text += "add rule " + Table() + " output meta mark " + mark + " return\n";
  text += "add rule " + Table() + " output" + match + to;
  return text;
}

std::string DeleteTableText() { return "delete table " + Table() + "\n"; }

std::string ListTableText() { return "list table " + Table() + "\n"; }

}  // namespace quenlarbix::transparent
