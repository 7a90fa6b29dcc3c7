// The main road without a window: the store, the account holder, the upload engine and the
// pipeline assembled in start-up order against stand-ins of every peer on 127.0.0.1 (the service
// API over gRPC and TLS, the account site, the auth service, the file cloud, the artwork service
// and the internet probe), with audio files made by flac, lame and sox.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "api/ptypes/ptypes.h"
#include "api/records/records.h"
#include "cloud/rarezadozad/client.h"
#include "media/meta/meta.h"
#include "media/splitter/splitter.h"
#include "media/testutil/media_testutil.h"
#include "testing/account_site.h"
#include "testing/assert.h"
#include "testing/bounds.h"
#include "testing/file_cloud.h"
#include "testing/json_service.h"
#include "testing/library_service.h"
#include "testing/pki.h"
#include "testing/process.h"
#include "tests/upload_backend.h"

namespace tessor {
namespace {

using data::FileStatus;
using media_test::TempDir;
using testing::FileCloud;

// Every peer, fresh for each test; the process's settings point at them.
struct LocalCloud {
  testing::LibraryService api;
  testing::AccountSite site{"tessoruploader", "local-secret"};
  testing::AuthService auth;
  FileCloud cloud;
  testing::HttpServer artwork{testing::sharedPki().issueLeaf()};
  testing::HttpServer probe;

  LocalCloud() {
    e2e::trustTestRoot();
    api.start();
    site.start();
    auth.addToken("cloud-token");
    auth.start();
    // As a real cloud, it answers that it holds what arrived whole.
    cloud.answerHeld();
    cloud.start();
    artwork.raw().Post("/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(fmt::format(R"({{"result":"ok","hash":"art-{}","error":""}})", req.body.size()),
                      "application/json");
    });
    artwork.start();
    probe.raw().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    probe.start();
    settings::replace(settings::merged(Json{{"api_address", api.apiAddress()},
                                            {"cert_source_address", api.siteAddress()},
                                            {"account_site_url", site.url()},
                                            {"auth_service_url", auth.url()},
                                            {"artwork_url", artwork.url() + "/"},
                                            {"internet_probe_url", probe.url() + "/"}}));
    api::resetApiClientForTesting();
  }
};

// Each test has peers of its own, so that nothing one test left there is seen by the next, and
// every peer's threads are joined when the test ends.
class UploadEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { cloud_ = std::make_unique<LocalCloud>(); }
  void TearDown() override {
    // The shared service-API connection goes before the peer it talks to.
    api::resetApiClientForTesting();
    cloud_.reset();
  }
  LocalCloud& local() { return *cloud_; }

  template <typename Msg>
  std::vector<Msg> records(const std::string& method) {
    std::vector<Msg> out;
    for (const auto& c : local().api.created(method)) {
      Msg m;
      m.ParseFromString(c.bytes);
      out.push_back(m);
    }
    return out;
  }

 private:
  std::unique_ptr<LocalCloud> cloud_;
};

std::string make(const TempDir& scratch, const std::string& path, const std::string& kind,
                 const std::vector<std::string>& tags, double seconds = 2.0) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (kind == "flac") {
    media_test::makeFlac(scratch, path, tags, {}, seconds);
  } else if (kind == "mp3") {
    media_test::makeMp3(scratch, path, tags, seconds);
  }
  return path;
}

// What the file cloud does with a delta container: the records' tag bytes inserted into the data
// section of the audio it holds, each at its position, give the new file.
std::string applyContainer(const std::string& container, std::string data) {
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(container.at(at + static_cast<size_t>(i)));
    return static_cast<size_t>(v);
  };
  if (container.compare(0, 4, "QZD0") != 0) return {};
  size_t at = 4 + 4 + 4 + 4 + 20 + 4;  // magic, version, header length, meta length, digest, size
  while (at + 8 <= container.size()) {
    size_t pos = u32(at), len = u32(at + 4);
    data.insert(pos, container.substr(at + 8, len));
    at += 8 + len;
  }
  return data;
}

