// A file's metadata is registered once in the user's library however its upload is cut short
// between the last chunk and its status: the back end runs in a child process that is killed at
// each moment of the artwork upload and the registration (by itself at a chosen step, or by the
// test while the service holds back an answer it has already acted on), and the next start, on
// the same store and the same stand-ins, finishes the files.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "api/ptypes/ptypes.h"
#include "api/records/records.h"
#include "media/meta/meta.h"
#include "media/testutil/media_testutil.h"
#include "testing/account_site.h"
#include "testing/bounds.h"
#include "testing/file_cloud.h"
#include "testing/library_service.h"
#include "testing/pki.h"
#include "testing/process.h"
#include "tests/upload_backend.h"

namespace tessor {
namespace {

using data::FileStatus;
using media_test::TempDir;

// The artwork service, which can hold back its answer until the test lets it go.
class Artwork {
 public:
  Artwork() {
    server.raw().Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock l(mu_);
      if (hold_) {
        hold_ = false;
        held_ = true;
        cv_.notify_all();
        cv_.wait_for(l, tessor::testing::bound(std::chrono::seconds(120)), [&] { return released_; });
      }
      res.set_content(fmt::format(R"({{"result":"ok","hash":"art-{}","error":""}})", req.body.size()),
                      "application/json");
    });
    server.start();
  }
  void holdNext() {
    std::lock_guard l(mu_);
    hold_ = true;
    held_ = released_ = false;
  }
  bool waitForHeld() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, tessor::testing::bound(std::chrono::seconds(60)), [&] { return held_; });
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

  testing::HttpServer server{testing::sharedPki().issueLeaf()};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, held_ = false, released_ = false;
};

// Every peer of the back end, for one test.
struct Peers {
  testing::LibraryService api;
  testing::AccountSite site{"tessoruploader", "local-secret"};
  testing::AuthService auth;
  testing::FileCloud cloud;
  Artwork artwork;
  testing::HttpServer probe;

  Peers() {
    api.start();
    site.start();
    auth.addToken("cloud-token");
    auth.start();
    // A file whose last chunk arrived before the kill is held: the next start sends none again.
    cloud.answerHeld();
    cloud.start();
    probe.raw().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    probe.start();
  }
  ~Peers() {
    // Answers held back end first, so that every peer's threads are joined.
    api.stop();
    artwork.release();
  }
  Json settings() const {
    return Json{{"api_address", api.apiAddress()},
                {"cert_source_address", api.siteAddress()},
                {"account_site_url", site.url()},
                {"auth_service_url", auth.url()},
                {"artwork_url", artwork.server.url() + "/"},
                {"internet_probe_url", probe.url() + "/"}};
  }
};

// The process's settings point at the test's peers during the test and at what they were
// afterwards, as other tests of the binary have peers of their own.
class RegistrationOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings::current();
    peers_ = std::make_unique<Peers>();
    e2e::trustTestRoot();
    settings::replace(settings::merged(peers_->settings()));
    api::resetApiClientForTesting();
  }
  void TearDown() override {
    settings::replace(*saved_);
    api::resetApiClientForTesting();
    peers_.reset();
  }

  template <typename Msg>
  std::vector<Msg> held(const std::string& method, const std::string& name) {
    std::vector<Msg> out;
    for (const auto& c : peers_->api.held(method)) {
      if (c.name != name) continue;
      Msg m;
      m.ParseFromString(c.bytes);
      out.push_back(m);
    }
    return out;
  }

  std::unique_ptr<Peers> peers_;

 private:
  std::shared_ptr<const Json> saved_;
};

struct Song {
  std::string file, artist, album, title;
};

