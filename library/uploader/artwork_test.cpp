// The choice of a folder's cover image and its upload to the artwork service.
#include "library/uploader/artwork.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "media/testutil/media_testutil.h"
#include "testing/bounds.h"
#include "testing/http_server.h"

namespace tessor::uploader {
namespace {

using media_test::TempDir;
using media_test::writeFile;
namespace fs = std::filesystem;

struct Layout {
  std::vector<std::pair<std::string, size_t>> files;  // relative path, size
  std::string dir;                                    // the file's folder, relative
  std::string want;                                   // relative path of the pick, empty: none
};

TEST(Artwork, FindArtworkInDirPicksByNameAndSize) {
  const Layout cases[] = {
      {{{"m/Album/Cover.jpg", 1000}, {"m/Album/front.png", 50000}}, "m/Album", "m/Album/front.png"},
      {{{"m/A/cover.jpg", 10}, {"m/A/artwork.gif", 10}}, "m/A", "m/A/artwork.gif"},  // equal sizes: name order
      {{{"m/A/cover.jpeg", 5}}, "m/A", "m/A/cover.jpeg"},
      {{{"m/Abbey Road/Road.gif", 7}, {"m/Abbey Road/scans.pdf", 900}, {"m/Abbey Road/x.png", 900}},
       "m/Abbey Road",
       "m/Abbey Road/Road.gif"},  // the folder name contains the stem
      {{{"m/Abbey Road/abbey road.PNG", 3}, {"m/Abbey Road/Cover.JPG", 2}},
       "m/Abbey Road",
       "m/Abbey Road/abbey road.PNG"},
      {{{"m/A/sub/cover.jpg", 10}}, "m/A", ""},                               // a sub-folder is not searched
      {{{"m/folder.jpg", 10}, {"m/A/notes.txt", 1}}, "m/A", "m/folder.jpg"},  // the parent is
      {{{"m/A/.jpg", 10}, {"m/A/folder", 10}}, "m/A", ""},                    // no stem, no extension
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const auto& [rel, size] : c.files) {
      fs::create_directories(fs::path(root / rel).parent_path());
      writeFile(root / rel, std::string(size, 'p'));
    }
    fs::create_directories(root / c.dir);
    auto got = findArtworkInDir(root / c.dir);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.dir << " gave " << *got;
      EXPECT_EQ(got.error().message(), "artwork not found");
    } else {
      ASSERT_TRUE(got.ok()) << c.want;
      EXPECT_EQ(*got, root / c.want);
    }
  }
}

TEST(Artwork, UploadSendsThePictureWithTheAccessToken) {
  // Only the socket orders the test's write before the server's read, which ThreadSanitizer
  // cannot see: the reply is handed over under a lock.
  std::mutex mu;
  std::string reply;
  testing::HttpServer server;
  server.raw().Post("/", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.status = 200;
    res.set_content(reply, "application/json");
  });
  server.start();
  ArtworkRequest req{server.url() + "/", "access-123"};
  const std::string picture("\x89PNG\r\n\x1a\n-bytes", 14);

  struct Case {
    std::string reply;
    std::string hash;   // expected hash, or
    std::string error;  // expected error text
  };
  const Case cases[] = {
      {R"({"result":"ok","hash":"abc123","error":""})", "abc123", ""},
      {R"({"result":"","hash":"","error":""})", "", "hash string is empty"},
      {R"({"hash":"abc","error":"too large"})", "", "too large"},
      {"<html>", "", "could not decode artwork upload response"},
      // Nested past what any reader takes from a peer: refused as text that is not JSON.
      {R"({"hash":"abc","x":)" + std::string(600, '[') + std::string(600, ']') + "}", "",
       "could not decode artwork upload response"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu);
      reply = c.reply;
    }
    auto got = uploadArtwork(picture, req);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.hash);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error().message();
    }
  }
  // The stand-in records a request once it has answered it.
  ASSERT_TRUE(server.waitForRequests(5));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].body, picture);
  EXPECT_EQ(seen[0].header("X-Vantle-Access-Token"), "access-123");
  EXPECT_EQ(seen[0].header("Content-Type"), "");
}

TEST(Artwork, UploadGivesUpAtItsTimeLimit) {
  testing::HttpServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  server.raw().Post("/", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock l(mu);
    cv.wait_for(l, tessor::testing::bound(std::chrono::seconds(10)), [&] { return release; });
    res.set_content("{}", "application/json");
  });
  server.start();
  ArtworkRequest req{server.url() + "/", "t", std::chrono::milliseconds(300)};
  auto got = uploadArtwork("pic", req);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("imed out"), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace tessor::uploader