TEST_F(UploadEndToEnd, AFreshFolderIsUploadedAndRegistered) {
  LocalCloud& lc = local();
  TempDir data, music, scratch;
  std::string a = make(scratch, music / "Fresh/Ann - First/01.flac", "flac",
                       {"ARTIST=Ann", "ALBUM=First", "TITLE=Opening", "TRACKNUMBER=1"});
  std::string b = make(scratch, music / "Fresh/Ann - First/02.mp3", "mp3",
                       {"--ta", "Ann", "--tl", "First", "--tt", "Second", "--tn", "2"});
  media_test::makePng(music / "Fresh/Ann - First/cover.png");
  std::string img = make(scratch, music / "Live/live.flac", "flac", {"ARTIST=Tags", "ALBUM=Tags"}, 9.0);
  media_test::writeFile(music / "Live/live.cue",
                        "PERFORMER \"Band\"\nTITLE \"Live Night\"\nFILE \"live.wav\" WAVE\n"
                        "  TRACK 01 AUDIO\n    TITLE \"Intro\"\n    INDEX 01 00:00:00\n"
                        "  TRACK 02 AUDIO\n    TITLE \"Song\"\n    INDEX 01 00:03:00\n"
                        "  TRACK 03 AUDIO\n    TITLE \"Outro\"\n    INDEX 01 00:06:00\n");

  e2e::Backend run(data.path().string());
  run.signIn(e2e::signedInRecord(local().cloud.server()));
  ASSERT_TRUE(run.events.waitFor(ebus::LoggedIn, 1));
  ASSERT_TRUE(run.addAndWait(music / "Fresh", {a, b}, /*playlist=*/true));
  ASSERT_TRUE(run.addAndWait(music / "Live", {img}, false, /*cue=*/true));

  for (const auto& p : {a, b, img}) {
    EXPECT_EQ(run.status(p), FileStatus::Uploaded) << p;
    auto up = lc.cloud.uploadByName(std::filesystem::path(p).filename().string());
    ASSERT_TRUE(up) << p;
    EXPECT_TRUE(up->bytes == media_test::readFile(p)) << "rebuilt byte for byte: " << p;
  }
  EXPECT_EQ(*run.db->UploadItemsCount(), 0u);
  EXPECT_EQ(run.events.pushes("upload.uploaded"), 3u);
  // What one file costs the window: its record, its start and its outcome, once each and in that
  // order, and one "upload.started" (the shell's push on UploadStarted) for its queue entry.
  for (const auto& p : {a, b, img}) {
    EXPECT_EQ(run.events.pushesAbout(p),
              (std::vector<std::string>{"upload.added", "upload.uploading", "upload.uploaded"}))
        << p;
  }
  EXPECT_EQ(run.events.count(ebus::UploadStarted), 3u);

  auto tracks = records<::api::v1::Track>("TrackCreate");
  std::map<std::string, ::api::v1::Track> byName;
  for (const auto& t : tracks) byName[t.name()] = t;
  ASSERT_TRUE(byName.count("Opening") && byName.count("Second") && byName.count("Intro") && byName.count("Outro"));
  EXPECT_EQ(byName["Second"].tracknumber(), 2u);
  EXPECT_EQ(byName["Second"].fileitemext(), "mp3");
  EXPECT_EQ(byName["Song"].tracknumber(), 2u);
  EXPECT_EQ(byName["Song"].startposition(), 3.0);
  EXPECT_EQ(byName["Intro"].albumname(), "Live Night");
  EXPECT_EQ(ptypes::Hex(byName["Intro"].albumid()), ptypes::Hex(byName["Outro"].albumid()));
  auto albums = records<::api::v1::Album>("AlbumCreate");
  bool coverSent = false;
  for (const auto& al : albums)
    if (al.name() == "First") coverSent = coverSent || al.artworkhash().rfind("art-", 0) == 0;
  EXPECT_TRUE(coverSent) << "the folder's cover went to the artwork service";
  ASSERT_TRUE(lc.artwork.waitForRequests(1));
  auto art = lc.artwork.requests();
  ASSERT_FALSE(art.empty());
  EXPECT_EQ(art[0].header("X-Vantle-Access-Token"), "access-e2e");
  // The folder with a playlist: one playlist, an item per track, numbered as the tracks.
  auto playlists = records<::api::v1::Playlist>("PlaylistCreate");
  ASSERT_EQ(playlists.size(), 1u);
  EXPECT_EQ(playlists[0].name(), "Fresh");
  auto items = records<::api::v1::PlaylistItem>("PlaylistItemCreate");
  ASSERT_EQ(items.size(), 2u);
  std::set<uint32_t> orders;
  for (const auto& it : items) {
    orders.insert(it.ordernum());
    EXPECT_EQ(ptypes::Hex(it.playlistid()), ptypes::Hex(playlists[0].id()));
  }
  EXPECT_EQ(orders, (std::set<uint32_t>{1, 2}));
  for (const auto& c : lc.api.created()) EXPECT_EQ(c.token, "access-e2e");
}

