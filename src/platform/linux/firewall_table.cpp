#include "platform/linux/firewall_table.h"

#include <nftables/libnftables.h>

#include <string>
#include <string_view>

#include "driver/device_protocol.h"

namespace tarnovelle::platform {

int ServiceFirewallTableInstalled() {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) return -1;
  // Buffered, so that nothing of the answer reaches our own output.
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  const std::string command = std::string("list table ") +
                              quenlarbix::protocol::kFirewallTableFamily + " " +
                              quenlarbix::protocol::kFirewallTableName + "\n";
  int installed = 1;
  if (nft_run_cmd_from_buffer(ctx, command.c_str()) != 0) {
    const char* error = nft_ctx_get_error_buffer(ctx);
    // Any other refusal (no permission, no nftables) leaves the question open.
    installed = error != nullptr && std::string_view(error).find("No such file or directory") !=
                                        std::string_view::npos
                    ? 0
                    : -1;
  }
  nft_ctx_free(ctx);
  return installed;
}

}  // namespace tarnovelle::platform
