#pragma once
// The plain JSON form of the service API's records, used inside the program only (the service
// receives the binary encoding). It is not the Protocol Buffers JSON mapping:
// - writing gives one member per field, named exactly as the field, and writes every field, also
//   when zero or unset: numbers (64-bit ones too) as JSON numbers, strings as strings, bytes as
//   base64, an unset message field as null, ObjectId as its hex string and ConvertibleBoolean as
//   true/false; of a oneof only the alternative that is set;
// - reading sets each field whose name matches a member (null clears a message field), leaves
//   the others as they were and ignores members the message does not have.

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "lib/json.h"
#include "services/api/v1/api.pb.h"

namespace tessor::records {

// Fails only on values JSON cannot hold (a NaN or infinite double).
Result<Json> toJson(const google::protobuf::Message& record);
Result<std::string> marshalJson(const google::protobuf::Message& record);
// Fails on text that is not a JSON object or on a member whose type does not match its field.
Status fromJson(google::protobuf::Message& record, const Json& json);
Status unmarshalJson(google::protobuf::Message& record, std::string_view text);

// Copies into `to` every field that it has under the same name and with the same type; fields of
// `to` that `from` lacks are left alone.
void copyFieldsByName(const google::protobuf::Message& from, google::protobuf::Message& to);

// A playlist item holding the track's data: the 33 fields the two share by name (the numbers
// differ), without albumId; itemUrl, orderNum, playlistId and relatedTrackId stay unset.
::api::v1::PlaylistItem playlistItemFromTrack(const ::api::v1::Track& track);

}  // namespace tessor::records