TEST_F(UploadEndToEnd, TheCloudsChoicesAreFollowed) {
  LocalCloud& lc = local();
  TempDir data, music, scratch;
  std::string held = make(scratch, music / "Choice/held.flac", "flac", {"TITLE=Held"});
  std::string tags = make(scratch, music / "Choice/tags.flac", "flac", {"TITLE=Tags"});
  std::string check = make(scratch, music / "Choice/check.flac", "flac", {"TITLE=Check"});
  lc.cloud.plan("held.flac", {FileCloud::Action::Exists});
  lc.cloud.plan("tags.flac", {FileCloud::Action::Meta, 8192});
  lc.cloud.plan("check.flac", {FileCloud::Action::OnlyCheck, 8192});

  e2e::Backend run(data.path().string());
  run.signIn(e2e::signedInRecord(local().cloud.server()));
  ASSERT_TRUE(run.addAndWait(music / "Choice", {held, tags, check}));
  for (const auto& p : {held, tags, check}) EXPECT_EQ(run.status(p), FileStatus::Uploaded) << p;
  EXPECT_EQ(lc.cloud.uploadByName("held.flac")->chunks, 0);
  EXPECT_EQ(lc.cloud.uploadByName("check.flac")->checks, 1);
  EXPECT_EQ(lc.cloud.uploadByName("check.flac")->chunks, 0);
  auto sent = lc.cloud.uploadByName("tags.flac");
  EXPECT_EQ(sent->bytes, *(*splitter::Splitter::NewSplitter(tags))->PrepareMeta()) << "only the tag container";

  // New tags on audio the cloud holds: the container applied to that audio gives the new file.
  std::string retagged = music / "Choice/retagged.flac";
  std::filesystem::copy_file(tags, retagged);
  media_test::mustRun({"metaflac", "--remove-tag=TITLE", "--set-tag=TITLE=Retagged with a much longer title",
                       "--set-tag=COMMENT=" + std::string(3000, 'c'), retagged});
  lc.cloud.plan("retagged.flac", {FileCloud::Action::Meta, 8192});
  ASSERT_TRUE(run.addAndWait(music / "Choice", {retagged}));
  EXPECT_EQ(run.status(retagged), FileStatus::Uploaded);
  auto container = lc.cloud.uploadByName("retagged.flac");
  ASSERT_TRUE(container && container->complete());
  std::string heldAudio = *(*splitter::Splitter::NewSplitter(tags))->PrepareData();
  EXPECT_TRUE(applyContainer(container->bytes, heldAudio) == media_test::readFile(retagged))
      << "the file rebuilt from the held audio and the new tags";
  std::set<std::string> names;
  for (const auto& t : records<::api::v1::Track>("TrackCreate")) names.insert(t.name());
  EXPECT_TRUE(names.count("Held") && names.count("Tags") && names.count("Check")) << "all three registered";
}

TEST_F(UploadEndToEnd, AFailedFileIsTheOnlyOneTriedAgainAtTheNextStart) {
  LocalCloud& lc = local();
  TempDir data, music, scratch;
  std::string ok = make(scratch, music / "Again/ok.flac", "flac", {"TITLE=Fine"});
  std::string bad = make(scratch, music / "Again/bad.flac", "flac", {"TITLE=Refused once"});
  lc.api.refuseName("Refused once");
  {
    e2e::Backend run(data.path().string());
    run.signIn(e2e::signedInRecord(local().cloud.server()));
    ASSERT_TRUE(run.addAndWait(music / "Again", {ok, bad}));
    EXPECT_EQ(run.status(ok), FileStatus::Uploaded);
    EXPECT_EQ(run.status(bad), FileStatus::Error);
  }
  lc.api.clearRefusals();
  size_t before = lc.cloud.all().size();
  {
    // The next start: the saved account signs in again and the failed entry is taken again.
    e2e::Backend run(data.path().string());
    ASSERT_TRUE(run.events.waitForOutcomes({bad}));
    EXPECT_EQ(run.status(bad), FileStatus::Uploaded);
    // Nothing else is taken once the queue is done.
    ASSERT_TRUE(run.events.waitFor(ebus::UploadQueueEmpty, 1));
    EXPECT_EQ(run.events.count(ebus::UploadStarted), 1u);
  }
  auto all = lc.cloud.all();
  ASSERT_EQ(all.size(), before + 1);
  size_t badSyncs = 0;
  for (const auto& u : all) badSyncs += u.name == "bad.flac";
  EXPECT_EQ(badSyncs, 2u);
}

