// The uploader program with its window: the real binary against local stand-ins, its window on
// the real runtime and Debian's Chromium (headless), checked through the browser's DevTools port
// that OSTREL_REMOTE_DEBUGGING_PORT opens. The page comes from the program's file server and the
// back end answers the page's requests; a termination signal ends everything cleanly.

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/json.h"
#include "testing/account_site.h"
#include "testing/assert.h"
#include "testing/bounds.h"
#include "testing/browser_trust.h"
#include "testing/files.h"
#include "testing/pki.h"
#include "testing/process.h"
#include "testing/report_server.h"

namespace tessor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous on purpose: the first start unpacks the runtime and starts Chromium on a loaded machine.
constexpr std::chrono::milliseconds kBound = 90s;
constexpr const char* kChromium = "/usr/bin/chromium";

// The DevToolsActivePort Chromium writes into its profile, which the runtime keeps in its user
// data under the home (.config/<app>/ostrel-chromium), or empty text while there is none.
std::string devToolsPortFile(const fs::path& home) {
  std::error_code ec;
  for (fs::directory_iterator it(home / ".config", ec), end; !ec && it != end; it.increment(ec)) {
    fs::path f = it->path() / "ostrel-chromium" / "DevToolsActivePort";
    if (fs::exists(f, ec)) return f.string();
  }
  return {};
}

class ShellE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
    if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
    reports_.start();
    site_.addUser("demo@tessor.test", "demo", Json{{"email", "demo@tessor.test"}});
    site_.start();
    fs::create_directories(tmp_ / "home");
    testing::TestPki::writeFile(tmp_.path(), "roots.pem", testing::sharedPki().root().certPem);
    // The page reaches the account site over https: its browser trusts the test root.
    ASSERT_OK(testing::trustRootForBrowser(tmp_ / "home", tmp_ / "roots.pem"));
    // The service API is dialled only when used; the store's opening needs the web site's
    // chain, which the report stand-in's serves for.
    Json settings = {{"sentry_dsn", reports_.dsn()},
                     {"cert_source_address", reports_.address()},
                     {"api_address", "127.0.0.1:1"},
                     {"account_site_url", site_.url()},
                     {"support_url", "https://support.local.test"},
                     {"release_url", "https://releases.local.test"}};
    std::ofstream(tmp_ / "settings.json") << dumpJson(settings);
  }

  std::string dataDir() const { return tmp_ / "home/.tessoruploader"; }

  // Looks between short waits on the process's end, which cut the wait short when it ends first:
  // nothing the program does while it starts raises an event another process could wait on.
  bool waitUntil(testing::Child& p, const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + tessor::testing::bound(bound);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      if (p.endsWithin(20ms)) return condition();
    }
    return false;
  }

  testing::TempDir tmp_{"tessor-shell-e2e"};
  testing::ReportServer reports_;
  testing::AccountSite site_{"tessoruploader", "secret"};
};

