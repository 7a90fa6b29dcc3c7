/*
 * Builds the program's components, hands each the hooks and shared objects it needs, and tears
 * them down again in order. The constructor replaces missing hooks with no-op defaults, then makes
 * the account holder and, when requested, the analytics client. openStore opens the database while
 * a separate task makes the API connection, then builds the settings sync, session and folders and
 * publishes them under mu_. startPipeline adds the registration and the upload pipeline over that
 * store. Teardown runs in reverse: the pipeline before the registration, and the session before
 * the store closes.
 */
#include "app/entry/root.h"

#include <cerrno>
#include <stop_token>

#include "lib/settings.h"
#include "lib/task.h"
#include "lib/utils/utils.h"

namespace tessor::app {

// Reads the account site URL and OAuth client credentials through settings::str, and sets an
// engaged but empty analytics Options so that the constructor makes an analytics client.
Root::Options Root::programOptions() {
  Options o;
  o.account.siteUrl = settings::str("account_site_url");
  o.account.clientId = settings::str("oauth_client_id");
  o.account.clientSecret = settings::str("oauth_client_secret");
  o.analytics = analytics::Client::Options{};
  o.apiClient = [](std::stop_token stop) { return api::ApiClient(stop); };
  o.externalIP = [] { return utils::ExternalIP(); };
  o.captureError = [](const Error& e) { report::CaptureError(e); };
  o.setReportUser = [](const report::User& u) { report::SetUser(u); };
  o.clearReportScope = [] { report::ClearUser(); };
  return o;
}

Root::Root(Options options) : o_(std::move(options)) {
  // Null or empty entries become process defaults or no-ops, so later code calls every hook
  // without checking it; a missing externalIP yields an empty string.
  if (!o_.bus) o_.bus = &ebus::Default();
  if (!o_.registry) o_.registry = &rpc::Default();
  if (!o_.captureError) o_.captureError = [](const Error&) {};
  if (!o_.setReportUser) o_.setReportUser = [](const report::User&) {};
  if (!o_.clearReportScope) o_.clearReportScope = [] {};
  if (!o_.externalIP) o_.externalIP = [] { return std::string(); };

  // The account always gets the Root's bus and registry, but it keeps any hook it was already
  // given and falls back to the Root's only where one is empty.
  account::Account::Options ao = o_.account;
  ao.bus = o_.bus;
  ao.registry = o_.registry;
  if (!ao.externalIP) ao.externalIP = o_.externalIP;
  if (!ao.setReportUser) ao.setReportUser = o_.setReportUser;
  if (!ao.clearReportScope) ao.clearReportScope = o_.clearReportScope;
  account_ = std::make_unique<account::Account>(std::move(ao));

  if (o_.analytics) {
    analytics::Client::Options an = *o_.analytics;
    an.bus = o_.bus;
    // The lambda holds a raw pointer to the account holder, so account_ must exist first and must
    // outlive analytics_.
    an.accountInfo = [a = account_.get()] { return a->Info(); };
    if (!an.report) an.report = o_.captureError;
    analytics_ = std::make_unique<analytics::Client>(std::move(an));
  }
}

Root::~Root() {
  // Moves both out under the lock and destroys them after releasing it, so their teardown runs
  // without mu_ held.
  std::unique_ptr<upload::Pipeline> pipeline;
  std::unique_ptr<upload::MetaInfoUploader> registration;
  {
    MutexLock lock(mu_);
    pipeline = std::move(pipeline_);
    registration = std::move(registration_);
  }
  // The pipeline's workers register through the registration and record into the store.
  pipeline.reset();
  // The pipeline holds a raw pointer to the registration, so it must be destroyed before the
  // registration.
  registration.reset();
  (void)closeStore();
  {
    MutexLock lock(mu_);
    folders_.reset();
    settings_.reset();
    store_.reset();
  }
  // analytics_ goes before account_ because its accountInfo lambda points at the account holder.
  analytics_.reset();
  account_.reset();
}

session::Service Root::service(std::stop_token stop) const {
  session::Service s;
  if (o_.apiClient) s.connection = [apiClient = o_.apiClient, stop] { return apiClient(stop); };
  // Reads the current token on each call rather than copying it once.
  s.accessToken = [a = account_.get()] { return a->Info().Token.AccessToken; };
  return s;
}

Status Root::openStore(const std::string& dir, std::stop_token stop) {
  if (store()) return Status::Ok();
  data::Options so = o_.store;
  so.bus = o_.bus;
  so.stop = stop;
  so.captureError = o_.captureError;
  // The connection's trust fetch needs nothing of the store and waits on the network: it is made
  // while the store opens. A store that cannot be opened ends its wait, as the program's end does.
  std::stop_source connectStop;
  std::stop_callback ending(stop, [&connectStop] { connectStop.request_stop(); });
  // Starts as an error, so with no apiClient no task runs and openStore fails with "could not
  // create api client".
  Result<std::shared_ptr<const api::ApiConnection>> api = Error("no service API");
  Task connect;
  if (o_.apiClient)
    connect = Task("api-connect",
                   [&api, &connectStop, apiClient = o_.apiClient] { api = apiClient(connectStop.get_token()); });
  auto db = data::DB::Open(dir, std::move(so));
  if (!db.ok()) {
    connectStop.request_stop();
    // The task captures api and connectStop by reference, so it must finish before these locals go
    // out of scope.
    connect.join();
    // Cut short because the program is ending: nothing went wrong that anyone should hear of.
    if (stop.stop_requested()) return Error("interrupted", ErrorDomain::Errno, ECANCELED);
    return db.error();
  }
  connect.join();
  if (!api.ok()) {
    (void)(*db)->Close();
    if (stop.stop_requested()) return Error("interrupted", ErrorDomain::Errno, ECANCELED);
    return Error::wrap("could not create api client", api.error());
  }

  account::Account* holder = account_.get();
  // The settings sync's service is bound to `stop`, so the program's end also ends its connection
  // waits.
  auto settings = std::make_shared<session::SettingsSync>(
      session::SettingsSync::Options{*db, o_.bus, service(stop), o_.captureError});

  session::Session::Options sess;
  sess.bus = o_.bus;
  sess.db = *db;
  sess.accountInfo = [holder] { return holder->Info(); };
  sess.setAccountInfo = [holder](const account::Info& info) { holder->SetInfo(info); };
  sess.externalIP = o_.externalIP;
  sess.captureError = o_.captureError;
  sess.setReportUser = o_.setReportUser;
  sess.clearReportScope = o_.clearReportScope;
  // This is a raw pointer into the SettingsSync; settings_ keeps that object alive for as long as
  // the session exists.
  sess.signedIn = [s = settings.get()] { s->Pull(); };
  auto session = std::make_unique<session::Session>(std::move(sess));

  folders::Folders::Options fo;
  fo.db = *db;
  fo.service = service(stop);
  fo.clock = o_.store.clock;
  fo.captureError = o_.captureError;
  auto folders = std::make_shared<folders::Folders>(std::move(fo));

  // Keeps a raw pointer because the unique_ptr is moved into session_ below.
  session::Session* started = session.get();
  {
    MutexLock lock(mu_);
    store_ = *db;
    settings_ = settings;
    session_ = std::move(session);
    folders_ = folders;
  }
  // The account holder may sign the user in at once, publishing LoggedIn: the session is
  // subscribed by now, so that it sees it.
  started->restore();
  folders::registerCommands(*o_.registry, *db, folders, settings);
  return Status::Ok();
}

Status Root::closeStore() {
  std::shared_ptr<data::DB> db;
  std::unique_ptr<session::Session> session;
  {
    MutexLock lock(mu_);
    db = store_;
    // store_ is not cleared, so store() still returns the closed database afterwards.
    session = std::move(session_);
  }
  // Its event task ends here: no sign-in or sign-out reaches the store once it closes.
  session.reset();
  if (!db) return Status::Ok();
  return db->Close();
}

void Root::startPipeline() {
  MutexLock lock(mu_);
  // Does nothing if the pipeline already exists or openStore has not succeeded.
  if (pipeline_ || !store_) return;
  account::Account* holder = account_.get();
  upload::MetaInfoUploader::Options mo = o_.registration;
  // The empty stop_token never requests a stop; the lambda makes a connection on each call and
  // forwards its error through ASSIGN_OR_RETURN.
  mo.library = [service = service({})]() -> Result<std::shared_ptr<api::LibraryService>> {
    ASSIGN_OR_RETURN(auto conn, service.api());
    return conn->libraryService;
  };
  mo.accessToken = [holder] { return holder->Info().Token.AccessToken; };
  if (!mo.captureError) mo.captureError = o_.captureError;
  registration_ = std::make_unique<upload::MetaInfoUploader>(std::move(mo));

  upload::Pipeline::Options po = o_.pipeline;
  po.bus = o_.bus;
  po.db = store_;
  po.accountInfo = [holder] { return holder->Info(); };
  po.registration = registration_.get();
  if (!po.captureError) po.captureError = o_.captureError;
  po.engine.registry = o_.registry;
  po.engine.task.accessToken = [holder] { return holder->Info().Token.AccessToken; };
  pipeline_ = std::make_unique<upload::Pipeline>(std::move(po));
}

// The accessors return shared copies or raw pointers; a raw pointer stays valid only until
// closeStore or the destructor releases its object.
std::shared_ptr<data::DB> Root::store() const {
  MutexLock lock(mu_);
  return store_;
}

session::Session* Root::session() const {
  MutexLock lock(mu_);
  return session_.get();
}

std::shared_ptr<folders::Folders> Root::folders() const {
  MutexLock lock(mu_);
  return folders_;
}

upload::Pipeline* Root::pipeline() const {
  MutexLock lock(mu_);
  return pipeline_.get();
}

}  // namespace tessor::app
