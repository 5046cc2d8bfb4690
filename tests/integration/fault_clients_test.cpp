// Clients that misbehave: they reset in the middle of responses, send half a head and stall, or
// open and close thousands of connections. The service ends what they leave behind, keeps its
// descriptors and memory bounded, and serves a well-behaved client all the while.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>

#include "fault_support.h"

#if defined(__has_feature)
#define SANITIZED_BY_CLANG __has_feature(address_sanitizer)
#else
#define SANITIZED_BY_CLANG 0
#endif

namespace tarnovelle::fault {
namespace {

class FaultClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(web_.running());
    rig_.Start(web_.port(), 4096);
    pid_ = rig_.ServicePid();
    ASSERT_GT(pid_, 0);
    // One exchange first, so that the figures below are those of a service at work.
    ASSERT_TRUE(Get(rig_.proxy_port(), "a.test", "/bytes/1000").complete());
    baseline_fds_ = OpenDescriptors(pid_);
  }

  // A well-behaved client while the others misbehave: all of its bytes, in time.
  void ExpectServed() {
    const Fetched fetched = Get(rig_.proxy_port(), "a.test", "/bytes/200000", 30s);
    EXPECT_TRUE(fetched.complete()) << fetched.body.size() << " of " << fetched.announced;
    EXPECT_EQ(fetched.body, Pattern(200000));
  }

  // Every connection the misbehaving clients opened is gone again.
  void ExpectDescriptorsBack() {
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors(pid_) <= baseline_fds_; }, 15s))
        << OpenDescriptors(pid_) << " open, " << baseline_fds_ << " before";
    EXPECT_EQ(rig_.channel().SendControl(driver::DriverProbe, nullptr, 0), 0);
  }

  WebServer web_;
  // Heads must be whole within a second, and idle connections go after two.
  ServiceRig rig_{"header_timeout = 1\nidle_timeout = 2\n"};
  pid_t pid_ = -1;
  int baseline_fds_ = 0;
};

TEST_F(FaultClients, ResetsInTheMiddleOfResponses) {
  std::vector<std::future<bool>> resets;
  for (int i = 0; i < 40; ++i) {
    resets.push_back(std::async(std::launch::async, [this, i] {
      const int fd = Connect(rig_.proxy_port());
      if (fd < 0 || !SendAll(fd, Request("a.test", "/bytes/50000000"))) return false;
      // Some read a little first, some reset before the response has begun.
      std::string got;
      char buffer[16384];
      while (got.size() < static_cast<std::size_t>(i % 4) * 20000) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      Reset(fd);
      return true;
    }));
  }
  ExpectServed();
  for (auto& reset : resets) EXPECT_TRUE(reset.get());
  ExpectServed();
  ExpectDescriptorsBack();
}

TEST_F(FaultClients, HalfHeadsThatStallAreAnsweredAndClosed) {
  std::vector<int> stalled;
  for (int i = 0; i < 200; ++i) {
    const int fd = Connect(rig_.proxy_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, i % 2 == 0 ? "GET /bytes/10 HTTP/1.1\r\nHost: a.te" : "G"));
    stalled.push_back(fd);
  }
  ExpectServed();
  // Each stalled client gets "408 Request Timeout" and the end of its connection.
  for (const int fd : stalled) {
    const Fetched answer = ReadResponse(fd, Clock::now() + 10s);
    EXPECT_EQ(answer.status, 408);
    EXPECT_FALSE(answer.timed_out);
    const Fetched after = ReadResponse(fd, Clock::now() + 5s);
    EXPECT_TRUE(after.ended);
    close(fd);
  }
  ExpectDescriptorsBack();
}

TEST_F(FaultClients, ThousandsOfConnectionsOpenedAndDroppedLeaveNothingBehind) {
  // Opens, misbehaves and drops `count` connections, `at_once` at a time, in four ways.
  const auto storm = [this](int count, int at_once) {
    int done = 0;
    while (done < count) {
      std::vector<int> fds;
      for (int i = 0; i < at_once && done + i < count; ++i)
        fds.push_back(Connect(rig_.proxy_port()));
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i] < 0) continue;
        switch ((done + static_cast<int>(i)) % 4) {
          case 0:
            close(fds[i]);
            break;  // says nothing
          case 1:
            Reset(fds[i]);
            break;
          case 2:  // asks and goes before the answer
            SendAll(fds[i], Request("a.test", "/bytes/100000"));
            close(fds[i]);
            break;
          default:  // asks and resets
            SendAll(fds[i], Request("a.test", "/bytes/100000"));
            Reset(fds[i]);
        }
      }
      done += static_cast<int>(fds.size());
    }
  };

  storm(3000, 200);  // the first round lets the allocator settle
  ExpectDescriptorsBack();
  // What 3000 more connections cost once they are gone: nothing that grows with them. One round
  // may still raise the resident size once, when the allocator opens a fresh arena for a thread
  // that met another in its own (16 MB in one run of ten, pinned to two cores); a leak raises it
  // in every round. So the least growth over three rounds is what counts.
  long rss = RssKb(pid_);
  long least_growth = std::numeric_limits<long>::max();
  for (int round = 0; round < 3; ++round) {
    auto storming = std::async(std::launch::async, [&] { storm(3000, 200); });
    ExpectServed();
    storming.get();
    ExpectServed();
    ExpectDescriptorsBack();
    const long after = RssKb(pid_);
    RecordProperty("rss_kb_after_round_" + std::to_string(round + 1), static_cast<int>(after));
    least_growth = std::min(least_growth, after - rss);
    rss = after;
  }
#if !defined(__SANITIZE_ADDRESS__) && !SANITIZED_BY_CLANG
  // (The sanitizer build keeps freed memory in quarantine, so its figure says nothing.)
  EXPECT_LT(least_growth, 8 * 1024) << "kB in the round that grew least";
#endif
}

}  // namespace
}  // namespace tarnovelle::fault
