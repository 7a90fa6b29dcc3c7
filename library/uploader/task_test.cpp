// One upload task against a file cloud and an artwork service on 127.0.0.1: each cloud action,
// refusals, chunk retries, changes during the upload, and the metadata handed over.
#include "library/uploader/task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "cloud/rarezadozad/client.h"
#include "library/uploader/artwork.h"
#include "library/uploader/fakes_test.h"
#include "media/meta/meta.h"
#include "media/splitter/splitter.h"
#include "media/testutil/media_testutil.h"
#include "testing/assert.h"
#include "testing/file_cloud.h"
#include "testing/json_service.h"
#include "testing/pki.h"

namespace tessor::uploader {
namespace {

using namespace std::chrono_literals;
using media_test::TempDir;
using testing::FileCloud;

// A clock whose waits return at once and may act (change the file, sign out, cancel) on a wait.
class HookClock final : public Clock {
 public:
  TimePoint now() override { return {}; }
  std::chrono::system_clock::time_point wallNow() override { return std::chrono::system_clock::now(); }
  bool sleepFor(Duration d, std::stop_token stop = {}) override {
    std::function<void()> hook;
    {
      std::lock_guard l(mu);
      sleeps.push_back(d);
      hook = onSleep;
    }
    if (hook) hook();
    return !stop.stop_requested();
  }
  std::mutex mu;
  std::vector<Duration> sleeps;
  std::function<void()> onSleep;
};

// A file cloud and artwork service on 127.0.0.1, a real file-cloud client signed in to it, and the
// environment of the engine's tasks with the registration captured.
struct Cloud {
  TempDir dir;
  FileCloud cloud;
  testing::AuthService auth;
  testing::HttpServer artwork;
  std::shared_ptr<rarezadozad::Client> client;
  std::shared_ptr<HookClock> clock = std::make_shared<HookClock>();
  std::shared_ptr<TaskEnv> env = std::make_shared<TaskEnv>();
  std::vector<meta::Info> registered;
  Status registration;
  std::stop_source stop;

  Cloud() {
    cloud.start();
    auth.addToken("cloud-token");
    auth.start();
    artwork.raw().Post("/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(fmt::format(R"({{"result":"ok","hash":"hash-of-{}","error":""}})", req.body.size()),
                      "application/json");
    });
    artwork.start();
    rarezadozad::ClientConfig c;
    c.Device = rarezadozad::Device{"aa:bb:cc:dd:ee:ff", "test-host", 0};
    c.AuthServiceURL = auth.url();
    c.CaPem = testing::sharedPki().root().certPem;
    client = std::make_shared<rarezadozad::Client>(c);
    rarezadozad::Account a;
    a.Email = "ann@example.com";
    a.Profile.Clouds = {cloud.server()};
    a.Profile.Token = "cloud-token";
    EXPECT_OK(client->SetAccountData(a));
    env->client = client;
    env->clock = clock;
    env->internetProbe = [] { return true; };
    env->accessToken = [] { return std::string("access-token"); };
    env->artworkURL = [this] { return artwork.url() + "/"; };
    env->trackMetaHandler = [this](const File&, meta::Info& info) {
      registered.push_back(info);
      return registration;
    };
  }

  // A task for a file under `rootDir`, as the engine makes them.
  std::shared_ptr<Task> task(const std::string& path, const std::string& rootDir, int64_t chunkSize = 64 * 1024,
                             bool cuePriority = false) {
    auto f = NewFile(path, chunkSize);
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().message());
    (*f)->RootDir = rootDir;
    (*f)->CueIsPriority = cuePriority;
    (*f)->PlaylistID = "0123456789abcdef01234567";
    return std::make_shared<Task>(stop.get_token(), *f, env, currentAccountToken(*env));
  }
};

std::string flacIn(const TempDir& dir, const std::string& name, double seconds = 4.0,
                   const std::vector<std::string>& pictures = {}) {
  std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
  media_test::makeFlac(dir, dir / name, {"ARTIST=Ann", "ALBUM=First", "TITLE=One", "TRACKNUMBER=3"}, pictures, seconds);
  return dir / name;
}

