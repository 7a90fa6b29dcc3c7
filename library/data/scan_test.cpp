#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "lib/log.h"
#include "library/data/store_fixture_test.h"
#include "library/data/table.h"
#include "testing/assert.h"

extern char** environ;

namespace tessor::data {
namespace {

using testing::StoreTest;

class Walk : public StoreTest {
 protected:
  void add(const std::string& folder, bool makePlaylist = false, const std::string& name = "", bool cue = false) {
    ASSERT_OK(folders->AddFolder(folder, makePlaylist, name, cue));
    db->WaitForWalks();
  }
  std::vector<std::string> addedPaths() {
    std::vector<std::string> out;
    for (const auto& j : rec.pushes("upload.added")) out.push_back(j["path"]);
    return out;
  }
};

TEST_F(Walk, AdmitsRegularFilesBySupportedExtensionInWalkOrder) {
  open();
  const std::string m = dir / "music";
  testing::writeFile(m + "/b.mp3");
  testing::writeFile(m + "/A.FLAC");
  testing::writeFile(m + "/c.txt");
  testing::writeFile(m + "/track");
  testing::writeFile(m + "/track.");
  testing::writeFile(m + "/d.aifc");
  testing::writeFile(m + "/e.amr");
  testing::writeFile(m + "/sub/z.ogg", "12345");
  testing::writeFile(m + "/sub dir.flac/inner.opus");  // a directory named like audio
  ASSERT_EQ(::symlink((m + "/b.mp3").c_str(), (m + "/link.mp3").c_str()), 0);
  ASSERT_EQ(::mkfifo((m + "/pipe.mp3").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((m + "/sub").c_str(), (m + "/linked-dir").c_str()), 0);

  add(m);
  // Names in byte order: "sub" comes before "sub dir.flac".
  const std::vector<std::string> want = {m + "/A.FLAC", m + "/b.mp3", m + "/sub/z.ogg", m + "/sub dir.flac/inner.opus"};
  EXPECT_EQ(addedPaths(), want);
  EXPECT_EQ(rec.count(ebus::FileQueued), want.size());
  auto scanned = rec.pushes("data.folderScanned");
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(dumpJson(scanned[0]), dumpJson(Json{{"folder", m}, {"fileCount", 4}}));

  auto added = rec.pushes("upload.added");
  EXPECT_EQ(added[2]["status"], "pending");
  EXPECT_EQ(added[2]["rootDir"], m);
  EXPECT_EQ(added[2]["size"], 5);
  EXPECT_TRUE((*db->Folders())[0].IsScanned);

  // The queue gives the files back in the walk's order.
  for (const auto& p : want) {
    auto e = db->DequeueUploadItem();
    ASSERT_OK(e);
    ASSERT_TRUE(*e);
    EXPECT_EQ((*e)->Key, p);
    EXPECT_EQ((*e)->Data.Path, p);
  }
}

TEST_F(Walk, AddingAgainRequeuesOnlyFilesInError) {
  open();
  const std::string m = dir / "music";
  testing::writeFile(m + "/a.mp3");
  testing::writeFile(m + "/b.mp3");
  api->playlistResult = [] {
    ::api::v1::Playlist p;
    p.mutable_id()->set_id(std::string("\x5f\x1e\x0c\x9a\x2b\x3d\x4e\x5f\x60\x71\x82\x93", 12));
    return p;
  }();
  add(m, true);
  auto first = (*db->Folders())[0];
  EXPECT_EQ(first.PlaylistId, "5f1e0c9a2b3d4e5f60718293");
  EXPECT_EQ(first.PlaylistName, "music");  // named after the folder

  // a.mp3 was taken and failed; b.mp3 is still waiting.
  auto taken = db->DequeueUploadItem();
  ASSERT_OK(taken);
  ASSERT_TRUE(*taken);
  ASSERT_EQ((*taken)->Key, m + "/a.mp3");
  ASSERT_OK(db->SetFileStatus(m + "/a.mp3", FileStatus::Error));
  rec.clear();

  add(m, true, "ignored");
  EXPECT_TRUE(addedPaths().empty());
  EXPECT_EQ(rec.count(ebus::FileQueued), 2u);
  auto scanned = rec.pushes("data.folderScanned");
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0]["fileCount"], 2);  // already recorded files count too
  EXPECT_EQ(db->GetFile(m + "/a.mp3")->Status, FileStatus::Pending);
  EXPECT_EQ(*db->UploadItemsCount(), 2u);
  auto second = (*db->Folders())[0];
  EXPECT_EQ(second.PlaylistId, first.PlaylistId);
  EXPECT_EQ(second.PlaylistName, "music");
  EXPECT_EQ(second.LastModified, first.LastModified);
  std::lock_guard l(api->mu);
  ASSERT_EQ(api->playlistRequests.size(), 1u);
  EXPECT_EQ(api->playlistRequests[0].data().name(), "music");
  // Files carry the folder's playlist.
  EXPECT_EQ(db->GetFile(m + "/b.mp3")->PlaylistID, "5f1e0c9a2b3d4e5f60718293");
}

TEST_F(Walk, AFileInErrorWithoutQueueEntryIsQueuedAgain) {
  open();
  const std::string m = dir / "music";
  testing::writeFile(m + "/a.mp3");
  add(m);
  ASSERT_OK(db->SetFileStatus(m + "/a.mp3", FileStatus::Error));
  ASSERT_OK(db->DeleteUploadItem(m + "/a.mp3"));
  add(m);
  EXPECT_EQ(*db->UploadItemsCount(), 1u);
  auto e = db->DequeueUploadItem();
  ASSERT_OK(e);
  ASSERT_TRUE(*e);
  EXPECT_EQ((*e)->Key, m + "/a.mp3");
}

TEST_F(Walk, AFailedPlaylistStillAddsTheFolder) {
  open();
  testing::writeFile(dir / "music/a.mp3");
  api->playlistResult = Error("rpc error: code = Unavailable desc = no route");
  add(dir / "music", true, "Mix");
  auto folders = db->Folders();
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ((*folders)[0].PlaylistId, "");
  EXPECT_EQ((*folders)[0].PlaylistName, "Mix");
  auto r = reportsSeen();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], "could not create playlist 'Mix': rpc error: code = Unavailable desc = no route");

  // A reply without an id.
  api->playlistResult = ::api::v1::Playlist();
  testing::writeFile(dir / "other/a.mp3");
  add(dir / "other", true, "");
  EXPECT_EQ(reportsSeen().back(), "play list created but playlistId is empty");
  EXPECT_EQ(db->FolderFiles(dir / "other")->size(), 1u);
}