TEST_F(RegistrationOnce, AFileIsRegisteredOnceWhereverTheProcessEnds) {
  struct Case {
    std::string what;
    std::string step;  // the registration step at whose nth occurrence the child ends itself
    int nth;
    std::string holdCall;  // or: the call whose answer the service holds while the child is killed
  };
  const Case cases[] = {
      {"artwork sent, answer held", "none", 0, "artwork"},
      {"records kept", "planned", 1, ""},
      {"artist taken, answer held", "none", 0, "ArtistCreate"},
      {"artist noted", "artist", 1, ""},
      {"album taken, answer held", "none", 0, "AlbumCreate"},
      {"album noted", "album", 1, ""},
      {"track taken, answer held", "none", 0, "TrackCreate"},
      {"track noted", "track", 1, ""},
      {"item taken, answer held", "none", 0, "PlaylistItemCreate"},
      {"first file complete", "item", 1, ""},
      // Every step of both files noted: only their statuses were left to write.
      {"second file complete", "item", 2, ""},
  };
  Peers& p = *peers_;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(++n);
    TempDir data, music, scratch;
    const std::string folder = music / ("Once " + tag);
    std::filesystem::create_directories(folder);
    const std::vector<Song> songs = {{folder + "/01.flac", "Ann " + tag, "First " + tag, "Opening " + tag},
                                     {folder + "/02.flac", "Bob " + tag, "Second " + tag, "Closing " + tag}};
    for (const auto& s : songs)
      media_test::makeFlac(scratch, s.file,
                           {"ARTIST=" + s.artist, "ALBUM=" + s.album, "TITLE=" + s.title, "TRACKNUMBER=1"});
    media_test::makePng(folder + "/cover.png");
    const std::string settingsFile = data / "settings.json";
    std::ofstream(settingsFile) << settings::current()->dump();

    if (c.holdCall == "artwork")
      p.artwork.holdNext();
    else if (!c.holdCall.empty())
      p.api.holdNext(c.holdCall);
    {
      testing::Child child({{TESSOR_REGISTRATION_CHILD_BINARY, data.path().string(), folder, p.cloud.server(), c.step,
                             std::to_string(c.nth)},
                            testing::Child::environment({"TESSOR_SETTINGS=" + settingsFile}),
                            "",
                            ""});
      ASSERT_TRUE(child.started()) << child.error();
      if (!c.holdCall.empty()) {
        bool isHeld = c.holdCall == "artwork" ? p.artwork.waitForHeld() : p.api.waitForHeld();
        ASSERT_TRUE(isHeld) << "the child reached " << c.holdCall;
        child.signal(SIGKILL);
      }
      ASSERT_EQ(child.waitExit(std::chrono::seconds(60)), 128 + SIGKILL);
    }
    p.api.release();
    p.artwork.release();

    {
      // The next start signs in with the saved account and finishes what is left.
      e2e::Backend run(data.path().string());
      ASSERT_TRUE(run.events.waitFor(ebus::UploadQueueEmpty, 1));
      for (const auto& s : songs) EXPECT_EQ(run.status(s.file), FileStatus::Uploaded) << s.file;
    }

    auto playlists = held<::api::v1::Playlist>("PlaylistCreate", "Once " + tag);
    ASSERT_EQ(playlists.size(), 1u);
    for (const auto& s : songs) {
      SCOPED_TRACE(s.file);
      auto artists = held<::api::v1::Artist>("ArtistCreate", s.artist);
      auto albums = held<::api::v1::Album>("AlbumCreate", s.album);
      auto tracks = held<::api::v1::Track>("TrackCreate", s.title);
      auto items = held<::api::v1::PlaylistItem>("PlaylistItemCreate", s.title);
      EXPECT_EQ(artists.size(), 1u);
      EXPECT_EQ(albums.size(), 1u);
      EXPECT_EQ(tracks.size(), 1u);
      EXPECT_EQ(items.size(), 1u);
      if (artists.empty() || albums.empty() || tracks.empty() || items.empty()) continue;
      // One record each, tied together as the service made them.
      EXPECT_EQ(ptypes::Hex(albums[0].artistid()), ptypes::Hex(artists[0].id()));
      EXPECT_EQ(ptypes::Hex(tracks[0].albumid()), ptypes::Hex(albums[0].id()));
      EXPECT_EQ(ptypes::Hex(items[0].id()), ptypes::Hex(tracks[0].id()));
      EXPECT_EQ(ptypes::Hex(items[0].playlistid()), ptypes::Hex(playlists[0].id()));
      EXPECT_EQ(albums[0].artworkhash().rfind("art-", 0), 0u) << "the cover went with the album";
      EXPECT_FALSE(tracks[0].fileitemid().empty());
    }
  }
}

}  // namespace
}  // namespace tessor
