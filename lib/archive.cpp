#include "lib/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "platform/fs.h"

namespace tessor::archive {

namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr uint64_t kMaxLinkTarget = 4095;

Error stopped() { return Error("context canceled", ErrorDomain::Own, kStopped); }

Error unsafe(std::string_view name, std::string_view why) {
  return Error(fmt::format("unsafe archive entry {:?}: {}", name, why), ErrorDomain::Own, kUnsafeEntry);
}

Error tooLarge(uint64_t cap) {
  return Error(fmt::format("archive inflates to more than {} bytes", cap), ErrorDomain::Own, kTooLarge);
}

// libzip's error codes that mean the bytes are not a whole, sound archive.
bool damageCode(int ze) {
  switch (ze) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
    case ZIP_ER_CRC:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_ZLIB:
    case ZIP_ER_MULTIDISK:
      return true;
    default:
      return false;
  }
}

Error zipError(std::string_view what, zip_error_t* ze) {
  const int code = zip_error_code_zip(ze);
  std::string text = zip_error_strerror(ze);
  if (damageCode(code)) {
    return Error(fmt::format("{}: damaged or truncated archive: {}", what, text), ErrorDomain::Own, kDamaged);
  }
  if (zip_error_system_type(ze) == ZIP_ET_SYS) {
    return Error(fmt::format("{}: {}", what, text), ErrorDomain::Errno, zip_error_code_system(ze));
  }
  return Error(fmt::format("{}: {}", what, text));
}

Error zipCodeError(std::string_view what, int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  Error e = zipError(what, &ze);
  zip_error_fini(&ze);
  return e;
}

// Splits at '/', leaving out empty and "." components.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(start, slash - start);
    if (!c.empty() && c != ".") out.emplace_back(c);
    start = slash + 1;
  }
  return out;
}

std::string joinComponents(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The process umask, read without changing it (umask(2) would, for every thread at once).
mode_t currentUmask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
      } catch (...) {
        break;
      }
    }
  }
  return 022;
}

// One entry as it will be written.
struct Planned {
  const Entry* entry;
  std::vector<std::string> path;  // below the target
  std::string linkTarget;
};

// Checks a link's target: relative, no back-slash, only leading ".." components, and no more
// of them than the link's folder is deep below the target.
Status checkLinkTarget(const Planned& p) {
  const std::string& t = p.linkTarget;
  if (t.empty()) return unsafe(p.entry->name, "empty link target");
  if (t.find('\0') != std::string::npos) return unsafe(p.entry->name, "link target holds a NUL byte");
  if (t.find('\\') != std::string::npos) return unsafe(p.entry->name, "link target holds a back-slash");
  if (t.front() == '/') return unsafe(p.entry->name, "link target is an absolute path");
  size_t ups = 0;
  bool named = false;
  for (const std::string& c : components(t)) {
    if (c == "..") {
      if (named) return unsafe(p.entry->name, "link target holds \"..\" after a folder name");
      ++ups;
    } else {
      named = true;
    }
  }
  if (ups > p.path.size() - 1) return unsafe(p.entry->name, "link target leaves the target folder");
  return Status::Ok();
}

class Extraction {
 public:
  Extraction(const Reader& reader, std::string target, const ExtractOptions& options)
      : reader_(reader), target_(std::move(target)), options_(options) {}

  Status run() {
    TRY(plan());
    if (auto s = write(); !s.ok()) {
      if (options_.onFailure == OnFailure::RemoveCreated) removeCreated();
      return s;
    }
    return Status::Ok();
  }

