// tessor-local-cloud: every peer of the uploader, started together on 127.0.0.1 with a test PKI,
// for running the real program against something that answers. It writes DIR/settings.json (for
// TESSOR_SETTINGS) and DIR/roots.pem (for SSL_CERT_FILE), prints how to start the uploader and
// sign in, and serves until SIGINT or SIGTERM; then it prints how many files the file cloud
// received and keeps their bytes in DIR/received. Like a real cloud, its file cloud answers that it
// already holds a file it has received whole, so an uploader stopped between a file's last chunk
// and its status does not send the file again.
//
//   tessor-local-cloud [--quiet] [DIR]   (default DIR: ./local-cloud)
//
// --quiet leaves out how to start the uploader and sign in, for a script that starts the uploader
// itself and tells its user how to sign in (scripts/demo).
//
// The demo account: e-mail demo@tessor.test, password "demo".

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "lib/json.h"
#include "lib/settings.h"
#include "testing/account_site.h"
#include "testing/analytics_collectors.h"
#include "testing/file_cloud.h"
#include "testing/json_service.h"
#include "testing/library_service.h"
#include "testing/local_cloud_report.h"
#include "testing/pki.h"
#include "testing/release_service.h"
#include "testing/report_server.h"
#include "testing/subscription_ws.h"
#include "testing/update_signing.h"

using namespace tessor;

namespace {

constexpr const char* kClientId = "tessoruploader";
constexpr const char* kClientSecret = "local-cloud-secret";
constexpr const char* kCloudToken = "local-cloud-token";
constexpr const char* kAnalyticsToken = "0123456789abcdef0123456789abcdef";

}  // namespace

int main(int argc, char** argv) {
  bool quiet = false;
  std::filesystem::path dir = "local-cloud";
  bool dirGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quiet") {
      quiet = true;
    } else if (!arg.empty() && arg[0] != '-' && !dirGiven) {
      dir = arg;
      dirGiven = true;
    } else {
      std::cerr << "usage: tessor-local-cloud [--quiet] [DIR]\n";
      return 2;
    }
  }
  std::filesystem::create_directories(dir);

  // Block the stop signals before any server thread starts, so that only sigwait takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  testing::LibraryService api;
  // The page's subscription channel, found through the site (which outlives it no longer than it).
  testing::SubscriptionServer subscription;
  testing::AccountSite site(kClientId, kClientSecret);
  testing::AuthService auth;
  testing::FileCloud cloud;
  testing::ReportServer reports;
  testing::HttpServer artwork(testing::sharedPki().issueLeaf());
  testing::HttpServer misc;  // the internet probe, the public-address service, and a 404 for the rest
  testing::ReleaseService releases;
  testing::UACollector collector;
  testing::ProductAnalyticsService productAnalytics(kAnalyticsToken);

  api.start();
  subscription.start();
  site.setSubscription(&subscription);
  site.start();
  auth.addToken(kCloudToken);
  auth.start();
  cloud.answerHeld();
  cloud.start();
  reports.start();
  artwork.raw().Post("/", [](const httplib::Request& req, httplib::Response& res) {
    // The store keeps pictures by the hash of their bytes.
    res.set_content(
        Json{{"result", "ok"}, {"hash", "local-" + std::to_string(std::hash<std::string>{}(req.body))}, {"error", ""}}
            .dump(),
        "application/json");
  });
  artwork.start();
  misc.raw().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  misc.raw().Get("/ip",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("127.0.0.1", "text/plain"); });
  misc.start();
  releases.start();
  // The release service knows the running version only, so the uploader finds nothing to update.
  releases.answerLatest(200,
                        Json{{"channel", std::string(settings::kChannel)},
                             {"app_id", std::string(settings::kAppName)},
                             {"app_version", std::string(settings::kVersion)},
                             {"url", releases.url() + "/dl/tessoruploader/beta/" + std::string(settings::kVersion)},
                             {"published", true}}
                            .dump());
  collector.start();
  productAnalytics.start();

  site.addUser("demo@tessor.test", "demo",
               Json{{"userId", "5f1e0c9a2b3d4e5f60718293"},
                    {"email", "demo@tessor.test"},
                    {"firstName", "Demo"},
                    {"lastName", "User"},
                    {"fileCloud", {{"token", kCloudToken}, {"clouds", Json::array({cloud.server()})}}}});

  std::string roots = testing::TestPki::writeFile(dir.string(), "roots.pem", testing::sharedPki().root().certPem);
  Json settings = {
      {"api_address", api.apiAddress()},
      {"cert_source_address", api.siteAddress()},
      {"account_site_url", site.url()},
      {"oauth_client_id", kClientId},
      {"oauth_client_secret", kClientSecret},
      {"auth_service_url", auth.url()},
      {"sentry_dsn", reports.dsn()},
      {"artwork_url", artwork.url() + "/"},
      {"internet_probe_url", misc.url() + "/"},
      {"external_ip_urls", Json::array({misc.url() + "/ip"})},
      {"release_url", releases.url()},
      {"update_public_key", testing::testUpdatePublicKey()},
      {"avatar_url", misc.url()},
      {"mixpanel_url", productAnalytics.url()},
      {"mixpanel_token", kAnalyticsToken},
      {"ua_url", collector.url()},
  };
  std::filesystem::path settingsFile = dir / "settings.json";
  {
    std::ofstream out(settingsFile);
    out << settings.dump(2) << "\n";
    if (!out) {
      std::cerr << "tessor-local-cloud: could not write " << settingsFile << "\n";
      return 1;
    }
  }
  std::string abs = std::filesystem::absolute(settingsFile).string();
  std::string absRoots = std::filesystem::absolute(roots).string();
  if (quiet) {
    std::cout << "tessor-local-cloud: serving on 127.0.0.1; settings in " << abs << "\n" << std::flush;
  } else {
    std::cout << "tessor-local-cloud: serving on 127.0.0.1; start the uploader with\n"
              << "  TESSOR_SETTINGS=" << abs << " SSL_CERT_FILE=" << absRoots << " NODE_EXTRA_CA_CERTS=" << absRoots
              << " tessoruploader\n"
              << "and let the window's browser trust " << absRoots << " (the NSS database of its HOME)\n"
              << "sign in as demo@tessor.test with the password demo; stop with Ctrl-C\n"
              << std::flush;
  }

  int sig = 0;
  sigwait(&stopSignals, &sig);

  // What arrived is kept, as put together from its chunks, so that it can be compared with what
  // was sent.
  std::cout << "tessor-local-cloud: " << testing::keepReceived(cloud.all(), dir / "received") << "\n";
  std::cout << "tessor-local-cloud: " << api.created("TrackCreate").size() << " tracks registered\n";
  std::cout << "tessor-local-cloud: " << collector.hits().size() << " analytics hits, "
            << productAnalytics.events().size() << " product-analytics events\n";
  return 0;
}
