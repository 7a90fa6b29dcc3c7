/*
 * Registers an audio file's artist, album, tracks and playlist items at the library service so
 * that a run cut short can resume without creating everything again. saveMetaInfo lets one caller
 * through at a time and reports any failure. registerOne either restores a kept registration whose
 * digest matches the file or gives every record fresh ids, and keeps that plan before anything is
 * sent. uploadMetaInfo then takes the steps still open in order: artist, album, then for each
 * track its creation and playlist item. It saves the plan after each step, and an AlreadyExists
 * answer counts as a step taken earlier whose answer never arrived.
 */
#include "library/upload/meta.h"

#include <fmt/format.h>

#include "api/connection.h"
#include "api/grpc/metadata.h"
#include "api/grpc/status.h"
#include "api/ptypes/ptypes.h"
#include "api/records/records.h"
#include "lib/log.h"
#include "lib/report/report.h"

namespace tessor::upload {

namespace {

ptypes::ObjectId newId() { return ptypes::ObjectIDProto(ptypes::NewObjectID()); }

// The whole-file digest the tracks carry: a registration kept for other content of the same
// path is not this file's.
std::string digestOf(const meta::Info& info) {
  // A file without tracks gets an empty digest, so it matches any kept registration whose digest
  // is also empty.
  return info.Tracks.empty() ? std::string() : info.Tracks.front().fileitemsha1();
}

data::Registration planOf(const meta::Info& info) {
  data::Registration plan;
  plan.Digest = digestOf(info);
  plan.FileItemID = info.FileItemID;
  plan.PlaylistID = info.PlaylistID;
  plan.Artist = info.Artist.SerializeAsString();
  plan.Album = info.Album.SerializeAsString();
  for (const auto& t : info.Tracks) plan.Tracks.push_back({t.SerializeAsString(), false, false});
  return plan;
}

// The records a kept registration sends; false when its bytes do not hold them.
bool restore(const data::Registration& plan, meta::Info& info) {
  // The work is done on a copy, so a record that fails to parse leaves info as it was.
  meta::Info out = info;
  if (!out.Artist.ParseFromString(plan.Artist) || !out.Album.ParseFromString(plan.Album)) return false;
  out.Tracks.clear();
  for (const auto& kept : plan.Tracks) {
    if (!out.Tracks.emplace_back().ParseFromString(kept.Record)) return false;
  }
  out.FileItemID = plan.FileItemID;
  out.ID = plan.FileItemID;
  out.PlaylistID = plan.PlaylistID;
  info = std::move(out);
  return true;
}

// A repeated creation that the service refuses because it holds a record with the id sent: the
// step was taken before (its answer did not arrive).
bool alreadyTaken(const Error& e) { return grpc::codeOf(e) == grpc::Code::AlreadyExists; }

}  // namespace

MetaInfoUploader::MetaInfoUploader(Options options) : o_(std::move(options)) {
  if (!o_.library)
    o_.library = []() -> Result<std::shared_ptr<api::LibraryService>> { return Error("no service API"); };
  if (!o_.accessToken) o_.accessToken = [] { return std::string(); };
  if (!o_.captureError) o_.captureError = [](const Error& e) { report::CaptureError(e); };
}

Status MetaInfoUploader::saveMetaInfo(meta::Info& info, Journal journal) {
  // The lock covers the whole registration, journal reads and writes included.
  MutexLock lock(oneAtATime_);
  Status st = registerOne(info, journal);
  if (!st.ok()) {
    Error e = Error::wrap("track meta info upload error", st.error());
    o_.captureError(e);
    log::error("{}", e.message());
  }
  return st;
}

Status MetaInfoUploader::registerOne(meta::Info& info, const Journal& journal) {
  if (info.FileItemID.empty()) return Error("rarezadozad file item id is empty");
  info.ID = info.FileItemID;
  data::Registration plan;
  bool resumed = false;
  if (journal.load) {
    auto kept = journal.load();
    if (!kept.ok()) return Error::wrap("could not read the file's registration", kept.error());
    // Resumes only when a registration exists, its digest equals this file's and its bytes parse.
    // If the file's contents changed, the digests differ, fresh ids are made and the new plan
    // replaces the old one.
    resumed = *kept && (*kept)->Digest == digestOf(info) && restore(**kept, info);
    if (resumed) plan = std::move(**kept);
  }
  if (!resumed) {
    *info.Artist.mutable_id() = newId();
    *info.Album.mutable_id() = newId();
    *info.Album.mutable_artistid() = info.Artist.id();
    info.Album.set_format(info.Format);
    for (auto& t : info.Tracks) {
      *t.mutable_id() = newId();
      t.set_fileitemid(info.FileItemID);
      *t.mutable_albumid() = info.Album.id();
    }
    // The plan is built after the ids are set, so it holds them.
    plan = planOf(info);
    // Kept before anything is sent: whatever the service takes from here on is taken with these
    // ids.
    if (journal.save) {
      if (Status st = journal.save(plan); !st.ok())
        return Error::wrap("could not keep the file's registration", st.error());
    }
    // afterStep hears the name of each step once that step has been kept.
    if (o_.afterStep) o_.afterStep("planned");
  }
  return uploadMetaInfo(info, plan, journal);
}

Status MetaInfoUploader::uploadMetaInfo(meta::Info& info, data::Registration& plan, const Journal& journal) {
  // Tracks and their kept entries are paired by index, so their counts must agree.
  if (plan.Tracks.size() != info.Tracks.size()) return Error("the file's registration does not match its tracks");
  bool done = plan.ArtistCreated && plan.AlbumCreated;
  // A track needs no placement when there is no playlist. For example, with no PlaylistID and
  // every track Created, the call returns before the token or the library is asked for.
  for (const auto& kept : plan.Tracks) done = done && kept.Created && (kept.Placed || plan.PlaylistID.empty());
  // Everything was taken before the process ended: only the file's status was left to write.
  if (done) return {};

  // The token is read once so that every call of this registration carries it. The ctx lambda
  // still builds a new context for each call, each with its own deadline.
  const std::string token = o_.accessToken();
  auto ctx = [&] { return grpc::NewRequestContext(token).withTimeout(o_.callTimeout); };
  ASSIGN_OR_RETURN(std::shared_ptr<api::LibraryService> library, o_.library());
  if (!library) return Error("no library service");
  api::LibraryService& svc = *library;

  // Each step the service took is kept before the next one is sent.
  auto note = [&](std::string_view step) -> Status {
    if (journal.save) {
      if (Status st = journal.save(plan); !st.ok())
        return Error::wrap("could not keep the file's registration", st.error());
    }
    if (o_.afterStep) o_.afterStep(step);
    return {};
  };

  if (!plan.ArtistCreated) {
    ::api::v1::ArtistCreateRequest artistReq;
    *artistReq.mutable_data() = info.Artist;
    auto artist = svc.ArtistCreate(ctx(), artistReq);
    // Any failure other than AlreadyExists ends the registration, with the plan kept as far as it
    // got.
    if (!artist.ok() && !alreadyTaken(artist.error())) return artist.error();
    // The service may answer with an id other than the one sent. On AlreadyExists the sent id
    // stays in use.
    if (artist.ok()) *info.Artist.mutable_id() = artist->id();
    *info.Album.mutable_artistid() = info.Artist.id();
    // The album is kept again because its artist id may have changed just above.
    plan.Artist = info.Artist.SerializeAsString();
    plan.Album = info.Album.SerializeAsString();
    plan.ArtistCreated = true;
    TRY(note("artist"));
  }

  if (!plan.AlbumCreated) {
    ::api::v1::AlbumCreateRequest albumReq;
    *albumReq.mutable_data() = info.Album;
    auto album = svc.AlbumCreate(ctx(), albumReq);
    if (!album.ok() && !alreadyTaken(album.error())) return album.error();
    if (album.ok()) *info.Album.mutable_id() = album->id();
    plan.Album = info.Album.SerializeAsString();
    // Every track follows the album's answered id, and its kept record follows with it.
    for (size_t i = 0; i < info.Tracks.size(); ++i) {
      *info.Tracks[i].mutable_albumid() = info.Album.id();
      plan.Tracks[i].Record = info.Tracks[i].SerializeAsString();
    }
    plan.AlbumCreated = true;
    TRY(note("album"));
  }

  // A track or playlist item the service refuses does not stop the others; the record as a whole
  // then counts as not registered, so the file is tried again.
  int failed = 0;
  // The first failure is kept, and the error that is returned wraps it.
  std::optional<Error> first;
  auto fail = [&](const Error& e) {
    o_.captureError(e);
    log::info("{}", e.message());
    ++failed;
    if (!first) first = e;
  };
  for (size_t i = 0; i < info.Tracks.size(); ++i) {
    ::api::v1::Track& track = info.Tracks[i];
    data::Registration::Track& kept = plan.Tracks[i];
    if (!kept.Created) {
      *track.mutable_albumid() = info.Album.id();
      ::api::v1::TrackCreateRequest trackReq;
      *trackReq.mutable_data() = track;
      auto created = svc.TrackCreate(ctx(), trackReq);
      // A failed track skips its playlist item as well, and stays not Created so that a later run
      // sends it again.
      if (!created.ok() && !alreadyTaken(created.error())) {
        fail(Error::wrap(fmt::format("could not upsert track info: api.v1.Track{{{}}}", track.ShortDebugString()),
                         created.error()));
        continue;
      }
      kept.Record = track.SerializeAsString();
      kept.Created = true;
      TRY(note("track"));
    }
    // Items go out only when a playlist was made and this track has not been placed yet.
    if (info.PlaylistID.empty() || kept.Placed) continue;
    ::api::v1::PlaylistItem item = records::playlistItemFromTrack(track);
    item.set_artworkurl(info.Album.artworkurl());
    item.set_ordernum(track.tracknumber());
    *item.mutable_playlistid() = ptypes::ObjectIDFromHex(info.PlaylistID).id;
    ::api::v1::PlaylistItemCreateRequest itemReq;
    *itemReq.mutable_data() = item;
    auto placed = svc.PlaylistItemCreate(ctx(), itemReq);
    if (!placed.ok() && !alreadyTaken(placed.error())) {
      fail(Error::wrap("could not create playlist item", placed.error()));
      continue;
    }
    kept.Placed = true;
    TRY(note("item"));
  }
  // For example, with 2 of 3 tracks refused, the result is "2 of the file's track and playlist
  // registrations failed" wrapping the first refusal.
  if (failed > 0)
    return Error::wrap(fmt::format("{} of the file's track and playlist registrations failed", failed), *first);
  return {};
}

}  // namespace tessor::upload
