#include "library/session/settings_sync.h"

#include <cmath>
#include <limits>
#include <optional>

#include "api/grpc/status.h"
#include "lib/log.h"

namespace tessor::session {

namespace {

// The value a settings item carries, or null.
Json itemValue(const ::settings::v1::SettingsItem& item) {
  switch (item.value_case()) {
    case ::settings::v1::SettingsItem::kBoolValue:
      return item.boolvalue();
    case ::settings::v1::SettingsItem::kStringValue:
      return item.stringvalue();
    case ::settings::v1::SettingsItem::kIntValue:
      return item.intvalue();
    default:
      return nullptr;
  }
}

// A value's default text form, as the messages print it.
std::string valueText(const Json& v) {
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  return dumpJson(v);
}

// The window sends every number as a double: one that is whole and fits in 64 signed bits is an
// integer setting. Anything larger is no integer the service can hold, so it goes as a value of
// another kind rather than wrapped.
std::optional<int64_t> integralValue(const Json& v) {
  // Unsigned numbers answer is_number_integer() too, so they are told apart first.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
      return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

SettingsSync::SettingsSync(Options options) : o_(std::move(options)), bus_(o_.bus ? *o_.bus : ebus::Default()) {}

Status SettingsSync::Set(const std::string& name, const Json& value) {
  auto integral = integralValue(value);
  // A whole number is kept as the integer the service will hand back at the next sign-in.
  Json local = integral ? Json(*integral) : value;
  TRY(o_.db->SaveSettingsItem(data::SettingsItem{name, local}));

  ::settings::v1::SettingsItemSetRequest req;
  req.set_appid(std::string(kAppId));
  auto* item = req.mutable_item();
  item->set_name(name);
  if (value.is_string())
    item->set_stringvalue(value.get<std::string>());
  else if (value.is_boolean())
    item->set_boolvalue(value.get<bool>());
  else if (integral)
    item->set_intvalue(*integral);

  ASSIGN_OR_RETURN(auto api, o_.service.api());
  TRY(api->settingsService->SetItem(o_.service.context(), req));
  return Status::Ok();
}

void SettingsSync::Pull() {
  ::settings::v1::SettingsListRequest req;
  req.set_appid(std::string(kAppId));
  Result<::settings::v1::SettingsList> list = Error("no service API");
  auto api = o_.service.api();
  if (api.ok())
    list = (*api)->settingsService->List(o_.service.context(), req);
  else
    list = api.error();
  if (!list.ok()) {
    Error e = Error::wrap("could not get app settings", list.error());
    if (o_.captureError) o_.captureError(e);
    log::error("{}", e.message());
    // The service no longer takes the account's token: the user has to sign in again.
    if (grpc::codeOf(e) == grpc::Code::Unauthenticated) bus_.Submit(ebus::NewEvent(ebus::LogoutRequested));
    return;
  }
  for (const auto& item : list->items()) {
    data::SettingsItem rec{item.name(), itemValue(item)};
    Status st = o_.db->SaveSettingsItem(rec);
    checkErr(o_.captureError, st,
             fmt::format("could not set app settings item ({}={})", rec.Name, valueText(rec.Value)));
  }
}

}  // namespace tessor::session
