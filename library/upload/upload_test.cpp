// The pipeline against a real store, a file cloud on 127.0.0.1 and a recorded library service:
// a folder's road from the queue to each file's status, start-up, sign-in and sign-out.

#include "library/upload/upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>

#include "cloud/rarezadozad/client.h"
#include "library/data/store_fixture_test.h"
#include "library/upload/fakes_test.h"
#include "library/uploader/fakes_test.h"
#include "media/testutil/media_testutil.h"
#include "testing/assert.h"
#include "testing/bounds.h"
#include "testing/event_loop.h"
#include "testing/file_cloud.h"
#include "testing/json_service.h"
#include "testing/pki.h"

namespace tessor::upload {
namespace {

using data::FileStatus;
using testing::FileCloud;

// A clock whose waits last until their stop token ends them (bounded): a task waiting after a
// refused chunk stays in its upload until it is cancelled.
class HoldingClock final : public Clock {
 public:
  TimePoint now() override { return {}; }
  std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
  bool sleepFor(Duration, std::stop_token stop = {}) override {
    std::unique_lock l(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(l, stop, tessor::testing::bound(std::chrono::seconds(60)), [] { return false; });
    --waiting_;
    return !stop.stop_requested();
  }
  // Until n waits are under way at once.
  bool waitForWaiting(int n, std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, tessor::testing::bound(bound), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int waiting_ = 0;
};

using testing::handledSoFar;

// The store, the file cloud with its auth service, the library service and the account holder,
// assembled in start-up order around one pipeline.
class UploadPipeline : public data::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    bus.Subscribe(
        &rec, 0,
        {ebus::UploadStarted, ebus::UploadQueueEmpty, ebus::FileUploaded, ebus::FileUploadFailed, ebus::ErrorRaised});
    bus.Subscribe(&ends, 0, {ebus::UploadQueueEmpty});
    bus.Subscribe(&finished, 0, {ebus::FileUploaded, ebus::FileUploadFailed});
    bus.Subscribe(&uploading, 0, {ebus::UIMessage});
    cloud.start();
    auth.addToken("cloud-token");
    auth.start();
    holder.Email = "ann@example.org";
    holder.CloudToken = "cloud-token";
    holder.Servers = {cloud.server()};
    holder.Token.AccessToken = "access";
    data::Options so = options();
    // A folder's files are queued in one batch, so the queue cannot run dry half-way through a
    // walk and end before the last file is queued.
    so.walkBatchTime = std::chrono::hours(1);
    onScopeCleared = [this] {  // the session's last step of a sign-out
      std::lock_guard l(signOutMu);
      storeSignedOut = true;
      signOutCv.notify_all();
    };
    ASSERT_TRUE(open(so));
    MetaInfoUploader::Options mo;
    mo.library = [this]() -> Result<std::shared_ptr<api::LibraryService>> {
      return std::shared_ptr<api::LibraryService>(library);
    };
    mo.accessToken = [] { return std::string("access"); };
    mo.captureError = [](const Error&) {};
    registration = std::make_unique<MetaInfoUploader>(mo);
  }
  void TearDown() override {
    pipeline.reset();
    registration.reset();
    bus.Unsubscribe(&ends);
    bus.Unsubscribe(&finished);
    bus.Unsubscribe(&uploading);
    StoreTest::TearDown();
  }

  void startPipeline(std::shared_ptr<Clock> clock = std::make_shared<uploader::test::FakeClock>()) {
    rarezadozad::ClientConfig cc;
    cc.Device = rarezadozad::Device{"aa:bb:cc:dd:ee:ff", "host", 0};
    cc.AuthServiceURL = auth.url();
    cc.CaPem = testing::sharedPki().root().certPem;
    Pipeline::Options o;
    o.bus = &bus;
    o.db = db;
    o.accountInfo = [this] {
      std::lock_guard l(mu);
      return holder;
    };
    o.registration = registration.get();
    o.captureError = [this](const Error& e) {
      if (e.message().rfind("could not get file from db", 0) == 0) finished.n.add();
    };
    o.engine.registry = &registry;
    o.engine.task.client = std::make_shared<rarezadozad::Client>(cc);
    o.engine.task.clock = std::move(clock);
    o.engine.task.internetProbe = [] { return true; };
    o.engine.task.accessToken = [] { return std::string("access"); };
    o.engine.task.artworkURL = [] { return std::string(); };
    pipeline = std::make_unique<Pipeline>(std::move(o));
  }