TEST(UploadTask, FullUploadRebuildsTheFileAndRegistersItsMetadata) {
  Cloud c;
  std::string path = flacIn(c.dir, "Music/Album/CD 1/01 \"One\".flac");
  auto t = c.task(path, c.dir / "Music/Album", 8 * 1024);
  t->Do();
  ASSERT_EQ(t->file()->Status(), FileStatus::Uploaded) << t->file()->LastError().message();

  auto up = c.cloud.uploadByName("01 \"One\".flac");
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->complete());
  EXPECT_EQ(up->bytes, media_test::readFile(path)) << "rebuilt byte for byte";
  EXPECT_EQ(up->chunks, (up->total + 8191) / 8192) << "8 KiB chunks";
  EXPECT_EQ(up->sessionId, t->file()->ID());
  // The stand-in's HTTP layer decodes header values, so the encoding is looked at on the request.
  EXPECT_EQ(up->disposition, "attachment; filename=\"01 \"One\".flac\";");
  bool sawDisposition = false;
  for (const auto& [k, v] : t->createRequest().headers) {
    if (k != "Content-Disposition") continue;
    sawDisposition = true;
    EXPECT_EQ(v, "attachment; filename=\"01%20%22One%22.flac\";");
  }
  EXPECT_TRUE(sawDisposition);
  EXPECT_TRUE(std::regex_match(up->checkHash, std::regex("[0-9A-F]{40}"))) << up->checkHash;
  EXPECT_EQ(t->file()->UploadURL().rfind("http://", 0), 0u);

  // The sync tree runs from the added folder's own name down to the file's folder.
  auto ops = c.cloud.json().received("sync");
  ASSERT_EQ(ops.size(), 1u);
  const Json& root = ops[0].value["/root"];
  ASSERT_TRUE(root.contains("/Album")) << root.dump();
  ASSERT_TRUE(root["/Album"].contains("/CD 1"));
  const Json& sent = root["/Album"]["/CD 1"]["files"][0];
  splitter::FileInfo digests = (*splitter::Splitter::NewSplitter(path))->FileInfo();
  EXPECT_EQ(sent["sha1"], splitter::hexDigest(digests.FullSHA1));
  EXPECT_EQ(sent["t"], "flac");

  ASSERT_EQ(c.registered.size(), 1u);
  const meta::Info& info = c.registered[0];
  EXPECT_EQ(info.FileItemID, up->id);
  EXPECT_EQ(info.Format, "flac");
  EXPECT_EQ(info.PlaylistID, "0123456789abcdef01234567");
  EXPECT_EQ(info.Artist.name(), "Ann");
  ASSERT_EQ(info.Tracks.size(), 1u);
  EXPECT_EQ(info.Tracks[0].fileitemsha1(), splitter::hexDigest(digests.FullSHA1, true));
  EXPECT_EQ(info.Tracks[0].fileitemdatasha1(), splitter::hexDigest(digests.DataSHA1, true));
  EXPECT_EQ(info.Tracks[0].fileitemsize(), std::filesystem::file_size(path));
  EXPECT_EQ(info.Tracks[0].fileitemext(), "flac");
  EXPECT_TRUE(info.Album.artworkhash().empty()) << "no picture anywhere";
  EXPECT_FALSE(t->file()->IsOpen());
}

// The chunks of one upload follow one another over one connection while the server keeps it open,
// and over a new one each time the server ends it.
TEST(UploadTask, TheChunksOfAnUploadShareAConnection) {
  struct Case {
    size_t maxPerConnection;
    int chunksPerConnection;
  } cases[] = {{1000, 1000}, {3, 3}, {1, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.maxPerConnection);
    Cloud c;
    c.cloud.uploads().raw().set_keep_alive_max_count(k.maxPerConnection);
    c.cloud.uploads().raw().set_keep_alive_timeout(60);
    std::string path = flacIn(c.dir, "A/c.flac", 2.0);
    auto t = c.task(path, c.dir / "A", 2 * 1024);
    t->Do();
    ASSERT_EQ(t->file()->Status(), FileStatus::Uploaded) << t->file()->LastError().message();
    auto up = c.cloud.uploadByName("c.flac");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->bytes, media_test::readFile(path));
    ASSERT_GE(up->chunks, 6);
    // The stand-in records a request once its reply is out.
    ASSERT_TRUE(c.cloud.uploads().waitForRequests(static_cast<size_t>(up->chunks)));

    // Connections by their client ports: the stand-in's threads record their requests as each
    // reply goes out, so a connection's last request may be listed after the next one's first.
    int chunks = 0;
    std::set<int> ports;
    for (const auto& r : c.cloud.uploads().requests()) {
      if (r.method != "POST" || r.path != "/upload") continue;
      ++chunks;
      ports.insert(r.remotePort);
    }
    const int connections = static_cast<int>(ports.size());
    EXPECT_EQ(chunks, up->chunks);
    EXPECT_EQ(connections, (chunks + k.chunksPerConnection - 1) / k.chunksPerConnection);
  }
}

