/*
 * Checks the generated descriptors of the three service schema files and the two value-type files
 * against tables written out by hand. kFields lists every field of every message that has any. The
 * first test looks up each row and then compares the per-message row counts with the descriptors'
 * field counts, so no unlisted field goes unnoticed. The layout tests fix package, syntax, imports
 * and message index order. expectService walks a service's methods in order, checking request and
 * reply types and the google.api.http path and body against a MethodRow table.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "google/api/annotations.pb.h"
#include "ptypes/cbool/cbool.pb.h"
#include "ptypes/objectid/objectid.pb.h"
#include "services/api/v1/api.pb.h"
#include "services/library/v1/library.pb.h"
#include "services/settings/v1/settings.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// One expected field. Rows of one message need not be contiguous or in number order; Track and
// PlaylistItem rows interleave, and User's rows alternate, because each row is found by name and
// only counted per message. Messages with no fields, such as Empty and User.Subscriptions, have no
// row.
struct FieldRow {
  const char* message;
  const char* field;
  int number;
  // Written as typeOf builds it: "repeated string", "uint64", or a message's full name such as
  // "api.v1.User.Profile".
  const char* type;  // scalar type name or message full name, "repeated " in front when repeated
};

// Every field of the schemas: message, field, number and type.
const FieldRow kFields[] = {
    {"api.v1.Artist", "dateAdded", 1, "uint64"},
    {"api.v1.Artist", "id", 2, "rarezadozad.protobuf.ObjectId"},
    {"api.v1.Artist", "isDeleted", 3, "rarezadozad.protobuf.ConvertibleBoolean"},
    {"api.v1.Artist", "lastModified", 4, "uint64"},
    {"api.v1.Artist", "name", 5, "string"},
    {"api.v1.Artist", "normalizedName", 6, "string"},
    {"api.v1.Artist", "userId", 7, "rarezadozad.protobuf.ObjectId"},
    {"api.v1.Album", "artistId", 1, "rarezadozad.protobuf.ObjectId"},
    {"api.v1.Album", "artworkFileItemId", 2, "string"},
    {"api.v1.Album", "artworkHash", 3, "string"},
    {"api.v1.Album", "artworkUrl", 4, "string"},
    {"api.v1.Album", "dateAdded", 5, "uint64"},
    {"api.v1.Album", "format", 6, "string"},
    {"api.v1.Album", "id", 7, "rarezadozad.protobuf.ObjectId"},
    {"api.v1.Album", "isCompilation", 8, "rarezadozad.protobuf.ConvertibleBoolean"},
    {"api.v1.Album", "isDeleted", 9, "rarezadozad.protobuf.ConvertibleBoolean"},
    {"api.v1.Album", "lastModified", 10, "uint64"},
    {"api.v1.Album", "name", 11, "string"},
    {"api.v1.Album", "normalizedName", 12, "string"},
    {"api.v1.Album", "releaseYear", 13, "uint32"},
    {"api.v1.Album", "tracksCount", 14, "uint32"},
    {"api.v1.Album", "userId", 15, "rarezadozad.protobuf.ObjectId"},
    {"api.v1.Album", "artist", 16, "api.v1.Artist"},
    {"api.v1.Playlist", "artworkUrl", 1, "string"},
    {"api.v1.Playlist", "dateAdded", 2, "uint64"},
    {"api.v1.Playlist", "id", 3, "rarezadozad.protobuf.ObjectId"},
    {"api.v1.Playlist", "isDeleted", 4, "rarezadozad.protobuf.ConvertibleBoolean"},
    {"api.v1.Playlist", "lastModified", 5, "uint64"},
    {"api.v1.Playlist", "name", 6, "string"},
    {"api.v1.Playlist", "normalizedName", 7, "string"},
    {"api.v1.Playlist", "tracksCount", 8, "uint32"},
    {"api.v1.Playlist", "userId", 9, "rarezadozad.protobuf.ObjectId"},
    {"api.v1.Track", "albumArtistName", 1, "string"},
    {"api.v1.PlaylistItem", "albumArtistName", 1, "string"},
    {"api.v1.Track", "albumId", 2, "rarezadozad.protobuf.ObjectId"},
    {"api.v1.Track", "albumName", 3, "string"},
    {"api.v1.PlaylistItem", "albumName", 2, "string"},
    {"api.v1.Track", "artistName", 4, "string"},
    {"api.v1.PlaylistItem", "artistName", 3, "string"},
    {"api.v1.Track", "artworkUrl", 5, "string"},
    {"api.v1.PlaylistItem", "artworkUrl", 4, "string"},
    {"api.v1.Track", "bitrate", 6, "uint32"},
    {"api.v1.PlaylistItem", "bitrate", 5, "uint32"},
    {"api.v1.Track", "bpm", 7, "uint32"},
    {"api.v1.PlaylistItem", "bpm", 6, "uint32"},
    {"api.v1.Track", "composer", 8, "string"},
    {"api.v1.PlaylistItem", "composer", 7, "string"},
    {"api.v1.Track", "dateAdded", 9, "uint64"},
    {"api.v1.PlaylistItem", "dateAdded", 8, "uint64"},
    {"api.v1.Track", "discNumber", 10, "uint32"},
    {"api.v1.PlaylistItem", "discNumber", 9, "uint32"},
    {"api.v1.Track", "discTotal", 11, "uint32"},
    {"api.v1.PlaylistItem", "discTotal", 10, "uint32"},
    {"api.v1.Track", "duration", 12, "double"},
    {"api.v1.PlaylistItem", "duration", 11, "double"},
    {"api.v1.Track", "fileItemId", 13, "string"},
    {"api.v1.PlaylistItem", "fileItemId", 12, "string"},
    {"api.v1.Track", "formatName", 14, "string"},
    {"api.v1.PlaylistItem", "formatName", 13, "string"},
    {"api.v1.Track", "genreName", 15, "string"},
    {"api.v1.PlaylistItem", "genreName", 14, "string"},
    {"api.v1.Track", "id", 16, "rarezadozad.protobuf.ObjectId"},
    {"api.v1.PlaylistItem", "id", 15, "rarezadozad.protobuf.ObjectId"},
    {"api.v1.Track", "isCompilation", 17, "rarezadozad.protobuf.ConvertibleBoolean"},
    {"api.v1.PlaylistItem", "isCompilation", 16, "rarezadozad.protobuf.ConvertibleBoolean"},
    {"api.v1.Track", "isDeleted", 18, "rarezadozad.protobuf.ConvertibleBoolean"},
    {"api.v1.PlaylistItem", "isDeleted", 17, "rarezadozad.protobuf.ConvertibleBoolean"},
    {"api.v1.PlaylistItem", "itemUrl", 18, "string"},
    {"api.v1.Track", "lastModified", 19, "uint64"},
    {"api.v1.PlaylistItem", "lastModified", 19, "uint64"},
    {"api.v1.Track", "lyrics", 20, "string"},
    {"api.v1.PlaylistItem", "lyrics", 20, "string"},
    {"api.v1.Track", "name", 21, "string"},
    {"api.v1.PlaylistItem", "name", 21, "string"},
    {"api.v1.Track", "normalizedName", 22, "string"},
    {"api.v1.PlaylistItem", "normalizedName", 22, "string"},
    {"api.v1.PlaylistItem", "orderNum", 23, "uint32"},
    {"api.v1.Track", "partial", 23, "rarezadozad.protobuf.ConvertibleBoolean"},
    {"api.v1.PlaylistItem", "partial", 24, "rarezadozad.protobuf.ConvertibleBoolean"},
    {"api.v1.PlaylistItem", "playlistId", 25, "rarezadozad.protobuf.ObjectId"},
    {"api.v1.PlaylistItem", "relatedTrackId", 26, "string"},
    {"api.v1.Track", "releaseYear", 24, "uint32"},
    {"api.v1.PlaylistItem", "releaseYear", 27, "uint32"},
    {"api.v1.Track", "sampleRate", 25, "uint32"},
    {"api.v1.PlaylistItem", "sampleRate", 28, "uint32"},
    {"api.v1.Track", "startPosition", 26, "double"},
    {"api.v1.PlaylistItem", "startPosition", 29, "double"},
    {"api.v1.Track", "trackNumber", 27, "uint32"},
    {"api.v1.PlaylistItem", "trackNumber", 30, "uint32"},
    {"api.v1.Track", "trackTotal", 28, "uint32"},
    {"api.v1.PlaylistItem", "trackTotal", 31, "uint32"},
    {"api.v1.Track", "userId", 29, "rarezadozad.protobuf.ObjectId"},
    {"api.v1.PlaylistItem", "userId", 32, "rarezadozad.protobuf.ObjectId"},
    {"api.v1.Track", "fileItemExt", 30, "string"},
    {"api.v1.PlaylistItem", "fileItemExt", 33, "string"},
    {"api.v1.Track", "fileItemSha1", 31, "string"},
    {"api.v1.PlaylistItem", "fileItemSha1", 34, "string"},
    {"api.v1.Track", "fileItemDataSha1", 32, "string"},
    {"api.v1.PlaylistItem", "fileItemDataSha1", 35, "string"},
    {"api.v1.Track", "fileItemSize", 33, "uint64"},
    {"api.v1.PlaylistItem", "fileItemSize", 36, "uint64"},
    {"api.v1.Track", "localId", 34, "string"},
    {"api.v1.PlaylistItem", "localId", 37, "string"},
    {"api.v1.User", "id", 1, "rarezadozad.protobuf.ObjectId"},
    {"api.v1.User", "isAppleSubscription", 14, "bool"},
    {"api.v1.User", "accountType", 2, "uint32"},
    {"api.v1.User", "isEmailConfirmed", 15, "bool"},
    {"api.v1.User", "created", 3, "google.protobuf.Timestamp"},
    {"api.v1.User", "lastName", 16, "string"},
    {"api.v1.User", "currentPaymentId", 4, "string"},
    {"api.v1.User", "lastModified", 17, "google.protobuf.Timestamp"},
    {"api.v1.User", "email", 5, "string"},
    {"api.v1.User", "loginSource", 18, "string"},
    {"api.v1.User", "emailConfirmationCode", 6, "string"},
    {"api.v1.User", "macClientVersion", 19, "string"},
    {"api.v1.User", "emailNotifications", 7, "bool"},
    {"api.v1.User", "name", 20, "string"},
    {"api.v1.User", "expirationDate", 8, "uint32"},
    {"api.v1.User", "paymentIds", 21, "repeated string"},
    {"api.v1.User", "extendedTrial", 9, "bool"},
    {"api.v1.User", "profile", 22, "api.v1.User.Profile"},
    {"api.v1.User", "firstName", 10, "string"},
    {"api.v1.User", "registrationSource", 23, "string"},
    {"api.v1.User", "gaParams", 11, "api.v1.User.GaParams"},
    {"api.v1.User", "subscriptionPeriod", 24, "string"},
    {"api.v1.User", "hasTracks", 12, "bool"},
    {"api.v1.User", "subscriptions", 25, "api.v1.User.Subscriptions"},
    {"api.v1.User", "iosClientVersion", 13, "string"},
    {"api.v1.Watchfolder", "id", 1, "rarezadozad.protobuf.ObjectId"},
    {"api.v1.Watchfolder", "path", 2, "string"},
    {"api.v1.Watchfolder", "bookmark", 3, "string"},
    {"api.v1.Watchfolder", "deviceId", 4, "uint32"},
    {"api.v1.Watchfolder", "remoteId", 5, "string"},
    {"api.v1.Watchfolder", "userId", 6, "rarezadozad.protobuf.ObjectId"},
    {"api.v1.User.GaParams", "cid", 1, "string"},
    {"api.v1.User.GaParams", "uid", 2, "string"},
    {"api.v1.User.Profile", "priceVersion", 1, "api.v1.User.Profile.PriceVersion"},
    {"api.v1.User.Profile", "accountCreatedDate", 2, "google.protobuf.Timestamp"},
    {"api.v1.User.Profile", "accountActivatedDate", 3, "google.protobuf.Timestamp"},
    {"api.v1.User.Profile", "leftCardInfoDate", 4, "google.protobuf.Timestamp"},
    {"api.v1.User.Profile", "registrationPlatform", 5, "string"},
    {"api.v1.User.Profile", "registrationType", 6, "string"},
    {"api.v1.User.Profile", "subscriptionCanceledDate", 7, "google.protobuf.Timestamp"},
    {"api.v1.User.Profile", "wasBilledFirstTimeDate", 8, "google.protobuf.Timestamp"},
    {"api.v1.User.Profile", "userSchemaVersion", 9, "uint32"},
    {"api.v1.User.Profile", "uploadedMusicDate", 10, "google.protobuf.Timestamp"},
    {"api.v1.User.Profile.PriceVersion", "provider", 1, "string"},
    {"api.v1.User.Profile.PriceVersion", "version", 2, "uint32"},
    {"api.v1.UserInfo", "id", 1, "rarezadozad.protobuf.ObjectId"},
    {"api.v1.UserInfo", "accountType", 2, "uint32"},
    {"api.v1.UserInfo", "expirationDate", 3, "uint64"},
    {"api.v1.UserInfo", "isAppleSubscription", 4, "bool"},
    {"api.v1.UserInfo", "subscriptionPeriod", 5, "string"},
    {"api.v1.UserInfo", "firstName", 6, "string"},
    {"api.v1.UserInfo", "lastName", 7, "string"},
    {"api.v1.UserInfo", "name", 8, "string"},
    {"api.v1.UserInfo", "email", 9, "string"},
    {"api.v1.UserInfo", "hasTracks", 10, "bool"},
    {"api.v1.UserInfo", "subscriptionStatus", 11, "string"},
    {"api.v1.UserInfo", "gracePeriod", 12, "uint32"},
    {"api.v1.UserInfo", "priceVersion", 13, "uint32"},
    {"api.v1.UserInfo", "gauid", 14, "string"},
    {"api.v1.CountRequest", "where", 1, "google.protobuf.Struct"},
    {"api.v1.CountResponse", "count", 1, "uint64"},
    {"api.v1.FindRequest", "where", 1, "google.protobuf.Struct"},
    {"api.v1.FindRequest", "skip", 2, "uint32"},
    {"api.v1.FindRequest", "limit", 3, "uint32"},
    {"api.v1.ByIdRequest", "id", 1, "string"},
    {"api.v1.ByIdsRequest", "ids", 1, "repeated string"},
    {"api.v1.AlbumFindResponse", "items", 1, "repeated api.v1.Album"},
    {"api.v1.ArtistFindResponse", "items", 1, "repeated api.v1.Artist"},
    {"api.v1.PlaylistItemFindResponse", "items", 1, "repeated api.v1.PlaylistItem"},
    {"api.v1.PlaylistFindResponse", "items", 1, "repeated api.v1.Playlist"},
    {"api.v1.TrackFindResponse", "items", 1, "repeated api.v1.Track"},
    {"api.v1.WatchfolderFindResponse", "items", 1, "repeated api.v1.Watchfolder"},
    {"api.v1.AlbumCreateRequest", "data", 1, "api.v1.Album"},
    {"api.v1.ArtistCreateRequest", "data", 1, "api.v1.Artist"},
    {"api.v1.PlaylistItemCreateRequest", "data", 1, "api.v1.PlaylistItem"},
    {"api.v1.PlaylistCreateRequest", "data", 1, "api.v1.Playlist"},
    {"api.v1.TrackCreateRequest", "data", 1, "api.v1.Track"},
    {"api.v1.WatchfolderCreateRequest", "data", 1, "api.v1.Watchfolder"},
    {"api.v1.AlbumUpdateRequest", "id", 1, "string"},
    {"api.v1.AlbumUpdateRequest", "data", 2, "api.v1.Album"},
    {"api.v1.ArtistUpdateRequest", "id", 1, "string"},
    {"api.v1.ArtistUpdateRequest", "data", 2, "api.v1.Artist"},
    {"api.v1.PlaylistItemUpdateRequest", "id", 1, "string"},
    {"api.v1.PlaylistItemUpdateRequest", "data", 2, "api.v1.PlaylistItem"},
    {"api.v1.PlaylistUpdateRequest", "id", 1, "string"},
    {"api.v1.PlaylistUpdateRequest", "data", 2, "api.v1.Playlist"},
    {"api.v1.TrackUpdateRequest", "id", 1, "string"},
    {"api.v1.TrackUpdateRequest", "data", 2, "api.v1.Track"},
    {"api.v1.WatchfolderUpdateRequest", "id", 1, "string"},
    {"api.v1.WatchfolderUpdateRequest", "data", 2, "api.v1.Watchfolder"},
    {"api.v1.PlaylistItemsCreateRequest", "items", 1, "bytes"},
    {"api.v1.PlaylistItemsCreateResponse", "items", 1, "repeated api.v1.PlaylistItem"},
    {"api.v1.TracksCreateRequest", "tracks", 1, "bytes"},
    {"api.v1.TracksCreateResponse", "items", 1, "repeated api.v1.Track"},
    {"api.v1.LastAddedTracksRequest", "limit", 1, "int64"},
    {"api.v1.LastAddedTracksResponse", "items", 1, "repeated api.v1.Track"},
    {"api.v1.DeleteResponse", "deletedFilesIds", 1, "repeated string"},
    {"settings.v1.SettingsItemSetResponse", "result", 1, "bool"},
    {"settings.v1.SettingsItemSetResponse", "error", 2, "string"},
    {"settings.v1.SettingsListRequest", "appId", 1, "string"},
    {"settings.v1.SettingsItem", "name", 1, "string"},
    {"settings.v1.SettingsItem", "boolValue", 2, "bool"},
    {"settings.v1.SettingsItem", "stringValue", 3, "string"},
    {"settings.v1.SettingsItem", "intValue", 4, "int64"},
    {"settings.v1.SettingsItemBool", "name", 1, "string"},
    {"settings.v1.SettingsItemBool", "value", 2, "bool"},
    {"settings.v1.SettingsItemString", "name", 1, "string"},
    {"settings.v1.SettingsItemString", "value", 2, "string"},
    {"settings.v1.SettingsItemInt", "name", 1, "string"},
    {"settings.v1.SettingsItemInt", "value", 2, "int64"},
    {"settings.v1.SettingsList", "items", 1, "repeated settings.v1.SettingsItem"},
    {"settings.v1.SettingsItemSetRequest", "appId", 1, "string"},
    {"settings.v1.SettingsItemSetRequest", "item", 2, "settings.v1.SettingsItem"},
    {"settings.v1.SettingsItemBoolSetRequest", "appId", 1, "string"},
    {"settings.v1.SettingsItemBoolSetRequest", "item", 2, "settings.v1.SettingsItemBool"},
    {"settings.v1.SettingsItemStringSetRequest", "appId", 1, "string"},
    {"settings.v1.SettingsItemStringSetRequest", "item", 2, "settings.v1.SettingsItemString"},
    {"settings.v1.SettingsItemIntSetRequest", "appId", 1, "string"},
    {"settings.v1.SettingsItemIntSetRequest", "item", 2, "settings.v1.SettingsItemInt"},
    {"library.v1.WipeRequest", "doNotWipeTokens", 1, "bool"},
    {"library.v1.WipeRequest", "wipeFiles", 2, "bool"},
    {"library.v1.CleanupRequest", "wipeAccount", 1, "bool"},
    {"library.v1.Response", "artists", 1, "int64"},
    {"library.v1.Response", "albums", 2, "int64"},
    {"library.v1.Response", "tracks", 3, "int64"},
    {"library.v1.Response", "playlistItems", 4, "int64"},
    {"library.v1.Response", "playlists", 5, "int64"},
    {"rarezadozad.protobuf.ObjectId", "id", 1, "bytes"},
    {"rarezadozad.protobuf.ConvertibleBoolean", "v", 1, "bool"},
};

// One method of a service. request and reply are names inside the service's package, and
// expectService prefixes the package; path and body are empty whenever verb is.
struct MethodRow {
  const char* name;
  const char* request;
  const char* reply;
  const char* verb;  // empty: no HTTP binding
  const char* path;
  const char* body;
};

// All 41 methods of api.v1.Service in declaration order, including the two with no binding,
// PlaylistItemCreate and TrackCreate, which kLibrary in routes_test leaves out. Only get, post,
// put and delete appear, the four verbs expectService reads.
const MethodRow kLibraryMethods[] = {
    {"AlbumFindById", "ByIdRequest", "Album", "get", "/api/albums/{id}", ""},
    {"AlbumFind", "FindRequest", "AlbumFindResponse", "get", "/api/albums", ""},
    {"AlbumCreate", "AlbumCreateRequest", "Album", "post", "/api/albums", "data"},
    {"AlbumCount", "CountRequest", "CountResponse", "get", "/api/albums/count", ""},
    {"AlbumUpdate", "AlbumUpdateRequest", "Album", "put", "/api/albums/{id}", "data"},
    {"AlbumDeleteById", "ByIdRequest", "DeleteResponse", "delete", "/api/albums/{id}", ""},
    {"ArtistFindById", "ByIdRequest", "Artist", "get", "/api/artists/{id}", ""},
    {"ArtistFind", "FindRequest", "ArtistFindResponse", "get", "/api/artists", ""},
    {"ArtistCreate", "ArtistCreateRequest", "Artist", "post", "/api/artists", "data"},
    {"ArtistCount", "CountRequest", "CountResponse", "get", "/api/artists/count", ""},
    {"ArtistUpdate", "ArtistUpdateRequest", "Artist", "put", "/api/artists/{id}", "data"},
    {"ArtistDeleteById", "ByIdRequest", "Empty", "delete", "/api/artists/{id}", ""},
    {"PlaylistItemFindById", "ByIdRequest", "PlaylistItem", "get", "/api/playlistitems/{id}", ""},
    {"PlaylistItemFind", "FindRequest", "PlaylistItemFindResponse", "get", "/api/playlistitems", ""},
    {"PlaylistItemCreate", "PlaylistItemCreateRequest", "PlaylistItem", "", "", ""},
    {"PlaylistItemsCreate", "PlaylistItemsCreateRequest", "PlaylistItemsCreateResponse", "post", "/api/playlistitems",
     "items"},
    {"PlaylistItemCount", "CountRequest", "CountResponse", "get", "/api/playlistitems/count", ""},
    {"PlaylistItemUpdate", "PlaylistItemUpdateRequest", "PlaylistItem", "put", "/api/playlistitems/{id}", "data"},
    {"PlaylistItemDeleteById", "ByIdRequest", "Empty", "delete", "/api/playlistitems/{id}", ""},
    {"PlaylistFindById", "ByIdRequest", "Playlist", "get", "/api/playlists/{id}", ""},
    {"PlaylistFind", "FindRequest", "PlaylistFindResponse", "get", "/api/playlists", ""},
    {"PlaylistCreate", "PlaylistCreateRequest", "Playlist", "post", "/api/playlists", "data"},
    {"PlaylistCount", "CountRequest", "CountResponse", "get", "/api/playlists/count", ""},
    {"PlaylistUpdate", "PlaylistUpdateRequest", "Playlist", "put", "/api/playlists/{id}", "data"},
    {"PlaylistDeleteById", "ByIdRequest", "Empty", "delete", "/api/playlists/{id}", ""},
    {"TrackFindById", "ByIdRequest", "Track", "get", "/api/tracks/{id}", ""},
    {"TrackFind", "FindRequest", "TrackFindResponse", "get", "/api/tracks", ""},
    {"TrackCreate", "TrackCreateRequest", "Track", "", "", ""},
    {"TracksCreate", "TracksCreateRequest", "TracksCreateResponse", "post", "/api/tracks", "tracks"},
    {"TrackCount", "CountRequest", "CountResponse", "get", "/api/tracks-count", ""},
    {"TrackUpdate", "TrackUpdateRequest", "Track", "put", "/api/tracks/{id}", "data"},
    {"TrackDeleteById", "ByIdRequest", "DeleteResponse", "delete", "/api/tracks/{id}", ""},
    {"TracksDeleteById", "ByIdsRequest", "DeleteResponse", "delete", "/api/tracks", ""},
    {"LastAddedTracks", "LastAddedTracksRequest", "LastAddedTracksResponse", "get", "/api/lastAddedTracks", ""},
    {"UserFindById", "ByIdRequest", "UserInfo", "get", "/api/users/{id}", ""},
    {"WatchfolderFindById", "ByIdRequest", "Watchfolder", "get", "/api/watchfolders/{id}", ""},
    {"WatchfolderFind", "FindRequest", "WatchfolderFindResponse", "get", "/api/watchfolders", ""},
    {"WatchfolderCreate", "WatchfolderCreateRequest", "Watchfolder", "post", "/api/watchfolders", "data"},
    {"WatchfolderCount", "CountRequest", "CountResponse", "get", "/api/watchfolders/count", ""},
    {"WatchfolderUpdate", "WatchfolderUpdateRequest", "Watchfolder", "put", "/api/watchfolders/{id}", "data"},
    {"WatchfolderDeleteById", "ByIdRequest", "Empty", "delete", "/api/watchfolders/{id}", ""},
};

// SetItem takes the generic SettingsItemSetRequest and has no binding; the three typed Set methods
// are bound by PUT with item as the body.
const MethodRow kSettingsMethods[] = {
    {"List", "SettingsListRequest", "SettingsList", "get", "/settings/{appId}", ""},
    {"SetItem", "SettingsItemSetRequest", "SettingsItemSetResponse", "", "", ""},
    {"SetBoolItem", "SettingsItemBoolSetRequest", "SettingsItemSetResponse", "put", "/settings/{appId}/bool", "item"},
    {"SetStringItem", "SettingsItemStringSetRequest", "SettingsItemSetResponse", "put", "/settings/{appId}/string",
     "item"},
    {"SetIntItem", "SettingsItemIntSetRequest", "SettingsItemSetResponse", "put", "/settings/{appId}/int", "item"},
};

// Both maintenance methods return the shared Response and are bound by GET without a body.
const MethodRow kMaintenanceMethods[] = {
    {"Wipe", "WipeRequest", "Response", "get", "/library/wipe", ""},
    {"Cleanup", "CleanupRequest", "Response", "get", "/library/cleanup", ""},
};

// For a message field the text is the message type's full name; for any other field it is the
// descriptor's scalar type name, such as "uint32" or "bytes". A repeated field gets "repeated " in
// front, so User.paymentIds gives "repeated string" and AlbumFindResponse.items gives "repeated
// api.v1.Album".
std::string typeOf(const FieldDescriptor* f) {
  std::string t = f->is_repeated() ? "repeated " : "";
  if (f->type() == FieldDescriptor::TYPE_MESSAGE) return t + f->message_type()->full_name();
  return t + f->type_name();
}

// Each function reaches a schema file through one of its messages: Track for the api.v1 file,
// SettingsItem for settings and Response for the maintenance file.
const FileDescriptor* apiFile() { return ::api::v1::Track::descriptor()->file(); }
const FileDescriptor* settingsFile() { return ::settings::v1::SettingsItem::descriptor()->file(); }
const FileDescriptor* maintenanceFile() { return ::library::v1::Response::descriptor()->file(); }

// Takes a full name such as "api.v1.User.Profile". The generated pool returns null for a name it
// does not hold, which the callers assert against. The static array is filled once, on the first
// call.
const Descriptor* findMessage(const std::string& name) {
  // Referencing each file's classes links its registration into the test.
  static const FileDescriptor* files[] = {apiFile(), settingsFile(), maintenanceFile(),
                                          ::rarezadozad::protobuf::ObjectId::descriptor()->file(),
                                          ::rarezadozad::protobuf::ConvertibleBoolean::descriptor()->file()};
  (void)files;
  return google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
}

TEST(Schema, EveryFieldHasItsNumberTypeAndJsonNameAndNoMessageHasMore) {
  std::map<std::string, int> perMessage;
  // A message full name that is misspelled in a row fails the first ASSERT_NE, before any field
  // lookup.
  for (const auto& row : kFields) {
    SCOPED_TRACE(std::string(row.message) + "." + row.field);
    const Descriptor* m = findMessage(row.message);
    ASSERT_NE(m, nullptr);
    // FindFieldByName takes the name as declared in the schema, not its JSON name.
    const FieldDescriptor* f = m->FindFieldByName(row.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), row.number);
    EXPECT_EQ(typeOf(f), row.type);
    // Requiring the JSON name to equal the declared name means JSON carries the camelCase names
    // exactly as the schema writes them.
    EXPECT_EQ(f->json_name(), f->name());
    ++perMessage[row.message];
  }
  // A message with more fields than rows fails here. This covers only messages that have at least
  // one row; Empty and User.Subscriptions are checked in LibraryFileLayout instead.
  for (const auto& [name, count] : perMessage) EXPECT_EQ(findMessage(name)->field_count(), count) << name;
  // rfind at position 0 is a prefix test, so nested messages such as api.v1.User.Profile count as
  // well. The 200 is the sum of the api.v1 rows; Track 34, PlaylistItem 37, User 25, Album 16 and
  // UserInfo 14 alone make 126 of them.
  int libraryFields = 0;
  for (const auto& [name, count] : perMessage) {
    if (name.rfind("api.v1.", 0) == 0) libraryFields += count;
  }
  EXPECT_EQ(libraryFields, 200);
}

TEST(Schema, LibraryFileLayout) {
  const FileDescriptor* f = apiFile();
  EXPECT_EQ(f->name(), "services/api/v1/api.proto");
  EXPECT_EQ(f->package(), "api.v1");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // The imports are compared as a set, so their order in the file may change.
  std::set<std::string> imports;
  for (int i = 0; i < f->dependency_count(); ++i) imports.insert(f->dependency(i)->name());
  EXPECT_EQ(imports, (std::set<std::string>{"google/api/annotations.proto", "google/protobuf/struct.proto",
                                            "google/protobuf/timestamp.proto", "ptypes/objectid/objectid.proto",
                                            "ptypes/cbool/cbool.proto"}));
  // The order fixes each message's index.
  const char* order[] = {"Empty",
                         "CountRequest",
                         "CountResponse",
                         "FindRequest",
                         "ByIdRequest",
                         "ByIdsRequest",
                         "AlbumFindResponse",
                         "AlbumCreateRequest",
                         "AlbumUpdateRequest",
                         "ArtistFindResponse",
                         "ArtistCreateRequest",
                         "ArtistUpdateRequest",
                         "PlaylistItemFindResponse",
                         "PlaylistItemCreateRequest",
                         "PlaylistItemsCreateRequest",
                         "PlaylistItemsCreateResponse",
                         "PlaylistItemUpdateRequest",
                         "PlaylistFindResponse",
                         "PlaylistCreateRequest",
                         "PlaylistUpdateRequest",
                         "TrackFindResponse",
                         "TrackCreateRequest",
                         "TracksCreateRequest",
                         "TracksCreateResponse",
                         "TrackUpdateRequest",
                         "LastAddedTracksRequest",
                         "LastAddedTracksResponse",
                         "WatchfolderFindResponse",
                         "WatchfolderCreateRequest",
                         "WatchfolderUpdateRequest",
                         "DeleteResponse",
                         "Album",
                         "Artist",
                         "Playlist",
                         "PlaylistItem",
                         "Track",
                         "User",
                         "UserInfo",
                         "Watchfolder"};
  // 39 top-level messages. In this order User sits at index 36, which the lookup below relies on.
  ASSERT_EQ(f->message_type_count(), 39);
  for (int i = 0; i < 39; ++i) EXPECT_EQ(f->message_type(i)->name(), order[i]) << i;
  // message_type(36) is User only while the order list above holds; the nested types are checked
  // by index in declaration order.
  const Descriptor* user = f->message_type(36);
  ASSERT_EQ(user->nested_type_count(), 3);
  EXPECT_EQ(user->nested_type(0)->name(), "GaParams");
  EXPECT_EQ(user->nested_type(1)->name(), "Profile");
  EXPECT_EQ(user->nested_type(2)->name(), "Subscriptions");
  // Subscriptions has no fields and no row in kFields, so this is the only check of its field
  // count.
  EXPECT_EQ(user->nested_type(2)->field_count(), 0);
  ASSERT_EQ(user->nested_type(1)->nested_type_count(), 1);
  EXPECT_EQ(user->nested_type(1)->nested_type(0)->name(), "PriceVersion");
  // The api.v1 file declares no top-level enums or extensions.
  EXPECT_EQ(f->enum_type_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);
  // Empty, at index 0, also has no row in kFields.
  EXPECT_EQ(f->message_type(0)->field_count(), 0);  // Empty
}

// Both value-type files hold exactly one message each, import nothing, and share one package and
// the same file options.
TEST(Schema, ValueTypeFiles) {
  for (const FileDescriptor* f : {::rarezadozad::protobuf::ObjectId::descriptor()->file(),
                                  ::rarezadozad::protobuf::ConvertibleBoolean::descriptor()->file()}) {
    SCOPED_TRACE(f->name());
    EXPECT_EQ(f->package(), "rarezadozad.protobuf");
    EXPECT_EQ(f->dependency_count(), 0);
    EXPECT_EQ(f->message_type_count(), 1);
    // cc_enable_arenas and objc_class_prefix are read from the file options; the prefix is
    // compared as written.
    EXPECT_TRUE(f->options().cc_enable_arenas());
    EXPECT_EQ(f->options().objc_class_prefix(), "QZCPB");
  }
  // The file names are checked outside the loop, because the loop treats both files alike.
  EXPECT_EQ(::rarezadozad::protobuf::ObjectId::descriptor()->file()->name(), "ptypes/objectid/objectid.proto");
  EXPECT_EQ(::rarezadozad::protobuf::ConvertibleBoolean::descriptor()->file()->name(), "ptypes/cbool/cbool.proto");
}

// Requires exactly one service in the file, named <package>.Service, whose methods match the rows
// in count and order. For each method it compares the full names of request and reply, refuses
// streaming in either direction, and requires the google.api.http option exactly when the row's
// verb is non-empty.
void expectService(const FileDescriptor* file, const std::string& package, const MethodRow* rows, size_t n) {
  ASSERT_EQ(file->service_count(), 1);
  const auto* service = file->service(0);
  EXPECT_EQ(service->full_name(), package + ".Service");
  // method_count is an int and the table size a size_t, hence the cast.
  ASSERT_EQ(static_cast<size_t>(service->method_count()), n);
  for (size_t i = 0; i < n; ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    const auto* m = service->method(static_cast<int>(i));
    EXPECT_EQ(m->name(), row.name);
    EXPECT_EQ(m->input_type()->full_name(), package + "." + row.request);
    EXPECT_EQ(m->output_type()->full_name(), package + "." + row.reply);
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());
    const bool bound = m->options().HasExtension(google::api::http);
    // row.verb[0] tests for the empty string, so verb must never be nullptr in a row.
    ASSERT_EQ(bound, row.verb[0] != '\0');
    if (!bound) continue;
    const auto& rule = m->options().GetExtension(google::api::http);
    const std::string verb = row.verb;
    // The row's verb chooses which pattern accessor is read. Any verb other than get, post or put
    // reads delete_, the generated name for the delete pattern, since delete is a C++ keyword. A
    // custom rule is not read by this chain.
    const std::string path = verb == "get"    ? rule.get()
                             : verb == "post" ? rule.post()
                             : verb == "put"  ? rule.put()
                                              : rule.delete_();
    // The template is compared as the schema writes it, with "{id}" in short form, while
    // routes_test compares the compiled full form.
    EXPECT_EQ(path, row.path);
    EXPECT_EQ(rule.body(), row.body);
  }
}

TEST(Schema, LibraryServiceMethodsInOrderWithTheirBindings) {
  // apiFile() holds api.v1.Service, and kLibraryMethods gives its 41 methods.
  expectService(apiFile(), "api.v1", kLibraryMethods, std::size(kLibraryMethods));
}

// The settings file must hold 11 messages and one service.
TEST(Schema, SettingsServiceMethodsAndItsOneof) {
  const FileDescriptor* f = settingsFile();
  EXPECT_EQ(f->name(), "services/settings/v1/settings.proto");
  EXPECT_EQ(f->message_type_count(), 11);
  expectService(f, "settings.v1", kSettingsMethods, std::size(kSettingsMethods));
  // SettingsItem keeps its three typed values in the oneof "value", in field order, so at most one
  // of them is set in an item.
  const auto* item = ::settings::v1::SettingsItem::descriptor();
  ASSERT_EQ(item->oneof_decl_count(), 1);
  const auto* value = item->oneof_decl(0);
  EXPECT_EQ(value->name(), "value");
  ASSERT_EQ(value->field_count(), 3);
  EXPECT_EQ(value->field(0)->name(), "boolValue");
  EXPECT_EQ(value->field(1)->name(), "stringValue");
  EXPECT_EQ(value->field(2)->name(), "intValue");
}

// The maintenance file imports only the HTTP annotations and holds three flat messages with no
// nesting or oneofs; it declares nothing else at top level.
TEST(Schema, MaintenanceFileLayoutAndMethods) {
  const FileDescriptor* f = maintenanceFile();
  EXPECT_EQ(f->name(), "services/library/v1/library.proto");
  EXPECT_EQ(f->package(), "library.v1");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(f->dependency_count(), 1);
  EXPECT_EQ(f->dependency(0)->name(), "google/api/annotations.proto");
  ASSERT_EQ(f->message_type_count(), 3);
  EXPECT_EQ(f->message_type(0)->name(), "WipeRequest");
  EXPECT_EQ(f->message_type(1)->name(), "CleanupRequest");
  EXPECT_EQ(f->message_type(2)->name(), "Response");
  EXPECT_EQ(f->enum_type_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);
  // Each of the three messages is checked for nested types and oneofs, one by one.
  for (int i = 0; i < f->message_type_count(); ++i) {
    EXPECT_EQ(f->message_type(i)->nested_type_count(), 0);
    EXPECT_EQ(f->message_type(i)->oneof_decl_count(), 0);
  }
  expectService(f, "library.v1", kMaintenanceMethods, std::size(kMaintenanceMethods));
}

}  // namespace
