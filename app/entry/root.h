#pragma once
// The program's composition root: the one place that makes the uploader's components and hands
// each the others it talks to. No component reaches for another by a process-wide name; what one
// needs arrives through its options.
//
// What it makes, in the order start-up asks for it:
//   1. at construction (process initialisation): the account holder with its account.*
//      commands, and the analytics client, both subscribed before anything can publish;
//   2. openStore (the main routine's first step): the store, and beside its opening the shared
//      service-API connection; then the settings sync; the session, subscribed before it hands
//      the saved account record to the account holder; the folders, and the data.* commands over
//      the three;
//   3. startPipeline (the shell's last step of its making): the metadata registration and the
//      upload pipeline with its engine;
//   and the shell itself: its bridge through the main routine's prepare step, beside openStore,
//   and its window through the run step (defaultSteps).
// The Root owns all of them; closeStore ends the session (no sign-in or sign-out reaches the
// store afterwards) and closes the store at shutdown. The program's Root lives until the process
// ends, as the components' threads do.
//
// Thread safety: construction and the start-up steps run on the main routine's thread, one after
// the other; startPipeline runs on that thread too, inside the shell's making. The accessors may
// be called from any thread once the component they return is made.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "api/connection.h"
#include "app/analytics/analytics.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "cloud/account/account.h"
#include "lib/ebus/ebus.h"
#include "lib/report/report.h"
#include "lib/rpc/rpc.h"
#include "library/data/db.h"
#include "library/folders/folders.h"
#include "library/session/service.h"
#include "library/session/session.h"
#include "library/session/settings_sync.h"
#include "library/upload/meta.h"
#include "library/upload/upload.h"

namespace tessor::app {

class Root {
 public:
  struct Options {
    // Where every component subscribes, publishes and registers its commands; defaults: the
    // process's bus and command registry.
    ebus::Bus* bus = nullptr;
    rpc::Registry* registry = nullptr;
    // The account holder's settings (its bus and registry are the Root's).
    account::Account::Options account;
    // The analytics client's settings; none: no analytics client.
    std::optional<analytics::Client::Options> analytics;
    // The store's settings (its bus and error reporting are the Root's).
    data::Options store;
    // The registration's settings (its service, token and error reporting are the Root's).
    upload::MetaInfoUploader::Options registration;
    // The shared service-API connection; `stop` (the program is ending) ends its making's waits.
    std::function<Result<std::shared_ptr<const api::ApiConnection>>(std::stop_token stop)> apiClient;
    // The machine's public address, for the error-reporting user.
    std::function<std::string()> externalIP;
    // Error reporting.
    std::function<void(const Error&)> captureError;
    std::function<void(const report::User&)> setReportUser;
    std::function<void()> clearReportScope;
    // The pipeline's settings (its bus, store, account, registration and registry are the Root's).
    upload::Pipeline::Options pipeline;
  };

  // The program's: the build settings, the process's bus, registry and error reporter, the
  // shared service-API connection and the machine's public address.
  static Options programOptions();

  // Makes the account holder and the analytics client.
  explicit Root(Options options);
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // Opens the store in `dir` and makes what stands on it; the service-API connection is made on
  // a task of its own (`api-connect`) while the store opens. A failure is the program's fatal
  // one: "could not make data directory", "could not open db file" or "could not create api
  // client" with its cause; a store that fails ends the connection's making (its error is the
  // store's), and a store opened before the connection failed is closed again. A second call
  // returns at once, the first store kept, whatever directory it names.
  Status openStore(const std::string& dir, std::stop_token stop);
  // Closes the store; its failure, if any. Nothing to do before openStore.
  Status closeStore();
  // Makes the registration and the upload pipeline over the open store, once.
  void startPipeline();

  ebus::Bus& bus() { return *o_.bus; }
  rpc::Registry& registry() { return *o_.registry; }
  account::Account& account() { return *account_; }
  std::shared_ptr<data::DB> store() const;
  session::Session* session() const;
  std::shared_ptr<folders::Folders> folders() const;
  upload::Pipeline* pipeline() const;

 private:
  Options o_;
  std::unique_ptr<account::Account> account_;
  std::unique_ptr<analytics::Client> analytics_;
  mutable Mutex mu_;
  // The service for the signed-in user; `stop` (the program is ending) ends a connection's
  // making.
  session::Service service(std::stop_token stop) const;

  std::shared_ptr<data::DB> store_ GUARDED_BY(mu_);
  std::shared_ptr<session::SettingsSync> settings_ GUARDED_BY(mu_);
  std::unique_ptr<session::Session> session_ GUARDED_BY(mu_);
  std::shared_ptr<folders::Folders> folders_ GUARDED_BY(mu_);
  std::unique_ptr<upload::MetaInfoUploader> registration_ GUARDED_BY(mu_);
  std::unique_ptr<upload::Pipeline> pipeline_ GUARDED_BY(mu_);
};

}  // namespace tessor::app