// A file whose every chunk reached the cloud but whose status was not kept (here its registration
// failed) is not sent again at the next start: the cloud answers that it holds the file. The same
// audio under other tags is another file and goes whole.
TEST_F(UploadEndToEnd, AFileTheCloudHoldsIsNotSentAgainAtTheNextStart) {
  LocalCloud& lc = local();
  TempDir data, music, scratch;
  std::string held = make(scratch, music / "Held/song.flac", "flac", {"TITLE=Held once"});
  lc.api.refuseName("Held once");
  {
    e2e::Backend run(data.path().string());
    run.signIn(e2e::signedInRecord(local().cloud.server()));
    ASSERT_TRUE(run.addAndWait(music / "Held", {held}));
    EXPECT_EQ(run.status(held), FileStatus::Error);
  }
  lc.api.clearRefusals();
  std::string retagged = music / "Retagged/song.flac";
  std::filesystem::create_directories(music / "Retagged");
  std::filesystem::copy_file(held, retagged);
  media_test::mustRun({"metaflac", "--remove-tag=TITLE", "--set-tag=TITLE=Retagged", retagged});
  {
    e2e::Backend run(data.path().string());
    ASSERT_TRUE(run.events.waitForOutcomes({held}));
    EXPECT_EQ(run.status(held), FileStatus::Uploaded);
    ASSERT_TRUE(run.addAndWait(music / "Retagged", {retagged}));
    EXPECT_EQ(run.status(retagged), FileStatus::Uploaded);
  }
  // One entry per sync, in the order asked: the first delivery, the file held, the retagged copy.
  auto all = lc.cloud.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].complete() && all[0].bytes == media_test::readFile(held));
  EXPECT_EQ(all[1].action, FileCloud::Action::Exists);
  EXPECT_EQ(all[1].chunks + all[1].checks, 0) << "nothing sent for a file the cloud holds";
  EXPECT_EQ(all[1].file.value("sha1", ""), all[0].file.value("sha1", ""));
  EXPECT_EQ(all[2].action, FileCloud::Action::Full);
  EXPECT_TRUE(all[2].complete() && all[2].bytes == media_test::readFile(retagged));
  EXPECT_EQ(all[2].file.value("dataSHA1", ""), all[0].file.value("dataSHA1", "")) << "the same audio";
  std::set<std::string> names;
  for (const auto& t : records<::api::v1::Track>("TrackCreate")) names.insert(t.name());
  EXPECT_EQ(names, (std::set<std::string>{"Held once", "Retagged"}));
}

TEST_F(UploadEndToEnd, SignOutDuringUploadsStopsThemAndDropsTheQueue) {
  LocalCloud& lc = local();
  TempDir data, music, scratch;
  for (int i = 0; i < 5; ++i)
    make(scratch, music / ("Out/" + std::to_string(i) + ".flac"), "flac", {"TITLE=Out"}, 20.0);
  e2e::Backend run(data.path().string());
  run.signIn(e2e::signedInRecord(local().cloud.server()));
  ASSERT_TRUE(run.events.waitFor(ebus::LoggedIn, 1));
  // Chunks are refused, so uploads keep retrying until the sign-out ends them.
  lc.cloud.failChunks(1 << 20, 503, "busy");
  ASSERT_OK(run.folders->AddFolder(music / "Out", false, "", false));
  // An upload runs: its first chunk reached the file cloud.
  ASSERT_TRUE(lc.cloud.uploads().waitForRequests(1, std::chrono::seconds(60)));
  ASSERT_OK(run.registry.Execute("", "account.logout", Json::object()));
  ASSERT_TRUE(run.events.waitFor(ebus::UploadQueueEmpty, 1));
  ASSERT_TRUE(run.waitForStoreSignOut());
  ASSERT_TRUE(e2e::handledSoFar(*run.pipeline)) << "the pipeline has taken the sign-out";
  EXPECT_EQ(run.events.pushes("upload.uploaded"), 0u);
  EXPECT_TRUE(run.db->Files()->empty());
  EXPECT_EQ(*run.db->UploadItemsCount(), 0u);
  EXPECT_FALSE(run.pipeline->client()->IsLoggedIn());
}