 private:
  Status plan() {
    std::vector<std::string> inner = components(options_.innerFolder);
    bool anyUnder = false;
    for (const Entry& e : reader_.entries()) {
      if (options_.stop.stop_requested()) return stopped();
      if (e.name.find('\\') != std::string::npos) return unsafe(e.name, "back-slash in the name");
      if (!e.name.empty() && e.name.front() == '/') return unsafe(e.name, "absolute path");
      std::vector<std::string> parts = components(e.name);
      if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return unsafe(e.name, "\"..\" in the name");
      if (!inner.empty()) {
        if (parts.size() < inner.size() || !std::equal(inner.begin(), inner.end(), parts.begin())) continue;
        parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(inner.size()));
        anyUnder = true;
      }
      if (parts.empty()) {
        if (e.kind == EntryKind::Directory) continue;  // the target folder itself
        return unsafe(e.name, "names the target folder itself");
      }
      Planned p{&e, std::move(parts), {}};
      switch (e.kind) {
        case EntryKind::Directory:
          dirs_.push_back(std::move(p));
          break;
        case EntryKind::File:
          declared_ += e.size;
          files_.push_back(std::move(p));
          break;
        case EntryKind::Symlink: {
          ASSIGN_OR_RETURN(p.linkTarget, reader_.read(e, kMaxLinkTarget));
          TRY(checkLinkTarget(p));
          links_.push_back(std::move(p));
          break;
        }
      }
    }
    if (!inner.empty() && !anyUnder) {
      return Error(fmt::format("no entry lies under {:?} in {}", options_.innerFolder, reader_.label()),
                   ErrorDomain::Own, kNothingUnder);
    }
    // A link of the archive is never a folder on the way to another entry: writing through it
    // would land wherever it points.
    std::set<std::string> linkPaths;
    for (const Planned& l : links_) linkPaths.insert(joinComponents(l.path, l.path.size()));
    for (const auto* group : {&dirs_, &files_, &links_}) {
      for (const Planned& p : *group) {
        for (size_t n = 1; n < p.path.size(); ++n) {
          std::string prefix = joinComponents(p.path, n);
          if (linkPaths.count(prefix)) {
            return unsafe(p.entry->name, fmt::format("lies under the symbolic link {:?}", prefix));
          }
        }
      }
    }
    if (declared_ > options_.maxInflatedBytes) return tooLarge(options_.maxInflatedBytes);
    // Parents before children.
    std::sort(dirs_.begin(), dirs_.end(), [](const Planned& a, const Planned& b) { return a.path < b.path; });
    return Status::Ok();
  }

  Status write() {
    TRY(platform::makeDirs(target_, 0755));
    root_.reset(::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_) return platform::errnoError("open", target_);
    umask_ = currentUmask();

    // Folders whose recorded mode keeps even their owner out get it once everything is in.
    std::vector<std::pair<std::string, mode_t>> lateModes;
    for (const Planned& d : dirs_) {
      if (options_.stop.stop_requested()) return stopped();
      const mode_t mode = d.entry->mode < 0 ? 0777 : static_cast<mode_t>(d.entry->mode);
      ASSIGN_OR_RETURN(platform::UniqueFd fd, openDir(d.path, d.path.size(), mode));
      if ((mode & 0700) != 0700 && createdDirs_.count(joinComponents(d.path, d.path.size())))
        lateModes.emplace_back(joinComponents(d.path, d.path.size()), mode & ~umask_);
    }
    for (const Planned& f : files_) {
      if (options_.stop.stop_requested()) return stopped();
      TRY(writeFile(f));
    }
    for (const Planned& l : links_) {
      if (options_.stop.stop_requested()) return stopped();
      TRY(writeLink(l));
    }
    for (auto it = lateModes.rbegin(); it != lateModes.rend(); ++it) {
      if (::fchmodat(root_.get(), it->first.c_str(), it->second, 0) != 0)
        return platform::errnoError("chmod", display(it->first));
    }
    return Status::Ok();
  }

  std::string display(const std::string& rel) const { return target_ + "/" + rel; }

  // Opens the folder made of the first `count` components below the target, making the ones
  // missing; never follows a symbolic link on the way.
  Result<platform::UniqueFd> openDir(const std::vector<std::string>& path, size_t count, mode_t leafMode = 0755) {
    platform::UniqueFd fd(::dup(root_.get()));
    if (!fd) return platform::errnoError("open", target_);
    for (size_t i = 0; i < count; ++i) {
      const std::string rel = joinComponents(path, i + 1);
      const mode_t mode = (i + 1 == count ? leafMode : 0755) | 0700;
      int next = ::openat(fd.get(), path[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT) {
        if (::mkdirat(fd.get(), path[i].c_str(), mode) == 0) {
          createdDirs_.insert(rel);
          created_.push_back({rel, true});
        } else if (errno != EEXIST) {
          return platform::errnoError("mkdir", display(rel));
        }
        next = ::openat(fd.get(), path[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        // ELOOP: a symbolic link stands where a folder should be.
        return platform::errnoError("open", display(rel));
      }
      fd.reset(next);
    }
    return fd;
  }

  std::string tempName() { return fmt::format(".tmp-{}-{}", ::getpid(), ++temps_); }

  // Renames `tmp` onto `name` in `dir`, remembering whether the name is new.
  Status place(int dir, const std::string& tmp, const Planned& p) {
    const std::string& name = p.path.back();
    const std::string rel = joinComponents(p.path, p.path.size());
    struct stat st;
    const bool existed = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed && S_ISDIR(st.st_mode)) {
      ::unlinkat(dir, tmp.c_str(), 0);
      return platform::errnoError("rename", display(rel), EISDIR);
    }
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
      int err = errno;
      ::unlinkat(dir, tmp.c_str(), 0);
      return platform::errnoError("rename", display(rel), err);
    }
    if (!existed) created_.push_back({rel, false});
    return Status::Ok();
  }

  Status writeFile(const Planned& f) {
    ASSIGN_OR_RETURN(platform::UniqueFd dir, openDir(f.path, f.path.size() - 1));
    const mode_t mode = f.entry->mode < 0 ? 0666 : static_cast<mode_t>(f.entry->mode);
    std::string tmp;
    platform::UniqueFd out;
    for (int attempt = 0; attempt < 100 && !out; ++attempt) {
      tmp = tempName();
      out.reset(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!out && errno != EEXIST) break;
    }
    const std::string rel = joinComponents(f.path, f.path.size());
    if (!out) return platform::errnoError("create", display(rel));
    Status s = reader_.readTo(
        *f.entry,
        [&](std::string_view chunk) -> Status {
          inflated_ += chunk.size();
          if (inflated_ > options_.maxInflatedBytes) return tooLarge(options_.maxInflatedBytes);
          while (!chunk.empty()) {
            ssize_t n = ::write(out.get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return platform::errnoError("write", display(rel));
            chunk.remove_prefix(static_cast<size_t>(n));
          }
          return Status::Ok();
        },
        options_.stop);
    if (s.ok() && ::close(out.release()) != 0) s = platform::errnoError("write", display(rel));
    if (!s.ok()) {
      out.reset();
      ::unlinkat(dir.get(), tmp.c_str(), 0);
      return s;
    }
    return place(dir.get(), tmp, f);
  }

  Status writeLink(const Planned& l) {
    ASSIGN_OR_RETURN(platform::UniqueFd dir, openDir(l.path, l.path.size() - 1));
    std::string tmp;
    int rc = -1;
    for (int attempt = 0; attempt < 100 && rc != 0; ++attempt) {
      tmp = tempName();
      rc = ::symlinkat(l.linkTarget.c_str(), dir.get(), tmp.c_str());
      if (rc != 0 && errno != EEXIST) break;
    }
    if (rc != 0) return platform::errnoError("symlink", display(joinComponents(l.path, l.path.size())));
    return place(dir.get(), tmp, l);
  }

  void removeCreated() {
    if (!root_) return;
    for (auto it = created_.rbegin(); it != created_.rend(); ++it)
      ::unlinkat(root_.get(), it->rel.c_str(), it->dir ? AT_REMOVEDIR : 0);
  }

  struct Created {
    std::string rel;
    bool dir;
  };

  const Reader& reader_;
  std::string target_;
  const ExtractOptions& options_;
  std::vector<Planned> dirs_, files_, links_;
  uint64_t declared_ = 0;
  uint64_t inflated_ = 0;
  platform::UniqueFd root_;
  mode_t umask_ = 022;
  unsigned temps_ = 0;
  std::set<std::string> createdDirs_;
  std::vector<Created> created_;
};

}  // namespace

