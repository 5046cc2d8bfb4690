// A shaped flow counts against its limits when its bytes enter the kernel, so the kernel must not
// take much more than the client reads: otherwise a slow reader's socket buffer grows to
// megabytes, its share counts as sent while nothing reaches it, and the others cannot have it.
// TCP_NOTSENT_LOWAT bounds what waits unsent in the socket: a write completes only as the client
// drains, the flow asks for its next share no faster than that, and what it does not ask for goes
// to the others at the next round. Unshaped flows keep the kernel's own buffering, so their
// throughput is the same as without shaping.
#pragma once

namespace quenlarbix::shaping {

class UnsentBound {
 public:
  // Bytes a shaped flow may leave unsent in the kernel: above a round's largest share at the usual
  // rates, so that a reader who keeps up never waits on it (see docs/performance.md).
  static constexpr int kShapedUnsent = 32 * 1024;

  // Called before each write towards the client: bounds the socket while the write is shaped and
  // gives it back the system's default once it is not.
  void Follow(int fd, bool shaped);

 private:
  bool bounded_ = false;
};

}  // namespace quenlarbix::shaping
