#include "testing/grpc_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "api/grpc/channel.h"
#include "api/grpc/metadata.h"
#include "testing/assert.h"
#include "testing/bounds.h"

namespace tessor::testing {
namespace {

// A TCP connection to the peer that sends nothing.
int connectSilently(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(GrpcPeer, JoinsEachConnectionThreadWhenItsConnectionEnds) {
  GrpcPeer peer;
  peer.handle("/test.v1.Service/Echo", [](const GrpcRequest& r) { return GrpcReply::ok(r.message()); });
  peer.start();
  for (int i = 0; i < 5; ++i) {
    // A client that goes away before its handshake, and one that makes a call and closes.
    close(connectSilently(peer.port()));
    grpc::DialOptions o;
    o.address = peer.address();
    o.caPem = sharedPki().root().certPem;
    auto ch = grpc::Http2Channel::Dial(o);
    ASSERT_OK(ch);
    auto reply =
        (*ch)->invoke(grpc::NewRequestContext("t").withTimeout(tessor::testing::bound(std::chrono::seconds(10))),
                      "/test.v1.Service/Echo", "x");
    ASSERT_TRUE(reply.ok()) << reply.error().message();
  }
  ASSERT_TRUE(peer.waitForAccepted(10));
  EXPECT_TRUE(peer.waitForConnectionThreads(0));
}

TEST(GrpcPeer, StopEndsAConnectionStillWaitingForItsHandshake) {
  GrpcPeer peer;
  peer.start();
  int fd = connectSilently(peer.port());
  ASSERT_TRUE(peer.waitForAccepted(1));
  auto stopped = std::async(std::launch::async, [&] { peer.stop(); });
  // Far less than a silent client is given for its handshake.
  EXPECT_EQ(stopped.wait_for(tessor::testing::bound(std::chrono::seconds(5))), std::future_status::ready);
  stopped.wait();
  EXPECT_TRUE(peer.waitForConnectionThreads(0, std::chrono::milliseconds(0)));
  close(fd);
}

}  // namespace
}  // namespace tessor::testing