Reader::Reader(zip* za, std::string label) : za_(za), label_(std::move(label)) {}

Reader::~Reader() {
  if (za_) zip_discard(za_);
}

Result<std::unique_ptr<Reader>> Reader::open(const std::string& path) {
  // Opened here so that the descriptor is close-on-exec and a missing file reads as such; without
  // waiting, and only as a regular file, so that a FIFO or a device in its place holds nothing.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return platform::errnoError("open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return platform::errnoError("stat", path);
  if (!S_ISREG(st.st_mode))
    return Error(fmt::format("opening archive {}: not a regular file", path), ErrorDomain::Errno, EINVAL);
  int code = 0;
  zip* za = zip_fdopen(fd.get(), ZIP_RDONLY, &code);
  if (!za) return zipCodeError(fmt::format("opening archive {}", path), code);
  fd.release();  // libzip's now
  std::unique_ptr<Reader> r(new Reader(za, path));
  TRY(r->list());
  return r;
}

Result<std::unique_ptr<Reader>> Reader::openMemory(std::string_view data, std::string label) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
  if (!src) {
    Error e = zipError(fmt::format("opening archive {}", label), &ze);
    zip_error_fini(&ze);
    return e;
  }
  zip* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!za) {
    zip_source_free(src);
    Error e = zipError(fmt::format("opening archive {}", label), &ze);
    zip_error_fini(&ze);
    return e;
  }
  zip_error_fini(&ze);
  std::unique_ptr<Reader> r(new Reader(za, std::move(label)));
  TRY(r->list());
  return r;
}