TEST(UploadTask, EachCloudActionSendsWhatItAsks) {
  Cloud c;
  media_test::makePng(c.dir / "pic.png");
  std::string exists = flacIn(c.dir, "A/exists.flac", 2.0, {c.dir / "pic.png"});
  std::string check = flacIn(c.dir, "A/check.flac", 2.0);
  std::string meta = flacIn(c.dir, "A/meta.flac", 2.0);
  c.cloud.plan("exists.flac", {FileCloud::Action::Exists});
  c.cloud.plan("check.flac", {FileCloud::Action::OnlyCheck, 4096});
  c.cloud.plan("meta.flac", {FileCloud::Action::Meta, 4096});

  for (const auto& p : {exists, check, meta}) {
    auto t = c.task(p, c.dir / "A");
    t->Do();
    EXPECT_EQ(t->file()->Status(), FileStatus::Uploaded) << p << ": " << t->file()->LastError().message();
  }
  auto e = c.cloud.uploadByName("exists.flac");
  EXPECT_EQ(e->chunks + e->checks, 0) << "already held: nothing sent";
  auto k = c.cloud.uploadByName("check.flac");
  EXPECT_EQ(k->chunks, 0);
  EXPECT_EQ(k->checks, 1);
  auto m = c.cloud.uploadByName("meta.flac");
  std::string container = *(*splitter::Splitter::NewSplitter(meta))->PrepareMeta();
  EXPECT_EQ(m->chunks, 1) << "a container smaller than a chunk is one request";
  EXPECT_EQ(m->total, static_cast<int64_t>(container.size()));
  EXPECT_EQ(m->bytes, container);

  ASSERT_EQ(c.registered.size(), 3u) << "every action registers the metadata";
  // The embedded picture went to the artwork service with the user's access token.
  EXPECT_EQ(c.registered[0].Album.artworkhash().rfind("hash-of-", 0), 0u);
  ASSERT_TRUE(c.artwork.waitForRequests(1));
  auto art = c.artwork.requests();
  ASSERT_EQ(art.size(), 1u);
  EXPECT_EQ(art[0].header("X-Vantle-Access-Token"), "access-token");
}

TEST(UploadTask, RefusedRepliesAndFilesEndInError) {
  Cloud c;
  std::string path = flacIn(c.dir, "A/x.flac", 1.0);
  std::string tiny = c.dir / "A/tiny.mod";
  media_test::writeFile(tiny, std::string(500, 'm'));
  std::string empty = c.dir / "A/empty.mod";
  media_test::writeFile(empty, "");

  struct Case {
    std::string path;
    FileCloud::Plan plan;
    std::string error;
    bool whole = false;  // the error is the whole text, not a part of it
  };
  const Case cases[] = {
      {path, {FileCloud::Action::Full, 0, 0, 2}, "unexpected file count in the upload response: expect 1, got 2"},
      {path, {FileCloud::Action::Full, 0, 0, 0}, "unexpected file count in the upload response: expect 1, got 0"},
      {path, {FileCloud::Action::Custom, 0, 1}, "could not define file action"},
      {path, {FileCloud::Action::Custom, 100, 2}, "could not define file action"},
      {path, {FileCloud::Action::Delete}, "could not define file action"},
      {path, {FileCloud::Action::Meta, 1 << 30}, "could not compute the check hash"},
      // The row already names the file: its error says only what is wrong with it.
      {tiny, {}, "file is too short to upload: 500 bytes", true},
      {empty, {}, "file is empty", true},
  };
  for (const auto& k : cases) {
    c.cloud.plan(k.path.substr(k.path.rfind('/') + 1), k.plan);
    auto t = c.task(k.path, c.dir / "A");
    t->Do();
    EXPECT_EQ(t->file()->Status(), FileStatus::Error) << k.error;
    if (k.whole)
      EXPECT_EQ(t->file()->LastError().message(), k.error);
    else
      EXPECT_NE(t->file()->LastError().message().find(k.error), std::string::npos) << t->file()->LastError().message();
  }
  EXPECT_TRUE(c.registered.empty());
  EXPECT_EQ(c.cloud.json().received("sync").size(), 6u) << "short files are refused before the cloud is asked";

  // A file cloud answering garbage ends that file in error; the next file goes on.
  c.cloud.json().script("sync", testing::JsonReply{200, "<html>busy</html>"});
  c.cloud.plan("x.flac", {});
  auto garbled = c.task(path, c.dir / "A");
  garbled->Do();
  EXPECT_EQ(garbled->file()->Status(), FileStatus::Error);
  EXPECT_FALSE(garbled->file()->LastError().message().empty());
  auto next = c.task(path, c.dir / "A");
  next->Do();
  EXPECT_EQ(next->file()->Status(), FileStatus::Uploaded) << next->file()->LastError().message();
}