  std::string flac(const std::string& rel, const std::string& title) {
    std::string path = dir / rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    media_test::TempDir scratch;
    media_test::makeFlac(scratch, path, {"ARTIST=Ann", "ALBUM=First", "TITLE=" + title}, {}, 1.0);
    return path;
  }
  FileStatus statusOf(const std::string& path) {
    auto f = db->GetFile(path);
    return f.ok() ? f->Status : FileStatus::None;
  }
  bool waitForEnd(size_t n = 1) { return ends.n.waitFor(static_cast<int>(n), std::chrono::seconds(30)); }

  // Counts events (a wait of its own: no wake-up is missed), those a filter takes when it has one.
  struct Count final : ebus::Subscriber {
    explicit Count(std::function<bool(const ebus::Event&)> take = {}) : take(std::move(take)) {}
    std::function<bool(const ebus::Event&)> take;
    uploader::test::Counter n;
    void Receive(ebus::Event e) override {
      if (!take || take(e)) n.add();
    }
  };
  Count ends;  // of the queue
  // Tasks that ended: those the pipeline published, and those whose file the store no longer held.
  Count finished;
  Count uploading{[](const ebus::Event& e) {
    const auto* m = std::any_cast<rpc::Message>(&e.Data);
    return m && m->Cmd == "upload.uploading";
  }};

  bool waitForStoreSignOut() {
    std::unique_lock l(signOutMu);
    return signOutCv.wait_for(l, tessor::testing::bound(std::chrono::seconds(30)), [&] { return storeSignedOut; });
  }

  std::mutex signOutMu;
  std::condition_variable signOutCv;
  bool storeSignedOut = false;
  FileCloud cloud;
  testing::AuthService auth;
  std::shared_ptr<test::FakeLibrary> library = std::make_shared<test::FakeLibrary>();
  std::unique_ptr<MetaInfoUploader> registration;
  std::unique_ptr<Pipeline> pipeline;
};

TEST_F(UploadPipeline, AFolderIsUploadedAndEveryStatusIsRight) {
  std::vector<std::string> good;
  for (int i = 1; i <= 7; ++i)
    good.push_back(flac("music/Album/" + std::to_string(i) + ".flac", "T" + std::to_string(i)));
  std::string bad = dir / "music/Album/bad.flac";
  data::testing::writeFile(bad, std::string(3000, 'x'));
  startPipeline();
  ASSERT_OK(folders->AddFolder(dir / "music", false, "", false));
  ASSERT_TRUE(waitForEnd());

  for (const auto& p : good) {
    EXPECT_EQ(statusOf(p), FileStatus::Uploaded) << p;
    auto up = cloud.uploadByName(p.substr(p.rfind('/') + 1));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->bytes, media_test::readFile(p));
  }
  EXPECT_EQ(statusOf(bad), FileStatus::Error);
  auto errors = rec.pushes("upload.error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], std::string(kBadSignature));
  EXPECT_EQ(errors[0]["file"]["path"], bad);
  EXPECT_EQ(rec.pushes("upload.uploaded").size(), 7u);
  EXPECT_EQ(rec.pushes("upload.uploading").size(), 7u);
  EXPECT_EQ(rec.count(ebus::UploadStarted), 8u);
  EXPECT_EQ(rec.count(ebus::FileUploaded), 7u);
  EXPECT_EQ(rec.count(ebus::UploadQueueEmpty), 1u) << "the end comes once, the failed file included";
  EXPECT_EQ(*db->UploadItemsCount(), 1u) << "the failed file keeps its entry";
  EXPECT_EQ(library->tracksSent().size(), 7u);
  // Registrations never overlap: each file's artist, album and track follow one another, and
  // every track goes to the album answered just before it.
  std::vector<std::string> methods = library->methods();
  ASSERT_EQ(methods.size(), 21u);
  const char* const oneRecord[] = {"ArtistCreate:", "AlbumCreate:", "TrackCreate:"};
  for (size_t i = 0; i < methods.size(); ++i) EXPECT_EQ(methods[i].rfind(oneRecord[i % 3], 0), 0u) << i;
  std::lock_guard l(library->mu);
  for (size_t i = 0; i < library->tracks.size(); ++i) {
    ::api::v1::Album answered;
    answered.ParseFromString(library->madeAlbums.at(ptypes::Hex(library->albums.at(i).id())));
    EXPECT_EQ(ptypes::Hex(library->tracks[i].albumid()), ptypes::Hex(answered.id())) << i;
  }
}

TEST_F(UploadPipeline, FilesThatCannotBeUploadedSayWhyInTheirErrorPush) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"empty.flac", "", "file is empty"},
      {"one.mp3", "x", "file is too short to upload: 1 byte"},
      {"short.mod", std::string(700, 'm'), "file is too short to upload: 700 bytes"},  // no signature to check
      {"bad.flac", std::string(3000, 'x'), std::string(kBadSignature)},
  };
  std::filesystem::create_directories(dir / "music");
  for (const auto& c : cases) data::testing::writeFile(dir / ("music/" + c.name), c.bytes);
  startPipeline();
  ASSERT_OK(folders->AddFolder(dir / "music", false, "", false));
  ASSERT_TRUE(waitForEnd());
  std::map<std::string, std::string> said;
  for (const auto& e : rec.pushes("upload.error")) said[e["file"]["path"].get<std::string>()] = e["error"];
  for (const auto& c : cases) {
    EXPECT_EQ(said[dir / ("music/" + c.name)], c.error) << c.name;
    EXPECT_EQ(statusOf(dir / ("music/" + c.name)), FileStatus::Error) << c.name;
  }
  EXPECT_EQ(cloud.json().received("sync").size(), 0u);
}

