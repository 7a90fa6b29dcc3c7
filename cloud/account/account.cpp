/*
 * Holds the one signed-in account record and signs the user in through the account site and out
 * again. A sign-in begins in startOAuthServer. It starts the loopback callback listener once,
 * issues a fresh state and PKCE verifier, and returns the authorization address. The listener then
 * hands each browser visit to callback, which uses up the state, exchanges the code, stores the
 * record and answers the browser. Four rpc commands hold Impl only weakly. They either read the
 * record or publish request events, which EventHandler acts on from the holder's own loop. The
 * record sits under a reader-writer lock, and the listener, the after-login address and the
 * sign-out count each have their own lock.
 */
#include "cloud/account/account.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"
#include "cloud/account/callback_listener.h"
#include "cloud/account/oauth.h"
#include "lib/log.h"
#include "lib/utils/utils.h"

namespace tessor::account {

namespace {

// The fixed answers the callback can send. The exchange-error page is built at run time instead,
// because only it carries outside text, and that text is escaped.
constexpr char kMissingCodePage[] = "<h1 style='color:#f33'>Missing authorization code</h1>";
constexpr char kRefusedPage[] =
    "<h1 style='color:#f33'>This sign-in link is not valid any more. Please start the sign-in again.</h1>";
constexpr char kSignedInPage[] = "<h1>Signed in. You can close this window.</h1>";
constexpr char kHTMLType[] = "text/html; charset=utf-8";

// One transparent pixel: GIF89a, 1x1, a black-and-white global palette, colour 0 transparent.
constexpr unsigned char kPixelGIF[] = {'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x80,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04,
                                       0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                       0x00, 0x01, 0x00, 0x00, 0x02, 0x01, 0x44, 0x00, 0x3b};
// Pins the table's length: the callback sends exactly sizeof kPixelGIF bytes, and the tests expect
// 42.
static_assert(sizeof kPixelGIF == 42);

// Takes its argument by value and returns the text between the first and last non-blank
// characters. For example, "Ann" + " " + "Lee " gives b = 0, e = 6 and "Ann Lee". Two empty names
// give " ", which has no non-blank character, so the result is empty rather than a lone space.
std::string trimmed(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// A missing parameter reads as the empty string, so callers never need to test for absence
// separately.
std::string firstParam(const httplib::Request& req, const char* name) {
  auto it = req.params.find(name);
  return it == req.params.end() ? std::string() : it->second;
}

// Wraps a closure as an rpc command. The command's arguments are ignored, and every command
// answers whatever the closure returns; the tests reach them as account.<name>.
class AccountCommand final : public rpc::CmdInterface {
 public:
  using Fn = std::function<rpc::CmdResult()>;
  AccountCommand(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  rpc::CmdResult Execute(const rpc::Cmd&) override { return fn_(); }
  std::string Name() const override { return name_; }
  std::string Type() const override { return "account"; }

 private:
  std::string name_;
  Fn fn_;
};

}  // namespace

// State shared by the holder, its loop, the listener's callbacks and the registered commands. It
// lives in a shared_ptr so the commands can hold it weakly and outlast the holder.
struct Account::Impl {
  Options opt;
  ebus::Bus* bus;
  std::shared_ptr<Clock> clock;
  oauth::Config conf;
  oauth::StateStore states;
  oauth::TokenExchanger exchanger;

  // Guards info; every reader takes a copy under the shared lock, so no caller ever sees a record
  // while it is being replaced.
  mutable SharedMutex mu;
  std::optional<::tessor::account::Info> info GUARDED_BY(mu);

  // Guards the listener and its redirect address, which are set together on first use and then
  // reused by every later sign-in.
  Mutex serverMu;
  std::unique_ptr<CallbackListener> listener GUARDED_BY(serverMu);
  std::string redirect GUARDED_BY(serverMu);

  Mutex afterMu;
  std::string afterLogin GUARDED_BY(afterMu);

  // Sign-outs done so far, counted as each record is dropped: account.logout answers once one has
  // been done after it asked, so the page's next question (account.isAuthorized, right after the
  // answer) never finds the record it asked to drop.
  Mutex signOutMu;
  uint64_t signOuts GUARDED_BY(signOutMu) = 0;
  std::condition_variable_any signedOut;

  // states takes clock, which is declared and so initialised before it. State lifetimes therefore
  // follow an injected clock as well as the system one.
  explicit Impl(Options o)
      : opt(std::move(o)),
        bus(opt.bus ? opt.bus : &ebus::Default()),
        clock(opt.clock ? opt.clock : systemClock()),
        states(clock, opt.stateLifetime, opt.maxOutstandingStates) {
    // Missing hooks get their real defaults here, so the rest of Impl calls them without checking
    // for empty functions.
    if (!opt.externalIP) opt.externalIP = [] { return utils::ExternalIP(); };
    if (!opt.setReportUser) opt.setReportUser = [](const report::User& u) { report::SetUser(u); };
    if (!opt.clearReportScope) opt.clearReportScope = [] { report::ClearUser(); };
    conf.clientId = opt.clientId;
    conf.clientSecret = opt.clientSecret;
    conf.authURL = opt.siteUrl + "/oauth/authorize";
    conf.tokenURL = opt.siteUrl + "/oauth/token";
    conf.caPem = opt.caPem;
  }

  ~Impl() { stopServer(); }

  void stopServer() {
    std::unique_ptr<CallbackListener> l;
    {
      // Not held while it ends: a callback in flight takes this lock to read the redirect.
      MutexLock lock(serverMu);
      l = std::move(listener);
    }
    // Calling this twice is harmless: the second call finds listener already empty and resets
    // nothing.
    l.reset();
  }

  ::tessor::account::Info current() const {
    ReaderLock lock(mu);
    // With no record yet, the answer is an empty Info, the same value that logout stores.
    return info.value_or(::tessor::account::Info{});
  }

  void publish(ebus::EventType type, std::any data = {}) { bus->Submit(ebus::NewEvent(type, std::move(data))); }

  // Works from one copy of the record, so the report user and the LoggedIn payload describe the
  // same record even if another thread replaces it meanwhile. opt.externalIP may block, and the
  // tests use that to hold the holder in place.
  void loggedIn() {
    ::tessor::account::Info copy = current();
    report::User user;
    user.email = copy.Email;
    user.id = copy.UserID;
    user.ipAddress = opt.externalIP();
    user.username = trimmed(copy.FirstName + " " + copy.LastName);
    opt.setReportUser(user);
    publish(ebus::LoggedIn, copy);
  }

  uint64_t signOutsDone() {
    MutexLock lock(signOutMu);
    return signOuts;
  }

  // Waits, up to its bound, for a sign-out done after `before` of them.
  void awaitSignOutAfter(uint64_t before) {
    MutexLock lock(signOutMu);
    // The predicate guards against spurious wake-ups. When signOutAnswerBound runs out, wait_for
    // returns anyway, so the command answers even if no sign-out happens. Example: before = 3, and
    // a sign-out raises signOuts to 4, which satisfies the wait.
    signedOut.wait_for(lock, opt.signOutAnswerBound, [&]() REQUIRES(signOutMu) { return signOuts > before; });
  }

  // The record is cleared and counted before the report hooks and the publish. A logout command
  // waiting on the count therefore answers as soon as the record is gone, and a sign-out stuck
  // later in externalIP has already been counted. The count rises even when there was no record to
  // drop.
  void logout() {
    ::tessor::account::Info previous = current();
    {
      WriterLock lock(mu);
      info = ::tessor::account::Info{};
    }
    {
      MutexLock lock(signOutMu);
      ++signOuts;
    }
    // The notify comes after the lock is released, so the woken waiter can take signOutMu at once.
    signedOut.notify_all();
    opt.clearReportScope();
    report::User user;
    user.ipAddress = opt.externalIP();
    opt.setReportUser(user);
    publish(ebus::LoggedOut, previous);
  }

  // Only the first successful call opens the listener. If open fails, listener stays empty, the
  // error is returned, and the next call tries again. Every call issues a new state and verifier
  // outside serverMu. The address carries only the S256 challenge; the verifier stays in states
  // until the callback takes it.
  Result<std::string> startOAuthServer() {
    std::string redirectURL;
    {
      MutexLock lock(serverMu);
      if (!listener) {
        CallbackListener::Limits limits;
        limits.idle = opt.callbackIdleLimit;
        limits.request = opt.callbackRequestLimit;
        // Captures this. ~Impl stops the listener before its other members are destroyed, so no
        // callback runs against a dead Impl.
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { callback(req, res); };
        // The account site may send the browser back with a page of its own.
        ASSIGN_OR_RETURN(auto l, CallbackListener::open(limits, handler, {opt.siteUrl}));
        listener = std::move(l);
        // The browser is sent to the literal address, so no name lookup can point it elsewhere;
        // the listener answers only requests for that address.
        redirect = "http://127.0.0.1:" + std::to_string(listener->port());
      }
      redirectURL = redirect;
    }
    oauth::StateStore::Pending p = states.issue();
    return oauth::authCodeURL(conf, redirectURL, p.state, oauth::s256Challenge(p.verifier));
  }

  std::string redirectURL() {
    MutexLock lock(serverMu);
    return redirect;
  }

  // When the listener cannot start, the error is only logged and no LoginStarted is published.
  void login() {
    log::info("start login process");
    auto url = startOAuthServer();
    if (!url.ok()) {
      log::error("OAuth server start error: {}", url.error().message());
      return;
    }
    publish(ebus::LoginStarted, *url);
  }

  // Runs on the listener's threads, one call per browser visit to the redirect address.
  void callback(const httplib::Request& req, httplib::Response& res) {
    // A visit without a code is answered before states is touched, so it does not use up the
    // state.
    if (!req.has_param("code")) {
      res.status = 200;
      res.set_content(kMissingCodePage, kHTMLType);
      return;
    }
    // The state is used up here, before the exchange, so a replayed or doubled callback finds
    // nothing and exchanges nothing.
    auto verifier = states.take(firstParam(req, "state"));
    if (!verifier) {
      res.status = 400;
      res.set_content(kRefusedPage, kHTMLType);
      return;
    }
    // The exchange sends the same redirect address that went into the authorization address,
    // together with the taken verifier.
    auto token = exchanger.exchange(conf, redirectURL(), firstParam(req, "code"), *verifier, opt.exchangeTimeout,
                                    clock->wallNow());
    // On failure the stored record is left as it was, and the error text is escaped before it goes
    // into the page.
    if (!token.ok()) {
      res.status = 200;
      res.set_content(
          "<h1 style='color:#f33'>Code exchange error: " + oauth::htmlEscape(token.error().message()) + "</h1>",
          kHTMLType);
      return;
    }
    ::tessor::account::Info record = parseExtra(*token);
    // Validity is read before the record is moved. A record whose token already counts as expired
    // is stored all the same, but no LoggedIn follows.
    bool valid = record.TokenValid(clock->wallNow());
    {
      WriterLock lock(mu);
      info = std::move(record);
    }
    // Called outside the writer lock, because loggedIn reads the record again through current(),
    // which takes the shared lock on the same mutex.
    if (valid) loggedIn();
    // Only the exact lower-case "gif" gets the pixel, and that path skips the after-login
    // redirect.
    if (firstParam(req, "format") == "gif") {
      res.status = 200;
      res.set_content(std::string(reinterpret_cast<const char*>(kPixelGIF), sizeof kPixelGIF), "image/gif");
      return;
    }
    std::string target;
    {
      MutexLock lock(afterMu);
      target = afterLogin;
    }
    // With no after-login address a plain page is shown; otherwise the browser gets a 302 to that
    // address.
    if (target.empty()) {
      res.status = 200;
      res.set_content(kSignedInPage, kHTMLType);
    } else {
      res.set_redirect(target, 302);
    }
  }
};

// Each command captures only a weak_ptr. Once the holder is gone, the commands answer as a holder
// with no record would.
Account::Account(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  std::weak_ptr<Impl> weak = impl_;
  rpc::Registry* registry = impl_->opt.registry ? impl_->opt.registry : &rpc::Default();
  registry->Register({
      std::make_shared<AccountCommand>("login",
                                       [weak]() -> rpc::CmdResult {
                                         // Only publishes the request and answers null at once.
                                         // The work happens on the holder's loop in EventHandler.
                                         if (auto i = weak.lock()) i->publish(ebus::LoginRequested);
                                         return std::optional<Json>();
                                       }),
      std::make_shared<AccountCommand>("logout",
                                       [weak]() -> rpc::CmdResult {
                                         if (auto i = weak.lock()) {
                                           // The count is read before publishing, so only a
                                           // sign-out done after this request can release the
                                           // wait. For example, with 2 done before, the handler's
                                           // logout makes 3 and the command answers.
                                           uint64_t before = i->signOutsDone();
                                           i->publish(ebus::LogoutRequested);
                                           i->awaitSignOutAfter(before);
                                         }
                                         return std::optional<Json>();
                                       }),
      std::make_shared<AccountCommand>("getInfo",
                                       [weak]() -> rpc::CmdResult {
                                         auto i = weak.lock();
                                         return std::optional<Json>(
                                             (i ? i->current() : ::tessor::account::Info{}).ToJson());
                                       }),
      std::make_shared<AccountCommand>("isAuthorized",
                                       [weak]() -> rpc::CmdResult {
                                         auto i = weak.lock();
                                         // Checks only for an access token; expiry is not
                                         // considered.
                                         return std::optional<Json>(Json(i && i->current().HasAccessToken()));
                                       }),
  });
  start();
  impl_->bus->Subscribe(this, 1, {ebus::LoginRequested, ebus::LogoutRequested, ebus::Event8});
}

// Unsubscribes first so no new event arrives, then stops the loop, then the listener. A command
// may still hold impl_ through its weak_ptr, so the listener is stopped here rather than left for
// ~Impl.
Account::~Account() {
  impl_->bus->Unsubscribe(this);
  stop();
  impl_->stopServer();
}

Info Account::Info() const { return impl_->current(); }

void Account::SetInfo(const ::tessor::account::Info& info) {
  bool valid;
  {
    WriterLock lock(impl_->mu);
    impl_->info = info;
    // Validity is judged on the stored record under the same lock. A record with a missing or
    // expired token starts a sign-in, which publishes LoginStarted.
    valid = info.TokenValid(impl_->clock->wallNow());
  }
  if (valid)
    impl_->loggedIn();
  else
    impl_->login();
}

void Account::Login() { impl_->login(); }
void Account::Logout() { impl_->logout(); }
bool Account::IsAuthorized() const { return impl_->current().HasAccessToken(); }

void Account::SetAfterLoginURL(std::string url) {
  MutexLock lock(impl_->afterMu);
  impl_->afterLogin = std::move(url);
}

Result<std::string> Account::startOAuthServer() { return impl_->startOAuthServer(); }
std::string Account::redirectURL() const { return impl_->redirectURL(); }

void Account::EventHandler(const ebus::Event& event) {
  switch (event.Type) {
    case ebus::LogoutRequested:
      impl_->logout();
      break;
    case ebus::LoginRequested:
      // Any access token, expired or not, only republishes LoggedIn with the current record.
      // Without a token, a new sign-in is started.
      if (auto record = impl_->current(); record.HasAccessToken())
        impl_->publish(ebus::LoggedIn, record);
      else
        impl_->login();
      break;
    default:
      break;
  }
}

}  // namespace tessor::account
