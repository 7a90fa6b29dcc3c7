#include "library/data/kv.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stop_token>

#include "library/data/fakes_test.h"
#include "testing/assert.h"

namespace tessor::data::kv {
namespace {

using testing::FakeClock;
using testing::TempDir;

Options opts(std::shared_ptr<Clock> clock = nullptr) {
  Options o;
  o.buckets = {"A", "B"};
  o.clock = std::move(clock);
  return o;
}

Status put(Store& s, std::string k, std::string v) {
  return s.Update([&](Txn& tx) { return tx.Put("A", k, v); });
}

std::optional<std::string> get(Store& s, std::string k) {
  std::optional<std::string> out;
  EXPECT_OK(s.View([&](Txn& tx) -> Status {
    ASSIGN_OR_RETURN(auto v, tx.Get("A", k));
    if (v) out = std::string(*v);
    return Status::Ok();
  }));
  return out;
}

TEST(KvStore, ALockedFileFailsAfterTheLockWait) {
  TempDir dir;
  auto first = Store::Open(dir / "data", opts());
  ASSERT_OK(first);

  auto clock = std::make_shared<FakeClock>();
  auto second = Store::Open(dir / "data", opts(clock));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "timeout");
  EXPECT_EQ(clock->slept(), std::chrono::seconds(5));
}

TEST(KvStore, TheLockWaitEndsAtAStop) {
  TempDir dir;
  auto first = Store::Open(dir / "data", opts());
  ASSERT_OK(first);

  auto clock = std::make_shared<FakeClock>();
  std::stop_source stop;
  clock->onSleep = [&](Clock::Duration) { stop.request_stop(); };
  Options o = opts(clock);
  o.stop = stop.get_token();
  auto second = Store::Open(dir / "data", o);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "interrupted");
  EXPECT_TRUE(second.error().is(ErrorDomain::Errno, ECANCELED));
  EXPECT_EQ(clock->slept(), std::chrono::milliseconds(50));
}

TEST(KvStore, TheLockIsTakenOnceTheHolderLetsGo) {
  TempDir dir;
  auto first = Store::Open(dir / "data", opts());
  ASSERT_OK(first);
  ASSERT_OK(put(**first, "k", "v"));

  auto clock = std::make_shared<FakeClock>();
  clock->onSleep = [&](Clock::Duration total) {
    if (total >= std::chrono::seconds(2) && *first) (void)(*first)->Close();
  };
  auto second = Store::Open(dir / "data", opts(clock));
  ASSERT_OK(second);
  EXPECT_EQ(clock->slept(), std::chrono::seconds(2));
  EXPECT_EQ(get(**second, "k"), "v");
}

TEST(KvStore, FileIsPrivateAndItsDescriptorsCloseOnExec) {
  TempDir dir;
  auto s = Store::Open(dir / "data", opts());
  ASSERT_OK(s);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No lock file of LMDB's own beside it.
  EXPECT_NE(::access((dir / "data-lock").c_str(), F_OK), 0);

  int found = 0;
  DIR* d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::string(target) != dir / "data") continue;
    ++found;
    EXPECT_TRUE(::fcntl(std::stoi(e->d_name), F_GETFD) & FD_CLOEXEC) << "fd " << e->d_name;
  }
  ::closedir(d);
  EXPECT_GE(found, 1);
}

TEST(KvStore, TheMapGrowsWhenFull) {
  TempDir dir;
  Options o = opts();
  o.initialMapSize = 64 << 10;
  auto s = Store::Open(dir / "data", o);
  ASSERT_OK(s);
  size_t before = (*s)->mapSize();
  int hooks = 0;
  // One transaction larger than the whole first map: it is run again after the map grew, and
  // its commit hook runs once.
  Status st = (*s)->Update([&](Txn& tx) -> Status {
    for (int i = 0; i < 500; ++i) TRY(tx.Put("A", "key" + std::to_string(i), std::string(1000, 'v')));
    tx.OnCommit([&] { ++hooks; });
    return Status::Ok();
  });
  ASSERT_OK(st);
  EXPECT_GT((*s)->mapSize(), before);
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(get(**s, "key499"), std::string(1000, 'v'));
}

TEST(KvStore, AFailedTransactionLeavesNothingAndRunsNoHooks) {
  TempDir dir;
  auto s = Store::Open(dir / "data", opts());
  ASSERT_OK(s);
  bool hook = false;
  Status st = (*s)->Update([&](Txn& tx) -> Status {
    TRY(tx.Put("A", "k", "v"));
    tx.OnCommit([&] { hook = true; });
    return Error("no");
  });
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(hook);
  EXPECT_EQ(get(**s, "k"), std::nullopt);
  // The results of the record layer's own outcomes carry their codes.
  ASSERT_OK(put(**s, "k", "v"));
  Status again = (*s)->Update([](Txn& tx) { return tx.Put("A", "k", "w", true); });
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(ErrorDomain::Store, kExists));
  Status gone = (*s)->Update([](Txn& tx) { return tx.Del("A", "nope"); });
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(isNotFound(gone.error()));
  Status longKey = (*s)->Update([](Txn& tx) { return tx.Put("A", std::string(600, 'k'), "v"); });
  EXPECT_FALSE(longKey.ok());
}

