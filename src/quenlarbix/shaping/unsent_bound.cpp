#include "quenlarbix/shaping/unsent_bound.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quenlarbix::shaping {

void UnsentBound::Follow(int fd, bool shaped) {
  if (shaped == bounded_ || fd < 0) return;
  // 0 stands for the system's default (net.ipv4.tcp_notsent_lowat, no bound unless set).
  const int bound = shaped ? kShapedUnsent : 0;
  // A kernel without the option leaves the flow as it was: shaped as before, at the old cost.
  if (setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bound, sizeof bound) == 0) {
    bounded_ = shaped;
  }
}

}  // namespace quenlarbix::shaping