TEST_F(Walk, AMissingFolderEndsWithNoFiles) {
  open();
  add(dir / "nowhere");
  auto scanned = rec.pushes("data.folderScanned");
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0]["fileCount"], 0);
  EXPECT_EQ(scanned[0]["folder"], dir / "nowhere");
  EXPECT_EQ(rec.count(ebus::FileQueued), 0u);
}

TEST_F(Walk, AFolderChosenThroughALinkIsWalked) {
  open();
  testing::writeFile(dir / "real/a.mp3");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);
  add(dir / "alias/");
  EXPECT_EQ(addedPaths(), std::vector<std::string>{dir / "alias/a.mp3"});
  EXPECT_EQ((*db->Folders())[0].Path, dir / "alias");
}

TEST_F(Walk, AFolderRemovedDuringItsWalkStaysRemoved) {
  Options o = options();
  o.walkBatch = 1;
  ASSERT_TRUE(open(o));
  const std::string m = dir / "music";
  for (int i = 0; i < 20; ++i) testing::writeFile(m + "/" + std::to_string(100 + i) + ".mp3");

  // Removes the folder as soon as the walk announces its first file, on the walk's own task.
  struct Remover : ebus::Subscriber {
    DB* db;
    std::string folder;
    bool done = false;
    void Receive(ebus::Event) override {
      if (done) return;
      done = true;
      EXPECT_OK(db->DeleteFolder(folder));
    }
  } remover;
  remover.db = db.get();
  remover.folder = m;
  bus.Subscribe(&remover, 0, {ebus::FileQueued});
  add(m);
  bus.Unsubscribe(&remover);
  EXPECT_TRUE(db->Folders()->empty());
  EXPECT_TRUE(db->Files()->empty());
  EXPECT_EQ(*db->UploadItemsCount(), 0u);
  EXPECT_TRUE(rec.pushes("data.folderScanned").empty());
  EXPECT_EQ(rec.count(ebus::FileQueued), 1u);
}

