// The account record's data key in a real Secret Service: gnome-keyring-daemon with an unlocked
// login keyring on a private session bus. The store runs in a fresh process of this binary, since
// GLib keeps its first session bus connection for the life of a process and other tests may have
// made one to a bus of their own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "lib/utils/utils.h"
#include "library/data/secret.h"
#include "library/data/store_fixture_test.h"
#include "testing/assert.h"
#include "testing/bounds.h"

namespace tessor::data {
namespace {

constexpr const char* kChildVar = "TESSOR_KEYRING_SCENARIO";
constexpr auto kStartBound = std::chrono::seconds(10);

// Starts `argv` in process group `pgid` (0: a new group led by the child) with the given standard
// input and output descriptors (-1: /dev/null).
pid_t spawn(const std::vector<std::string>& argv, pid_t pgid, int in, int out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid > 0) ::setpgid(pid, pgid == 0 ? pid : pgid);  // both sides, so no kill can miss it
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here on: the test process has other threads.
  ::setpgid(0, pgid);
  int devnull = ::open("/dev/null", O_RDWR);
  ::dup2(in >= 0 ? in : devnull, 0);
  ::dup2(out >= 0 ? out : devnull, 1);
  ::dup2(devnull, 2);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Reads one line from `fd`, waiting at most until `deadline`.
std::optional<std::string> readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char c;
    ssize_t r = ::read(fd, &c, 1);
    if (r <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// The daemons of one test; all in one process group, ended together.
class Daemons {
 public:
  ~Daemons() {
    if (pgid_ <= 0) return;
    ::kill(-pgid_, SIGTERM);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }

  // Empty when both run and the keyring answers on the bus; otherwise why not.
  std::string start(const testing::TempDir& dir) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
    pid_t bus = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, 0, -1, out[1]);
    ::close(out[1]);
    if (bus < 0) return "could not fork";
    pgid_ = bus;
    pids_.push_back(bus);
    auto deadline = std::chrono::steady_clock::now() + tessor::testing::bound(kStartBound);
    auto line = readLine(out[0], deadline);
    ::close(out[0]);
    if (!line || line->empty()) return "dbus-daemon printed no address";
    address = *line;

    // The keyring reads its login password from standard input, makes the login keyring
    // (under XDG_DATA_HOME) and unlocks it.
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return "no pipe";
    std::vector<std::pair<const char*, std::string>> env{{"DBUS_SESSION_BUS_ADDRESS", address},
                                                         {"HOME", dir / "home"},
                                                         {"XDG_DATA_HOME", dir / "data"},
                                                         {"XDG_CONFIG_HOME", dir / "config"},
                                                         {"XDG_RUNTIME_DIR", dir / "run"}};
    std::vector<std::unique_ptr<ScopedVar>> scoped;
    for (const auto& [k, v] : env) scoped.push_back(std::make_unique<ScopedVar>(k, v.c_str()));
    pid_t keyring =
        spawn({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, pgid_, in[0], -1);
    scoped.clear();
    ::close(in[0]);
    if (keyring < 0) {
      ::close(in[1]);
      return "could not fork";
    }
    pids_.push_back(keyring);
    bool wrote = ::write(in[1], "test-login", 10) == 10;
    ::close(in[1]);
    if (!wrote) return "could not hand the keyring its password";

    // Ready once the keyring owns its name on the bus.
    std::string lastError;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(keyring, &status, WNOHANG) == keyring) {
        pids_.pop_back();
        return "gnome-keyring-daemon ended at start";
      }
      auto r = utils::GetCommandOutput("/usr/bin/dbus-send", "--bus=" + address, "--print-reply=literal",
                                       "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets");
      if (r.ok() && r->find("true") != std::string::npos) return "";
      if (!r.ok()) lastError = r.error().message();
    }
    return "the keyring did not appear on the bus in time " + lastError;
  }

