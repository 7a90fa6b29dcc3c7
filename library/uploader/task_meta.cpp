// The task's last part: once the file cloud holds the file, its track metadata (from the tags, or
// from a CUE sheet for folders where sheets take priority), its cover art, and the hand-over for
// registration.

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "cloud/rarezadozad/sync.h"
#include "lib/log.h"
#include "library/uploader/artwork.h"
#include "library/uploader/task.h"
#include "media/cue/cue.h"
#include "media/meta/meta.h"
#include "media/splitter/splitter.h"

namespace tessor::uploader {

namespace {

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lowerExt(const std::string& path) {
  std::string base = baseOf(path);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = base.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

Result<std::optional<cue::Sheet>> fileCUE(const std::string& path) {
  auto sheets = meta::CUEList(dirOf(path));
  if (!sheets.ok()) return sheets.error();
  auto duration = meta::FileDuration(path);
  std::vector<double> durations{duration.ok() ? *duration : 0.0};
  std::vector<cue::Sheet> parsed;
  for (const auto& sheetPath : *sheets) {
    auto s = meta::ParseCUE(sheetPath, durations);
    if (s.ok()) parsed.push_back(std::move(s).value());
  }
  const std::string base = baseOf(path);
  for (const auto& s : parsed)
    for (const auto& f : s.Files)
      if (f.Name == base) return std::optional<cue::Sheet>(s);
  const std::string_view stem = cue::withoutExtension(base);
  for (const auto& s : parsed)
    for (const auto& f : s.Files)
      if (cue::withoutExtension(f.Name) == stem) return std::optional<cue::Sheet>(s);
  return std::optional<cue::Sheet>();
}

Status Task::describe(const splitter::FileInfo& digests, const rarezadozad::File& cloudFile,
                      const std::string& fileItemID) {
  const File& f = *file_;
  const std::string& path = f.Path();
  meta::Info info = meta::Parse(path);

  if (f.CueIsPriority) {
    auto sheet = fileCUE(path);
    if (sheet.ok() && sheet->has_value()) {
      const cue::Sheet& s = **sheet;
      const std::string base = baseOf(path);
      auto fromSheet = meta::NewInfo(s, {std::string(cue::withoutExtension(base))});
      if (!fromSheet.ok()) return fromSheet.error();
      if (s.FileTrackCount(base) == 1 && !fromSheet->Tracks.empty()) {
        api::v1::Track& t = fromSheet->Tracks.front();
        if (!info.Tracks.empty()) {
          const api::v1::Track& tags = info.Tracks.front();
          if (t.duration() == 0) t.set_duration(tags.duration());
          t.set_bitrate(tags.bitrate());
          t.set_samplerate(tags.samplerate());
        }
        t.set_tracktotal(static_cast<uint32_t>(s.TracksCount()));
      }
      info = std::move(fromSheet).value();
    }
  }

  const std::string fullHex = splitter::hexDigest(digests.FullSHA1, true);
  const std::string dataHex = splitter::hexDigest(digests.DataSHA1, true);
  const std::string ext = lowerExt(path);
  for (auto& t : info.Tracks) {
    t.set_fileitemsha1(fullHex);
    t.set_fileitemdatasha1(dataHex);
    t.set_fileitemsize(static_cast<uint64_t>(f.Size()));
    t.set_fileitemext(ext);
  }
  info.FileItemID = fileItemID;
  info.Format = cloudFile.Type;

  if (!info.Artwork) {
    auto image = findArtworkInDir(dirOf(path));
    if (image.ok()) {
      std::ifstream in(*image, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad() || !in.is_open()) log::error("could not read artwork file: {}", *image);
      info.Artwork = std::move(bytes);
    }
  }
  if (info.Artwork && !info.Artwork->empty()) {
    ArtworkRequest req;
    req.url = env_->artworkURL ? env_->artworkURL() : std::string();
    req.accessToken = env_->accessToken ? env_->accessToken() : std::string();
    req.timeout = env_->artworkTimeout;
    auto hash = uploadArtwork(*info.Artwork, req);
    if (hash.ok())
      info.Album.set_artworkhash(*hash);
    else
      log::error("could not upload artwork: {}", hash.error().message());
  }

  info.PlaylistID = f.PlaylistID;
  if (env_->trackMetaHandler) {
    Status registered = env_->trackMetaHandler(f, info);
    if (!registered.ok()) return Error::wrap("could not register the track metadata", registered.error());
  }
  return {};
}

}  // namespace tessor::uploader