TEST(UploadTask, FailedChunksAreRetriedAfterAWaitAndTheFifthEndsTheUpload) {
  Cloud c;
  std::string path = flacIn(c.dir, "A/r.flac", 1.0);
  // Four failures, then the chunks go through: the chunk is sent again from its first byte.
  c.cloud.failChunks(4, 500, "busy");
  auto ok = c.task(path, c.dir / "A");
  ok->Do();
  EXPECT_EQ(ok->file()->Status(), FileStatus::Uploaded) << ok->file()->LastError().message();
  EXPECT_EQ(c.cloud.uploadByName("r.flac")->bytes, media_test::readFile(path));
  EXPECT_EQ(c.clock->sleeps.size(), 4u);

  c.clock->sleeps.clear();
  c.cloud.failChunks(5, 500, "the disk is full");
  auto bad = c.task(path, c.dir / "A");
  bad->Do();
  EXPECT_EQ(bad->file()->Status(), FileStatus::Error);
  EXPECT_EQ(bad->file()->LastError().message(), "file cloud response: the disk is full");
  ASSERT_EQ(c.clock->sleeps.size(), 5u);
  for (auto d : c.clock->sleeps) EXPECT_EQ(d, std::chrono::milliseconds(5000));
  EXPECT_FALSE(bad->file()->IsOpen());
  EXPECT_TRUE(c.registered.size() == 1u) << "a failed upload registers nothing";
}

TEST(UploadTask, StopChangeOrSignOutDuringTheUploadEndItInError) {
  struct Case {
    const char* name;
    std::function<void(Cloud&, const std::string& path)> act;  // done during the wait after a failed chunk
    std::string error;
  };
  const Case cases[] = {
      {"stop", [](Cloud& c, const std::string&) { c.stop.request_stop(); }, "context canceled"},
      {"sign-out", [](Cloud& c, const std::string&) { c.client->UnsetAccountData(); },
       "the account changed after the upload was queued"},
      {"changed", [](Cloud&, const std::string& p) { std::ofstream(p, std::ios::app) << "more bytes"; },
       "changed during its upload"},
      {"removed", [](Cloud&, const std::string& p) { ::unlink(p.c_str()); }, "was removed or replaced"},
  };
  for (const auto& k : cases) {
    Cloud c;
    std::string path = flacIn(c.dir, "A/s.flac", 1.0);
    c.cloud.failChunks(1, 503, "later");
    c.clock->onSleep = [&] { k.act(c, path); };
    auto t = c.task(path, c.dir / "A");
    t->Do();
    EXPECT_EQ(t->file()->Status(), FileStatus::Error) << k.name;
    EXPECT_NE(t->file()->LastError().message().find(k.error), std::string::npos)
        << k.name << ": " << t->file()->LastError().message();
    EXPECT_FALSE(c.cloud.uploadByName("s.flac")->complete()) << k.name;
    EXPECT_TRUE(c.registered.empty()) << k.name;
  }
}

