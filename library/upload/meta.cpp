#include "library/upload/meta.h"

#include <fmt/format.h>

#include "api/connection.h"
#include "api/grpc/metadata.h"
#include "api/ptypes/ptypes.h"
#include "api/records/records.h"
#include "cloud/account/account.h"
#include "lib/log.h"
#include "lib/report/report.h"

namespace tessor::upload {

namespace {

ptypes::ObjectId newId() { return ptypes::ObjectIDProto(ptypes::NewObjectID()); }

}  // namespace

MetaInfoUploader::MetaInfoUploader(Options options) : o_(std::move(options)) {
  if (!o_.library) {
    o_.library = []() -> Result<std::shared_ptr<api::LibraryService>> {
      auto conn = api::ApiClient();
      if (!conn.ok()) return conn.error();
      return (*conn)->libraryService;
    };
  }
  if (!o_.accessToken) o_.accessToken = [] { return account::Instance().Info().Token.AccessToken; };
  if (!o_.captureError) o_.captureError = [](const Error& e) { report::CaptureError(e); };
  registrar_ = std::thread([this] { registrationTask(); });
  failures_ = std::thread([this] { failureTask(); });
}

MetaInfoUploader::~MetaInfoUploader() {
  queueCh_.close();
  if (registrar_.joinable()) registrar_.join();
  errorCh_.close();
  if (failures_.joinable()) failures_.join();
}

Status MetaInfoUploader::saveMetaInfo(meta::Info& info) {
  if (info.FileItemID.empty()) {
    Error e("rarezadozad file item id is empty");
    errorCh_.send(e);
    return e;
  }
  info.ID = info.FileItemID;
  *info.Artist.mutable_id() = newId();
  *info.Album.mutable_id() = newId();
  *info.Album.mutable_artistid() = info.Artist.id();
  info.Album.set_format(info.Format);
  for (auto& t : info.Tracks) {
    *t.mutable_id() = newId();
    t.set_fileitemid(info.FileItemID);
    *t.mutable_albumid() = info.Album.id();
  }
  auto job = std::make_shared<Job>();
  job->info = info;
  std::future<Status> outcome = job->done.get_future();
  if (!queueCh_.send(job)) return Error("track metadata registration has stopped");
  Status st = outcome.get();
  // The caller's record reflects what the service answered (its identifiers).
  info = job->info;
  return st;
}

void MetaInfoUploader::registrationTask() {
  for (;;) {
    auto job = queueCh_.recv();
    if (!job) return;
    Status st = uploadMetaInfo((*job)->info);
    (*job)->done.set_value(st);
    errorCh_.send(st);
  }
}

void MetaInfoUploader::failureTask() {
  for (;;) {
    auto st = errorCh_.recv();
    if (!st) return;
    if (st->ok()) continue;
    Error e = Error::wrap("track meta info upload error", st->error());
    o_.captureError(e);
    log::error("{}", e.message());
  }
}

Status MetaInfoUploader::uploadMetaInfo(meta::Info& info) {
  const std::string token = o_.accessToken();
  auto ctx = [&] { return grpc::NewRequestContext(token).withTimeout(o_.callTimeout); };
  auto library = o_.library();
  if (!library.ok()) return library.error();
  if (!*library) return Error("no library service");
  api::LibraryService& svc = **library;

  ::api::v1::ArtistCreateRequest artistReq;
  *artistReq.mutable_data() = info.Artist;
  auto artist = svc.ArtistCreate(ctx(), artistReq);
  if (!artist.ok()) return artist.error();
  *info.Artist.mutable_id() = artist->id();
  *info.Album.mutable_artistid() = artist->id();

  ::api::v1::AlbumCreateRequest albumReq;
  *albumReq.mutable_data() = info.Album;
  auto album = svc.AlbumCreate(ctx(), albumReq);
  if (!album.ok()) return album.error();
  *info.Album.mutable_id() = album->id();

  // A track or playlist item the service refuses does not stop the others; the record as a whole
  // then counts as not registered, so the file is tried again.
  int failed = 0;
  std::optional<Error> first;
  auto fail = [&](const Error& e) {
    o_.captureError(e);
    log::info("{}", e.message());
    ++failed;
    if (!first) first = e;
  };
  for (auto& track : info.Tracks) {
    *track.mutable_albumid() = info.Album.id();
    ::api::v1::TrackCreateRequest trackReq;
    *trackReq.mutable_data() = track;
    auto created = svc.TrackCreate(ctx(), trackReq);
    if (!created.ok()) {
      fail(Error::wrap(fmt::format("could not upsert track info: api.v1.Track{{{}}}", track.ShortDebugString()),
                       created.error()));
      continue;
    }
    if (info.PlaylistID.empty()) continue;
    ::api::v1::PlaylistItem item = records::playlistItemFromTrack(track);
    item.set_artworkurl(info.Album.artworkurl());
    item.set_ordernum(track.tracknumber());
    *item.mutable_playlistid() = ptypes::ObjectIDFromHex(info.PlaylistID).id;
    ::api::v1::PlaylistItemCreateRequest itemReq;
    *itemReq.mutable_data() = item;
    auto placed = svc.PlaylistItemCreate(ctx(), itemReq);
    if (!placed.ok()) fail(Error::wrap("could not create playlist item", placed.error()));
  }
  if (failed > 0)
    return Error::wrap(fmt::format("{} of the file's track and playlist registrations failed", failed), *first);
  return {};
}

MetaInfoUploader& newMetaInfoUploader() {
  // Lives for the whole run: workers wait on it until the process ends.
  static MetaInfoUploader* m = new MetaInfoUploader(MetaInfoUploader::Options{});
  return *m;
}

}  // namespace tessor::upload
