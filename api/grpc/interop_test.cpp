// The channel against an independent gRPC server (grpcio, Python). Skipped where python3 has no
// grpc module. The independent server knows no "s2", so these calls go uncompressed, as the
// channel does with an empty compressor.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "api/grpc/channel.h"
#include "api/grpc/metadata.h"
#include "api/grpc/status.h"
#include "lib/task.h"
#include "testing/bounds.h"
#include "testing/pki.h"

extern char** environ;

namespace tessor::grpc {
namespace {

class IndependentServer {
 public:
  IndependentServer() {
    // Debian's interpreter, where python3-grpcio installs (PATH may lead to another one).
    for (const char* py : {"/usr/bin/python3", "python3"}) {
      if (std::system((std::string(py) + " -c 'import grpc' >/dev/null 2>&1").c_str()) == 0) {
        python_ = py;
        break;
      }
    }
    if (python_.empty()) return;
    dir_ = std::filesystem::temp_directory_path() / ("tessor-interop-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    auto leaf = testing::sharedPki().issueLeaf({"127.0.0.1"});
    std::string chain = testing::TestPki::writeFile(dir_.string(), "chain.pem", leaf.chainPem);
    std::string key = testing::TestPki::writeFile(dir_.string(), "key.pem", leaf.cert.keyPem);
    std::string script = std::string(TESSOR_SOURCE_DIR) + "/testing/interop/grpc_server.py";

    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const char* argv[] = {python_.c_str(), script.c_str(), chain.c_str(), key.c_str(), nullptr};
    int rc = posix_spawnp(&pid_, python_.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = 0;
      close(out[0]);
      return;
    }
    FILE* f = fdopen(out[0], "r");
    char line[64] = {0};
    if (f && fgets(line, sizeof line, f)) std::sscanf(line, "PORT %d", &port_);
    if (f) fclose(f);
  }
  ~IndependentServer() {
    if (stdin_ >= 0) close(stdin_);  // the server stops when its input closes
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  int port() const { return port_; }

 private:
  std::string python_;
  pid_t pid_ = 0;
  int stdin_ = -1;
  int port_ = 0;
  std::filesystem::path dir_;
};

class IndependentServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new IndependentServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_->port() == 0) GTEST_SKIP() << "python3 with grpcio is not installed";
  }
  static std::shared_ptr<Http2Channel> channel(std::string compressor = "") {
    DialOptions o;
    o.address = "127.0.0.1:" + std::to_string(server_->port());
    o.caPem = testing::sharedPki().root().certPem;
    o.defaults.compressor = std::move(compressor);
    return *Http2Channel::Dial(o);
  }
  // A deadline that only keeps a call that should succeed from hanging: scaled with the suite's
  // other bounds.
  static Context ctx(std::chrono::milliseconds d = std::chrono::seconds(10)) {
    return NewRequestContext("tok").withTimeout(tessor::testing::bound(d));
  }
  // A deadline the test is about: it is meant to run out.
  static Context expiring(std::chrono::milliseconds d) { return NewRequestContext("tok").withTimeout(d); }
  static IndependentServer* server_;
};

IndependentServer* IndependentServerTest::server_ = nullptr;

TEST_F(IndependentServerTest, UnaryCallsStatusesAndMetadata) {
  auto ch = channel();
  auto echo = ch->invoke(ctx(), "/interop.Service/Echo", "abc");
  ASSERT_TRUE(echo.ok()) << echo.error().message();
  EXPECT_EQ(*echo, "cba");

  auto fail = ch->invoke(ctx(), "/interop.Service/Fail", "");
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().message(), "rpc error: code = Unauthenticated desc = caf\xC3\xA9 50% done");

  auto meta = ch->invoke(NewRequestContext("").withTimeout(tessor::testing::bound(std::chrono::seconds(10))),
                         "/interop.Service/Meta", "");
  ASSERT_TRUE(meta.ok()) << meta.error().message();
  EXPECT_EQ(*meta, "bearer ");

  // The server refuses an unknown method at its headers and resets the stream (NO_ERROR).
  auto missing = ch->invoke(ctx(), "/interop.Service/Nope", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(codeOf(missing.error()), Code::Unimplemented) << missing.error().message();

  auto slow = ch->invoke(expiring(std::chrono::milliseconds(300)), "/interop.Service/Slow", "");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(codeOf(slow.error()), Code::DeadlineExceeded) << slow.error().message();
}

TEST_F(IndependentServerTest, ReplySizeLimit) {
  auto ch = channel();
  auto exact =
      ch->invoke(ctx(std::chrono::seconds(30)), "/interop.Service/Big", std::to_string(kMaxReceiveMessageSize));
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->size(), kMaxReceiveMessageSize);
  auto over =
      ch->invoke(ctx(std::chrono::seconds(30)), "/interop.Service/Big", std::to_string(kMaxReceiveMessageSize + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(codeOf(over.error()), Code::ResourceExhausted) << over.error().message();
}

// A request over the server's 64 MiB limit is refused while it is still being sent.
TEST_F(IndependentServerTest, RequestOverTheServersLimit) {
  auto ch = channel();
  auto over = ch->invoke(ctx(std::chrono::seconds(60)), "/interop.Service/Echo", std::string(90u << 20, 'r'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(codeOf(over.error()), Code::ResourceExhausted) << over.error().message();
  auto next = ch->invoke(ctx(), "/interop.Service/Echo", "ab");
  ASSERT_TRUE(next.ok()) << next.error().message();
}

// The server must keep the connection for long runs.
TEST_F(IndependentServerTest, ManySequentialCalls) {
  auto ch = channel();
  for (int i = 0; i < 1500; ++i) {
    auto r = ch->invoke(ctx(), "/interop.Service/Echo", "ab");
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
  }
}

TEST_F(IndependentServerTest, ConcurrentCalls) {
  auto ch = channel();
  std::vector<Task> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back("caller", [&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string msg = std::to_string(t * 100 + i);
        auto r = ch->invoke(ctx(), "/interop.Service/Echo", msg);
        if (!r.ok() || *r != std::string(msg.rbegin(), msg.rend())) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tessor::grpc
