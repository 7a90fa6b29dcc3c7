#include "api/records/records.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>

#include "api/ptypes/ptypes.h"
#include "testing/assert.h"

namespace tessor::records {
namespace {

using ::api::v1::Album;
using ::api::v1::PlaylistItem;
using ::api::v1::Track;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

ptypes::ObjectId oid(uint8_t fill) {
  return ptypes::ObjectIDProto(ptypes::ObjectIdBytes{fill, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, fill});
}

// A track with every field set to a value of its own.
Track fullTrack() {
  Track t;
  const auto* d = Track::descriptor();
  const auto* r = t.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const int n = f->number();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        r->SetString(&t, f, f->name() + "-value");
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(&t, f, 1000 + n);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        r->SetUInt64(&t, f, (uint64_t{1} << 60) + n);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        r->SetDouble(&t, f, n + 0.25);
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        if (f->message_type() == ptypes::ObjectId::descriptor()) {
          r->MutableMessage(&t, f)->CopyFrom(oid(static_cast<uint8_t>(n)));
        } else {
          r->MutableMessage(&t, f)->CopyFrom(ptypes::CBoolProto(n % 2 == 0));
        }
        break;
      default:
        ADD_FAILURE() << "unexpected field type of " << f->name();
    }
  }
  return t;
}

std::vector<std::string> fieldNames(const google::protobuf::Descriptor* d) {
  std::vector<std::string> names;
  for (int i = 0; i < d->field_count(); ++i) names.push_back(d->field(i)->name());
  return names;
}

bool equal(const Message& a, const Message& b) { return google::protobuf::util::MessageDifferencer::Equals(a, b); }

TEST(RecordJson, WritesEveryFieldUnderItsOwnName) {
  Album a;
  a.set_name("Blue");
  a.set_releaseyear(1971);
  a.set_lastmodified((uint64_t{1} << 63) + 5);
  *a.mutable_artistid() = oid(7);
  *a.mutable_iscompilation() = ptypes::CBoolProto(false);
  auto j = toJson(a);
  ASSERT_TRUE(j.ok()) << j.error().message();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, fieldNames(Album::descriptor()));
  EXPECT_EQ((*j)["artistId"],
            "07010203040506070809"
            "0a07");
  EXPECT_EQ((*j)["isCompilation"], false);
  EXPECT_TRUE((*j)["isDeleted"].is_null());
  EXPECT_TRUE((*j)["artist"].is_null());
  EXPECT_TRUE((*j)["userId"].is_null());
  EXPECT_EQ((*j)["dateAdded"], 0);
  EXPECT_EQ((*j)["artworkUrl"], "");
  EXPECT_EQ((*j)["releaseYear"], 1971);
  auto text = marshalJson(a);
  ASSERT_OK(text);
  EXPECT_NE(text->find("\"lastModified\":9223372036854775813,"), std::string::npos) << *text;

  a.mutable_artist()->set_name("Joni");
  auto nested = toJson(a);
  ASSERT_OK(nested);
  EXPECT_EQ((*nested)["artist"]["name"], "Joni");
  EXPECT_TRUE((*nested)["artist"]["id"].is_null());
}

TEST(RecordJson, ReadsBackWhatItWrites) {
  const Track full = fullTrack();
  auto text = marshalJson(full);
  ASSERT_TRUE(text.ok()) << text.error().message();
  Track back;
  ASSERT_OK(unmarshalJson(back, *text));
  EXPECT_TRUE(equal(back, full)) << back.ShortDebugString();

  // Null ObjectId fields stay null; an ObjectId with an empty id stays present and empty.
  PlaylistItem item;
  item.mutable_id();
  auto itemText = marshalJson(item);
  ASSERT_OK(itemText);
  PlaylistItem itemBack;
  ASSERT_OK(unmarshalJson(itemBack, *itemText));
  EXPECT_TRUE(itemBack.has_id());
  EXPECT_EQ(itemBack.id().id(), "");
  EXPECT_FALSE(itemBack.has_playlistid());
  EXPECT_FALSE(itemBack.has_partial());
}

TEST(RecordJson, ReadingTouchesOnlyTheMembersGiven) {
  Track t;
  t.set_name("x");
  t.set_genrename("rock");
  t.set_bitrate(320);
  *t.mutable_albumid() = oid(1);
  ASSERT_OK(unmarshalJson(t, R"({"name":"y","noSuchField":[1,2],"albumId":null,"bitrate":null})"));
  EXPECT_EQ(t.name(), "y");
  EXPECT_EQ(t.genrename(), "rock");
  EXPECT_EQ(t.bitrate(), 320u);   // null leaves a number as it was
  EXPECT_FALSE(t.has_albumid());  // and unsets a message
  ASSERT_OK(unmarshalJson(t, R"({"partial":"yes","id":"ABCDEF","duration":3})"));
  EXPECT_TRUE(t.partial().v());
  EXPECT_EQ(ptypes::Hex(t.id()), "abcdef");
  EXPECT_EQ(t.duration(), 3.0);
}