Status Reader::list() {
  const zip_int64_t n = zip_get_num_entries(za_, 0);
  if (n < 0) return zipError(fmt::format("reading archive {}", label_), zip_get_error(za_));
  entries_.reserve(static_cast<size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return zipError(fmt::format("reading archive {}", label_), zip_get_error(za_));
    Entry e;
    e.index = static_cast<uint64_t>(i);
    e.name = st.name;
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    mode_t type = 0;
    if (zip_file_get_external_attributes(za_, e.index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
      const auto unixMode = static_cast<mode_t>(attributes >> 16);
      type = unixMode & S_IFMT;
      if (unixMode != 0) e.mode = static_cast<int>(unixMode & 0777);
    }
    if (!e.name.empty() && e.name.back() == '/') {
      e.kind = EntryKind::Directory;
    } else if (type == S_IFDIR) {
      e.kind = EntryKind::Directory;
    } else if (type == S_IFLNK) {
      e.kind = EntryKind::Symlink;
    } else {
      e.kind = EntryKind::File;
    }
    entries_.push_back(std::move(e));
  }
  return Status::Ok();
}

const Entry* Reader::find(std::string_view name) const {
  for (const Entry& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

Status Reader::readTo(const Entry& entry, const std::function<Status(std::string_view)>& sink,
                      std::stop_token stop) const {
  MutexLock lock(mu_);
  const std::string what = fmt::format("reading {} from archive {}", entry.name, label_);
  zip_file_t* zf = zip_fopen_index(za_, entry.index, 0);
  if (!zf) return zipError(what, zip_get_error(za_));
  std::string buf(kChunk, '\0');
  Status result;
  for (;;) {
    if (stop.stop_requested()) {
      result = stopped();
      break;
    }
    const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      result = zipError(what, zip_file_get_error(zf));
      break;
    }
    if (n == 0) break;
    if (auto s = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !s.ok()) {
      result = s;
      break;
    }
  }
  zip_fclose(zf);
  return result;
}

Result<std::string> Reader::read(const Entry& entry, uint64_t maxBytes) const {
  MutexLock lock(mu_);
  const std::string what = fmt::format("reading {} from archive {}", entry.name, label_);
  zip_file_t* zf = zip_fopen_index(za_, entry.index, 0);
  if (!zf) return zipError(what, zip_get_error(za_));
  // The declared size sizes the buffer (never past the cap), so an honest entry is inflated
  // straight into it in one read; the bytes that actually come are what the cap is held to, so
  // an entry that inflates past its declared size is read on until it ends or passes the cap.
  std::string out(static_cast<size_t>(std::min(entry.size, maxBytes)), '\0');
  size_t filled = 0;
  Status result;
  for (;;) {
    zip_int64_t n = 0;
    if (filled < out.size()) {
      n = zip_fread(zf, out.data() + filled, out.size() - filled);
    } else {
      // Past the declared size: nothing more is the usual answer, and whatever comes is counted.
      char more[4096];
      n = zip_fread(zf, more, sizeof more);
      if (n > 0 && filled + static_cast<size_t>(n) <= maxBytes) out.append(more, static_cast<size_t>(n));
    }
    if (n < 0) {
      result = zipError(what, zip_file_get_error(zf));
      break;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
    if (filled > maxBytes) {
      result = tooLarge(maxBytes);
      break;
    }
  }
  zip_fclose(zf);
  if (!result.ok()) return result.error();
  out.resize(filled);
  return out;
}

Status extract(const Reader& reader, const std::string& target, const ExtractOptions& options) {
  return Extraction(reader, target, options).run();
}

Status extractFile(const std::string& archivePath, const std::string& target, const ExtractOptions& options) {
  ASSIGN_OR_RETURN(auto reader, Reader::open(archivePath));
  return extract(*reader, target, options);
}

}  // namespace tessor::archive