TEST(UploadTask, AFailedRegistrationFailsTheFile) {
  Cloud c;
  std::string path = flacIn(c.dir, "A/reg.flac", 1.0);
  c.registration = Error("rpc error: code = Unavailable desc = down");
  auto t = c.task(path, c.dir / "A");
  t->Do();
  EXPECT_EQ(t->file()->Status(), FileStatus::Error);
  EXPECT_EQ(t->file()->LastError().message(),
            "could not register the track metadata: rpc error: code = Unavailable desc = down");
}

TEST(UploadTask, CuePriorityFolderUsesTheSheetNamingTheImage) {
  Cloud c;
  std::string path = flacIn(c.dir, "Img/album.flac", 6.0);
  media_test::writeFile(c.dir / "Img/album.cue",
                        "PERFORMER \"Band\"\nTITLE \"Live\"\nFILE \"album.wav\" WAVE\n"
                        "  TRACK 01 AUDIO\n    TITLE \"Intro\"\n    INDEX 01 00:00:00\n"
                        "  TRACK 02 AUDIO\n    TITLE \"Song\"\n    INDEX 01 00:03:00\n");
  auto t = c.task(path, c.dir / "Img", 1 << 20, /*cuePriority=*/true);
  t->Do();
  ASSERT_EQ(t->file()->Status(), FileStatus::Uploaded) << t->file()->LastError().message();
  ASSERT_EQ(c.registered.size(), 1u);
  const meta::Info& info = c.registered[0];
  EXPECT_EQ(info.Artist.name(), "Band");
  EXPECT_EQ(info.Album.name(), "Live");
  ASSERT_EQ(info.Tracks.size(), 2u);
  std::string full = splitter::hexDigest((*splitter::Splitter::NewSplitter(path))->FileInfo().FullSHA1, true);
  for (const auto& tr : info.Tracks) EXPECT_EQ(tr.fileitemsha1(), full);
  EXPECT_EQ(info.Tracks[1].name(), "Song");

  // Without CUE priority the tags stand.
  auto plain = c.task(path, c.dir / "Img");
  plain->Do();
  ASSERT_EQ(c.registered.size(), 2u);
  EXPECT_EQ(c.registered[1].Artist.name(), "Ann");
}

TEST(UploadTask, EachFileOfACueSheetEndsItsTracksAtItsOwnLength) {
  Cloud c;
  // The tag reader gives whole seconds: 3 s for a.flac, 1 s for b.flac (1.93 s of audio).
  const std::string tracks =
      "  TRACK 01 AUDIO\n    TITLE \"A1\"\n    INDEX 01 00:00:00\n"
      "  TRACK 02 AUDIO\n    TITLE \"A2\"\n    INDEX 01 00:01:00\n";
  const std::string second =
      "  TRACK 03 AUDIO\n    TITLE \"B1\"\n    INDEX 01 00:00:00\n"
      "  TRACK 04 AUDIO\n    TITLE \"B2\"\n    INDEX 01 00:00:50\n";
  auto sheet = [&](const std::string& first, const std::string& next) {
    return "PERFORMER \"Band\"\nTITLE \"Two Files\"\nFILE \"" + first + "\" WAVE\n" + tracks + "FILE \"" + next +
           "\" WAVE\n" + second;
  };
  struct Case {
    const char* name;
    std::string folder, sheet, upload;
    std::vector<std::pair<std::string, double>> want;  // title, duration
  };
  const Case cases[] = {
      {"second file", "Two", sheet("a.flac", "b.flac"), "b.flac", {{"B1", 50.0 / 75}, {"B2", 1 - 50.0 / 75}}},
      {"first file", "Two", sheet("a.flac", "b.flac"), "a.flac", {{"A1", 1}, {"A2", 2}}},
      // The sheet names files that are not there: the uploaded file stands in for its own entry.
      {"named by stem", "Wav", sheet("a.wav", "b.wav"), "b.flac", {{"B1", 50.0 / 75}, {"B2", 1 - 50.0 / 75}}},
      {"first missing", "Gone", sheet("gone.wav", "b.flac"), "b.flac", {{"B1", 50.0 / 75}, {"B2", 1 - 50.0 / 75}}},
  };
  for (const auto& k : cases) {
    const std::string folder = c.dir / k.folder;
    if (!std::filesystem::exists(folder + "/b.flac")) {
      flacIn(c.dir, k.folder + "/a.flac", 3.0);
      flacIn(c.dir, k.folder + "/b.flac", 1.93);
      media_test::writeFile(folder + "/album.cue", k.sheet);
    }
    c.registered.clear();
    auto t = c.task(folder + "/" + k.upload, folder, 1 << 20, /*cuePriority=*/true);
    t->Do();
    ASSERT_EQ(t->file()->Status(), FileStatus::Uploaded) << k.name << ": " << t->file()->LastError().message();
    ASSERT_EQ(c.registered.size(), 1u) << k.name;
    const auto& got = c.registered[0].Tracks;
    ASSERT_EQ(got.size(), k.want.size()) << k.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name(), k.want[i].first) << k.name;
      EXPECT_NEAR(got[i].duration(), k.want[i].second, 1e-9) << k.name << ": " << got[i].name();
    }
  }
}

