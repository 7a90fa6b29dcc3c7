#pragma once
// The two services of the API host, as interfaces: the settings service (settings.v1.Service)
// and the library service (api.v1.Service). Each method makes one unary call with the caller's
// context (deadline, cancellation, the authorization metadata) and gives the reply or the call's
// status error, never both. The gRPC implementations are in grpc_services.h; tests fake these
// by deriving from the Unimplemented* classes and overriding what they need.

#include "base/result.h"
#include "lib/context.h"
#include "services/api/v1/api.pb.h"
#include "services/settings/v1/settings.pb.h"

namespace tessor::api {

// The settings service's methods in service order: (method, request, reply), in settings.v1.
#define TESSOR_SETTINGS_METHODS(X)                                        \
  X(List, SettingsListRequest, SettingsList)                              \
  X(SetItem, SettingsItemSetRequest, SettingsItemSetResponse)             \
  X(SetBoolItem, SettingsItemBoolSetRequest, SettingsItemSetResponse)     \
  X(SetStringItem, SettingsItemStringSetRequest, SettingsItemSetResponse) \
  X(SetIntItem, SettingsItemIntSetRequest, SettingsItemSetResponse)

// The library service's 41 methods in service order: (method, request, reply), in api.v1.
#define TESSOR_LIBRARY_METHODS(X)                                                 \
  X(AlbumFindById, ByIdRequest, Album)                                            \
  X(AlbumFind, FindRequest, AlbumFindResponse)                                    \
  X(AlbumCreate, AlbumCreateRequest, Album)                                       \
  X(AlbumCount, CountRequest, CountResponse)                                      \
  X(AlbumUpdate, AlbumUpdateRequest, Album)                                       \
  X(AlbumDeleteById, ByIdRequest, DeleteResponse)                                 \
  X(ArtistFindById, ByIdRequest, Artist)                                          \
  X(ArtistFind, FindRequest, ArtistFindResponse)                                  \
  X(ArtistCreate, ArtistCreateRequest, Artist)                                    \
  X(ArtistCount, CountRequest, CountResponse)                                     \
  X(ArtistUpdate, ArtistUpdateRequest, Artist)                                    \
  X(ArtistDeleteById, ByIdRequest, Empty)                                         \
  X(PlaylistItemFindById, ByIdRequest, PlaylistItem)                              \
  X(PlaylistItemFind, FindRequest, PlaylistItemFindResponse)                      \
  X(PlaylistItemCreate, PlaylistItemCreateRequest, PlaylistItem)                  \
  X(PlaylistItemsCreate, PlaylistItemsCreateRequest, PlaylistItemsCreateResponse) \
  X(PlaylistItemCount, CountRequest, CountResponse)                               \
  X(PlaylistItemUpdate, PlaylistItemUpdateRequest, PlaylistItem)                  \
  X(PlaylistItemDeleteById, ByIdRequest, Empty)                                   \
  X(PlaylistFindById, ByIdRequest, Playlist)                                      \
  X(PlaylistFind, FindRequest, PlaylistFindResponse)                              \
  X(PlaylistCreate, PlaylistCreateRequest, Playlist)                              \
  X(PlaylistCount, CountRequest, CountResponse)                                   \
  X(PlaylistUpdate, PlaylistUpdateRequest, Playlist)                              \
  X(PlaylistDeleteById, ByIdRequest, Empty)                                       \
  X(TrackFindById, ByIdRequest, Track)                                            \
  X(TrackFind, FindRequest, TrackFindResponse)                                    \
  X(TrackCreate, TrackCreateRequest, Track)                                       \
  X(TracksCreate, TracksCreateRequest, TracksCreateResponse)                      \
  X(TrackCount, CountRequest, CountResponse)                                      \
  X(TrackUpdate, TrackUpdateRequest, Track)                                       \
  X(TrackDeleteById, ByIdRequest, DeleteResponse)                                 \
  X(TracksDeleteById, ByIdsRequest, DeleteResponse)                               \
  X(LastAddedTracks, LastAddedTracksRequest, LastAddedTracksResponse)             \
  X(UserFindById, ByIdRequest, UserInfo)                                          \
  X(WatchfolderFindById, ByIdRequest, Watchfolder)                                \
  X(WatchfolderFind, FindRequest, WatchfolderFindResponse)                        \
  X(WatchfolderCreate, WatchfolderCreateRequest, Watchfolder)                     \
  X(WatchfolderCount, CountRequest, CountResponse)                                \
  X(WatchfolderUpdate, WatchfolderUpdateRequest, Watchfolder)                     \
  X(WatchfolderDeleteById, ByIdRequest, Empty)

inline constexpr const char* kSettingsServicePrefix = "/settings.v1.Service/";
inline constexpr const char* kLibraryServicePrefix = "/api.v1.Service/";

class SettingsService {
 public:
  virtual ~SettingsService() = default;
#define TESSOR_DECLARE_METHOD(name, req, resp) \
  virtual Result<::settings::v1::resp> name(const Context& ctx, const ::settings::v1::req& request) = 0;
  TESSOR_SETTINGS_METHODS(TESSOR_DECLARE_METHOD)
#undef TESSOR_DECLARE_METHOD
};

class LibraryService {
 public:
  virtual ~LibraryService() = default;
#define TESSOR_DECLARE_METHOD(name, req, resp) \
  virtual Result<::api::v1::resp> name(const Context& ctx, const ::api::v1::req& request) = 0;
  TESSOR_LIBRARY_METHODS(TESSOR_DECLARE_METHOD)
#undef TESSOR_DECLARE_METHOD
};

// Every method answers Unimplemented ("rpc error: code = Unimplemented desc = method X not
// implemented"), as a server without that method would.
class UnimplementedSettingsService : public SettingsService {
 public:
#define TESSOR_DEFINE_METHOD(name, req, resp) \
  Result<::settings::v1::resp> name(const Context& ctx, const ::settings::v1::req& request) override;
  TESSOR_SETTINGS_METHODS(TESSOR_DEFINE_METHOD)
#undef TESSOR_DEFINE_METHOD
};

class UnimplementedLibraryService : public LibraryService {
 public:
#define TESSOR_DEFINE_METHOD(name, req, resp) \
  Result<::api::v1::resp> name(const Context& ctx, const ::api::v1::req& request) override;
  TESSOR_LIBRARY_METHODS(TESSOR_DEFINE_METHOD)
#undef TESSOR_DEFINE_METHOD
};

}  // namespace tessor::api
