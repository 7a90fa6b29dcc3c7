// The local mirror of the application settings: the window's changes go to the settings service
// as well, and a sign-in pulls the service's settings into the store.

#include <cmath>
#include <limits>

#include "api/grpc/status.h"
#include "lib/log.h"
#include "library/data/db_internal.h"

namespace tessor::data {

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

// A value's default text form, as the store's messages print it.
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

Result<std::vector<SettingsItem>> DB::Settings() { return findAll<SettingsItem>(*kv_); }

Status DB::SetSettingsItem(const std::string& name, const Json& value) {
  auto integral = integralValue(value);
  // A whole number is kept as the integer the service will hand back at the next sign-in.
  Json local = integral ? Json(*integral) : value;
  TRY(kv_->Update([&](kv::Txn& tx) { return Table<SettingsItem>::Upsert(tx, name, SettingsItem{name, local}); }));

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

  ASSIGN_OR_RETURN(auto api, ApiClient());
  TRY(api->settingsService->SetItem(requestContext(), req));
  return Status::Ok();
}

void DB::loadAppSettings() {
  ::settings::v1::SettingsListRequest req;
  req.set_appid(std::string(kAppId));
  Result<::settings::v1::SettingsList> list = Error("no service API");
  auto api = ApiClient();
  if (api.ok())
    list = (*api)->settingsService->List(requestContext(), req);
  else
    list = api.error();
  if (!list.ok()) {
    Error e = Error::wrap("could not get app settings", list.error());
    outlet_->report(e);
    log::error("{}", e.message());
    // The service no longer takes the account's token: the user has to sign in again.
    if (grpc::codeOf(e) == grpc::Code::Unauthenticated) outlet_->publish(ebus::LogoutRequested);
    return;
  }
  for (const auto& item : list->items()) {
    SettingsItem rec{item.name(), itemValue(item)};
    Status st = kv_->Update([&](kv::Txn& tx) { return Table<SettingsItem>::Upsert(tx, rec.Name, rec); });
    checkErrf(st, "could not set app settings item ({}={})", rec.Name, valueText(rec.Value));
  }
}

}  // namespace tessor::data
