#include "library/data/secret.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lib/log.h"
#include "library/data/fakes_test.h"
#include "platform/fs.h"
#include "testing/assert.h"

namespace tessor::data::secret {
namespace {

using testing::TempDir;

using testing::LogCapture;
using testing::ScopedEnv;

TEST(Seal, RoundTripsAndRefusesEveryAlteration) {
  std::string key(kKeySize, 'k');
  auto sealed = seal(key, "plain record bytes", "Info/accountInfo");
  ASSERT_OK(sealed);
  EXPECT_TRUE(isSealed(*sealed));
  EXPECT_EQ(sealed->find("plain record"), std::string::npos);
  EXPECT_EQ(*open(key, *sealed, "Info/accountInfo"), "plain record bytes");

  // Two seals of the same bytes differ (fresh nonce).
  EXPECT_NE(*seal(key, "plain record bytes", "Info/accountInfo"), *sealed);

  std::string otherKey(kKeySize, 'o');
  EXPECT_FALSE(open(otherKey, *sealed, "Info/accountInfo").ok());
  EXPECT_FALSE(open(key, *sealed, "Info/other").ok());
  for (size_t i = 4; i < sealed->size(); i += 7) {
    std::string bad = *sealed;
    bad[i] ^= 1;
    EXPECT_FALSE(open(key, bad, "Info/accountInfo").ok()) << "byte " << i;
  }
  EXPECT_FALSE(open(key, sealed->substr(0, sealed->size() - 1), "Info/accountInfo").ok());
  EXPECT_FALSE(seal("short", "x", "c").ok());

  // A plain record (a MessagePack map) is never taken for a sealed one.
  EXPECT_FALSE(isSealed("\x8d\xa6UserID\xa2u1" + std::string(40, 'x')));
}

TEST(KeyFile, WithoutSecretServiceTheKeyGoesToAPrivateFileWithAWarning) {
  TempDir dir;
  LogCapture logs(dir);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
  ASSERT_EQ(*defaultKeyFile(), dir / "config/tessoruploader/store.key");

  auto keys = NewUserKeyStore();
  auto none = keys->Load();
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  auto made = keys->Create();
  ASSERT_OK(made);
  EXPECT_EQ(made->size(), kKeySize);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "config/tessoruploader/store.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "config/tessoruploader").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string logText = logs.text();
  EXPECT_NE(logText.find("level=warning"), std::string::npos) << logText;
  EXPECT_NE(logText.find("no Secret Service"), std::string::npos) << logText;
  EXPECT_EQ(logText.find(testing::readFile(dir / "config/tessoruploader/store.key").substr(0, 64)), std::string::npos);

  // A later store finds the same key; a second Create keeps the first key.
  auto again = NewUserKeyStore()->Load();
  ASSERT_OK(again);
  EXPECT_EQ(**again, *made);
  EXPECT_EQ(*NewUserKeyStore()->Create(), *made);
}

TEST(KeyFile, WithoutXdgConfigHomeItLivesUnderHomeConfig) {
  TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", dir.path().c_str());
  EXPECT_EQ(*defaultKeyFile(), dir / ".config/tessoruploader/store.key");
}

TEST(KeyFile, ADamagedKeyFileIsAnErrorNotAKey) {
  TempDir dir;
  testing::writeFile(dir / "store.key", "not hex at all");
  UserKeyStoreOptions o;
  o.keyFile = dir / "store.key";
  o.useSecretService = false;
  EXPECT_FALSE(NewUserKeyStore(o)->Load().ok());
  ASSERT_EQ(::symlink((dir / "store.key").c_str(), (dir / "link.key").c_str()), 0);
  o.keyFile = dir / "link.key";
  EXPECT_FALSE(NewUserKeyStore(o)->Load().ok());
  // A FIFO without a writer in its place is refused at once instead of holding the start.
  ASSERT_EQ(::mkfifo((dir / "fifo.key").c_str(), 0600), 0);
  o.keyFile = dir / "fifo.key";
  EXPECT_FALSE(NewUserKeyStore(o)->Load().ok());
}

// A session bus of our own without any Secret Service on it: the Secret Service is tried first,
// answers at once that it is not there, and the key file takes the key.
TEST(KeyFile, ABusWithoutSecretServiceFallsBackWithoutWaiting) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "GLib's own threads synchronise in ways ThreadSanitizer cannot see";
#endif
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
  TempDir dir;
  std::string cmd = "dbus-daemon --session --fork --print-address=1 --print-pid=1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char addr[1024] = {0}, pidText[64] = {0};
  ASSERT_NE(::fgets(addr, sizeof addr, p), nullptr);
  ASSERT_NE(::fgets(pidText, sizeof pidText, p), nullptr);
  ::pclose(p);
  std::string address(addr);
  while (!address.empty() && address.back() == '\n') address.pop_back();
  pid_t pid = static_cast<pid_t>(std::atol(pidText));
  ASSERT_GT(pid, 0);

