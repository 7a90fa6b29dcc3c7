/*
 * Checks each record operation on every record type its concept admits. The helper loops below
 * hand the test lambda a fresh default instance of each type in turn. A fixed manual clock makes
 * every stamp predictable. Tables of rows are crossed with the record types, and the record name
 * goes into the trace so a failure shows which type broke.
 */
#include "api/records/operations.h"

#include <gtest/gtest.h>

#include "api/records/records.h"
#include "lib/json.h"
#include "lib/manual_clock.h"

namespace tessor::records {
namespace {

using namespace ::api::v1;

// The clock is static and never advanced, so every stamp any test takes equals kNow.
constexpr uint64_t kNow = 1600000000123;  // ms
ManualClock& clockAtNow() {
  // A fraction of a millisecond past kNow: the stamp truncates it.
  static ManualClock c(std::chrono::system_clock::time_point(std::chrono::nanoseconds(kNow * 1000000 + 999999)));
  return c;
}

// The callable is generic and takes each record by value, so it is instantiated once per type and
// each call starts from an empty record.
template <typename F>
void forEachNamed(F f) {
  f(Artist{});
  f(Album{});
  f(Track{});
  f(Playlist{});
  f(PlaylistItem{});
}

// Watchfolder is added only here because it has an id and an owner but no stamps, deletion mark or
// name.
template <typename F>
void forEachIdentified(F f) {
  forEachNamed(f);
  f(Watchfolder{});
}

// Only the first byte varies; the other eleven are 1 to 11.
ptypes::ObjectIdBytes bytes12(uint8_t first) { return {first, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}; }

TEST(RecordOperations, Touch) {
  struct Row {
    uint64_t dateAdded, lastModified;
    uint64_t wantDateAdded;
  };
  // A nonzero dateAdded such as 5 is kept, and only 0 becomes kNow. lastModified becomes kNow
  // whatever it held, 77 included.
  const Row rows[] = {
      {5, 0, 5}, {0, 0, kNow}, {0, 77, kNow}, {kNow + 10, kNow + 10, kNow + 10},  // a later dateAdded is kept as well
  };
  for (const Row& row : rows) {
    forEachNamed([&](auto r) {
      SCOPED_TRACE(r.GetDescriptor()->name() + " dateAdded " + std::to_string(row.dateAdded));
      r.set_dateadded(row.dateAdded);
      r.set_lastmodified(row.lastModified);
      Touch(r, clockAtNow());
      EXPECT_EQ(r.dateadded(), row.wantDateAdded);
      EXPECT_EQ(r.lastmodified(), kNow);
    });
  }
}

TEST(RecordOperations, DeleteAndRestore) {
  struct Row {
    const char* name;
    bool deleteFirst;
    bool markedBefore;  // isDeleted present (true) before the operations
    uint64_t dateAdded;
  };
  // Unlike Touch, Restore re-dates even a record whose dateAdded is already 5.
  const Row rows[] = {
      {"restore re-dates an earlier record", false, true, 5},
      {"restore of a record never marked", false, false, 0},
      {"delete then restore", true, false, 5},
  };
  for (const Row& row : rows) {
    forEachNamed([&](auto r) {
      SCOPED_TRACE(r.GetDescriptor()->name() + ": " + row.name);
      r.set_dateadded(row.dateAdded);
      r.set_lastmodified(row.dateAdded);
      if (row.markedBefore) *r.mutable_isdeleted() = ptypes::CBoolProto(true);
      if (row.deleteFirst) {
        Delete(r);
        ASSERT_TRUE(r.has_isdeleted());
        EXPECT_TRUE(r.isdeleted().v());
        EXPECT_EQ(r.dateadded(), row.dateAdded);  // deleting dates nothing
      }
      Restore(r, clockAtNow());
      // Restore leaves the mark present but false, so the record still reads as explicitly not
      // deleted rather than unset.
      ASSERT_TRUE(r.has_isdeleted());
      EXPECT_FALSE(r.isdeleted().v());
      EXPECT_EQ(r.dateadded(), kNow);
      EXPECT_EQ(r.lastmodified(), kNow);
    });
  }
}

TEST(RecordOperations, Delete) {
  // Delete sets the mark to true both when it is absent and when it is present and false.
  for (const bool markedFalse : {false, true}) {
    forEachNamed([&](auto r) {
      SCOPED_TRACE(r.GetDescriptor()->name());
      if (markedFalse) *r.mutable_isdeleted() = ptypes::CBoolProto(false);
      Delete(r);
      ASSERT_TRUE(r.has_isdeleted());
      EXPECT_TRUE(r.isdeleted().v());
    });
  }
}

TEST(RecordOperations, ID) {
  struct Row {
    const char* name;
    bool hasId;
    std::string id;
    ptypes::ObjectIdBytes want;
  };
  // No id and an empty id both give twelve zero bytes. Four bytes are zero-padded, and fourteen
  // lose their last two, so the result equals bytes12(7).
  const Row rows[] = {
      {"no id", false, "", {}},
      {"empty id", true, "", {}},
      {"4 bytes", true, "\x01\x02\x03\x04", {1, 2, 3, 4}},
      {"12 bytes", true, std::string("\x07\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b", 12), bytes12(7)},
      {"14 bytes", true, std::string("\x07\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\xee\xff", 14), bytes12(7)},
  };
  for (const Row& row : rows) {
    forEachIdentified([&](auto r) {
      SCOPED_TRACE(r.GetDescriptor()->name() + ": " + row.name);
      if (row.hasId) r.mutable_id()->set_id(row.id);
      EXPECT_EQ(ID(r), row.want);
    });
  }
}

TEST(RecordOperations, SetNewIDThenIDThenUnsetID) {
  forEachIdentified([](auto r) {
    SCOPED_TRACE(r.GetDescriptor()->name());
    const ptypes::ObjectIdBytes made = SetNewID(r);
    EXPECT_EQ(ID(r), made);
    // A generated id is exactly 12 bytes, so ID returns it with no padding or cutting.
    EXPECT_EQ(r.id().id().size(), 12u);
    EXPECT_NE(SetNewID(r), made);  // the counter moves on
    UnsetID(r);
    EXPECT_FALSE(r.has_id());
    EXPECT_EQ(ID(r), ptypes::ObjectIdBytes{});
  });
}

TEST(RecordOperations, SetUserID) {
  forEachIdentified([](auto r) {
    SCOPED_TRACE(r.GetDescriptor()->name());
    ptypes::ObjectIdBytes user = bytes12(9);
    SetUserID(r, user);
    user[0] = 0;  // the record holds a copy
    ASSERT_TRUE(r.has_userid());
    EXPECT_EQ(ptypes::ObjectID(r.userid()), bytes12(9));
    // Setting the owner leaves the record's own id unset.
    EXPECT_FALSE(r.has_id());
  });
}

TEST(RecordOperations, Normalize) {
  struct Row {
    const char* name;
    const char* want;
  };
  // The expectations show that Normalize trims spaces, lower-cases text, drops accents and maps
  // full-width letters to ASCII.
  const Row rows[] = {{" Émile ", "emile"}, {"", ""}, {"ＡＢＣ", "abc"}};
  for (const Row& row : rows) {
    forEachNamed([&](auto r) {
      SCOPED_TRACE(r.GetDescriptor()->name() + ": " + row.name);
      r.set_name(row.name);
      // The stale value has to be overwritten, and name itself must stay as it was.
      r.set_normalizedname("stale");
      Normalize(r);
      EXPECT_EQ(r.normalizedname(), row.want);
      EXPECT_EQ(r.name(), row.name);
    });
  }
}

template <typename F>
void forEachListReply(F f) {
  f(ArtistFindResponse{});
  f(AlbumFindResponse{});
  f(TrackFindResponse{});
  f(TracksCreateResponse{});
  f(PlaylistFindResponse{});
  f(PlaylistItemFindResponse{});
  f(PlaylistItemsCreateResponse{});
  f(WatchfolderFindResponse{});
}

TEST(RecordOperations, ItemsData) {
  for (const int count : {-1, 0, 2}) {  // -1: a null reply
    forEachListReply([&](auto reply) {
      SCOPED_TRACE(reply.GetDescriptor()->name() + " " + std::to_string(count));
      // One-byte ids 'a', 'b' make the items tell apart.
      for (int i = 0; i < count; ++i) reply.add_items()->mutable_id()->set_id(std::string(1, char('a' + i)));
      const auto items = ItemsData(count < 0 ? nullptr : &reply);
      ASSERT_EQ(items.size(), static_cast<size_t>(std::max(count, 0)));
      Json list = Json::array();
      for (size_t i = 0; i < items.size(); ++i) {
        // Each entry is the address of the reply's own item, not of a copy.
        EXPECT_EQ(items[i], &reply.items(static_cast<int>(i)));
        list.push_back(*toJson(*items[i]));
      }
      // A null reply and an empty one both write as [].
      if (count <= 0) {
        EXPECT_EQ(dumpJson(list), "[]");
      }
    });
  }
}

}  // namespace
}  // namespace tessor::records