TEST_F(UploadEndToEnd, AKillMidUploadIsUploadedAgainFromItsFirstChunkAtTheNextStart) {
  LocalCloud& lc = local();
  TempDir data, music;
  std::filesystem::create_directories(music / "Kill");
  std::string wav = music / "Kill/big.wav";
  media_test::mustRun({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "600", "whitenoise"});
  std::string settingsFile = data / "settings.json";
  std::ofstream(settingsFile) << settings::current()->dump();

  std::string bin = TESSOR_UPLOAD_CHILD_BINARY, folder = music / "Kill", server = lc.cloud.server();
  size_t seen = lc.cloud.uploads().requests().size();
  bool chunkArrived = false;
  {
    testing::Child child({{bin, data.path().string(), folder, server},
                          testing::Child::environment({"TESSOR_SETTINGS=" + settingsFile}),
                          "",
                          ""});
    ASSERT_TRUE(child.started()) << child.error();
    chunkArrived = lc.cloud.uploads().waitForRequests(seen + 1, std::chrono::seconds(60));
    child.signal(SIGKILL);
    EXPECT_EQ(child.waitExit(std::chrono::seconds(30)), 128 + SIGKILL);
  }
  ASSERT_TRUE(chunkArrived);

  {
    // The next start signs in with the saved account and takes the entry again.
    e2e::Backend run(data.path().string());
    ASSERT_TRUE(run.events.waitForOutcomes({wav}, std::chrono::seconds(120)));
    EXPECT_EQ(run.status(wav), FileStatus::Uploaded);
  }
  std::vector<FileCloud::Upload> tries;
  for (const auto& u : lc.cloud.all())
    if (u.name == "big.wav") tries.push_back(u);
  ASSERT_EQ(tries.size(), 2u);
  const auto& killed = tries[0].complete() ? tries[1] : tries[0];
  const auto& again = tries[0].complete() ? tries[0] : tries[1];
  EXPECT_FALSE(killed.complete());
  ASSERT_TRUE(again.complete());
  EXPECT_EQ(again.received, again.total) << "from the first chunk, each chunk once";
  EXPECT_NE(again.sessionId, killed.sessionId) << "a new session id";
  EXPECT_TRUE(again.bytes == media_test::readFile(wav));
}

// The process ends with every thread it started joined: a stand-in, worker or connection still
// running while static objects are destroyed can crash the run after its tests have passed.
class EveryThreadJoined : public ::testing::Environment {
 public:
  void SetUp() override {
    // The runtime's own threads (a sanitizer starts one with the first thread) are there before
    // any test runs and do not count.
    std::thread([] {}).join();
    before_ = threads();
  }
  void TearDown() override {
    // A joined thread's join returns when it has ended, a moment before the kernel takes it off
    // the process's task list: a thread that stays listed for seconds was never joined.
    std::vector<std::string> left;
    for (auto deadline = std::chrono::steady_clock::now() + tessor::testing::bound(std::chrono::seconds(10));;) {
      left.clear();
      for (const auto& [id, name] : threads())
        if (!before_.count(id)) left.push_back(id + " " + name);
      if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::yield();
    }
    EXPECT_TRUE(left.empty()) << left.size() << " threads still run, the first: " << left.front();
  }

 private:
  static std::map<std::string, std::string> threads() {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      out[task.path().filename().string()] = name;
    }
    return out;
  }
  std::map<std::string, std::string> before_;
};
[[maybe_unused]] ::testing::Environment* const everyThreadJoined =
    ::testing::AddGlobalTestEnvironment(new EveryThreadJoined);

}  // namespace
}  // namespace tessor
