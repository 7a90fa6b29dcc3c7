#include "library/data/kv.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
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

// A scan can go on after a given key, there or not (a long read resumed in a new transaction).
TEST(KvStore, AScanAfterAKeyStartsWithTheNextOne) {
  TempDir dir;
  auto s = Store::Open(dir / "data", opts());
  ASSERT_OK(s);
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_OK(put(**s, k, "v"));
  struct Case {
    std::optional<std::string> after;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "abcd"}, {"b", "cd"}, {"bb", "cd"}, {"0", "abcd"}, {"d", ""}, {"z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.value_or("(none)"));
    std::string seen;
    ASSERT_OK((*s)->View([&](Txn& tx) {
      return tx.ScanAfter("A", c.after, [&](std::string_view k, std::string_view) -> Result<Txn::Step> {
        seen += k;
        return Txn::Step{};
      });
    }));
    EXPECT_EQ(seen, c.seen);
  }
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

// A store file's bytes, with just enough of LMDB's page layout to damage chosen pages.
struct PageFile {
  static constexpr size_t kPage = 4096;
  static constexpr size_t kHeader = 16;  // page number, pad, flags, lower, upper
  std::string bytes;

  uint64_t u64(size_t at) const {
    uint64_t v = 0;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
  }
  void setU64(size_t at, uint64_t v) { std::memcpy(bytes.data() + at, &v, 8); }
  uint16_t u16(size_t at) const {
    uint16_t v = 0;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  }
  void setU16(size_t at, uint16_t v) { std::memcpy(bytes.data() + at, &v, 2); }

  // The header (meta page) with the higher transaction id; offsets inside it: the main tree's
  // record at 72 (its root at +40), the last page at 120, the transaction id at 128.
  size_t meta() const {
    size_t a = kHeader, b = kPage + kHeader;
    return u64(a + 128) >= u64(b + 128) ? a : b;
  }
  size_t mainRootField() const { return meta() + 72 + 40; }
  uint64_t lastPage() const { return u64(meta() + 120); }
  // Where the root of a bucket is written: its record is a node of the main tree's (one-page)
  // root.
  size_t bucketRootField(std::string_view name) const {
    size_t page = u64(mainRootField()) * kPage;
    size_t keys = (u16(page + 12) - kHeader) / 2;
    for (size_t i = 0; i < keys; ++i) {
      size_t node = page + u16(page + kHeader + 2 * i);
      size_t keySize = u16(node + 6);
      if (std::string_view(bytes).substr(node + 8, keySize) == name) return node + 8 + keySize + 40;
    }
    ADD_FAILURE() << "no bucket " << name;
    return 0;
  }
  // Page `n` as a leaf of one entry whose node lies `nodeAt` bytes into the page; the entry
  // holds a one-byte key and a value of `valueSize` bytes.
  void leaf(uint64_t n, uint16_t nodeAt, uint32_t valueSize = 1) {
    size_t page = n * kPage;
    setU16(page + 10, 0x02);
    setU16(page + 12, kHeader + 2);
    setU16(page + 14, nodeAt < kPage ? nodeAt : kPage - 16);
    setU16(page + kHeader, nodeAt);
    if (size_t node = page + nodeAt; node + 10 <= bytes.size()) {
      setU16(node, static_cast<uint16_t>(valueSize & 0xffff));
      setU16(node + 2, static_cast<uint16_t>(valueSize >> 16));
      setU16(node + 4, 0);
      setU16(node + 6, 1);
      bytes[node + 8] = 'k';
    }
  }
  // Page `n` as a branch of two entries, both pointing at page `child`.
  void branch(uint64_t n, uint64_t child) {
    size_t page = n * kPage;
    setU16(page + 10, 0x01);
    setU16(page + 12, kHeader + 4);
    setU16(page + 14, kPage - 32);
    for (int i = 0; i < 2; ++i) {
      size_t at = kPage - 16 * (i + 1), node = page + at;
      setU16(page + kHeader + 2 * i, static_cast<uint16_t>(at));
      setU16(node, static_cast<uint16_t>(child));
      setU16(node + 2, static_cast<uint16_t>(child >> 16));
      setU16(node + 4, static_cast<uint16_t>(child >> 32));
      setU16(node + 6, i == 0 ? 0 : 1);
      bytes[node + 8] = 'z';
    }
  }
};

// The store's error for damage, or LMDB's own for a page number past the last page (it bounds
// those itself).
bool damaged(const Error& e) { return isDamaged(e) || e.is(ErrorDomain::Store, MDB_PAGE_NOTFOUND); }

// Reads every byte of what the store handed out, as a caller decoding it would.
void touch(std::string_view bytes) {
  static volatile unsigned char sink = 0;
  for (char ch : bytes) sink = sink ^ static_cast<unsigned char>(ch);
}

// A store of a few hundred records in "A" and one in "B", left on disk as its bytes.
PageFile soundStore(const TempDir& dir) {
  {
    auto s = Store::Open(dir / "sound", opts());
    EXPECT_OK(s);
    EXPECT_OK((*s)->Update([](Txn& tx) -> Status {
      for (int i = 0; i < 300; ++i) TRY(tx.Put("A", fmt::format("k{:03}", i), std::string(100, 'v')));
      return tx.Put("B", "b", "kept");
    }));
  }
  return PageFile{testing::readFile(dir / "sound")};
}

// Damage LMDB would follow out of the file: the opening fails with the store's error and the
// process goes on, whatever the damage, with no page past the file's end read.
TEST(KvStore, DamageThatLeadsOutOfTheFileFailsTheOpening) {
  TempDir dir;
  const PageFile sound = soundStore(dir);
  const uint64_t last = sound.lastPage();
  struct Case {
    std::string name;
    std::function<void(PageFile&)> damage;
  };
  const std::vector<Case> cases = {
      {"pages of random bytes (a store found so)",
       [](PageFile& f) {
         f.bytes = testing::readFile(TESSOR_SOURCE_DIR "/library/data/testdata/store-random-pages.data");
       }},
      {"the main tree's root holds an entry past the file's end",
       [&](PageFile& f) {
         f.setU64(f.mainRootField(), last);  // the last page, so that the entry lies beyond it
         f.leaf(last, 0xfff0);
       }},
      {"the main tree's root leads to a page far past the map",
       [](PageFile& f) { f.branch(f.u64(f.mainRootField()), uint64_t{1} << 36); }},
      {"the newest header names a root past the file's end",
       [&](PageFile& f) { f.setU64(f.mainRootField(), last + 100); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageFile f = sound;
    c.damage(f);
    testing::writeFile(dir / "data", f.bytes);
    auto s = Store::Open(dir / "data", opts());
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(damaged(s.error())) << s.error().message();
  }
}

// Damage inside a bucket shows only when that bucket is read: each later read or write of it
// fails with the damaged error instead of ending the process, and a compaction copies nothing.
TEST(KvStore, DamageInABucketFailsItsReadsAndWrites) {
  TempDir dir;
  const PageFile sound = soundStore(dir);
  const uint64_t last = sound.lastPage();
  struct Damage {
    std::string name;
    std::function<void(PageFile&)> apply;
    bool writeReadsIt;  // whether a write to the bucket reads the damaged bytes
  };
  // The bucket's root moves to the file's last page, so that what lies beyond it is past the end.
  const std::vector<Damage> damages = {
      {"an entry past the file's end",
       [&](PageFile& f) {
         f.setU64(f.bucketRootField("A"), last);
         f.leaf(last, 0xfff0);
       },
       true},
      {"a value running past the file's end",
       [&](PageFile& f) {
         f.setU64(f.bucketRootField("A"), last);
         f.leaf(last, 64, 0x00ffffff);
       },
       false},
      {"a branch to a page past the map",
       [](PageFile& f) { f.branch(f.u64(f.bucketRootField("A")), uint64_t{1} << 36); }, true},
  };
  struct Op {
    std::string name;
    std::function<Status(Store&)> run;
  };
  const std::vector<Op> ops = {
      {"scan",
       [](Store& s) {
         return s.View([](Txn& tx) {
           return tx.Scan("A", [&](std::string_view k, std::string_view v) -> Result<Txn::Step> {
             touch(k);
             touch(v);
             return Txn::Step{};
           });
         });
       }},
      {"get",
       [](Store& s) {
         return s.View([](Txn& tx) -> Status {
           ASSIGN_OR_RETURN(auto v, tx.Get("A", "k"));
           if (v) touch(*v);
           return Status::Ok();
         });
       }},
      {"put", [](Store& s) { return s.Update([](Txn& tx) { return tx.Put("A", "k150x", "new"); }); }},
      {"compact", [](Store& s) { return s.Compact(); }},
  };
  for (const auto& d : damages) {
    for (const auto& op : ops) {
      if (op.name == "put" && !d.writeReadsIt) continue;
      SCOPED_TRACE(d.name + ", " + op.name);
      PageFile f = sound;
      d.apply(f);
      testing::writeFile(dir / "data", f.bytes);
      auto s = Store::Open(dir / "data", opts());
      ASSERT_OK(s);
      Status st = op.run(**s);
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(damaged(st.error())) << st.error().message();
      EXPECT_EQ(testing::readFile(dir / "data"), f.bytes);  // nothing was written
      EXPECT_NE(::access((dir / "data.compact").c_str(), F_OK), 0);
    }
  }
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