TEST_F(ShellE2E, TheWindowShowsThePageAndTheBackEndAnswersIt) {
  testing::Child uploader(
      {.argv = {TESSOR_UPLOADER_BINARY},
       .env = testing::Child::programEnvironment(
           {"HOME=" + tmp_.path() + "/home", "PATH=/usr/bin:/bin", "TESSOR_SETTINGS=" + tmp_ / "settings.json",
            "SSL_CERT_FILE=" + tmp_ / "roots.pem", "OSTREL_REMOTE_DEBUGGING_PORT=0"}),
       .stdoutPath = tmp_ / "uploader.stdout",
       .stderrPath = tmp_ / "uploader.stderr"});
  ASSERT_TRUE(uploader.started()) << uploader.error();

  std::string portFile;
  ASSERT_TRUE(waitUntil(
      uploader, [&] { return !(portFile = devToolsPortFile(tmp_ / "home")).empty(); }, kBound))
      << "no DevTools port announced\n"
      << testing::readFile(tmp_ / "uploader.stdout");

  const Json request = {{"uuid", "smoke-info"}, {"cmd", "app.info"}};
  // The sign-in page's JSON post to the authorization address, from the page's own origin.
  const std::string authorize = site_.url() +
                                "/oauth/authorize?client_id=tessoruploader&response_type=code&state=s1"
                                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback";
  testing::Child check(
      {.argv = {"/usr/bin/node", "--experimental-websocket",
                std::string(TESSOR_SOURCE_DIR) + "/tests/devtools_page_check.js", portFile,
                "http://127.0.0.1:", dumpJson(request), authorize, R"({"email":"demo@tessor.test","password":"demo"})"},
       .env = testing::Child::environment(),
       .stdoutPath = tmp_ / "check.stdout",
       .stderrPath = tmp_ / "check.stderr"});
  ASSERT_TRUE(check.started()) << check.error();
  ASSERT_EQ(check.waitExit(kBound + 30s), 0) << testing::readFile(tmp_ / "check.stderr");
  Json seen = Json::parse(testing::readFile(tmp_ / "check.stdout"), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << testing::readFile(tmp_ / "check.stdout");

  // The page was loaded from the program's own file server: that server answers the page's
  // settings from the settings the program was started with.
  const std::string url = seen.value("url", "");
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  EXPECT_EQ(url.substr(url.size() - 1), "/") << url;
  const std::string hostPort = url.substr(7, url.find('/', 7) - 7);
  httplib::Client files("http://" + hostPort);
  files.set_read_timeout(30s);
  auto settings = files.Get("/settings.json");
  ASSERT_TRUE(settings);
  EXPECT_EQ(Json::parse(settings->body, nullptr, false), (Json{{"accountSiteUrl", site_.url()},
                                                               {"supportUrl", "https://support.local.test"},
                                                               {"avatarUrl", "http://avatar.tessor.invalid"}}));
  auto index = files.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");

  EXPECT_EQ(seen["reply"],
            (Json{{"uuid", "smoke-info"},
                  {"cmd", "app.info"},
                  {"data",
                   {{"version", "0.3.0"},
                    {"channel", "beta"},
                    {"environment", "production"},
                    {"platform", "linux"},
                    {"arch", "amd64"},
                    {"downloadUrl", "https://releases.local.test/dl/tessoruploader/beta/linux/amd64"},
                    {"latestReleaseUrl", "https://releases.local.test/api/v1/releases/tessoruploader/beta/latest"}}}}));
  ASSERT_TRUE(seen["posted"].is_object()) << seen.dump();
  EXPECT_EQ(seen["posted"].value("status", 0), 200) << seen["posted"].dump();
  Json signedIn = Json::parse(seen["posted"].value("body", ""), nullptr, false);
  ASSERT_TRUE(signedIn.is_object()) << seen["posted"].dump();
  EXPECT_EQ(signedIn.value("redirectUri", "").rfind("http://127.0.0.1:9/callback?code=", 0), 0u) << signedIn.dump();

  // The upload pipeline was created with the window: its engine's commands answer.
  testing::Child resume({.argv = {"/usr/bin/node", "--experimental-websocket",
                                  std::string(TESSOR_SOURCE_DIR) + "/tests/devtools_page_check.js", portFile,
                                  "http://127.0.0.1:", R"({"uuid":"smoke-resume","cmd":"uploader.resume"})"},
                         .env = testing::Child::environment(),
                         .stdoutPath = tmp_ / "resume.stdout",
                         .stderrPath = tmp_ / "resume.stderr"});
  ASSERT_TRUE(resume.started()) << resume.error();
  ASSERT_EQ(resume.waitExit(kBound + 30s), 0) << testing::readFile(tmp_ / "resume.stderr");
  EXPECT_EQ(Json::parse(testing::readFile(tmp_ / "resume.stdout"), nullptr, false)["reply"],
            (Json{{"uuid", "smoke-resume"}, {"cmd", "uploader.resume"}}));

  // The bridge removed the archives it unpacked.
  EXPECT_FALSE(fs::exists(dataDir() + "/vendor/ostrel.zip"));
  EXPECT_FALSE(fs::exists(dataDir() + "/vendor/electron.zip"));
  EXPECT_TRUE(fs::exists(dataDir() + "/resources/icon.ico"));

  // A termination signal ends the window's runtime, the store and the program, with nothing left.
  const std::vector<testing::Proc> started = testing::descendantsOf(uploader.pid());
  EXPECT_FALSE(started.empty());
  uploader.signal(SIGTERM);
  EXPECT_EQ(uploader.waitExit(kBound), 0) << testing::readFile(tmp_ / "uploader.stdout");
  for (const auto& p : started)
    EXPECT_TRUE(testing::processEndsWithin(p.pid, kBound)) << "process " << p.pid << " outlived the uploader";
  EXPECT_FALSE(fs::exists(dataDir() + "/.lock")) << "the shutdown did not get to the lock";
  EXPECT_EQ(testing::readFile(dataDir() + "/logs/app.log"), "") << "a normal run logged at warning or above";
  EXPECT_EQ(testing::readFile(tmp_ / "uploader.stderr"), "");
  EXPECT_TRUE(reports_.requests().empty()) << "a normal run reported an error";
}

}  // namespace
}  // namespace tessor
