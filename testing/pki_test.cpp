#include "testing/pki.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "lib/http/http.h"
#include "testing/http_server.h"

namespace tessor::testing {

// The stand-in server's chain verifies against the test root and nothing else.
TEST(TestPki, ServerChainVerifiesOnlyAgainstItsRoot) {
  const TestPki& pki = sharedPki();
  HttpServer server(pki.issueLeaf());
  server.raw().Get("/hello",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  server.start();

  http::Request req;
  req.url = server.url() + "/hello";
  req.caPem = pki.root().certPem;
  auto ok = http::Do(req);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hi");

  req.caPem = pki.rogueRoot().certPem;
  EXPECT_FALSE(http::Do(req).ok());
  ASSERT_TRUE(server.waitForRequests(1));
  EXPECT_EQ(server.requests().front().path, "/hello");
}

TEST(TestPki, RogueLeafIsRefusedByTheRealRoot) {
  const TestPki& pki = sharedPki();
  HttpServer server(pki.issueLeaf({"127.0.0.1"}, /*rogue=*/true));
  server.start();
  http::Request req;
  req.url = server.url() + "/";
  req.caPem = pki.root().certPem;
  EXPECT_FALSE(http::Do(req).ok());
}

}  // namespace tessor::testing

namespace tessor::testing {

TEST(HttpServer, StopRightAfterStartReturns) {
  for (int i = 0; i < 20; ++i) {
    HttpServer server;
    server.start();
    server.stop();
  }
}

}  // namespace tessor::testing
