#include "library/uploader/task.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "cloud/rarezadozad/client.h"
#include "cloud/rarezadozad/sync.h"
#include "lib/log.h"
#include "media/splitter/splitter.h"
#include "platform/fs.h"

namespace tessor::uploader {

namespace {

// Percent-encoding of one URL path segment: unreserved characters and the sub-delimiters a
// segment may hold stay, everything else (the separator and the quote included) is escaped.
std::string pathSegmentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
        c == '=' || c == ':' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Closes the file's open handle on every way out of the job.
struct CloseGuard {
  File& file;
  ~CloseGuard() {
    if (file.IsOpen()) (void)file.ForceClose();
  }
};

}  // namespace

std::string currentAccountToken(const TaskEnv& env) { return env.client ? env.client->Account().Profile.Token : ""; }

// The sync tree names the file by its folders, from the added folder's own name down to the
// file's directory.
rarezadozad::FileTree syncTree(const rarezadozad::File& file, const std::string& path, const std::string& rootDir) {
  rarezadozad::Folder leaf;
  const std::string dir(platform::dirName(path));
  leaf.Name = std::string(platform::baseName(dir));
  leaf.Files.push_back(file);
  std::string root = rootDir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (dir.size() > root.size()) {
    std::string rest(platform::dirName(dir));
    const std::string rootParent(platform::dirName(root));
    std::string prefix = rootParent == "/" ? "/" : rootParent + "/";
    if (rest.rfind(prefix, 0) == 0) rest = rest.substr(prefix.size());
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rest.size()) {
      size_t slash = rest.find('/', start);
      std::string part = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (!part.empty()) parts.push_back(part);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      rarezadozad::Folder outer;
      outer.Name = *it;
      outer.Folders.push_back(std::move(leaf));
      leaf = std::move(outer);
    }
  }
  rarezadozad::FileTree tree;
  tree.Folders.push_back(std::move(leaf));
  return tree;
}

Task::Task(std::stop_token token, std::shared_ptr<File> file, std::shared_ptr<const TaskEnv> env,
           std::string accountToken)
    : token_(std::move(token)),
      file_(std::move(file)),
      reader_(file_),
      env_(std::move(env)),
      accountToken_(std::move(accountToken)) {}

Error Task::cancelled() const { return Error("context canceled"); }

void Task::Do() {
  if (token_.stop_requested()) {
    file_->SetStatus(FileStatus::Error);
    file_->SetLastError(cancelled());
    return;
  }
  while (!env_->internetProbe()) {
    if (!env_->clock->sleepFor(env_->probeInterval, token_)) {
      file_->SetStatus(FileStatus::Error);
      file_->SetLastError(cancelled());
      return;
    }
  }
  if (token_.stop_requested()) {
    file_->SetStatus(FileStatus::Error);
    file_->SetLastError(cancelled());
    return;
  }
  file_->SetStatus(FileStatus::Uploading);
  Status st = run();
  if (st.ok()) {
    file_->SetStatus(FileStatus::Uploaded);
  } else {
    file_->SetLastError(st.error());
    file_->SetStatus(FileStatus::Error);
  }
}

Status Task::checkMaySend() const {
  if (token_.stop_requested()) return cancelled();
  if (currentAccountToken(*env_) != accountToken_) return Error("the account changed after the upload was queued");
  return {};
}

Status Task::checkUnchanged() const {
  if (!identity_) return {};
  struct stat byPath {};
  if (::stat(file_->Path().c_str(), &byPath) != 0 || static_cast<uint64_t>(byPath.st_dev) != identity_->dev ||
      static_cast<uint64_t>(byPath.st_ino) != identity_->ino)
    return Error(fmt::format("the file {} was removed or replaced during its upload", file_->Path()));
  struct stat st {};
  const struct stat* now = &byPath;
  if (file_->IsOpen() && ::fstat(file_->fd(), &st) == 0) now = &st;
  int64_t mtime = static_cast<int64_t>(now->st_mtim.tv_sec) * 1000000000 + now->st_mtim.tv_nsec;
  if (static_cast<int64_t>(now->st_size) != identity_->size || mtime != identity_->mtimeNs)
    return Error(fmt::format("the file {} changed during its upload", file_->Path()));
  return {};
}

