#include "api/connection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "api/certs.h"
#include "api/grpc/metadata.h"
#include "api/grpc/status.h"
#include "lib/settings.h"
#include "lib/task.h"
#include "testing/assert.h"
#include "testing/bounds.h"
#include "testing/grpc_peer.h"
#include "testing/refusing_port.h"
#include "testing/silent_peer.h"

namespace tessor::api {
namespace {

using testing::GrpcPeer;
using testing::GrpcReply;
using testing::GrpcRequest;
using testing::sharedPki;

// Points the build settings at stand-ins and "the system's roots" (SSL_CERT_FILE) at a bundle
// of the test's choosing; puts everything back afterwards.
class ApiConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tessor-conn-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    trustSystemRoots(sharedPki().root().certPem);
    resetApiClientForTesting();
  }
  void TearDown() override {
    resetApiClientForTesting();
    unsetenv("SSL_CERT_FILE");
    unsetenv("CURL_CA_BUNDLE");
    settings::replace(settings::builtin());
    std::filesystem::remove_all(dir_);
  }
  void trustSystemRoots(const std::string& pem) {
    std::string file = testing::TestPki::writeFile(dir_.string(), "system-roots.pem", pem);
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    setenv("CURL_CA_BUNDLE", file.c_str(), 1);
  }
  static void pointAt(const std::string& api, const std::string& certSource) {
    settings::replace(settings::merged(Json{{"api_address", api}, {"cert_source_address", certSource}}));
  }
  static Context ctx(const std::string& token = "tok") {
    return grpc::NewRequestContext(token).withTimeout(tessor::testing::bound(std::chrono::seconds(10)));
  }

  std::filesystem::path dir_;
};

TEST_F(ApiConnectionTest, ConcurrentFirstCallersShareOneBuildAndTokensTravelPerCall) {
  GrpcPeer site;  // the web site only presents its chain
  site.start();
  GrpcPeer api;
  api.handle("/settings.v1.Service/List", [](const GrpcRequest& r) {
    ::settings::v1::SettingsListRequest req;
    req.ParseFromString(r.message());
    ::settings::v1::SettingsList list;
    auto* item = list.add_items();
    item->set_name("app:" + req.appid());
    item->set_intvalue(7);
    return GrpcReply::ok(list.SerializeAsString());
  });
  api.start();
  pointAt(api.address(), site.address());

  std::shared_ptr<const ApiConnection> a, b;
  Task t1("api-client-1", [&] { a = ApiClient().value_or(nullptr); });
  Task t2("api-client-2", [&] { b = ApiClient().value_or(nullptr); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_TRUE(site.waitForHandshakes(1));
  EXPECT_EQ(site.handshakes(), 1);

  ::settings::v1::SettingsListRequest req;
  req.set_appid("tessoruploader");
  auto first = a->settingsService->List(ctx(""), req);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->items_size(), 1);
  EXPECT_EQ(first->items(0).name(), "app:tessoruploader");
  EXPECT_EQ(first->items(0).intvalue(), 7);
  // A sign-in later: the next call carries the new token over the same connection.
  auto again = ApiClient();
  ASSERT_OK(again);
  EXPECT_EQ(again->get(), a.get());
  ASSERT_OK((*again)->settingsService->List(ctx("new-token"), req));

  auto seen = api.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), "bearer ");
  EXPECT_EQ(seen[1].header("authorization"), "bearer new-token");
  EXPECT_EQ(seen[0].path, "/settings.v1.Service/List");
  EXPECT_EQ(api.connections(), 1);
  EXPECT_EQ(site.handshakes(), 1);
}

TEST_F(ApiConnectionTest, ServerNotChainingToTheFetchedPoolIsRefusedEvenIfTheSystemTrustsIt) {
  GrpcPeer site;
  site.start();
  // The rogue root is among the system's roots; the API host presents a rogue leaf.
  trustSystemRoots(sharedPki().root().certPem + sharedPki().rogueRoot().certPem);
  GrpcPeer rogueApi(sharedPki().issueLeaf({"127.0.0.1"}, /*rogue=*/true));
  rogueApi.handle("/api.v1.Service/PlaylistCreate", [](const GrpcRequest&) { return GrpcReply::ok(""); });
  rogueApi.start();
  pointAt(rogueApi.address(), site.address());

  auto client = ApiClient();
  ASSERT_TRUE(client.ok()) << client.error().message();
  ::api::v1::PlaylistCreateRequest req;
  req.mutable_data()->set_name("Road trip");
  auto reply = (*client)->libraryService->PlaylistCreate(ctx(), req);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(grpc::codeOf(reply.error()), grpc::Code::Unavailable) << reply.error().message();
  EXPECT_TRUE(rogueApi.requests().empty());
}

