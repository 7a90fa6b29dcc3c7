#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "lib/log.h"
#include "library/data/fakes_test.h"
#include "library/data/secret.h"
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

}  // namespace
}  // namespace tessor::data::secret
