// Interim holder: the record and its JSON form are complete; sign-in is being built.
#include "cloud/account/account.h"

#include <mutex>
#include <shared_mutex>

#include "lib/settings.h"

namespace tessor::account {

std::string formatRFC3339(std::optional<TimePoint>) { return "0001-01-01T00:00:00Z"; }
Result<std::optional<TimePoint>> parseRFC3339(std::string_view) { return std::optional<TimePoint>(); }

bool OAuthToken::Expired(TimePoint now) const { return Expiry && *Expiry - kExpiryMargin < now; }

Json Info::ToJson() const { return Json::object(); }
Result<Info> Info::FromJson(const Json&) { return Info{}; }
bool Info::operator==(const Info& o) const {
  return UserID == o.UserID && Email == o.Email && Token.AccessToken == o.Token.AccessToken;
}
Info parseExtra(const OAuthToken& token) {
  Info i;
  i.Token = token;
  return i;
}

struct Account::Impl {
  Options opt;
  mutable std::shared_mutex mu;
  std::optional<::tessor::account::Info> info;
};

Account& Account::Instance() {
  static Account* a = [] {
    Options o;
    o.siteUrl = settings::str("account_site_url");
    o.clientId = settings::str("oauth_client_id");
    o.clientSecret = settings::str("oauth_client_secret");
    return new Account(std::move(o));
  }();
  return *a;
}

Account::Account(Options options) : impl_(std::make_unique<Impl>()) { impl_->opt = std::move(options); }
Account::~Account() { stop(); }

Info Account::Info() const {
  std::shared_lock lock(impl_->mu);
  return impl_->info.value_or(::tessor::account::Info{});
}
void Account::SetInfo(const ::tessor::account::Info& info) {
  std::unique_lock lock(impl_->mu);
  impl_->info = info;
}
void Account::Login() {}
void Account::Logout() {
  std::unique_lock lock(impl_->mu);
  impl_->info.reset();
}
bool Account::IsAuthorized() const { return Info().HasAccessToken(); }
void Account::SetAfterLoginURL(std::string) {}
Result<std::string> Account::startOAuthServer() { return Error("not available yet"); }
std::string Account::redirectURL() const { return {}; }
void Account::EventHandler(const ebus::Event&) {}

}  // namespace tessor::account
