#pragma once
// Operations the service applies to the library records it keeps: identifiers, owner, time
// stamps, the deletion mark and the normalized name, and the items of the list replies as one
// generic list. They change only the record they are given and never fail.

#include <google/protobuf/message.h>

#include <concepts>
#include <vector>

#include "api/helpers/helpers.h"
#include "api/ptypes/ptypes.h"
#include "lib/clock.h"
#include "lib/utils/utils.h"
#include "services/api/v1/api.pb.h"

namespace tessor::records {

template <typename R, typename... Of>
concept OneOf = (std::same_as<R, Of> || ...);

// Records with an identifier and an owner.
template <typename R>
concept IdentifiedRecord = OneOf<R, ::api::v1::Artist, ::api::v1::Album, ::api::v1::Track, ::api::v1::Playlist,
                                 ::api::v1::PlaylistItem, ::api::v1::Watchfolder>;
// Those with time stamps, a deletion mark and a name as well (all but Watchfolder).
template <typename R>
concept NamedRecord = IdentifiedRecord<R> && !std::same_as<R, ::api::v1::Watchfolder>;
// The replies that carry a list of records.
template <typename R>
concept ListReply =
    OneOf<R, ::api::v1::ArtistFindResponse, ::api::v1::AlbumFindResponse, ::api::v1::TrackFindResponse,
          ::api::v1::TracksCreateResponse, ::api::v1::PlaylistFindResponse, ::api::v1::PlaylistItemFindResponse,
          ::api::v1::PlaylistItemsCreateResponse, ::api::v1::WatchfolderFindResponse>;

// The first 12 bytes of the record's id, zero-filled; twelve zero bytes when it has none.
template <IdentifiedRecord R>
ptypes::ObjectIdBytes ID(const R& r) {
  return ptypes::ObjectID(r.has_id() ? &r.id() : nullptr);
}

template <IdentifiedRecord R>
void SetUserID(R& r, const ptypes::ObjectIdBytes& user) {
  *r.mutable_userid() = ptypes::ObjectIDProto(user);
}

// A fresh identifier becomes the record's id; its bytes are returned.
template <IdentifiedRecord R>
ptypes::ObjectIdBytes SetNewID(R& r) {
  const ptypes::ObjectIdBytes id = ptypes::NewObjectID();
  *r.mutable_id() = ptypes::ObjectIDProto(id);
  return id;
}

template <IdentifiedRecord R>
void UnsetID(R& r) {
  r.clear_id();
}

// The time stamps are unsigned; a clock before 1970 stamps 0.
inline uint64_t stampNow(Clock& clock) {
  const int64_t t = helpers::MillisecondsNow(clock);
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

// lastModified becomes now; dateAdded too, but only while it is 0.
template <NamedRecord R>
void Touch(R& r, Clock& clock = *systemClock()) {
  const uint64_t t = stampNow(clock);
  if (r.dateadded() == 0) r.set_dateadded(t);
  r.set_lastmodified(t);
}

template <NamedRecord R>
void Delete(R& r) {
  *r.mutable_isdeleted() = ptypes::CBoolProto(true);
}

// Marked not deleted, and added anew: dateAdded and lastModified both become now.
template <NamedRecord R>
void Restore(R& r, Clock& clock = *systemClock()) {
  *r.mutable_isdeleted() = ptypes::CBoolProto(false);
  const uint64_t t = stampNow(clock);
  r.set_dateadded(t);
  r.set_lastmodified(t);
}

template <NamedRecord R>
void Normalize(R& r) {
  r.set_normalizedname(utils::Normalize(r.name()));
}

// The reply's items in order, pointing into the reply; empty (never absent) for a null reply, so
// that a JSON writer writes [].
template <ListReply R>
std::vector<const google::protobuf::Message*> ItemsData(const R* reply) {
  std::vector<const google::protobuf::Message*> items;
  if (!reply) return items;
  items.reserve(reply->items_size());
  for (const auto& item : reply->items()) items.push_back(&item);
  return items;
}

}  // namespace tessor::records
