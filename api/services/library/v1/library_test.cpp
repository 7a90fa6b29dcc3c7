#include <gtest/gtest.h>

#include <limits>

#include "api/records/records.h"
#include "api/services/descriptor.h"
#include "services/library/v1/library.pb.h"
#include "testing/assert.h"

namespace tessor::services {
namespace {

using ::library::v1::CleanupRequest;
using ::library::v1::Response;
using ::library::v1::WipeRequest;

TEST(MaintenanceMessages, ZeroValuesEncodeToNothingAndDecodeBack) {
  WipeRequest wipe;
  Response counts;
  EXPECT_EQ(wipe.SerializeAsString(), "");
  EXPECT_EQ(counts.SerializeAsString(), "");
  WipeRequest wipeBack;
  wipeBack.set_wipefiles(true);
  ASSERT_TRUE(wipeBack.ParseFromString(""));
  EXPECT_FALSE(wipeBack.donotwipetokens());
  EXPECT_FALSE(wipeBack.wipefiles());
  Response countsBack;
  countsBack.set_tracks(3);
  ASSERT_TRUE(countsBack.ParseFromString(""));
  EXPECT_EQ(countsBack.ShortDebugString(), "");
}

TEST(MaintenanceMessages, CountsAreSixtyFourBits) {
  Response r;
  r.set_artists(int64_t{2147483647} + 1);
  r.set_albums(std::numeric_limits<int64_t>::max());
  r.set_tracks(-1);
  r.set_playlistitems(int64_t{1} << 40);
  r.set_playlists(7);
  Response back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(back.artists(), 2147483648);
  EXPECT_EQ(back.albums(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(back.tracks(), -1);
  EXPECT_EQ(back.playlistitems(), int64_t{1} << 40);
  EXPECT_EQ(back.playlists(), 7);
}

TEST(MaintenanceMessages, BytesThatAreNoEncodingFail) {
  Response r;
  EXPECT_FALSE(r.ParseFromString(std::string("\x08", 1)));  // a varint field cut off
  WipeRequest w;
  EXPECT_FALSE(w.ParseFromString(std::string("\x0a\x05x", 3)));  // a length past the end
}

TEST(MaintenanceMessages, PlainJsonWritesEveryFieldAlsoWhenZero) {
  ASSERT_OK(records::marshalJson(WipeRequest()));
  EXPECT_EQ(*records::marshalJson(WipeRequest()), R"({"doNotWipeTokens":false,"wipeFiles":false})");
  EXPECT_EQ(*records::marshalJson(CleanupRequest()), R"({"wipeAccount":false})");
  Response r;
  r.set_playlistitems(int64_t{1} << 33);
  EXPECT_EQ(*records::marshalJson(r),
            R"({"artists":0,"albums":0,"tracks":0,"playlistItems":8589934592,"playlists":0})");
  Response back;
  ASSERT_OK(records::unmarshalJson(back, *records::marshalJson(r)));
  EXPECT_EQ(back.playlistitems(), int64_t{1} << 33);
}

TEST(MaintenanceMessages, CompressedSchemaAndIndexPaths) {
  const auto wipe = compressedDescriptor(WipeRequest::descriptor());
  EXPECT_EQ(wipe.path, std::vector<int>{0});
  EXPECT_EQ(compressedDescriptor(CleanupRequest::descriptor()).path, std::vector<int>{1});
  const auto response = compressedDescriptor(Response::descriptor());
  EXPECT_EQ(response.path, std::vector<int>{2});
  ASSERT_NE(wipe.gzipped, nullptr);
  EXPECT_FALSE(wipe.gzipped->empty());
  EXPECT_EQ(wipe.gzipped.get(), response.gzipped.get());
}

}  // namespace
}  // namespace tessor::services
