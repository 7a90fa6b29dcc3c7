#pragma once
// The service-API calls the store makes: the settings list and change (settings service) and
// the playlist made for a folder (library service). Each call takes its own request context,
// which carries the bearer token and the deadline.

#include <memory>

#include "lib/context.h"
#include "lib/result.h"
#include "services/api/v1/api.pb.h"
#include "services/settings/v1/settings.pb.h"

namespace tessor::data {

class ServiceApi {
 public:
  virtual ~ServiceApi() = default;
  virtual Result<settings::v1::SettingsList> List(const Context& ctx, const settings::v1::SettingsListRequest& req) = 0;
  virtual Result<settings::v1::SettingsItemSetResponse> SetItem(const Context& ctx,
                                                                const settings::v1::SettingsItemSetRequest& req) = 0;
  virtual Result<api::v1::Playlist> PlaylistCreate(const Context& ctx, const api::v1::PlaylistCreateRequest& req) = 0;
};

}  // namespace tessor::data
