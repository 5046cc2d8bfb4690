// The control device on a real socket, with its event loop on a thread of its own: who is
// admitted, what a session survives and what ends it.
#include "quenlarbix/control_device.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "../fakes/temp_directory.h"
#include "control_raw_client.h"
#include "driver/driver_contract.h"
#include "driver/device_protocol.h"
#include "quenlarbix/memory_engine.h"

namespace quenlarbix {
namespace {

using RawClient = testing_support::RawClient;

namespace drv = tarnovelle::driver;
using Bytes = std::vector<std::uint8_t>;
using protocol::Status;
using protocol::Verdict;

// Tests drive a ControlDevice on a socket in a temporary directory while a RawClient on the test's
// own thread plays the peer. StartDevice opens the listening socket, gives it to the device and
// then starts the thread that runs io_, so device callbacks and the engine belong to that thread.
// The admission callback reads allow_ without a lock, so a test sets it before StartDevice. Tests
// look at the engine through OnLoop and at the log through Logged, and TearDown stops the device
// before it joins the thread.
class ControlDeviceTest : public ::testing::Test {
 protected:
  void StartDevice() {
    std::string error;
    const int fd = ControlDevice::Listen(path_, error);
    ASSERT_GE(fd, 0) << error;
    device_.emplace(
        io_, fd, engine_, [this](uid_t) { return allow_; },
        [this](std::string_view line) {
          std::lock_guard lock(log_mutex_);
          log_.emplace_back(line);
        });
    device_->Start();
    // Start comes first because io_context::run returns as soon as it has no work, so the device
    // must have queued some before the thread enters it.
    loop_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (loop_.joinable()) {
      // Stop runs on the loop's thread like the rest of the device's work, and OnLoop waits for
      // it, so io_ is not stopped too early. The join is needed because destroying a joinable
      // std::thread terminates the program.
      OnLoop([this] { device_->Stop(); });
      io_.stop();
      loop_.join();
    }
  }
  // Runs fn on the device's thread and waits for it: the engine belongs to that thread.
  template <typename Fn>
  std::invoke_result_t<Fn> OnLoop(Fn fn) {
    std::packaged_task<decltype(fn())()> task(fn);
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    // Blocks until the loop has run the task, and rethrows here whatever fn threw. Called on the
    // loop's own thread, or before StartDevice, it would wait forever.
    return result.get();
  }
  bool Logged(const std::string& text) {
    std::lock_guard lock(log_mutex_);
    for (const auto& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The order of members matters: path_ is built from dir_, and device_ is destroyed before the
  // engine_ and io_ it was given.
  tarnovelle::fakes::TempDirectory dir_;
  std::string path_ = dir_ / "quenlarbix";
  boost::asio::io_context io_;
  MemoryEngine engine_;
  bool allow_ = true;
  std::optional<ControlDevice> device_;
  std::thread loop_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(ControlDeviceTest, AdmitsOnePeerAtATime) {
  StartDevice();
  auto first = std::make_unique<RawClient>(path_);
  ASSERT_TRUE(first->connected());
  EXPECT_EQ(first->Greeting(), Verdict::kAdmitted);
  {
    RawClient second(path_);
    EXPECT_EQ(second.Greeting(), Verdict::kBusy);
    EXPECT_FALSE(second.Receive());  // and closed
  }
  EXPECT_TRUE(Logged("device busy"));
  // The first still works after the refusal of the second.
  EXPECT_EQ(first->Call(drv::DriverProbe)->first, Status::kOk);
  // A peer that connects right after the holder closed is admitted, even before the device has
  // seen the end of the old connection.
  first.reset();
  RawClient third(path_);
  EXPECT_EQ(third.Greeting(), Verdict::kAdmitted);
  EXPECT_EQ(third.Call(drv::DriverProbe)->first, Status::kOk);
}

TEST_F(ControlDeviceTest, RefusesPeersThePolicyDenies) {
  allow_ = false;
  StartDevice();
  RawClient peer(path_);
  EXPECT_EQ(peer.Greeting(), Verdict::kDenied);
  EXPECT_FALSE(peer.Receive());
  // Client and device share one process here, so the peer's pid is the test's own.
  EXPECT_TRUE(Logged("refused peer pid " + std::to_string(getpid())));
}

TEST_F(ControlDeviceTest, AnswersEveryRecordAndKeepsGoingAfterBadOnes) {
  StartDevice();
  RawClient peer(path_);
  ASSERT_EQ(peer.Greeting(), Verdict::kAdmitted);

  // Filling the block with one byte value makes a 32-bit field read 0x5A5A5A5A wherever it lies,
  // which the last check relies on.
  Bytes config(6312, 0x5A);
  EXPECT_EQ(peer.Call(drv::DriverSetConfig, config)->first, Status::kOk);
  EXPECT_EQ(peer.Call(drv::DriverSetShapingFlag, {1, 0, 0, 0})->first, Status::kOk);

  // The header still announces the full length, so the record is one byte shorter than it claims.
  Bytes truncated = protocol::EncodeRequest(drv::DriverSetConfig, Bytes(6312, 1), 0);
  truncated.pop_back();
  const Bytes bad_records[] = {
      truncated,
      Bytes(100, 0xEE),
      // Longer than any record may be: it is cut at the cap and refused, and the stream of
      // records stays in step.
      Bytes(protocol::kMaxMessageSize + 1000, 0x51),
      protocol::EncodeRequest(drv::DriverSetShapingFlag, Bytes{2, 0, 0, 0}, 0),
      protocol::EncodeRequest(drv::DriverSetConfig, Bytes(100, 1), 0),
      protocol::EncodeRequest(0xDEADBEEF, {}, 0),
  };
  for (const Bytes& record : bad_records) {
    peer.Send(record);
    // One answer is read for each record sent. A missing answer fails here, and a surplus one
    // would be taken for the reply to a later request.
    const auto answer = peer.Answer();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->first, Status::kOk);
    EXPECT_TRUE(answer->second.empty());
  }
  EXPECT_TRUE(Logged("rejected request"));

  const auto stats = peer.Call(drv::DriverReadStats, {}, 692);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->first, Status::kOk);
  EXPECT_EQ(stats->second.size(), 692u);
  // A count of 1 shows that neither the truncated nor the 100-byte configuration reached the
  // engine. The flag is likewise still 1, not the refused 2.
  EXPECT_EQ(OnLoop([this] { return engine_.config_count(); }), 1);
  EXPECT_EQ(OnLoop([this] { return engine_.flag(); }), 1u);
  EXPECT_EQ(OnLoop([this] { return engine_.config().per_ip_limit; }), 0x5A5A5A5Au);
}

TEST_F(ControlDeviceTest, DriverStopEndsTheSessionAndKeepsTheConfiguration) {
  StartDevice();
  {
    RawClient peer(path_);
    ASSERT_EQ(peer.Greeting(), Verdict::kAdmitted);
    EXPECT_EQ(peer.Call(drv::DriverSetConfig, Bytes(6312, 3))->first, Status::kOk);
    EXPECT_EQ(peer.Call(drv::DriverSetShapingFlag, {1, 0, 0, 0})->first, Status::kOk);
    // The reply to a stop comes before the close: Call still gets kOk, and only the next Receive
    // finds the end.
    EXPECT_EQ(peer.Call(drv::DriverStop)->first, Status::kOk);
    EXPECT_FALSE(peer.Receive());  // the device closed the connection
  }
  RawClient next(path_);
  EXPECT_EQ(next.Greeting(), Verdict::kAdmitted);
  EXPECT_EQ(OnLoop([this] { return engine_.flag(); }), 1u);
  EXPECT_EQ(OnLoop([this] { return engine_.config().per_ip_limit; }), 0x03030303u);
}

TEST_F(ControlDeviceTest, AnEmptyRecordEndsTheSession) {
  StartDevice();
  RawClient peer(path_);
  ASSERT_EQ(peer.Greeting(), Verdict::kAdmitted);
  // On a SEQPACKET socket a record of zero bytes makes recv return 0, just as a closed peer does,
  // so the device ends the session and its place becomes free for the next peer.
  peer.Send({});
  EXPECT_FALSE(peer.Receive());
  RawClient next(path_);
  EXPECT_EQ(next.Greeting(), Verdict::kAdmitted);
}

TEST(ControlDeviceListen, MakesAPrivateSocketAndReplacesOnlyALeftoverOne) {
  tarnovelle::fakes::TempDirectory dir;
  std::string error;

  const std::string path = dir / "dev";
  int fd = ControlDevice::Listen(path, error);
  ASSERT_GE(fd, 0) << error;
  struct stat st {};
  // lstat does not follow links, so this looks at the entry Listen made at the path itself.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(fd);  // leaves the socket file behind, as a crash would

  // bind fails on a path that already exists, so Listen has to remove the old socket before it can
  // succeed here.
  fd = ControlDevice::Listen(path, error);
  EXPECT_GE(fd, 0) << error;
  close(fd);

  const std::string file = dir / "file";
  tarnovelle::fakes::WriteFileBytes(file, {1, 2, 3});
  EXPECT_EQ(ControlDevice::Listen(file, error), -1);
  EXPECT_EQ(tarnovelle::fakes::ReadFileBytes(file), (Bytes{1, 2, 3}));

  // A Unix socket address has a small fixed space for its path, 108 bytes on Linux. A name of 120
  // characters cannot fit, and must be refused rather than cut to a different path.
  EXPECT_EQ(ControlDevice::Listen(dir.path() + "/" + std::string(120, 'x'), error), -1);
}

}  // namespace
}  // namespace quenlarbix