TEST_F(ApiConnectionTest, CertificateSourceDownFailsAndTheNextCallTriesAgain) {
  GrpcPeer api;
  api.start();
  testing::RefusingPort closed;
  pointAt(api.address(), closed.address());
  auto down = ApiClient();
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message().rfind("could not fetch certs: dial tcp 127.0.0.1:", 0), 0u)
      << down.error().message();
  EXPECT_NE(down.error().message().find("connection refused"), std::string::npos) << down.error().message();

  // The source presents a chain the system does not trust.
  GrpcPeer untrusted(sharedPki().issueLeaf({"127.0.0.1"}, /*rogue=*/true));
  untrusted.start();
  pointAt(api.address(), untrusted.address());
  auto refused = ApiClient();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("could not fetch certs: tls: failed to verify certificate", 0), 0u)
      << refused.error().message();

  GrpcPeer site;
  site.start();
  pointAt(api.address(), site.address());
  auto up = ApiClient();
  ASSERT_TRUE(up.ok()) << up.error().message();
}

TEST_F(ApiConnectionTest, MalformedApiAddressFailsTheDial) {
  GrpcPeer site;
  site.start();
  pointAt("no-port-here", site.address());
  auto r = ApiClient();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("failed to dial server no-port-here: ", 0), 0u) << r.error().message();
}

TEST_F(ApiConnectionTest, FetchedChainIsVerifiedLeafFirstAndEachCertificateOnce) {
  // The site sends its intermediate twice.
  testing::Leaf leaf = sharedPki().issueLeaf({"127.0.0.1"});
  leaf.chainPem += sharedPki().intermediate().certPem;
  GrpcPeer site(leaf);
  site.start();
  auto pem = fetchCerts(site.address());
  ASSERT_TRUE(pem.ok()) << pem.error().message();
  EXPECT_EQ(countPemCertificates(*pem), 3);
  EXPECT_EQ(pem->rfind(leaf.cert.certPem, 0), 0u);
  size_t inter = pem->find(sharedPki().intermediate().certPem);
  size_t root = pem->find(sharedPki().root().certPem);
  EXPECT_NE(inter, std::string::npos);
  EXPECT_NE(root, std::string::npos);
  EXPECT_LT(inter, root);
}

TEST_F(ApiConnectionTest, FetchChecksTheHostNameAndIsBounded) {
  GrpcPeer localhostOnly(sharedPki().issueLeaf({"localhost"}));
  localhostOnly.start();
  auto mismatch = fetchCerts(localhostOnly.address());
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().message().find("failed to verify certificate"), std::string::npos)
      << mismatch.error().message();
  EXPECT_OK(fetchCerts("localhost:" + std::to_string(localhostOnly.port())));

  // A server that accepts TCP and never speaks TLS.
  auto silent = fetchCerts(testing::SilentPeer().address(), std::chrono::milliseconds(200));
  ASSERT_FALSE(silent.ok());
  EXPECT_NE(silent.error().message().find("i/o timeout"), std::string::npos) << silent.error().message();
}

// A stop (the program is ending) ends the fetch at once, whether it was asked before the fetch
// or comes while the handshake waits on a source that never answers; the fetch's own bound
// (30 s) does not come into it.
TEST_F(ApiConnectionTest, FetchEndsAtAStop) {
  testing::SilentPeer peer;
  const std::string silent = peer.address();

  std::stop_source early;
  early.request_stop();
  auto before = fetchCerts(silent, std::chrono::seconds(30), early.get_token());
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(before.error().is(ErrorDomain::Errno, ECANCELED)) << before.error().message();

  std::stop_source stop;
  std::optional<Result<std::string>> during;
  Task fetch("fetch", [&] { during = fetchCerts(silent, std::chrono::seconds(30), stop.get_token()); });
  // The fetch's connection, unanswered: once its first handshake bytes are here, it is in the
  // handshake (a connection the kernel accepted may not have been seen by the fetch yet).
  bool connected = peer.acceptWithin(std::chrono::seconds(10)) && peer.bytesWithin(std::chrono::seconds(10));
  stop.request_stop();
  fetch.join();
  EXPECT_TRUE(connected);
  ASSERT_TRUE(during.has_value());
  ASSERT_FALSE(during->ok());
  EXPECT_TRUE(during->error().is(ErrorDomain::Errno, ECANCELED)) << during->error().message();
  EXPECT_EQ(during->error().message(), "tls handshake with " + silent + ": operation was canceled");
}

}  // namespace
}  // namespace tessor::api