TEST(RecordJson, RejectsTextOfTheWrongShape) {
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "invalid JSON"},
      {"[]", "expected an object"},
      {R"({"bitrate":"320"})", "bitrate"},
      {R"({"bitrate":-1})", "bitrate"},
      {R"({"bitrate":1.5})", "bitrate"},
      {R"({"bitrate":4294967296})", "bitrate"},
      {R"({"fileItemSize":-1})", "fileItemSize"},
      {R"({"name":5})", "name"},
      {R"({"duration":"long"})", "duration"},
      {R"({"id":"zz"})", "invalid hexadecimal digit"},
      {R"({"partial":"maybe"})", "boolean unmarshal error: invalid input (\"maybe\")"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    Track t;
    auto s = unmarshalJson(t, text);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find(message), std::string::npos) << s.error().message();
  }
  Track big;
  ASSERT_OK(unmarshalJson(big, R"({"fileItemSize":18446744073709551615,"bitrate":4294967295})"));
  EXPECT_EQ(big.fileitemsize(), UINT64_MAX);
  EXPECT_EQ(big.bitrate(), UINT32_MAX);
}

TEST(RecordJson, ANonFiniteNumberHasNoJsonForm) {
  Track t;
  t.set_duration(std::nan(""));
  auto j = toJson(t);
  ASSERT_FALSE(j.ok());
  EXPECT_NE(j.error().message().find("duration"), std::string::npos) << j.error().message();
}

TEST(PlaylistItemFromTrack, CopiesTheSharedFieldsByName) {
  const Track t = fullTrack();
  const PlaylistItem item = playlistItemFromTrack(t);
  const auto* td = Track::descriptor();
  const auto* pd = PlaylistItem::descriptor();
  int shared = 0;
  for (int i = 0; i < td->field_count(); ++i) {
    const FieldDescriptor* f = td->field(i);
    const FieldDescriptor* g = pd->FindFieldByName(f->name());
    if (!g) {
      EXPECT_EQ(f->name(), "albumId");
      continue;
    }
    ++shared;
    SCOPED_TRACE(f->name());
    // Compare through each message's own field, whatever its number.
    std::string a;
    std::string b;
    google::protobuf::TextFormat::Printer p;
    p.PrintFieldValueToString(t, f, -1, &a);
    p.PrintFieldValueToString(item, g, -1, &b);
    EXPECT_EQ(a, b);
  }
  EXPECT_EQ(shared, 33);
  EXPECT_TRUE(item.itemurl().empty());
  EXPECT_EQ(item.ordernum(), 0u);
  EXPECT_FALSE(item.has_playlistid());
  EXPECT_TRUE(item.relatedtrackid().empty());

  // The same item as writing the track as JSON and reading it as a playlist item.
  PlaylistItem viaJson;
  auto text = marshalJson(t);
  ASSERT_OK(text);
  ASSERT_OK(unmarshalJson(viaJson, *text));
  EXPECT_TRUE(equal(item, viaJson));
}

TEST(PlaylistItemFromTrack, KeepsUnsetFieldsUnsetAndCopiesANanDuration) {
  Track t;
  t.set_name("Song");
  t.set_duration(std::nan(""));
  *t.mutable_iscompilation() = ptypes::CBoolProto(false);
  const PlaylistItem item = playlistItemFromTrack(t);
  EXPECT_EQ(item.name(), "Song");
  EXPECT_TRUE(std::isnan(item.duration()));
  EXPECT_TRUE(item.has_iscompilation());
  EXPECT_FALSE(item.iscompilation().v());
  EXPECT_FALSE(item.has_id());
  EXPECT_FALSE(item.has_partial());
}

TEST(RecordWire, NumbersDifferBetweenTrackAndPlaylistItem) {
  Track t;
  t.set_albumname("Album");
  t.set_name("Name");
  *t.mutable_partial() = ptypes::CBoolProto(true);
  PlaylistItem asItem;
  ASSERT_TRUE(asItem.ParseFromString(t.SerializeAsString()));
  EXPECT_EQ(asItem.name(), "Name");         // 21 in both
  EXPECT_EQ(asItem.artistname(), "Album");  // Track's 3 is the item's artistName
  EXPECT_TRUE(asItem.albumname().empty());
  EXPECT_FALSE(asItem.has_partial());  // Track's 23 is the item's orderNum, a number
  EXPECT_FALSE(equal(asItem, playlistItemFromTrack(t)));
}

TEST(RecordWire, ConvertibleBooleanFalseIsAnEmptyMessage) {
  ::api::v1::Artist a;
  *a.mutable_isdeleted() = ptypes::CBoolProto(false);
  EXPECT_EQ(a.SerializeAsString(), std::string("\x1a\x00", 2));
  ::api::v1::Artist back;
  ASSERT_TRUE(back.ParseFromString(a.SerializeAsString()));
  EXPECT_TRUE(back.has_isdeleted());
  EXPECT_FALSE(back.isdeleted().v());
  *a.mutable_isdeleted() = ptypes::CBoolProto(true);
  EXPECT_EQ(a.SerializeAsString(), std::string("\x1a\x02\x08\x01", 4));
  a.clear_isdeleted();
  EXPECT_EQ(a.SerializeAsString(), "");
}

TEST(RecordWire, NestedArtistAndUnknownFieldsSurvive) {
  Album al;
  al.mutable_artist()->set_name("A");
  // Field 16, wire type 2: key 0x82 0x01; inside it Artist.name (5) = "A".
  EXPECT_EQ(al.SerializeAsString(), std::string("\x82\x01\x03\x2a\x01"
                                                "A",
                                                6));

  Track t;
  t.set_name("n");
  const std::string unknown("\xf8\x06\x2a", 3);  // field 111, varint 42
  Track withUnknown;
  ASSERT_TRUE(withUnknown.ParseFromString(t.SerializeAsString() + unknown));
  EXPECT_EQ(withUnknown.SerializeAsString(), t.SerializeAsString() + unknown);
}

}  // namespace
}  // namespace tessor::records