// Pictures beside the music are read only as regular files, within the bound, and through a link
// only when it stays in the music: a cover.jpg pointing at a private file of the user must never
// reach the artwork service. The music file goes up whatever its picture is.
TEST(UploadTask, CoverArtBesideTheFileIsReadOnlyWhereItIsSafe) {
  Cloud c;
  namespace fs = std::filesystem;
  fs::create_directories(c.dir / "private");
  media_test::makePng(c.dir / "private/key.png", "blue");
  const std::string secret = c.dir / "private/key.png";
  struct Case {
    std::string name;
    std::string track;                                          // the file uploaded, under the added folder
    std::function<std::string(const std::string& root)> place;  // puts the picture, gives the used image or ""
  };
  const Case cases[] = {
      {"plain cover", "t.flac",
       [](const std::string& root) {
         media_test::makePng(root + "/cover.png");
         return root + "/cover.png";
       }},
      {"link within the added folder", "CD1/t.flac",
       [](const std::string& root) {
         fs::create_directories(root + "/Covers");
         media_test::makePng(root + "/Covers/front.png", "green");
         fs::create_symlink("../Covers/front.png", root + "/CD1/cover.jpg");
         return root + "/Covers/front.png";
       }},
      {"absolute link out of the music", "t.flac",
       [&](const std::string& root) {
         fs::create_symlink(secret, root + "/cover.jpg");
         return std::string();
       }},
      {"relative link out of the music", "CD1/t.flac",
       [](const std::string& root) {
         fs::create_symlink("../../private/key.png", root + "/CD1/folder.png");
         return std::string();
       }},
      {"FIFO", "t.flac",
       [](const std::string& root) {
         EXPECT_EQ(::mkfifo((root + "/cover.jpg").c_str(), 0600), 0);
         return std::string();
       }},
      {"past the bound", "t.flac",
       [](const std::string& root) {
         media_test::writeFile(root + "/cover.jpg", "\x89PNG");
         fs::resize_file(root + "/cover.jpg", kMaxArtworkBytes + 1);
         return std::string();
       }},
  };
  int folder = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string root = c.dir / ("Music" + std::to_string(++folder));
    const std::string path = flacIn(c.dir, "Music" + std::to_string(folder) + "/" + k.track, 1.0);
    const std::string used = k.place(root);
    c.registered.clear();
    auto t = c.task(path, root);
    t->Do();
    ASSERT_EQ(t->file()->Status(), FileStatus::Uploaded) << t->file()->LastError().message();
    ASSERT_EQ(c.registered.size(), 1u);
    const meta::Info& info = c.registered[0];
    if (used.empty()) {
      EXPECT_FALSE(info.Artwork.has_value());
      EXPECT_EQ(info.Album.artworkhash(), "");
    } else {
      EXPECT_EQ(info.Artwork, media_test::readFile(used));
      EXPECT_EQ(info.Album.artworkhash(), "hash-of-" + std::to_string(fs::file_size(used)));
    }
  }
  // The stand-in lists a request once its reply is out: both pictures sent have been answered.
  ASSERT_TRUE(c.artwork.waitForRequests(2));
  for (const auto& r : c.artwork.requests()) EXPECT_NE(r.body, media_test::readFile(secret));
}