TEST_F(Walk, ManyFilesAreRecordedInBatches) {
  Options o = options();
  o.walkBatch = 7;
  ASSERT_TRUE(open(o));
  const std::string m = dir / "music";
  for (int i = 0; i < 100; ++i) testing::writeFile(m + "/" + std::to_string(1000 + i) + ".mp3");
  add(m);
  EXPECT_EQ(addedPaths().size(), 100u);
  EXPECT_EQ(rec.count(ebus::FileQueued), 100u);
  EXPECT_EQ(addedPaths().front(), m + "/1000.mp3");
  EXPECT_EQ(addedPaths().back(), m + "/1099.mp3");
  EXPECT_EQ(*db->UploadItemsCount(), 100u);
}

// A store that cannot take the walk's records (a full disk, or here a map that may not grow): the
// files that were recorded keep their queue entries, the log says at warning level what was lost,
// and the folder is not marked scanned, though the window still learns that the walk ended.
TEST_F(Walk, AWalkThatCannotRecordItsFilesSaysSoAndLeavesTheFolderNotScanned) {
  Options o = options();
  o.initialMapSize = o.maxMapSize = 256 << 10;
  o.walkBatch = 20;
  ASSERT_TRUE(open(o));
  const std::string m = dir / "music";
  const std::string longName(120, 'n');
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) testing::writeFile(m + "/" + std::to_string(10000 + i) + longName + ".mp3");

  testing::TempDir logDir;
  testing::LogCapture logs(logDir);
  log::global().setLevel(log::Level::Warning);  // the uploader's level
  add(m);
  const std::string text = logs.text();

  auto files = db->Files();
  ASSERT_OK(files);
  EXPECT_LT(files->size(), size_t{kFiles}) << "the store took every record: the test proves nothing";
  EXPECT_EQ(*db->UploadItemsCount(), files->size());
  const std::string lost = std::to_string(kFiles - files->size());
  const std::string warning = "level=warning msg=\"folder '" + m + "' was not fully scanned: " + lost +
                              " of 2000 files could not be recorded: ";
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_NE(text.find("MDB_MAP_FULL"), std::string::npos) << text;

  EXPECT_FALSE((*db->Folders())[0].IsScanned);
  auto scanned = rec.pushes("data.folderScanned");
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0]["fileCount"], kFiles);
  EXPECT_EQ(addedPaths().size(), files->size());
  EXPECT_EQ(rec.count(ebus::FileQueued), size_t{kFiles});
}

TEST_F(Walk, TwoWalksOfOneFolderRecordEachFileOnce) {
  open();
  const std::string m = dir / "music";
  for (int i = 0; i < 50; ++i) testing::writeFile(m + "/" + std::to_string(i) + ".mp3");
  ASSERT_OK(folders->AddFolder(m, false, "", false));
  ASSERT_OK(folders->AddFolder(m, false, "", false));
  db->WaitForWalks();
  EXPECT_EQ(addedPaths().size(), 50u);
  EXPECT_EQ(rec.count(ebus::FileQueued), 100u);
  EXPECT_EQ(*db->UploadItemsCount(), 50u);
  EXPECT_EQ(rec.pushes("data.folderScanned").size(), 2u);
}

// ---- a walk killed half-way ----

// A store of its own in `base`, as both processes of the crash test open it.
Options crashOptions(const std::string& base, ebus::Bus& bus, rpc::Registry& registry) {
  Options o;
  o.bus = &bus;
  secret::UserKeyStoreOptions ko;
  ko.keyFile = base + "/store.key";
  ko.useSecretService = false;
  o.keys = secret::NewUserKeyStore(ko);
  return o;
}

// Runs inside a child process started by the test below: walks a large folder and tells the
// parent through a pipe once part of it is recorded; the parent then kills it.
TEST(StoreCrashChild, Walk) {
  const char* dirEnv = std::getenv("TESSOR_CRASH_DIR");
  if (dirEnv == nullptr) GTEST_SKIP() << "runs only as the child of StoreCrash";
  std::string base = dirEnv;
  ebus::Bus bus;
  rpc::Registry registry;
  Options o = crashOptions(base, bus, registry);
  // One commit per file, so the kill lands in the middle of the walk's writes.
  o.walkBatch = 1;
  auto db = DB::Open(base + "/db", o);
  ASSERT_OK(db);
  struct Signal : ebus::Subscriber {
    std::atomic<int> n{0};
    void Receive(ebus::Event) override {
      if (++n == 300) (void)!::write(3, "x", 1);
    }
  } signal;
  bus.Subscribe(&signal, 0, {ebus::FileQueued});
  ASSERT_OK((*db)->AddFolder(Folder{base + "/music", "", "", std::chrono::system_clock::now(), false, false}));
  (*db)->WaitForWalks();
  (void)!::write(3, "x", 1);
  // The parent kills this process before it gets here in all but the slowest runs.
  ::pause();
}