Status Task::run() {
  File& f = *file_;
  TRY(f.Open());
  CloseGuard guard{f};

  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return Error(fmt::format("stat {}: could not read the file's status", f.Path()));
  identity_ =
      Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  if (identity_->size != f.Size())
    return Error(fmt::format("the file {} changed after it was queued ({} bytes then, {} now)", f.Path(), f.Size(),
                             identity_->size));
  TRY(checkUploadableSize(f.Size()));

  ASSIGN_OR_RETURN(std::unique_ptr<splitter::Splitter> sp, splitter::Splitter::NewSplitter(f.Path()));
  ASSIGN_OR_RETURN(rarezadozad::File cloudFile, rarezadozad::NewFile(f.Path()));
  splitter::FileInfo digests = sp->FileInfo();
  cloudFile.SHA1 = splitter::hexDigest(digests.FullSHA1);
  cloudFile.DeltaSHA1 = splitter::hexDigest(digests.MetaSHA1);
  cloudFile.DataSHA1 = splitter::hexDigest(digests.DataSHA1);

  rarezadozad::FileTree tree = syncTree(cloudFile, f.Path(), f.RootDir);
  TRY(checkMaySend());
  if (!env_->client) return Error("no file-cloud client");
  ASSIGN_OR_RETURN(auto reply, env_->client->UploadRequest(tree));
  std::vector<rarezadozad::URFile> entries = reply.FileList();
  if (entries.size() != 1)
    return Error(fmt::format("unexpected file count in the upload response: expect {}, got {}", 1, entries.size()));
  rarezadozad::URFile entry = entries.front();
  entry.Path = f.Path();
  if (Status hashed = rarezadozad::AppendCheckHash(entry); !hashed.ok()) {
    if (hashed.error().is(ErrorDomain::Own, rarezadozad::kCheckHashEOF))
      return Error::wrap(fmt::format("could not compute the check hash: the file cloud asks for {} bytes at offset {} "
                                     "of a file of {} bytes",
                                     rarezadozad::kCheckHashWindow, entry.Seek, f.Size()),
                         hashed.error());
    return hashed.error();
  }
  f.SetUploadURL("http://" + entry.URL);

  if (entry.IsOnlyCheck()) {
    log::debug("start only check action");
    TRY(checkMaySend());
    TRY(rarezadozad::CheckRequest(entry));
  } else if (entry.IsFullUpload()) {
    log::debug("start full upload action");
    reader_ = file_;
    TRY(upload());
  } else if (entry.IsMetaUpload()) {
    log::debug("start metadata upload action");
    ASSIGN_OR_RETURN(std::string container, sp->PrepareMeta());
    reader_ = std::make_shared<UploadBuffer>(std::move(container), f.ChunkSize());
    TRY(upload());
  } else if (entry.IsDownload()) {
    log::debug("file already exists in the file cloud");
  } else {
    log::debug("could not define file action for entry id={} action={} onlyCheck={} seek={}", entry.ID, entry.Action,
               entry.OnlyCheck, entry.Seek);
    return Error("could not define file action");
  }
  // What the cloud now holds was matched against the digests taken above; a file that changed
  // since then is not the file that was uploaded.
  TRY(checkUnchanged());

  return describe(digests, cloudFile, entry.ID);
}

Status Task::upload() {
  file_->SetStatus(FileStatus::Uploading);
  bool lastFailed = false;
  while (lastFailed || !reader_->IsEOF()) {
    if (token_.stop_requested()) {
      if (file_->IsOpen()) (void)file_->ForceClose();
      return cancelled();
    }
    Status allowed = checkMaySend();
    if (allowed.ok() && reader_ == file_) allowed = checkUnchanged();
    if (!allowed.ok()) {
      if (file_->IsOpen()) (void)file_->ForceClose();
      return allowed;
    }
    Status sent = uploadChunk();
    if (sent.ok()) {
      errorsCount_ = 0;
      lastFailed = false;
      continue;
    }
    lastFailed = true;
    log::error("could not upload file chunk: {}", sent.error().message());
    ++errorsCount_;
    bool waited = env_->clock->sleepFor(env_->chunkRetryWait, token_);
    if (errorsCount_ >= env_->maxChunkFailures || !waited) {
      if (file_->IsOpen()) (void)file_->ForceClose();
      return waited ? sent : Status(cancelled());
    }
  }
  if (file_->IsOpen()) (void)file_->ForceClose();
  return {};
}

http::Request Task::createRequest() {
  http::Request req;
  req.method = "POST";
  req.url = file_->UploadURL();
  req.stop = token_;
  req.headers = {
      {"Accept-Ranges", "bytes"},
      {"Content-Type", "application/octet-stream"},
      {"Content-Disposition",
       fmt::format("attachment; filename=\"{}\";", pathSegmentEscape(platform::baseName(file_->Path())))},
      {"Session-Id", file_->ID()},
  };
  return req;
}

Status Task::uploadChunk() {
  http::Request req = createRequest();
  ChunkReadSeeker& src = *reader_;
  int64_t offset = src.ChunkOffset();
  int64_t length = src.ChunkSize();
  req.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + length - 1, src.Size()));
  req.bodySize = length;
  int64_t delivered = 0;
  req.bodyReader = [&src, &delivered, length](char* buf, size_t n) -> Result<size_t> {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length - delivered));
    if (want == 0) return size_t{0};
    ASSIGN_OR_RETURN(size_t got, src.Read(std::span<char>(buf, want)));
    if (got == 0) return Error("the chunk ended before its length");
    delivered += static_cast<int64_t>(got);
    return got;
  };
  req.bodyRewind = [&src, &delivered] {
    src.chunkNotSent();
    delivered = 0;
    return true;
  };
  auto resp = connection_.Do(req);
  if (!resp.ok()) {
    src.chunkNotSent();
    return resp.error();
  }
  if (resp->status < 400) {
    src.chunkSent();
    return {};
  }
  src.chunkNotSent();
  return Error(fmt::format("file cloud response: {}", resp->body));
}

}  // namespace tessor::uploader