// The same holds for CUE sheets beside the music and for the files their entries name, whose
// lengths end the tracks.
TEST(UploadTask, CueSheetsAndTheFilesTheyNameAreReadOnlyWithinTheMusic) {
  Cloud c;
  namespace fs = std::filesystem;
  // A sheet of one track per named file.
  auto sheetNaming = [](const std::vector<std::string>& names) {
    std::string text = "PERFORMER \"Band\"\nTITLE \"Live\"\n";
    for (size_t i = 0; i < names.size(); ++i)
      text += fmt::format("FILE \"{}\" WAVE\n  TRACK {:02} AUDIO\n    INDEX 01 00:00:00\n", names[i], i + 1);
    return text;
  };
  fs::create_directories(c.dir / "private");
  media_test::writeFile(c.dir / "private/album.cue", sheetNaming({"album.flac"}));
  const std::string outside = flacIn(c.dir, "private/album.flac", 9.0);
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> place;  // puts the sheet beside root/album.flac
    std::vector<double> lengths;                         // of the sheet's files; empty: no sheet used
  };
  const Case cases[] = {
      {"sheet linked out of the music",
       [&](const std::string& root) {
         fs::create_symlink(outside.substr(0, outside.size() - 4) + "cue", root + "/album.cue");
       },
       {}},
      {"FIFO sheet", [](const std::string& root) { EXPECT_EQ(::mkfifo((root + "/album.cue").c_str(), 0600), 0); }, {}},
      {"sheet linked within the added folder",
       [&](const std::string& root) {
         fs::create_directories(root + "/sheets");
         media_test::writeFile(root + "/sheets/album.cue", sheetNaming({"album.flac"}));
         fs::create_symlink("sheets/album.cue", root + "/album.cue");
       },
       {6}},
      // Entries that lead out by "..", by a full path and by a link have no known length; one
      // in a folder of the music has its own.
      {"entries naming files out of the music",
       [&](const std::string& root) {
         fs::create_symlink(outside, root + "/link.flac");
         flacIn(c.dir, fs::path(root).filename().string() + "/side/b.flac", 3.0);
         media_test::writeFile(root + "/album.cue", sheetNaming({"../private/album.flac", outside, "link.flac",
                                                                 "side/b.flac", "album.flac"}));
       },
       {0, 0, 0, 3, 6}},
  };
  int folder = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string root = c.dir / ("Img" + std::to_string(++folder));
    const std::string path = flacIn(c.dir, "Img" + std::to_string(folder) + "/album.flac", 6.0);
    k.place(root);
    c.registered.clear();
    auto t = c.task(path, root, 1 << 20, /*cuePriority=*/true);
    t->Do();
    ASSERT_EQ(t->file()->Status(), FileStatus::Uploaded) << t->file()->LastError().message();
    ASSERT_EQ(c.registered.size(), 1u);
    const meta::Info& info = c.registered[0];
    if (k.lengths.empty()) {
      EXPECT_EQ(info.Artist.name(), "Ann") << "the tags stand";
      EXPECT_FALSE(info.CUE.has_value());
      continue;
    }
    EXPECT_EQ(info.Artist.name(), "Band");
    ASSERT_TRUE(info.CUE.has_value());
    std::vector<double> lengths;
    for (const auto& f : info.CUE->Files) lengths.push_back(f.Duration);
    EXPECT_EQ(lengths, k.lengths);
  }
}

TEST(UploadTask, SyncTreeFollowsTheAddedFolder) {
  struct Case {
    std::string root, path;
    std::string want;  // the "/root" object
  };
  const Case cases[] = {
      {"/m/Album", "/m/Album/CD1/01.flac", R"({"/Album":{"/CD1":{"files":[X]}}})"},
      {"/m/Album", "/m/Album/01.flac", R"({"/Album":{"files":[X]}})"},
      {"/m/Album/", "/m/Album/a/b/01.flac", R"({"/Album":{"/a":{"/b":{"files":[X]}}}})"},
      {"/Album", "/Album/d/01.flac", R"({"/Album":{"/d":{"files":[X]}}})"},
  };
  rarezadozad::File f;
  f.Name = "01.flac";
  for (const auto& k : cases) {
    std::string want = k.want;
    want.replace(want.find('X'), 1, f.ToJson().dump());
    EXPECT_EQ(syncTree(f, k.path, k.root).ToJson().dump(), want) << k.path;
  }
}

}  // namespace
}  // namespace tessor::uploader
