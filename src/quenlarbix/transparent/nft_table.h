// The service's nftables table, held through one libnftables context for the engine's life. The
// table belongs to that context's netlink socket: it goes when the object is destroyed and, as
// the kernel's doing, when the process dies in any way.
#pragma once

#include <memory>
#include <string>

#include "quenlarbix/transparent/nft_ruleset.h"

struct nft_ctx;

namespace quenlarbix::transparent {

class NftTable {
 public:
  NftTable();
  ~NftTable();
  NftTable(const NftTable&) = delete;
  NftTable& operator=(const NftTable&) = delete;

  // False with `error` set (the reason in one line) without root or without nftables.
  bool Install(std::string& error);
  bool SetRedirect(const Redirect& redirect, std::string& error);
  void Remove();
  bool installed() const { return installed_; }

 private:
  bool Run(const std::string& commands, std::string& error);

  nft_ctx* ctx_ = nullptr;
  bool installed_ = false;
};

// Whether a table of ours is in the kernel now, as any process with the right to read the
// firewall sees it: 1 yes, 0 no, -1 cannot tell (no permission, no nftables).
int TableInstalled();

}  // namespace quenlarbix::transparent
