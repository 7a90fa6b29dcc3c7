// The service-record helpers first: headers below declare namespaces that would hide theirs.
#include "library/upload/fakes_test.h"
// (keep the order)
#include "library/upload/upload.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "cloud/rarezadozad/client.h"
#include "library/data/store_fixture_test.h"
#include "library/uploader/fakes_test.h"
#include "media/testutil/media_testutil.h"
#include "testing/file_cloud.h"
#include "testing/json_service.h"
#include "testing/pki.h"

namespace tessor::upload {
namespace {

using data::FileStatus;
using testing::FileCloud;

// The store, the file cloud with its auth service, the library service and the account holder,
// assembled in start-up order around one pipeline.
class Pipeline : public data::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    bus.Subscribe(&rec, 0, {ebus::UploadStarted, ebus::UploadQueueEmpty, ebus::FileUploaded, ebus::FileUploadFailed,
                            ebus::ErrorRaised});
    bus.Subscribe(&ends, 0, {ebus::UploadQueueEmpty});
    cloud.start();
    auth.addToken("cloud-token");
    auth.start();
    holder.Email = "ann@example.org";
    holder.CloudToken = "cloud-token";
    holder.Servers = {cloud.server()};
    holder.Token.AccessToken = "access";
    data::Options so = options();
    so.clearReportScope = [this] {  // the store's last step of a sign-out
      std::lock_guard l(signOutMu);
      storeSignedOut = true;
      signOutCv.notify_all();
    };
    auto opened = data::DB::Open(dir / "db", so);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db = *opened;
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
    StoreTest::TearDown();
  }

  void startPipeline() {
    rarezadozad::ClientConfig cc;
    cc.Device = rarezadozad::Device{"aa:bb:cc:dd:ee:ff", "host", 0};
    cc.AuthServiceURL = auth.url();
    cc.CaPem = testing::sharedPki().root().certPem;
    Uploader::Options o;
    o.bus = &bus;
    o.registry = &registry;
    o.db = db;
    o.accountInfo = [this] {
      std::lock_guard l(mu);
      return holder;
    };
    o.client = std::make_shared<rarezadozad::Client>(cc);
    o.registration = registration.get();
    o.captureError = [](const Error&) {};
    o.clock = std::make_shared<uploader::test::FakeClock>();
    o.internetProbe = [] { return true; };
    o.accessToken = [] { return std::string("access"); };
    o.artworkURL = [] { return std::string(); };
    pipeline = std::make_unique<Uploader>(std::move(o));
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

  // Counts the ends of the queue (a wait of its own: no wake-up is missed).
  struct Ends final : ebus::Subscriber {
    uploader::test::Counter n;
    void Receive(ebus::Event) override { n.add(); }
  } ends;

  bool waitForStoreSignOut() {
    std::unique_lock l(signOutMu);
    return signOutCv.wait_for(l, std::chrono::seconds(30), [&] { return storeSignedOut; });
  }

  std::mutex signOutMu;
  std::condition_variable signOutCv;
  bool storeSignedOut = false;
  FileCloud cloud;
  testing::AuthService auth;
  std::shared_ptr<test::FakeLibrary> library = std::make_shared<test::FakeLibrary>();
  std::unique_ptr<MetaInfoUploader> registration;
  std::unique_ptr<Uploader> pipeline;
};

TEST_F(Pipeline, AFolderIsUploadedAndEveryStatusIsRight) {
  std::vector<std::string> good;
  for (int i = 1; i <= 7; ++i) good.push_back(flac("music/Album/" + std::to_string(i) + ".flac", "T" + std::to_string(i)));
  std::string bad = dir / "music/Album/bad.flac";
  data::testing::writeFile(bad, std::string(3000, 'x'));
  startPipeline();
  ASSERT_TRUE(db->AddFolder(dir / "music", false, "", false).ok());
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
}

TEST_F(Pipeline, AtStartEntriesLeftTakenAreUploadedAgainFromTheirFirstChunk) {
  std::string a = flac("music/a.flac", "A");
  std::string b = flac("music/b.flac", "B");
  ASSERT_TRUE(db->AddFolder(dir / "music", false, "", false).ok());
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

TEST_F(Pipeline, AFailedRegistrationIsTriedAgainAtTheNextStart) {
  std::string a = flac("music/a.flac", "Good");
  std::string b = flac("music/b.flac", "Refused");
  library->refuse = {"Refused"};
  startPipeline();
  ASSERT_TRUE(db->AddFolder(dir / "music", false, "", false).ok());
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

TEST_F(Pipeline, StartingSignedOutWaitsForTheSignIn) {
  std::string a = flac("music/a.flac", "A");
  {
    std::lock_guard l(mu);
    holder.CloudToken.clear();
  }
  startPipeline();
  ASSERT_TRUE(db->AddFolder(dir / "music", false, "", false).ok());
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

TEST_F(Pipeline, SignOutDuringUploadsStopsThemAndPushesNothingForThem) {
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) files.push_back(flac("music/" + std::to_string(i) + ".flac", "S"));
  // Every chunk is refused, so no upload can end well; the user signs out once uploads run.
  cloud.failChunks(1000, 503, "busy");
  startPipeline();
  std::atomic<bool> signedOut{false};
  library->refuse.clear();
  rec.clear();
  // Sign-out as the account holder does it: LogoutRequested, then LoggedOut.
  auto signOut = [&] {
    if (signedOut.exchange(true)) return;
    bus.Publish(ebus::LogoutRequested);
    bus.Publish(ebus::LoggedOut, account::Info{});
  };
  std::thread watcher([&] {
    rec.waitFor([&] { return rec.pushes("upload.uploading").size() >= 1; });
    signOut();
  });
  ASSERT_TRUE(db->AddFolder(dir / "music", false, "", false).ok());
  watcher.join();
  ASSERT_TRUE(waitForEnd());
  ASSERT_TRUE(waitForStoreSignOut());
  EXPECT_EQ(*db->UploadItemsCount(), 0u);
  EXPECT_EQ(rec.pushes("upload.uploaded").size(), 0u);
  EXPECT_EQ(rec.count(ebus::FileUploaded), 0u);
  for (const auto& u : cloud.all()) EXPECT_FALSE(u.complete());
  EXPECT_FALSE(pipeline->client()->IsLoggedIn());
  // The emptied queue brings the workers back for the next sign-in.
  EXPECT_TRUE(pipeline->engine().waitForTarget(3, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tessor::upload
