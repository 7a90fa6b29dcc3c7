#include "library/session/session.h"

#include <future>

#include "lib/log.h"
#include "library/session/service.h"

namespace tessor::session {

namespace {

// Not a bus event: a marker the session hands itself to learn when its mailbox got this far.
constexpr ebus::EventType kDrained = -1;

}  // namespace

Session::Session(Options options) : o_(std::move(options)), bus_(o_.bus ? *o_.bus : ebus::Default()) {
  if (!o_.setAccountInfo) o_.setAccountInfo = [](const account::Info&) {};
  if (!o_.externalIP) o_.externalIP = [] { return std::string(); };
  if (!o_.captureError) o_.captureError = [](const Error&) {};
  if (!o_.setReportUser) o_.setReportUser = [](const report::User&) {};
  if (!o_.clearReportScope) o_.clearReportScope = [] {};
  if (!o_.signedIn) o_.signedIn = [] {};
  // A name of its own: the session comes with the store's opening, and its thread is how one
  // outside the process sees that the program's store is open.
  start("session");
  bus_.Subscribe(this, 1, {ebus::LoggedIn, ebus::LoggedOut, ebus::AccountChanged});
}

Session::~Session() {
  bus_.Unsubscribe(this);
  stop();
}

void Session::restore() {
  auto saved = o_.db->AccountInfo();
  if (!saved.ok()) {
    log::info("could not get account info: {}", saved.error().message());
    return;
  }
  o_.setAccountInfo(*saved);
}

void Session::DrainEvents() {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  Receive(ebus::NewEvent(kDrained, done));
  f.wait();
}

void Session::EventHandler(const ebus::Event& event) {
  switch (event.Type) {
    case ebus::LoggedOut:
      handleLoggedOut();
      break;
    case ebus::LoggedIn:
      handleLoggedIn(event);
      break;
    case ebus::AccountChanged:
      handleAccountChanged();
      break;
    case kDrained:
      if (auto* p = std::any_cast<std::shared_ptr<std::promise<void>>>(&event.Data)) (*p)->set_value();
      break;
    default:
      break;
  }
}

bool Session::checkErr(const Status& err, std::string_view phrase) {
  return session::checkErr(o_.captureError, err, phrase);
}

void Session::setReportUserFrom(const account::Info& info) {
  report::User u;
  u.email = info.Email;
  u.id = info.UserID;
  u.ipAddress = o_.externalIP();
  o_.setReportUser(u);
}

void Session::handleLoggedOut() {
  data::DB::DropStep failed = data::DB::DropStep::Queue;
  Status st = o_.db->DropLibrary(&failed);
  checkErr(st, failed == data::DB::DropStep::Queue ? "db.DropUploadQueue() error" : "db.DropFolders() error");
  if (checkErr(o_.db->DropAccountInfo(), "db.DropAccountInfo() error")) return;
  o_.clearReportScope();
}

void Session::handleLoggedIn(const ebus::Event& event) {
  const auto* info = std::any_cast<account::Info>(&event.Data);
  if (info == nullptr) {
    Error e(fmt::format("LoggedIn event without an account record ({})", event.Data.type().name()));
    o_.captureError(e);
    log::info("{}", e.message());
    return;
  }
  setReportUserFrom(*info);
  // The event may arrive after a sign-out that followed it: save only a record whose token the
  // account holder still holds, so that a signed-out account is not brought back at next start.
  if (o_.accountInfo && o_.accountInfo().Token.AccessToken != info->Token.AccessToken) {
    log::info("account record not saved: the sign-in is no longer current");
    return;
  }
  if (checkErr(o_.db->SaveAccountInfo(*info), "could not save account info")) return;
  o_.signedIn();
}

void Session::handleAccountChanged() {
  account::Info info = o_.accountInfo ? o_.accountInfo() : account::Info{};
  setReportUserFrom(info);
  checkErr(o_.db->SaveAccountInfo(info), "could not save account info");
}

}  // namespace tessor::session
