// The whole update cycle on the real programs: the uploader finds a signed release at the
// release-service stand-in and downloads it while it runs; its next start hands over to the
// updater and ends; the updater replaces the installation and the uploader of the new release
// starts from it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "lib/json.h"
#include "testing/bounds.h"
#include "testing/files.h"
#include "testing/pki.h"
#include "testing/process.h"
#include "testing/release_service.h"
#include "testing/report_server.h"
#include "testing/update_signing.h"
#include "testing/zip_writer.h"

namespace tessor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::readFile;

// The processes that hold a write flock on the file now at `path`, from /proc/locks.
std::vector<pid_t> flockHolders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::vector<pid_t> out;
  for (const auto& f : testing::writeFlocks())
    if (f.inode == st.st_ino) out.push_back(f.pid);
  return out;
}

// Orphans of the processes this test starts (the hand-over script, the uploader it starts) come
// to this process while it lives, so that the test can wait for them and reap them.
class Subreaper {
 public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() {
    // Whatever is still running of what came here is ended and reaped.
    for (pid_t pid : adopted_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  void adopt(pid_t pid) { adopted_.push_back(pid); }
  // Waits (bounded) for the end of an adopted process and reaps it: its status, or 128 + signal.
  std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds bound) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(bound.count()));
    ::close(fd);
    if (ready <= 0) return std::nullopt;
    int raw = 0;
    if (::waitpid(pid, &raw, 0) != pid) return std::nullopt;
    std::erase(adopted_, pid);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }

 private:
  std::vector<pid_t> adopted_;
};

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    fs::create_directories(root_ + "/home");
    fs::create_directories(install_);
    reports_.start();
    releases_.start();
    testing::TestPki::writeFile(root_, "roots.pem", testing::sharedPki().root().certPem);
    // The report stand-in's TLS chain stands in for the web site's, which the store's opening needs.
    Json settings = {{"sentry_dsn", reports_.dsn()},
                     {"cert_source_address", reports_.address()},
                     {"api_address", "127.0.0.1:1"},
                     {"release_url", releases_.url()},
                     {"update_public_key", testing::testUpdatePublicKey()}};
    std::ofstream(root_ + "/settings.json") << dumpJson(settings);
    fs::copy_file(TESSOR_UPLOADER_BINARY, program());
    ::chmod(program().c_str(), 0755);
  }

  std::vector<std::string> env() const {
    return testing::Child::programEnvironment({"HOME=" + root_ + "/home", "PATH=/usr/bin:/bin",
                                               "TESSOR_SETTINGS=" + root_ + "/settings.json",
                                               "SSL_CERT_FILE=" + root_ + "/roots.pem"});
  }
  std::unique_ptr<testing::Child> start(int n) {
    auto child = std::make_unique<testing::Child>(testing::ChildOptions{
        {program()}, env(), root_ + "/stdout." + std::to_string(n), root_ + "/stderr." + std::to_string(n)});
    EXPECT_TRUE(child->started()) << child->error();
    return child;
  }
  // Looks between short waits (nothing here gives a sign another process could wait on), within
  // a bound, until `condition` holds.
  static bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = 30s) {
    auto deadline = Steady::now() + tessor::testing::bound(bound);
    while (Steady::now() < deadline) {
      if (condition()) return true;
      pollfd none{};
      ::poll(&none, 0, 10);
    }
    return condition();
  }

  std::string dataDir() const { return root_ + "/home/.tessoruploader"; }
  std::string marker() const { return dataDir() + "/updates/.update"; }
  std::string program() const { return install_ + "/tessoruploader"; }

  testing::TempDir tmp_{"tessor-update-e2e"};
  const std::string root_ = tmp_.path();
  const std::string install_ = root_ + "/install";
  testing::ReportServer reports_;
  testing::ReleaseService releases_;
};

TEST_F(Update, ASignedReleaseIsDownloadedHandedOverAppliedAndTheNewUploaderStarts) {
  const std::string next = readFile(TESSOR_NEXT_UPLOADER_BINARY);
  ASSERT_FALSE(next.empty());
  ASSERT_NE(next, readFile(program()));
  testing::PublishedRelease release;
  release.version = "0.3.1";
  release.fileName = "tessoruploader-0.3.1-linux-amd64.zip";
  release.archive = testing::zipBytes(
      {testing::zipFile("tessoruploader", next, 0755), testing::zipFile("NOTES.txt", "release 0.3.1\n")});
  releases_.publish(release);

  // The running uploader finds the release and downloads it; the marker records it.
  {
    auto running = start(0);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(marker()) && flockHolders(dataDir() + "/db/data").size() == 1; }))
        << readFile(root_ + "/stderr.0");
    EXPECT_EQ(readFile(dataDir() + "/updates/" + release.fileName), release.archive);
    EXPECT_EQ(readFile(dataDir() + "/updates/updater"), readFile(TESSOR_UPDATER_BINARY));
    running->signal(SIGTERM);
    EXPECT_EQ(running->waitExit(20s), 0) << readFile(root_ + "/stderr.0");
  }
  EXPECT_EQ(releases_.latestRequests(), 1u);
  EXPECT_EQ(releases_.downloadRequests(), 1u);

  // The next start hands over and ends at once; the script it left waits for that end.
  Subreaper reaper;
  pid_t newUploader = -1;
  {
    auto handingOver = start(1);
    EXPECT_EQ(handingOver->waitExit(20s), 0);
    // The updater replaces the installation and removes the marker; the uploader of the new
    // release starts from the new files and holds the lock and its store.
    ASSERT_TRUE(waitUntil([&] {
      auto holders = flockHolders(dataDir() + "/db/data");
      if (holders.size() != 1 || fs::exists(marker())) return false;
      newUploader = holders[0];
      return true;
    })) << readFile(dataDir() + "/logs/updater.log");
    reaper.adopt(newUploader);
  }
  EXPECT_EQ(readFile(program()), next);
  EXPECT_EQ(readFile(install_ + "/NOTES.txt"), "release 0.3.1\n");
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(newUploader) + "/exe", ec).string(), program());
  std::string updaterLog = readFile(dataDir() + "/logs/updater.log");
  EXPECT_NE(updaterLog.find("update applied to " + install_), std::string::npos) << updaterLog;
  EXPECT_TRUE(fs::exists(dataDir() + "/updates/" + release.fileName));
  EXPECT_FALSE(fs::exists(dataDir() + "/updates/.update.failed"));

  // The new uploader asks for the latest release, finds it is that release (0.3.1) and
  // downloads nothing; the old one would have fetched it again.
  ASSERT_TRUE(releases_.http().waitForRequests(3));
  EXPECT_EQ(releases_.latestRequests(), 2u);
  ::kill(newUploader, SIGTERM);
  EXPECT_EQ(reaper.waitExit(newUploader, 20s), 0);
  EXPECT_EQ(releases_.downloadRequests(), 1u);
  EXPECT_FALSE(fs::exists(dataDir() + "/.lock"));
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace tessor
