// The task's last part: once the file cloud holds the file, its track metadata (from the tags, or
// from a CUE sheet for folders where sheets take priority), its cover art, and the hand-over for
// registration.

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "cloud/rarezadozad/sync.h"
#include "lib/log.h"
#include "lib/strings.h"
#include "library/uploader/artwork.h"
#include "library/uploader/task.h"
#include "media/cue/cue.h"
#include "media/meta/meta.h"
#include "media/splitter/splitter.h"
#include "platform/fs.h"
#include "platform/regular_file.h"

namespace tessor::uploader {

namespace {

// Where a FILE entry's audio lies: the name as the sheet writes it, taken from the sheet's folder.
std::string besideSheet(const std::string& sheetPath, const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  return std::string(platform::dirName(sheetPath)) + "/" + name;
}

// Where a file the uploader finds beside the music, or one a sheet names, may lead through a
// link: the folder it was found in and the folder the user added. A link that leads elsewhere (a
// cover.jpg pointing at a key of the user) is not followed, so what it points at is never sent.
std::vector<std::string> confinedTo(std::string_view foundIn, const std::string& rootDir) {
  std::vector<std::string> folders{std::string(foundIn)};
  if (!rootDir.empty() && rootDir != folders.front()) folders.push_back(rootDir);
  return folders;
}

}  // namespace

Result<std::optional<cue::Sheet>> fileCUE(const std::string& path, const std::string& rootDir) {
  const std::vector<std::string> folders = confinedTo(platform::dirName(path), rootDir);
  ASSIGN_OR_RETURN(auto sheets, meta::CUEList(std::string(platform::dirName(path))));
  struct Parsed {
    std::string path;
    cue::Sheet sheet;
  };
  // The lengths come once a sheet is chosen: they are read from the files that sheet names.
  std::vector<Parsed> parsed;
  for (const auto& sheetPath : sheets) {
    auto bytes = platform::readRegularFileWithin(sheetPath, folders, cue::kMaxSheetBytes, "cue file");
    if (!bytes.ok()) {
      log::warning("could not read cue file: {}", bytes.error().message());
      continue;
    }
    auto s = meta::ParseCUEText(*bytes, {});
    if (s.ok()) parsed.push_back({sheetPath, std::move(s).value()});
  }
  const std::string base(platform::baseName(path));
  const std::string_view stem = cue::withoutExtension(base);
  const Parsed* chosen = nullptr;
  size_t entry = 0;
  auto choose = [&](auto names) {
    for (const auto& p : parsed) {
      for (size_t i = 0; i < p.sheet.Files.size(); ++i) {
        if (!names(p.sheet.Files[i].Name)) continue;
        chosen = &p;
        entry = i;
        return true;
      }
    }
    return false;
  };
  if (!choose([&](const std::string& name) { return name == base; }) &&
      !choose([&](const std::string& name) { return cue::withoutExtension(name) == stem; }))
    return std::optional<cue::Sheet>();

  // Each FILE's tracks end at that file's own length. The uploaded file stands in for the entry
  // that names it when the named file cannot be read (a sheet naming album.wav beside
  // album.flac); another entry whose file cannot be read has no known length.
  std::optional<double> uploaded;
  auto uploadedLength = [&] {
    if (!uploaded) {
      auto d = meta::FileDuration(path);
      uploaded = d.ok() ? *d : 0.0;
    }
    return *uploaded;
  };
  cue::Sheet sheet = chosen->sheet;
  std::vector<double> durations;
  for (size_t i = 0; i < sheet.Files.size(); ++i) {
    const std::string named = besideSheet(chosen->path, sheet.Files[i].Name);
    double length = 0;
    if (named == path) {
      length = uploadedLength();
    } else {
      // A name that leads out of the sheet's folders (by "..", a full path or a link) is not read.
      auto target = platform::resolveWithin(named, folders);
      if (!target.ok() && target.error().is(ErrorDomain::Errno, EXDEV))
        log::warning("cue file {} names a file out of its folder: {}", chosen->path, target.error().message());
      // Only regular files are opened: a FIFO named by a sheet would hold the worker for ever.
      std::optional<double> own;
      if (std::error_code ec; target.ok() && std::filesystem::is_regular_file(*target, ec)) {
        if (auto d = meta::FileDuration(*target); d.ok()) own = *d;
      }
      if (own)
        length = *own;
      else if (i == entry)
        length = uploadedLength();
    }
    durations.push_back(length);
  }
  sheet.SetDurations(durations);
  return std::optional<cue::Sheet>(std::move(sheet));
}

Status Task::describe(const splitter::FileInfo& digests, const rarezadozad::File& cloudFile,
                      const std::string& fileItemID) {
  const File& f = *file_;
  const std::string& path = f.Path();
  meta::Info info = meta::Parse(path);

  if (f.CueIsPriority) {
    auto sheet = fileCUE(path, f.RootDir);
    if (sheet.ok() && sheet->has_value()) {
      const cue::Sheet& s = **sheet;
      const std::string base(platform::baseName(path));
      ASSIGN_OR_RETURN(meta::Info fromSheet, meta::NewInfo(s, {std::string(cue::withoutExtension(base))}));
      if (s.FileTrackCount(base) == 1 && !fromSheet.Tracks.empty()) {
        ::api::v1::Track& t = fromSheet.Tracks.front();
        if (!info.Tracks.empty()) {
          const ::api::v1::Track& tags = info.Tracks.front();
          if (t.duration() == 0) t.set_duration(tags.duration());
          t.set_bitrate(tags.bitrate());
          t.set_samplerate(tags.samplerate());
        }
        t.set_tracktotal(static_cast<uint32_t>(s.TracksCount()));
      }
      info = std::move(fromSheet);
    }
  }

  const std::string fullHex = splitter::hexDigest(digests.FullSHA1, true);
  const std::string dataHex = splitter::hexDigest(digests.DataSHA1, true);
  std::string_view dotted = platform::extension(path);
  const std::string ext = strings::asciiLower(dotted.empty() ? dotted : dotted.substr(1));
  for (auto& t : info.Tracks) {
    t.set_fileitemsha1(fullHex);
    t.set_fileitemdatasha1(dataHex);
    t.set_fileitemsize(static_cast<uint64_t>(f.Size()));
    t.set_fileitemext(ext);
  }
  info.FileItemID = fileItemID;
  info.Format = cloudFile.Type;

  if (!info.Artwork) {
    auto image = findArtworkInDir(std::string(platform::dirName(path)));
    if (image.ok()) {
      // A picture that is no regular file, leads out of its folders or is past the bound is
      // passed over: the file goes on without cover art.
      auto bytes = platform::readRegularFileWithin(*image, confinedTo(platform::dirName(*image), f.RootDir),
                                                   kMaxArtworkBytes, "artwork file");
      if (bytes.ok())
        info.Artwork = std::move(bytes).value();
      else
        log::error("could not read artwork file: {}", bytes.error().message());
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
