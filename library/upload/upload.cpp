#include "library/upload/upload.h"

#include "cloud/rarezadozad/client.h"
#include "lib/log.h"
#include "lib/report/report.h"
#include "lib/rpc/push.h"
#include "library/uploader/task.h"

namespace tessor::upload {

namespace {

std::optional<rpc::PushName> pushName(uploader::FileStatus s) {
  switch (s) {
    case uploader::FileStatus::Pending:
      return rpc::PushName("upload.added");
    case uploader::FileStatus::Uploading:
      return rpc::PushName("upload.uploading");
    case uploader::FileStatus::Uploaded:
      return rpc::PushName("upload.uploaded");
    case uploader::FileStatus::Error:
      return rpc::PushName("upload.error");
    default:
      return std::nullopt;
  }
}

}  // namespace

Pipeline::Pipeline(Options options) : o_(std::move(options)), bus_(o_.bus ? *o_.bus : ebus::Default()) {
  if (!o_.accountInfo) o_.accountInfo = [] { return account::Info{}; };
  if (!o_.captureError) o_.captureError = [](const Error& e) { report::CaptureError(e); };

  registration_ = o_.registration;
  if (!registration_) {
    ownRegistration_ = std::make_unique<MetaInfoUploader>(MetaInfoUploader::Options{});
    registration_ = ownRegistration_.get();
  }

  uploader::Config& c = o_.engine;
  c.bus = &bus_;
  if (!c.task.client) c.task.client = std::make_shared<rarezadozad::Client>(rarezadozad::ClientConfig{});
  // The store keeps each file's registration until the file is recorded as uploaded.
  c.task.trackMetaHandler = [reg = registration_, db = o_.db](const uploader::File& f, meta::Info& info) {
    MetaInfoUploader::Journal journal;
    journal.load = [db, path = f.Path()] { return db->GetRegistration(path); };
    journal.save = [db, path = f.Path()](const data::Registration& r) { return db->SaveRegistration(path, r); };
    return reg->saveMetaInfo(info, std::move(journal));
  };
  c.TaskDone = [this](const std::shared_ptr<uploader::Task>& t) { taskDoneHandler(t); };
  engine_ = std::make_unique<uploader::Engine>(std::move(c));
  engine_->ListenToEvents();
  engine_->Start();

  start();
  bus_.Subscribe(this, 1,
                 {ebus::LoggedIn, ebus::LogoutRequested, ebus::LoggedOut, ebus::FileQueued, ebus::Event25,
                  ebus::Event24, ebus::NetStatusChanged});
  subscribed_ = true;

  account::Info current = o_.accountInfo();
  if (!current.CloudToken.empty()) {
    (void)setUpCloudAccount(current);
    listener();
  }
}

Pipeline::~Pipeline() {
  if (subscribed_) bus_.Unsubscribe(this);
  stop();
  // Also ends the listener's wait for room in the engine's queue.
  listener_.stop();
  engine_.reset();
}

void Pipeline::report(const Error& e) { o_.captureError(e); }

void Pipeline::publish(ebus::EventType type, std::any data) { bus_.Submit(ebus::NewEvent(type, std::move(data))); }

Status Pipeline::setUpCloudAccount(const account::Info& info) {
  rarezadozad::Account a;
  a.Email = info.Email;
  a.Profile.Clouds = info.Servers;
  a.Profile.Token = info.CloudToken;
  Status st = client()->SetAccountData(std::move(a));
  if (!st.ok()) {
    Error e = Error::wrap("player service set account error", st.error());
    report(e);
    log::info("{}", e.message());
  }
  return st;
}

void Pipeline::EventHandler(const ebus::Event& event) {
  switch (event.Type) {
    case ebus::LogoutRequested:
      client()->UnsetAccountData();
      break;
    case ebus::LoggedIn:
      if (const auto* info = std::any_cast<account::Info>(&event.Data)) {
        if (setUpCloudAccount(*info).ok()) listener();
      } else {
        Error e("upload pipeline: LoggedIn carries no account record");
        report(e);
        log::info("{}", e.message());
      }
      break;
    case ebus::LoggedOut:
      // The store drops the queue and the engine cancels every task: nothing of that account
      // waits or runs any more, whichever of them gets there first. The end also brings the
      // workers back for the next sign-in.
      if (!announced_.exchange(true)) publish(ebus::UploadQueueEmpty);
      break;
    case ebus::FileQueued:
      trigger();
      break;
    default:
      break;
  }
}

void Pipeline::trigger() {
  // A wake-up already waiting covers this one.
  (void)wake_.trySend({});
}

void Pipeline::listener() {
  if (listening_.exchange(true)) return;
  listener_ = tessor::Task("upload-queue", [this](std::stop_token stop) { listen(std::move(stop)); });
  trigger();
}

void Pipeline::listen(std::stop_token stop) {
  if (Status st = o_.db->ResetQueueItemsStatus(); !st.ok())
    log::info("could not reset queue items status: {}", st.error().message());
  for (;;) {
    // Triggers that came while a pass ran are one more pass: they are never lost, and several
    // of them cost one pass.
    if (!wake_.recv(stop)) return;
    for (;;) {
      if (stop.stop_requested()) return;
      auto item = o_.db->DequeueUploadItem();
      if (!item.ok()) {
        log::info("could not find upload item: {}", item.error().message());
        if (!engine_->env()->clock->sleepFor(o_.queueRetryWait, stop)) return;
        continue;
      }
      if (!item->has_value()) break;
      announced_.store(false);
      publish(ebus::UploadStarted);
      AddFile((*item)->Data, stop);
    }
    // Nothing waits: once nothing is in flight either, the queue is done for the window, files
    // that ended in error included.
    if (inFlight_.load() == 0 && !announced_.exchange(true)) publish(ebus::UploadQueueEmpty);
  }
}

void Pipeline::AddFile(const data::File& record, std::stop_token stop) {
  auto made = uploader::NewFile(record.Path, kChunkSize);
  if (!made.ok()) {
    Error e = made.error().is(ErrorDomain::Own, uploader::kUnsupportedFileType) ? Error(std::string(kBadSignature))
                                                                                : made.error();
    data::File failed = record;
    failed.Status = uploader::FileStatus::Error;
    setFileStatus(failed, e);
    return;
  }
  std::shared_ptr<uploader::File> f = std::move(made).value();
  f->RootDir = record.RootDir;
  f->CueIsPriority = record.CueIsPriority;
  f->PlaylistID = record.PlaylistID;
  data::File uploading = record;
  uploading.Status = uploader::FileStatus::Uploading;
  // The queue entry holds the record as the walk first saw it; a file mended and tried again since
  // is uploaded at the size it has now.
  setFileStatus(uploading, std::nullopt, f->Size());
  // Counted before the engine may finish it; a file the engine does not take is not in flight.
  inFlight_.fetch_add(1);
  if (!engine_->AddFile(f, std::move(stop))) inFlight_.fetch_sub(1);
}

void Pipeline::setFileStatus(data::File record, const std::optional<Error>& failure, std::optional<int64_t> seenSize) {
  if (seenSize) record.Size = *seenSize;
  if (record.Status != uploader::FileStatus::Pending) {
    if (Status st = o_.db->SetFileStatus(record.Path, record.Status, seenSize); !st.ok()) {
      Error e = Error::wrap("could not set file status", st.error());
      publish(ebus::ErrorRaised, e);
      report(e);
      log::info("{}", e.message());
      return;
    }
  }
  std::optional<rpc::PushName> name = pushName(record.Status);
  if (!name) return;
  Json pushed = record.Status == uploader::FileStatus::Error
                    ? Json{{"file", data::toJson(record)}, {"error", failure ? failure->message() : std::string()}}
                    : data::toJson(record);
  publish(ebus::UIMessage, rpc::push(*name, std::move(pushed)));
}

void Pipeline::taskDoneHandler(const std::shared_ptr<uploader::Task>& task) {
  const std::shared_ptr<uploader::File>& f = task->file();
  auto record = o_.db->GetFile(f->Path());
  if (!record.ok()) {
    // Removed meanwhile (its folder was deleted, or the user signed out): nothing to tell.
    Error e = Error::wrap(fmt::format("could not get file from db: {}", f->Path()), record.error());
    report(e);
    log::info("{}", e.message());
  } else if (f->Status() == uploader::FileStatus::Error) {
    log::info("upload error: {}", f->LastError().message());
    log::info("upload url: {}", f->UploadURL());
    record->Status = uploader::FileStatus::Error;
    setFileStatus(*record, f->LastError(), f->Size());
    publish(ebus::FileUploadFailed, f);
  } else {
    record->Status = uploader::FileStatus::Uploaded;
    setFileStatus(*record, std::nullopt, f->Size());
    publish(ebus::FileUploaded, f);
  }
  inFlight_.fetch_sub(1);
  // A queue without any entry is done even while tasks of a stopped generation still wait for a
  // worker: the end brings the workers back, and those tasks then end at once.
  auto count = o_.db->UploadItemsCount();
  if (count.ok() && *count == 0 && !announced_.exchange(true)) publish(ebus::UploadQueueEmpty);
  trigger();
}

}  // namespace tessor::upload
