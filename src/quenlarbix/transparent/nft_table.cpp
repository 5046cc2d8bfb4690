/*
 * Runs the texts of the ruleset functions through libnftables and turns its error buffer into a
 * one-line reason. Install makes the context on first use and has to succeed before SetRedirect
 * sends anything; after Remove, SetRedirect refuses again until the next Install. TableInstalled
 * works apart from the class, with a short-lived context of its own.
 */
#include "quenlarbix/transparent/nft_table.h"

#include <nftables/libnftables.h>
#include <unistd.h>

namespace quenlarbix::transparent {

namespace {

// libnftables can follow its message with the offending command and a marker line; the first line
// is enough for a log entry. Null gives an empty string.
std::string FirstLine(const char* text) {
  std::string line = text == nullptr ? "" : text;
  if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  return line;
}

nft_ctx* NewContext() {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return nullptr;
  // With both buffers on, messages stay in the context, where Run and TableInstalled read them,
  // instead of going to the process's standard streams.
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  return ctx;
}

}  // namespace

NftTable::NftTable() = default;

NftTable::~NftTable() {
  Remove();
  if (ctx_ != nullptr) nft_ctx_free(ctx_);
}

bool NftTable::Run(const std::string& commands, std::string& error) {
  if (nft_run_cmd_from_buffer(ctx_, commands.c_str()) == 0) return true;
  const std::string reason = FirstLine(nft_ctx_get_error_buffer(ctx_));
  error = reason.empty() ? "nftables refused the commands" : reason;
  return false;
}

bool NftTable::Install(std::string& error) {
  if (geteuid() != 0) {
    error = "transparent mode needs root to install its nftables table";
    return false;
  }
  if (ctx_ == nullptr) ctx_ = NewContext();
  if (ctx_ == nullptr) {
    error = "transparent mode needs nftables: no libnftables context";
    return false;
  }
  // A table of ours left from an earlier life without the owner flag would make the add fail.
  std::string ignored;
  // With no such table this delete fails, which is the normal case, so its result does not count.
  Run(DeleteTableText(), ignored);
  std::string reason;
  if (!Run(CreateTableText(), reason)) {
    error = "transparent mode needs nftables (nat, fib and owned tables): " + reason;
    return false;
  }
  installed_ = true;
  return true;
}

bool NftTable::SetRedirect(const Redirect& redirect, std::string& error) {
  if (!installed_) {
    error = "no table";
    return false;
  }
  return Run(ReplaceRedirectText(redirect), error);
}

void NftTable::Remove() {
  if (!installed_) return;
  std::string ignored;
  Run(DeleteTableText(), ignored);
  installed_ = false;
}

int TableInstalled() {
  nft_ctx* ctx = NewContext();
  if (ctx == nullptr) return -1;
  int result = -1;
  if (nft_run_cmd_from_buffer(ctx, ListTableText().c_str()) == 0) {
    result = 1;
  } else {
    const std::string reason = FirstLine(nft_ctx_get_error_buffer(ctx));
    // A missing table is the one failure that proves absence; others, such as lack of permission,
    // leave -1.
    if (reason.find("No such file or directory") != std::string::npos) result = 0;
  }
  nft_ctx_free(ctx);
  return result;
}

}  // namespace quenlarbix::transparent
