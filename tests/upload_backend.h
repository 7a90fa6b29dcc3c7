#pragma once
// The back end of one run of the uploader without a window, assembled in start-up order (the
// account holder, the store, the upload pipeline with its engine and registration), for the
// end-to-end tests and their child process.

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/connection.h"
#include "api/ptypes/ptypes.h"
#include "api/records/records.h"
#include "app/entry/root.h"
#include "cloud/account/account.h"
#include "lib/settings.h"
#include "library/data/db.h"
#include "library/data/secret.h"
#include "library/upload/upload.h"
#include "media/meta/meta.h"
#include "testing/bounds.h"
#include "testing/event_loop.h"
#include "testing/files.h"
#include "testing/pki.h"

namespace tessor::e2e {

// The stand-ins' root certificate, in one file that the whole run (and every child it starts)
// trusts through SSL_CERT_FILE: a file of one test's would be gone for the next.
inline void trustTestRoot() {
  static testing::TempDir* dir = [] {
    auto* d = new testing::TempDir();
    std::string roots = testing::TestPki::writeFile(d->path(), "roots.pem", testing::sharedPki().root().certPem);
    setenv("SSL_CERT_FILE", roots.c_str(), 1);
    return d;
  }();
  (void)dir;
}

// Records bus events and waits for conditions with a bound.
class Events final : public ebus::Subscriber {
 public:
  void Receive(ebus::Event e) override {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  size_t count(ebus::EventType t) {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += e.Type == t;
    return n;
  }
  size_t pushes(const std::string& name) {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& e : events_)
      if (const auto* m = std::any_cast<rpc::Message>(&e.Data); m && m->Cmd == name) ++n;
    return n;
  }
  // The names of the pushes about one file, in the order published.
  std::vector<std::string> pushesAbout(const std::string& path) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      const auto* m = std::any_cast<rpc::Message>(&e.Data);
      if (!m || !m->Data || !m->Data->is_object()) continue;
      const Json& file = m->Data->contains("file") ? (*m->Data)["file"] : *m->Data;
      if (file.is_object() && file.value("path", "") == path) out.push_back(m->Cmd);
    }
    return out;
  }
  bool waitFor(ebus::EventType t, size_t n, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, tessor::testing::bound(bound), [&] {
      size_t k = 0;
      for (const auto& e : events_) k += e.Type == t;
      return k >= n;
    });
  }
  // Until every one of the files has had its outcome pushed ("upload.uploaded" or "upload.error").
  bool waitForOutcomes(const std::vector<std::string>& paths, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, tessor::testing::bound(bound), [&] {
      for (const auto& p : paths)
        if (!outcomePushed(p)) return false;
      return true;
    });
  }

 private:
  bool outcomePushed(const std::string& path) const {
    for (const auto& e : events_) {
      const auto* m = std::any_cast<rpc::Message>(&e.Data);
      if (!m || !m->Data) continue;
      if (m->Cmd == "upload.uploaded" && m->Data->value("path", "") == path) return true;
      if (m->Cmd == "upload.error" && m->Data->contains("file") && (*m->Data)["file"].value("path", "") == path)
        return true;
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ebus::Event> events_;
};

using testing::handledSoFar;

// One run of the program's back end, made by the program's composition root in the order
// start-up makes it, on a bus and registry of its own.
class Backend {
 public:
  // `afterStep`: see upload::MetaInfoUploader::Options.
  explicit Backend(const std::string& dataDir, std::function<void(std::string_view)> afterStep = {}) {
    bus.Subscribe(&events, 0,
                  {ebus::UIMessage, ebus::UploadStarted, ebus::UploadQueueEmpty, ebus::FileUploaded,
                   ebus::FileUploadFailed, ebus::LoggedIn, ebus::LoggedOut});
    app::Root::Options o;
    o.bus = &bus;
    o.registry = &registry;
    o.account.siteUrl = settings::str("account_site_url");
    o.account.clientId = "tessoruploader";
    o.account.clientSecret = "local-secret";
    o.account.clearReportScope = [] {};
    o.apiClient = [](std::stop_token stop) { return api::ApiClient(stop); };
    o.externalIP = [] { return std::string(); };
    o.captureError = [](const Error&) {};
    o.setReportUser = [](const report::User&) {};
    // The last step of the session's sign-out, once the store has dropped the user's library.
    o.clearReportScope = [this] {
      std::lock_guard l(signOutMu);
      storeSignedOut = true;
      signOutCv.notify_all();
    };
    data::secret::UserKeyStoreOptions ko;
    ko.keyFile = dataDir + "/store.key";
    ko.useSecretService = false;
    o.store.keys = data::secret::NewUserKeyStore(ko);
    o.registration.afterStep = std::move(afterStep);
    root = std::make_unique<app::Root>(std::move(o));
    // 1. The account holder; 2. the store, which the session hands the saved record from;
    // 3. the pipeline with its engine and registration.
    holder = &root->account();
    Status opened = root->openStore(dataDir + "/db", {});
    if (!opened.ok()) throw std::runtime_error(opened.error().message());
    db = root->store();
    folders = root->folders();
    root->startPipeline();
    pipeline = root->pipeline();
  }
  ~Backend() {
    root.reset();
    bus.Unsubscribe(&events);
  }
  void signIn(const account::Info& info) { holder->SetInfo(info); }
  bool waitForStoreSignOut() {
    std::unique_lock l(signOutMu);
    return signOutCv.wait_for(l, tessor::testing::bound(std::chrono::seconds(30)), [&] { return storeSignedOut; });
  }
  data::FileStatus status(const std::string& path) {
    auto f = db->GetFile(path);
    return f.ok() ? f->Status : data::FileStatus::None;
  }
  // Adds the folder and waits until each of the files has its outcome.
  bool addAndWait(const std::string& folder, const std::vector<std::string>& files, bool playlist = false,
                  bool cue = false) {
    if (!folders->AddFolder(folder, playlist, "", cue).ok()) return false;
    return events.waitForOutcomes(files);
  }

  std::mutex signOutMu;
  std::condition_variable signOutCv;
  bool storeSignedOut = false;
  ebus::Bus bus;
  rpc::Registry registry;
  Events events;
  std::unique_ptr<app::Root> root;
  account::Account* holder = nullptr;
  std::shared_ptr<data::DB> db;
  std::shared_ptr<folders::Folders> folders;
  upload::Pipeline* pipeline = nullptr;
};

inline account::Info signedInRecord(const std::string& fileCloudServer) {
  account::Info i;
  i.UserID = "5f1e0c9a2b3d4e5f60718293";
  i.Email = "ann@example.org";
  i.CloudToken = "cloud-token";
  i.Servers = {fileCloudServer};
  i.Token.AccessToken = "access-e2e";
  i.Token.TokenType = "Bearer";
  i.Token.Expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
  return i;
}

}  // namespace tessor::e2e
