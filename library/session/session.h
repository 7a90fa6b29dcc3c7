#pragma once
// What follows the user's sign-in and sign-out outside the account holder: the saved account
// record in the store, the error reporter's user, the settings pulled at sign-in and the user's
// library dropped at sign-out. At start-up it hands the saved record to the account holder.
//
// Events: LoggedIn, LoggedOut and AccountChanged (priority 1), handled one at a time on the
// session's own event task, in the order that task takes them.
//
// Thread safety: the options are set at construction and only read afterwards; every handling
// runs on the event task. restore runs on the caller's thread (start-up, once); DrainEvents may
// be called from any thread but the event task.

#include <functional>
#include <memory>
#include <string>

#include "cloud/account/account.h"
#include "lib/ebus/ebus.h"
#include "lib/report/report.h"
#include "library/data/db.h"

namespace tessor::session {

class Session final : public ebus::EventLoop {
 public:
  struct Options {
    ebus::Bus* bus = nullptr;      // default: ebus::Default()
    std::shared_ptr<data::DB> db;  // required
    // The account holder: its current record (none: a sign-in's record is saved whatever the
    // holder holds), and the hand-over of the saved record at start.
    std::function<account::Info()> accountInfo;
    std::function<void(const account::Info&)> setAccountInfo;
    // The machine's public address, for the error-reporting user; default: empty.
    std::function<std::string()> externalIP;
    // Error reporting; defaults: nothing.
    std::function<void(const Error&)> captureError;
    std::function<void(const report::User&)> setReportUser;
    std::function<void()> clearReportScope;
    // Once a sign-in's record is saved: the settings' pull.
    std::function<void()> signedIn;
  };

  // Starts the event task and subscribes.
  explicit Session(Options options);
  // Unsubscribes and ends the event task: no event reaches the store afterwards.
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Hands the saved account record to the account holder, which signs the user in (publishing
  // LoggedIn, which reaches this session) or starts a sign-in. Without a saved record it logs
  // "could not get account info: ..." and does nothing else.
  void restore();
  // Waits until the events the session received before this call have been handled.
  void DrainEvents();

 protected:
  void EventHandler(const ebus::Event& event) override;

 private:
  void setReportUserFrom(const account::Info& info);
  void handleLoggedIn(const ebus::Event& event);
  void handleLoggedOut();
  void handleAccountChanged();
  bool checkErr(const Status& err, std::string_view phrase);

  Options o_;
  ebus::Bus& bus_;
};

}  // namespace tessor::session