  struct ScopedVar {
    ScopedVar(const char* name, const char* value) : name(name) {
      if (const char* old = std::getenv(name)) this->old = old;
      ::setenv(name, value, 1);
    }
    ~ScopedVar() {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::string name;
    std::optional<std::string> old;
  };

  std::string address;

 private:
  pid_t pgid_ = 0;
  std::vector<pid_t> pids_;
};

class SecretServiceStore : public testing::StoreTest {
 protected:
  // In the child: the store's key goes to the keyring, none to a file, and a later open of the
  // store (with a new key store) reads the record back.
  void runScenario() {
    std::string keyFile = *secret::defaultKeyFile();
    ASSERT_EQ(keyFile.rfind(std::getenv("XDG_CONFIG_HOME"), 0), 0u) << keyFile;

    account::Info info;
    info.UserID = "u-keyring";
    info.Email = "kim@example.org";
    info.Token.AccessToken = "ACCESS-IN-KEYRING-4d2e";
    info.Token.RefreshToken = "REFRESH-IN-KEYRING-9a1c";
    Options o = options();
    o.keys = secret::NewUserKeyStore();
    ASSERT_NE(open(std::move(o)), nullptr);
    auto saved = db->SaveAccountInfo(info);
    ASSERT_OK(saved);
    ASSERT_OK(db->Close());
    db.reset();
    EXPECT_FALSE(std::filesystem::exists(keyFile)) << keyFile;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(keyFile).parent_path()));
    std::string bytes = testing::readFile(dir / "db/data");
    EXPECT_EQ(bytes.find("ACCESS-IN-KEYRING-4d2e"), std::string::npos);

    // The key is found in the keyring, not in a file.
    auto key = secret::NewUserKeyStore()->Load();
    ASSERT_OK(key);
    ASSERT_TRUE(key->has_value());
    EXPECT_EQ((*key)->size(), secret::kKeySize);

    Options again = options();
    again.keys = secret::NewUserKeyStore();
    ASSERT_NE(open(std::move(again)), nullptr);
    auto read = db->AccountInfo();
    ASSERT_OK(read);
    EXPECT_EQ(read->UserID, "u-keyring");
    EXPECT_EQ(read->Token.AccessToken, "ACCESS-IN-KEYRING-4d2e");
    EXPECT_EQ(read->Token.RefreshToken, "REFRESH-IN-KEYRING-9a1c");
    EXPECT_FALSE(std::filesystem::exists(keyFile));
  }
};

TEST_F(SecretServiceStore, TheAccountKeyIsKeptInARealKeyring) {
  if (std::getenv(kChildVar) != nullptr) {
    runScenario();
    return;
  }
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "GLib's own threads synchronise in ways ThreadSanitizer cannot see";
#endif
  for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/dbus-send", "/usr/bin/gnome-keyring-daemon"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << "no " << tool;
  testing::TempDir home;
  for (const char* sub : {"home", "data", "config", "run"}) ASSERT_EQ(::mkdir((home / sub).c_str(), 0700), 0);

  Daemons daemons;
  std::string why = daemons.start(home);
  if (!why.empty()) GTEST_SKIP() << "no Secret Service here: " << why;

  // This binary again, running only this test, with the private bus and a home of its own.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SecretServiceStore.TheAccountKeyIsKeptInARealKeyring";
  std::string output;
  int status = -1;
  {
    Daemons::ScopedVar child(kChildVar, "1");
    Daemons::ScopedVar bus("DBUS_SESSION_BUS_ADDRESS", daemons.address.c_str());
    Daemons::ScopedVar h("HOME", (home / "home").c_str());
    Daemons::ScopedVar d("XDG_DATA_HOME", (home / "data").c_str());
    Daemons::ScopedVar c("XDG_CONFIG_HOME", (home / "config").c_str());
    Daemons::ScopedVar r("XDG_RUNTIME_DIR", (home / "run").c_str());
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) output.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;

  // The keyring holds the key in its login keyring file.
  EXPECT_TRUE(std::filesystem::exists(home / "data/keyrings/login.keyring"));
}

}  // namespace
}  // namespace tessor::data
