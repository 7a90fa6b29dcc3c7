// The data.* commands as the window runs them.

#include <gtest/gtest.h>

#include "library/data/db_fixture_test.h"
#include "testing/assert.h"

namespace tessor::data {
namespace {

using testing::Store;

TEST_F(Store, Commands) {
  open();
  testing::writeFile(dir / "music/a.mp3");
  // makePlaylist is the string "yes", which reads as false, so no playlist request is made; the
  // trailing slash is gone in the listing below.
  auto r = run("data.addFolder", {{"path", dir / "music/"}, {"makePlaylist", "yes"}, {"cueIsPriority", true}});
  ASSERT_OK(r);
  EXPECT_FALSE(r->has_value());
  // The files and the scanned flag are checked only after the folder walk has finished.
  db->WaitForWalks();
  {
    std::lock_guard l(api->mu);
    EXPECT_TRUE(api->playlistRequests.empty());  // "yes" is no boolean
  }

  auto folders = run("data.folders");
  ASSERT_OK(folders);
  ASSERT_EQ((*folders)->size(), 1u);
  EXPECT_EQ((**folders)[0]["path"], dir / "music");
  EXPECT_EQ((**folders)[0]["cueIsPriority"], true);
  EXPECT_EQ((**folders)[0]["isScanned"], true);

  auto files = run("data.files", {{"folder", dir / "music"}});
  ASSERT_OK(files);
  ASSERT_EQ((*files)->size(), 1u);
  EXPECT_EQ((**files)[0]["status"], "pending");
  EXPECT_EQ((**files)[0]["cueIsPriority"], true);

  // Each call that must fail, with the exact message it must give.
  struct Fail {
    const char* cmd;
    Json params;
    std::string error;
  } fails[] = {
      {"data.files", {{"folder", 12}}, "missing folder param"},
      {"data.files", Json::object(), "missing folder param"},
      {"data.files", {{"folder", nullptr}}, "missing folder param"},
      {"data.addFolder", Json::object(), "could not parse 'path' param"},
      {"data.addFolder", {{"path", 3}}, "could not parse 'path' param"},
      {"data.addFolder", {{"path", ""}}, "could not add folder '': empty folder path"},
      {"data.deleteFolder", Json::object(), "record not found"},
  };
  for (const auto& f : fails) {
    auto res = run(f.cmd, f.params);
    ASSERT_FALSE(res.ok()) << f.cmd;
    EXPECT_EQ(res.error().message(), f.error) << f.cmd;
  }

  // The 7.0 sent as a double is stored as the integer 7, as the dump below shows.
  ASSERT_OK(run("data.setSettingsItem", {{"name", "n"}, {"value", 7.0}}));
  auto settings = run("data.settings");
  ASSERT_OK(settings);
  EXPECT_EQ(dumpJson(**settings), R"([{"name":"n","value":7}])");

  // Deleting the file and then the folder leaves both listings empty.
  EXPECT_OK(run("data.deleteFile", {{"path", dir / "music/a.mp3"}}));
  EXPECT_TRUE((*run("data.files", {{"folder", dir / "music"}}))->empty());
  EXPECT_OK(run("data.deleteFolder", {{"path", dir / "music"}}));
  EXPECT_TRUE((*run("data.folders"))->empty());
}

}  // namespace
}  // namespace tessor::data