// Starts this test program as a child running `childTest` with TESSOR_CRASH_DIR set to `dir`,
// waits for its sign on descriptor 3 and kills it.
void runUntilSignalThenKill(const std::string& dir, const std::string& childTest) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The child gets the write end as descriptor 3 and nothing else of ours.
  int writeEnd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, writeEnd, 3);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("TESSOR_CRASH_DIR=" + dir);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=" + childTest;
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(writeEnd);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  };
  pollfd pfd{fds[0], POLLIN, 0};
  {
    Reaper reaper{pid};
    ASSERT_EQ(::poll(&pfd, 1, 60000), 1) << "the child never got going";
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1) << "the child ended early";
  }
  ::close(fds[0]);
}

TEST(StoreCrash, AKilledWalkLeavesAConsistentStore) {
  testing::TempDir dir;
  for (int i = 0; i < 3000; ++i) testing::writeFile(dir / ("music/" + std::to_string(10000 + i) + ".mp3"));
  ASSERT_NO_FATAL_FAILURE(runUntilSignalThenKill(dir.path(), "StoreCrashChild.Walk"));

  ebus::Bus bus;
  rpc::Registry registry;
  auto db = DB::Open(dir / "db", crashOptions(dir.path(), bus, registry));
  ASSERT_OK(db);
  auto files = (*db)->Files();
  ASSERT_OK(files);
  EXPECT_GE(files->size(), 300u);
  EXPECT_LT(files->size(), 3000u) << "the walk ended before the kill";
  // Every file has its queue entry, and every entry its file.
  EXPECT_EQ(*(*db)->UploadItemsCount(), files->size());
  size_t taken = 0;
  while (true) {
    auto e = (*db)->DequeueUploadItem();
    ASSERT_OK(e);
    if (!*e) break;
    ++taken;
    EXPECT_TRUE((*db)->GetFile((*e)->Key).ok()) << (*e)->Key;
  }
  EXPECT_EQ(taken, files->size());
  (void)(*db)->Close();
}

// ---- a dequeue cut short ----

// Runs inside a child process started by the test below: queues three files, keeps a copy of the
// file as a machine that stops at once would leave it (everything so far was synced), takes the
// oldest entry, whose mark lives only in the process, and waits to be killed.
TEST(StoreCrashChild, Dequeue) {
  const char* dirEnv = std::getenv("TESSOR_CRASH_DIR");
  if (dirEnv == nullptr) GTEST_SKIP() << "runs only as the child of StoreCrash";
  std::string base = dirEnv;
  ebus::Bus bus;
  rpc::Registry registry;
  auto db = DB::Open(base + "/db", crashOptions(base, bus, registry));
  ASSERT_OK(db);
  for (const char* p : {"/m/a", "/m/b", "/m/c"}) ASSERT_OK((*db)->EnqueueUploadItem(p, testing::file(p)));
  std::filesystem::copy_file(base + "/db/data", base + "/synced");
  auto e = (*db)->DequeueUploadItem();
  ASSERT_OK(e);
  ASSERT_TRUE(*e);
  ASSERT_EQ((*e)->Key, "/m/a");
  (void)!::write(3, "x", 1);
  ::pause();
}