TEST_F(UploadPipeline, ARetriedFileIsRecordedAndPushedWithTheSizeItWasUploadedAt) {
  // First the file is not audio and fails; the user mends it and asks again.
  std::string path = dir / "music/a.flac";
  std::filesystem::create_directories(dir / "music");
  data::testing::writeFile(path, std::string(4004, 'x'));
  startPipeline();
  ASSERT_OK(folders->AddFolder(dir / "music", false, "", false));
  ASSERT_TRUE(waitForEnd());
  ASSERT_EQ(statusOf(path), FileStatus::Error);
  ASSERT_EQ(db->GetFile(path)->Size, 4004);

  flac("music/a.flac", "Mended");
  const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
  ASSERT_NE(size, 4004);
  rec.clear();
  ASSERT_OK(folders->AddFolder(dir / "music", false, "", false));
  ASSERT_TRUE(waitForEnd(2));
  ASSERT_EQ(statusOf(path), FileStatus::Uploaded);
  EXPECT_EQ(db->GetFile(path)->Size, size);
  for (const char* push : {"upload.uploading", "upload.uploaded"}) {
    auto seen = rec.pushes(push);
    ASSERT_EQ(seen.size(), 1u) << push;
    EXPECT_EQ(seen[0]["path"], path) << push;
    EXPECT_EQ(seen[0]["size"], size) << push;
  }
}

TEST_F(UploadPipeline, AtStartEntriesLeftTakenAreUploadedAgainFromTheirFirstChunk) {
  std::string a = flac("music/a.flac", "A");
  std::string b = flac("music/b.flac", "B");
  ASSERT_OK(folders->AddFolder(dir / "music", false, "", false));
  db->WaitForWalks();
  // A previous run took both entries and ended without finishing them.
  ASSERT_TRUE((*db->DequeueUploadItem()).has_value());
  ASSERT_TRUE((*db->DequeueUploadItem()).has_value());
  startPipeline();
  ASSERT_TRUE(waitForEnd());
  EXPECT_EQ(statusOf(a), FileStatus::Uploaded);
  EXPECT_EQ(statusOf(b), FileStatus::Uploaded);
  EXPECT_EQ(*db->UploadItemsCount(), 0u);
}