TEST(KvStore, ScanDeletesAndReplacesInPlace) {
  TempDir dir;
  auto s = Store::Open(dir / "data", opts());
  ASSERT_OK(s);
  for (int i = 0; i < 10; ++i) ASSERT_OK(put(**s, "k" + std::to_string(i), "v"));
  ASSERT_OK((*s)->Update([](Txn& tx) {
    return tx.Scan("A", [](std::string_view k, std::string_view) -> Result<Txn::Step> {
      int i = k.back() - '0';
      if (i % 2 == 0) return Txn::Step{Txn::Step::Delete, {}};
      return Txn::Step{Txn::Step::Replace, "odd"};
    });
  }));
  std::vector<std::string> seen;
  ASSERT_OK((*s)->View([&](Txn& tx) {
    return tx.Scan("A", [&](std::string_view k, std::string_view v) -> Result<Txn::Step> {
      seen.push_back(std::string(k) + "=" + std::string(v));
      return Txn::Step{};
    });
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"k1=odd", "k3=odd", "k5=odd", "k7=odd", "k9=odd"}));
}

TEST(KvStore, ABackwardScanReadsFromTheLastKeyAndOnlyReads) {
  TempDir dir;
  auto s = Store::Open(dir / "data", opts());
  ASSERT_OK(s);
  for (int i = 0; i < 5; ++i) ASSERT_OK(put(**s, "k" + std::to_string(i), "v"));
  std::vector<std::string> seen;
  ASSERT_OK((*s)->View([&](Txn& tx) {
    return tx.ScanBackwards("A", [&](std::string_view k, std::string_view) -> Result<Txn::Step> {
      seen.emplace_back(k);
      if (k == "k1") return Txn::Step{Txn::Step::Stop, {}};
      return Txn::Step{};
    });
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"k4", "k3", "k2", "k1"}));
  Status del = (*s)->Update([](Txn& tx) {
    return tx.ScanBackwards("A", [](std::string_view, std::string_view) -> Result<Txn::Step> {
      return Txn::Step{Txn::Step::Delete, {}};
    });
  });
  EXPECT_FALSE(del.ok());
  size_t left = 0;
  ASSERT_OK((*s)->View([&](Txn& tx) -> Status {
    ASSIGN_OR_RETURN(left, tx.Count("A"));
    return Status::Ok();
  }));
  EXPECT_EQ(left, 5u);
}

TEST(KvStore, DamagedFilesAreRefusedWithAnError) {
  TempDir dir;
  // Not an LMDB file at all.
  testing::writeFile(dir / "random", std::string(8192, '\x5a'));
  auto r = Store::Open(dir / "random", opts());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("MDB_INVALID"), std::string::npos) << r.error().message();

  // A store cut short: its header names pages the file no longer has.
  {
    auto s = Store::Open(dir / "data", opts());
    ASSERT_OK(s);
    for (int i = 0; i < 200; ++i) ASSERT_OK(put(**s, "k" + std::to_string(i), std::string(500, 'v')));
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
  ASSERT_EQ(::truncate((dir / "data").c_str(), st.st_size / 2), 0);
  auto t = Store::Open(dir / "data", opts());
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().message().find("damaged"), std::string::npos) << t.error().message();

  // A tiny file.
  testing::writeFile(dir / "tiny", "abc");
  EXPECT_FALSE(Store::Open(dir / "tiny", opts()).ok());
}

TEST(KvStore, CompactDropsTheBytesOfRemovedValues) {
  TempDir dir;
  auto s = Store::Open(dir / "data", opts());
  ASSERT_OK(s);
  const std::string secret = "SECRET-VALUE-0123456789";
  ASSERT_OK(put(**s, "k", secret));
  ASSERT_OK(put(**s, "k", "plain"));
  ASSERT_OK(put(**s, "other", "kept"));
  EXPECT_NE(testing::readFile(dir / "data").find(secret), std::string::npos);

  ASSERT_OK((*s)->Compact());
  EXPECT_EQ(testing::readFile(dir / "data").find(secret), std::string::npos);
  EXPECT_EQ(get(**s, "k"), "plain");
  EXPECT_EQ(get(**s, "other"), "kept");
  EXPECT_NE(::access((dir / "data.compact").c_str(), F_OK), 0);

  // Still the only holder of the file's lock, and still writable.
  auto clock = std::make_shared<FakeClock>();
  EXPECT_FALSE(Store::Open(dir / "data", opts(clock)).ok());
  ASSERT_OK(put(**s, "after", "x"));
  ASSERT_OK((*s)->Close());
  auto reopened = Store::Open(dir / "data", opts());
  ASSERT_OK(reopened);
  EXPECT_EQ(get(**reopened, "after"), "x");
}

}  // namespace
}  // namespace tessor::data::kv