TEST(StoreCrash, ATakenMarkLostInACrashOnlyLeavesTheEntryWaiting) {
  testing::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(runUntilSignalThenKill(dir.path(), "StoreCrashChild.Dequeue"));

  // The file the killed process left, and the file as a machine that stopped would have left it:
  // either way the queue is whole and the taken entry waits again, first in line, before and
  // after the start makes taken entries waiting again.
  for (const char* file : {"db/data", "synced"}) {
    SCOPED_TRACE(file);
    testing::TempDir copy;
    ASSERT_EQ(::mkdir((copy / "db").c_str(), 0700), 0);
    std::filesystem::copy_file(dir / file, copy / "db/data");
    ebus::Bus bus;
    rpc::Registry registry;
    auto db = DB::Open(copy / "db", crashOptions(copy.path(), bus, registry));
    ASSERT_OK(db);
    EXPECT_EQ(*(*db)->UploadItemsCount(), 3u);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "as opened" : "after the reset");
      std::vector<std::string> order;
      for (;;) {
        auto e = (*db)->DequeueUploadItem();
        ASSERT_OK(e);
        if (!*e) break;
        order.push_back((*e)->Key);
      }
      EXPECT_EQ(order, (std::vector<std::string>{"/m/a", "/m/b", "/m/c"}));
      ASSERT_OK((*db)->ResetQueueItemsStatus());
    }
    (void)(*db)->Close();
  }
}

// ---- a walk by a user who may not read every directory ----

// Root reads every directory, so when the suite runs as root the walk runs in a child process that
// has given root up for this user.
constexpr uid_t kUnprivileged = 65534;  // nobody

// Walks `base`/music, which holds a directory its user may not list, in a store in `base`.
void walkPastAnUnreadableDirectory(const std::string& base) {
  testing::writeFile(base + "/music/a.mp3");
  testing::writeFile(base + "/music/locked/b.mp3");
  const std::string locked = base + "/music/locked";
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0) << std::strerror(errno);
  struct Unlock {
    std::string path;
    ~Unlock() { ::chmod(path.c_str(), 0755); }
  } unlock{locked};
  // What the test is about: this user cannot list the directory.
  int fd = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int err = errno;
  if (fd >= 0) ::close(fd);
  ASSERT_LT(fd, 0) << "uid " << ::geteuid() << " reads the locked directory: the walk would meet none";
  ASSERT_EQ(err, EACCES);

  ebus::Bus bus;
  rpc::Registry registry;
  testing::Recorder rec;
  bus.Subscribe(&rec, 0, {ebus::UIMessage, ebus::FileQueued});
  {
    auto db = DB::Open(base + "/db", crashOptions(base, bus, registry));
    ASSERT_OK(db);
    EXPECT_OK((*db)->AddFolder(Folder{base + "/music", "", "", std::chrono::system_clock::now(), false, false}));
    (*db)->WaitForWalks();
    EXPECT_OK((*db)->Close());
  }
  bus.Unsubscribe(&rec);
  std::vector<std::string> added;
  for (const auto& j : rec.pushes("upload.added")) added.push_back(j["path"]);
  EXPECT_EQ(added, std::vector<std::string>{base + "/music/a.mp3"});
  EXPECT_EQ(rec.count(ebus::FileQueued), 1u);
  auto scanned = rec.pushes("data.folderScanned");
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0]["fileCount"], 1);
}

// Runs inside the child process started by the test below, which names its directory.
TEST(StoreUnprivilegedChild, Walk) {
  const char* base = std::getenv("TESSOR_UNPRIVILEGED_DIR");
  if (base == nullptr) GTEST_SKIP() << "runs only as the child of Walk.AnUnreadableSubdirectoryContributesNothing";
  if (::geteuid() == 0) {
    ASSERT_EQ(::setgroups(0, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::setgid(kUnprivileged), 0) << std::strerror(errno);
    ASSERT_EQ(::setuid(kUnprivileged), 0) << std::strerror(errno);
  }
  ASSERT_NE(::geteuid(), 0u);
  walkPastAnUnreadableDirectory(base);
  // Tells the parent the walk was checked to the end (a child that ran no test also exits with 0).
  if (!::testing::Test::HasFailure()) testing::writeFile(std::string(base) + "/checked");
}

TEST_F(Walk, AnUnreadableSubdirectoryContributesNothing) {
  if (::geteuid() != 0) {
    walkPastAnUnreadableDirectory(dir.path());
    return;
  }
  ASSERT_EQ(::chown(dir.path().c_str(), kUnprivileged, kUnprivileged), 0) << std::strerror(errno);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("TESSOR_UNPRIVILEGED_DIR=" + dir.path());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=StoreUnprivilegedChild.Walk";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended with status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are in its output above";
  EXPECT_TRUE(std::filesystem::exists(dir / "checked")) << "the child never walked the folder as uid " << kUnprivileged;
}

}  // namespace
}  // namespace tessor::data