TEST_F(UploadPipeline, AFailedRegistrationIsTriedAgainAtTheNextStart) {
  std::string a = flac("music/a.flac", "Good");
  std::string b = flac("music/b.flac", "Refused");
  library->refuse = {"Refused"};
  startPipeline();
  ASSERT_OK(folders->AddFolder(dir / "music", false, "", false));
  ASSERT_TRUE(waitForEnd());
  EXPECT_EQ(statusOf(a), FileStatus::Uploaded);
  EXPECT_EQ(statusOf(b), FileStatus::Error);

  // The next start: only the failed file goes again, and this time the service takes it.
  pipeline.reset();
  library->refuse.clear();
  size_t syncsBefore = cloud.json().received("sync").size();
  rec.clear();
  startPipeline();
  ASSERT_TRUE(waitForEnd(2));
  EXPECT_EQ(statusOf(b), FileStatus::Uploaded);
  EXPECT_EQ(cloud.json().received("sync").size(), syncsBefore + 1);
  EXPECT_EQ(rec.count(ebus::UploadStarted), 1u);
}

TEST_F(UploadPipeline, StartingSignedOutWaitsForTheSignIn) {
  std::string a = flac("music/a.flac", "A");
  {
    std::lock_guard l(mu);
    holder.CloudToken.clear();
  }
  startPipeline();
  ASSERT_OK(folders->AddFolder(dir / "music", false, "", false));
  db->WaitForWalks();
  EXPECT_FALSE(pipeline->listening());
  account::Info signedIn;
  {
    std::lock_guard l(mu);
    holder.CloudToken = "cloud-token";
    signedIn = holder;
  }
  bus.Publish(ebus::LoggedIn, signedIn);
  ASSERT_TRUE(waitForEnd());
  EXPECT_EQ(statusOf(a), FileStatus::Uploaded);
}

TEST_F(UploadPipeline, SignOutDuringUploadsStopsThemAndPushesNothingForThem) {
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) files.push_back(flac("music/" + std::to_string(i) + ".flac", "S"));
  // Every chunk is refused and the wait after it lasts until the task is cancelled: uploads run
  // until the sign-out ends them.
  cloud.failChunks(1000, 503, "busy");
  auto clock = std::make_shared<HoldingClock>();
  startPipeline(clock);
  ASSERT_OK(folders->AddFolder(dir / "music", false, "", false));
  db->WaitForWalks();
  // Three uploads run and the fourth file waits for a worker.
  ASSERT_TRUE(clock->waitForWaiting(3));
  ASSERT_TRUE(uploading.n.waitFor(4));
  EXPECT_EQ(ends.n.value(), 0) << "the queue is not done while uploads run";

  // Sign-out as the account holder does it: LogoutRequested, then LoggedOut.
  bus.Publish(ebus::LogoutRequested);
  bus.Publish(ebus::LoggedOut, account::Info{});
  ASSERT_TRUE(waitForEnd());
  ASSERT_TRUE(waitForStoreSignOut());
  // Every task has ended: as a failure when it ended before the store dropped its file, else
  // without a record.
  ASSERT_TRUE(finished.n.waitFor(4));
  ASSERT_TRUE(handledSoFar(*pipeline)) << "the pipeline has taken the sign-out";
  EXPECT_EQ(*db->UploadItemsCount(), 0u);
  EXPECT_EQ(rec.pushes("upload.uploaded").size(), 0u);
  EXPECT_EQ(rec.count(ebus::FileUploaded), 0u);
  EXPECT_EQ(ends.n.value(), 1) << "one end, for the sign-out";
  for (const auto& u : cloud.all()) EXPECT_FALSE(u.complete());
  EXPECT_FALSE(pipeline->client()->IsLoggedIn());
  // The emptied queue brings the workers back for the next sign-in.
  EXPECT_TRUE(pipeline->engine().waitForTarget(3, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tessor::upload
