// The uploader program with damaged or hostile things in its data directory: a store file whose
// pages are random bytes, FIFOs and a link to an endless device where it reads and writes its
// files. Each start comes up or ends with a clear line, and a termination signal ends it with
// its lock removed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib/json.h"
#include "testing/bounds.h"
#include "testing/files.h"
#include "testing/pki.h"
#include "testing/process.h"
#include "testing/report_server.h"

namespace tessor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;

class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ + "/home");
    server_.start();
    // The report stand-in's chain serves as the web site's, from which the service API's trust
    // comes; the API host itself is only dialled lazily.
    std::ofstream(root_ + "/settings.json") << dumpJson(Json{
        {"sentry_dsn", server_.dsn()}, {"cert_source_address", server_.address()}, {"api_address", "127.0.0.1:1"}});
    testing::TestPki::writeFile(root_, "roots.pem", testing::sharedPki().root().certPem);
  }

  std::unique_ptr<testing::Child> start(int n) {
    auto env = testing::Child::programEnvironment({"HOME=" + root_ + "/home", "PATH=/usr/bin:/bin",
                                                   "TESSOR_SETTINGS=" + root_ + "/settings.json",
                                                   "SSL_CERT_FILE=" + root_ + "/roots.pem"});
    auto child = std::make_unique<testing::Child>(
        testing::ChildOptions{{TESSOR_UPLOADER_BINARY}, env, out(n), root_ + "/stderr." + std::to_string(n)});
    EXPECT_TRUE(child->started()) << child->error();
    return child;
  }
  std::string out(int n) const { return root_ + "/stdout." + std::to_string(n); }

  std::string dataDir() const { return root_ + "/home/.tessoruploader"; }
  std::string lockPath() const { return dataDir() + "/.lock"; }

  testing::TempDir tmp_{"tessor-e2e-data"};
  const std::string root_ = tmp_.path();
  testing::ReportServer server_;
};

TEST_F(DataDir, AStoreWithRandomPagesEndsTheStartWithAFatalLineAndStatusOne) {
  fs::create_directories(dataDir() + "/db");
  fs::copy_file(TESSOR_SOURCE_DIR "/library/data/testdata/store-random-pages.data", dataDir() + "/db/data");
  fs::permissions(dataDir() + "/db/data", fs::perms::owner_read | fs::perms::owner_write);
  auto p = start(0);
  EXPECT_EQ(p->waitExit(30s), 1);
  const std::string log = readFile(dataDir() + "/logs/app.log");
  EXPECT_NE(log.find("level=fatal msg=\"could not open db file: "), std::string::npos) << log;
  EXPECT_NE(log.find("file is damaged"), std::string::npos) << log;
  EXPECT_TRUE(server_.waitForEvents(1));
}

// What stands where the program reads or writes a file of its own neither holds the start up nor
// is read without end: the start goes on or ends with a line naming the file, and SIGTERM ends
// whatever is left of it.
TEST_F(DataDir, FifosAndDevicesInPlaceOfItsFilesNeitherHoldTheStartNorTheEnd) {
  struct Case {
    std::string name;
    std::string path;  // under the data directory
    std::function<void(const std::string&)> make;
    std::string told;  // in the output when the start cannot go on; empty when it goes on
  };
  auto fifo = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
  const std::vector<Case> cases = {
      {"a FIFO as the bridge's provisioning status", "vendor/status.json", fifo, "is not a regular file"},
      {"the provisioning status a link to /dev/zero", "vendor/status.json",
       [](const std::string& path) { fs::create_symlink("/dev/zero", path); }, "is not a regular file"},
      {"a FIFO as the window's icon", "resources/icon.ico", fifo, ""},
      {"a FIFO as the log", "logs/app.log", fifo, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataDir());
    const std::string path = dataDir() + "/" + c.path;
    fs::create_directories(fs::path(path).parent_path());
    c.make(path);
    auto p = start(n);
    const std::string output = out(n++);
    if (!c.told.empty()) {
      // The bridge cannot start: the program ends by itself.
      EXPECT_EQ(p->waitExit(60s), 1);
      EXPECT_NE(readFile(output).find(c.told), std::string::npos) << readFile(output);
    } else {
      // The step is passed once the file at the path is a regular file of the program's own, or
      // the program has ended (its window cannot come up here).
      auto deadline = std::chrono::steady_clock::now() + tessor::testing::bound(60s);
      struct stat st {};
      while (std::chrono::steady_clock::now() < deadline && !p->endsWithin(10ms)) {
        if (c.path != "logs/app.log" && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) break;
        if (c.path == "logs/app.log" && fs::exists(lockPath())) break;
      }
      p->signal(SIGTERM);
      EXPECT_TRUE(p->waitExit(30s).has_value());
    }
    EXPECT_FALSE(fs::exists(lockPath()));
  }
}

}  // namespace
}  // namespace tessor