  {
    LogCapture logs(dir);
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    UserKeyStoreOptions o;
    o.keyFile = dir / "keys/store.key";
    o.secretServiceTimeout = std::chrono::milliseconds(3000);
    auto keys = NewUserKeyStore(o);
    auto loaded = keys->Load();
    ASSERT_OK(loaded);
    EXPECT_FALSE(loaded->has_value());
    auto made = keys->Create();
    ASSERT_OK(made);
    EXPECT_EQ(::access(o.keyFile.c_str(), F_OK), 0);
    EXPECT_NE(logs.text().find("no Secret Service"), std::string::npos) << logs.text();
    EXPECT_EQ(**keys->Load(), *made);
  }
  ::kill(pid, SIGTERM);
}

// The threads of this process with the given name.
size_t threadsNamed(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = testing::readFile(task.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    n += comm == name;
  }
  return n;
}

// A bus that takes the connection and never says a word: each Secret Service call is given up on
// after its bound and the key goes to the key file, and no call is left running once the key
// store is gone. The exit status of the scenario: 0 when all held.
int neverAnsweringBus() {
  TempDir dir;
  // Listening, never accepting: the connection is queued and nothing is ever read or sent.
  platform::UniqueFd bus(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir / "bus";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (!bus || ::bind(bus.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(bus.get(), 8) != 0)
    return 2;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str());
  UserKeyStoreOptions o;
  o.keyFile = dir / "keys/store.key";
  o.secretServiceTimeout = std::chrono::milliseconds(200);
  LogCapture logs(dir);
  log::global().setLevel(log::Level::Info);
  {
    auto keys = NewUserKeyStore(o);
    auto loaded = keys->Load();
    if (!loaded.ok() || loaded->has_value()) return 3;
    auto made = keys->Create();
    if (!made.ok() || ::access(o.keyFile.c_str(), F_OK) != 0) return 4;
    auto again = keys->Load();
    if (!again.ok() || *again != *made) return 5;
  }
  // Shows that the lookup ended because it was cancelled at the bound.
  std::fputs(logs.text().c_str(), stderr);
  return threadsNamed("secret-service") == 0 ? 0 : 6;
}

// In a process of its own, since GLib keeps its first session bus for good.
TEST(KeyFile, ABusThatNeverAnswersIsGivenUpOnAfterTheBound) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "GLib's own threads synchronise in ways ThreadSanitizer cannot see";
#endif
  struct Style {
    std::string old = GTEST_FLAG_GET(death_test_style);
    Style() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    ~Style() { GTEST_FLAG_SET(death_test_style, old); }
  } style;
  EXPECT_EXIT(::_exit(neverAnsweringBus()), ::testing::ExitedWithCode(0),
              "Secret Service lookup: Operation was cancelled");
}

}  // namespace
}  // namespace tessor::data::secret
