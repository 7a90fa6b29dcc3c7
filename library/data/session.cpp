// What the store does when the user signs in, signs out or the account record changes.

#include "lib/log.h"
#include "library/data/db_internal.h"

namespace tessor::data {

void DB::setReportUserFrom(const account::Info& info) {
  report::User u;
  u.email = info.Email;
  u.id = info.UserID;
  u.ipAddress = o_.externalIP();
  o_.setReportUser(u);
}

void DB::handleLoggedOut() {
  std::string phrase;
  Status st = kv_->Update([&](kv::Txn& tx) -> Status {
    phrase = "db.DropUploadQueue() error";
    TRY(queue_->clearIn(tx));
    phrase = "db.DropFolders() error";
    TRY(tx.Clear(kRegistrationBucket));
    TRY(tx.Clear(Table<File>::bucket));
    return tx.Clear(Table<Folder>::bucket);
  });
  checkErr(st, phrase);
  if (checkErr(DropAccountInfo(), "db.DropAccountInfo() error")) return;
  o_.clearReportScope();
}

void DB::handleLoggedIn(const ebus::Event& event) {
  const auto* info = std::any_cast<account::Info>(&event.Data);
  if (info == nullptr) {
    Error e(fmt::format("LoggedIn event without an account record ({})", event.Data.type().name()));
    outlet_->report(e);
    log::info("{}", e.message());
    return;
  }
  {
    std::lock_guard lock(infoMu_);
    info_ = *info;
  }
  setReportUserFrom(*info);
  // The event may arrive after a sign-out that followed it: save only a record whose token the
  // account holder still holds, so that a signed-out account is not brought back at next start.
  if (o_.accountInfo && o_.accountInfo().Token.AccessToken != info->Token.AccessToken) {
    log::info("account record not saved: the sign-in is no longer current");
    return;
  }
  if (checkErr(SaveAccountInfo(*info), "could not save account info")) return;
  loadAppSettings();
}

void DB::handleAccountChanged() {
  account::Info info = o_.accountInfo ? o_.accountInfo() : account::Info{};
  {
    std::lock_guard lock(infoMu_);
    info_ = info;
  }
  setReportUserFrom(info);
  checkErr(SaveAccountInfo(info), "could not save account info");
}

}  // namespace tessor::data
