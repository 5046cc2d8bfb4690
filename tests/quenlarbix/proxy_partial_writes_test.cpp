// Writes that the kernel takes only in part, towards the Web server and towards the client: the
// proxy tries each write at once and leaves the rest to the event loop, and no byte may be lost,
// doubled or reordered between the two.
#include <gtest/gtest.h>

#include <thread>

#include "proxy_fixture.h"
#include "test_web_server.h"

namespace quenlarbix::shaping::testing {
namespace {

std::size_t ContentLength(const std::string& head) {
  const std::size_t at = head.find("Content-Length: ");
  return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
}

// Reads from `socket` until it holds a head and the body its Content-Length announces.
std::string ReadMessage(tcp::socket& socket, std::string& head) {
  std::string bytes;
  char data[65536];
  while (true) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end != std::string::npos && bytes.size() >= end + 4 + ContentLength(bytes.substr(0, end))) {
      head = bytes.substr(0, end);
      return bytes.substr(end + 4);
    }
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(data), ec);
    if (ec) {
      head = "(" + ec.message() + " after " + std::to_string(bytes.size()) + ") " +
             bytes.substr(0, 200);
      return {};
    }
    bytes.append(data, n);
  }
}

TEST_F(ProxyTest, WritesTheKernelTakesInPartArriveWholeBothWays) {
  constexpr std::size_t kUpload = 12 << 20;
  constexpr std::size_t kDownload = 12 << 20;
  const std::string upload = Pattern(kUpload);
  const std::string download = Pattern(kDownload, 7);

  // Small receive buffers, set before the connections are made so that their windows stay small:
  // the proxy's writes then find the kernel full again and again.
  const asio::socket_base::receive_buffer_size small(16384);
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io);
  acceptor.open(tcp::v4());
  acceptor.set_option(small);
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen();
  std::string received, server_head;
  std::thread server([&] {
    tcp::socket socket(server_io);
    acceptor.accept(socket);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    received = ReadMessage(socket, server_head);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kDownload) + "\r\n\r\n" + download;
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(answer), ec);
    char byte;
    socket.read_some(asio::buffer(&byte, 1), ec);  // until the proxy lets go
  });

  StartProxy();
  Configure(acceptor.local_endpoint().port());

  asio::io_context client_io;
  tcp::socket client(client_io);
  client.open(tcp::v4());
  client.set_option(small);
  client.connect({asio::ip::make_address("127.0.0.1"), port_});
  std::thread sender([&] {
    const std::string request =
        "POST /up HTTP/1.1\r\nHost: a.test\r\nContent-Length: " + std::to_string(kUpload) +
        "\r\n\r\n" + upload;
    boost::system::error_code ec;
    asio::write(client, asio::buffer(request), ec);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  std::string head;
  const std::string body = ReadMessage(client, head);
  sender.join();
  client.close();
  server.join();

  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << head;
  EXPECT_EQ(received.size(), kUpload) << server_head;
  EXPECT_TRUE(received == upload) << "the upload changed on its way";
  EXPECT_EQ(body.size(), kDownload);
  EXPECT_TRUE(body == download) << "the download changed on its way";
}

}  // namespace
}  // namespace quenlarbix::shaping::testing
