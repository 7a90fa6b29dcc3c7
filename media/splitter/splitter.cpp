#include "media/splitter/splitter.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/thread_annotations.h"
#include "lib/task.h"
#include "platform/fs.h"

namespace tessor::splitter {
namespace {

// Each hashing thread reads the file into a block of its own of this size, which stays in its
// core's cache between the read and the hashing.
constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr std::int64_t kID3v1Size = 128;

using platform::errnoError;

void putLE32(std::string& out, std::int64_t v) {
  const auto u = static_cast<std::uint32_t>(v);  // the low 32 bits, as the container wants
  const char b[4] = {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16),
                     static_cast<char>(u >> 24)};
  out.append(b, 4);
}

std::string le32(std::int64_t v) {
  std::string s;
  putLE32(s, v);
  return s;
}

// Reads exactly n bytes at off; fewer available is the end-of-file error.
Status preadFull(int fd, std::int64_t off, char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, buf, n, off);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("read: {}", std::strerror(errno)), ErrorDomain::Errno, errno);
    }
    if (got == 0) return Error(std::string(kEndOfFile));
    buf += got;
    off += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

// Up to n bytes at off (fewer at the end of the file).
Result<std::size_t> preadSome(int fd, std::int64_t off, char* buf, std::size_t n) {
  std::size_t total = 0;
  while (total < n) {
    const ssize_t got = ::pread(fd, buf + total, n - total, off + static_cast<std::int64_t>(total));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("read: {}", std::strerror(errno)), ErrorDomain::Errno, errno);
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md(), nullptr); }
  ~Sha1() { EVP_MD_CTX_free(ctx_); }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(const void* p, std::size_t n) {
    if (n) EVP_DigestUpdate(ctx_, p, n);
  }
  void update(std::string_view s) { update(s.data(), s.size()); }
  std::string final() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
  }

 private:
  static const EVP_MD* md() {
    // Fetched once: an implicit fetch on every init costs more than hashing a small file.
    static EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return sha1;
  }
  EVP_MD_CTX* ctx_;
};

using Piece = Splitter::Piece;

// Streams a list of pieces from the file with positioned reads, leaving the file position alone.
class PieceReader : public ContainerReader {
 public:
  PieceReader(int fd, std::vector<Piece> pieces) : fd_(fd), pieces_(std::move(pieces)) {}
  explicit PieceReader(Error failed) : failed_(std::move(failed)) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    if (failed_) return *failed_;
    std::size_t n = 0;
    while (n < buf.size() && idx_ < pieces_.size()) {
      const Piece& p = pieces_[idx_];
      if (inPrefix_ < p.prefix.size()) {
        const std::size_t k = std::min(buf.size() - n, p.prefix.size() - inPrefix_);
        std::memcpy(buf.data() + n, p.prefix.data() + inPrefix_, k);
        inPrefix_ += k;
        n += k;
        continue;
      }
      const std::int64_t left = p.range.Size() - inRange_;
      if (left <= 0) {
        ++idx_;
        inPrefix_ = 0;
        inRange_ = 0;
        continue;
      }
      const std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size() - n));
      auto got = preadSome(fd_, p.range.start + inRange_, buf.data() + n, k);
      if (!got.ok()) return fail(got.error());
      if (*got == 0) return fail(Error(std::string(kEndOfFile)));
      inRange_ += static_cast<std::int64_t>(*got);
      n += *got;
    }
    return n;
  }

 private:
  Result<std::size_t> fail(Error e) {
    failed_ = e;
    return e;
  }
  int fd_ = -1;
  std::vector<Piece> pieces_;
  std::size_t idx_ = 0;
  std::size_t inPrefix_ = 0;
  std::int64_t inRange_ = 0;
  std::optional<Error> failed_;
};

Result<std::string> drain(ContainerReader& r) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ASSIGN_OR_RETURN(auto n, r.Read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

bool monotone(const std::vector<Piece>& pieces) {
  std::int64_t end = 0;
  for (const Piece& p : pieces) {
    if (p.range.Size() <= 0) continue;
    if (p.range.start < end) return false;
    end = p.range.end;
  }
  return true;
}

// Feeds one hasher its pieces as the file streams past, chunk by chunk. The pieces must come in
// file order without overlap.
struct Feed {
  Sha1* hasher;
  const std::vector<Piece>* pieces;
  std::size_t idx = 0;
  bool prefixDone = false;

  void take(std::int64_t off, const char* data, std::size_t n) {
    const std::int64_t chunkEnd = off + static_cast<std::int64_t>(n);
    while (idx < pieces->size()) {
      const Piece& p = (*pieces)[idx];
      if (!prefixDone) {
        hasher->update(p.prefix);
        prefixDone = true;
      }
      if (p.range.Size() <= 0) {
        next();
        continue;
      }
      if (p.range.start >= chunkEnd) return;
      const std::int64_t from = std::max(p.range.start, off);
      const std::int64_t to = std::min(p.range.end, chunkEnd);
      hasher->update(data + (from - off), static_cast<std::size_t>(to - from));
      if (p.range.end > chunkEnd) return;
      next();
    }
  }
  // After the last chunk only pieces without bytes can be left; their prefixes still count.
  void finish() {
    for (; idx < pieces->size(); next()) {
      if (!prefixDone) hasher->update((*pieces)[idx].prefix);
    }
  }
  void next() {
    ++idx;
    prefixDone = false;
  }
};

// Digests that take one pass over the file: every block of it in order goes to each feed.
// A pass is hashed by one thread at a time and may go over to the other thread between blocks.
struct Pass {
  std::vector<Feed> feeds;
  std::atomic<std::int64_t> pos{0};  // bytes of the file the pass has hashed; written by its holder
  std::atomic<int> holder{-1};       // the thread hashing the pass, -1 for none; changed under the lock
};

// Runs one or two passes over a file on as many threads, each reading the blocks of the pass it
// holds with reads of its own into a buffer of its own, so that neither waits for the other.
// On a busy machine the two threads rarely get the same share of a CPU, and a pass cannot be
// split, so when the thread behind has hashed clearly less than the other since it took its
// pass, it leaves that pass: the faster thread takes it after its current block and leaves its
// own, which is ahead, to the slower one. Both passes then end at the pace of the two threads
// together rather than at that of the slower one.
class PassRunner {
 public:
  PassRunner(int fd, std::int64_t size, std::vector<Pass*> passes, const HashHook& hook)
      : fd_(fd),
        size_(size),
        passes_(std::move(passes)),
        threads_(static_cast<int>(passes_.size())),
        hook_(hook ? &hook : nullptr),
        // A few milliseconds of hashing on a large file, less on a small one.
        swapGap_(std::clamp<std::int64_t>(size / 16, 4 * kBlock, 32 * kBlock)) {
    for (int i = 0; i < threads_; ++i) passes_[idx(i)]->holder = i;
  }

  // Before any thread runs: the caller's thread hashes every pass, one after the other.
  void alone() {
    for (int i = 1; i < threads_; ++i) passes_[idx(i)]->holder = -1;
    threads_ = 1;
  }

  // Runs thread `self` (0 .. passes - 1), which begins with pass `self`, until every pass is done
  // or either thread has failed; the first error is returned by both.
  Status run(int self) {
    std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(std::min(size_, kBlock))]);
    const int other = 1 - self;
    int cur = self;
    std::int64_t refMine = 0, refOther = 0;  // both threads' counts when this one took `cur`
    for (;;) {
      if (cur < 0) {
        ASSIGN_OR_RETURN(cur, waitForPass(self));
        if (cur < 0) return {};
        refMine = hashed(self);
        refOther = hashed(other);
      }
      if (failed_.load(std::memory_order_relaxed)) return firstError();
      Pass& p = *passes_[idx(cur)];
      const std::int64_t off = p.pos.load(std::memory_order_relaxed);
      if (off >= size_) {
        leave(p, self, cur, false);
        cur = -1;
        continue;
      }
      const std::size_t n = static_cast<std::size_t>(std::min(kBlock, size_ - off));
      auto got = preadSome(fd_, off, buf.get(), n);
      // A short read means the file shrank while being read.
      if (!got.ok() || *got < n) return fail(got.ok() ? Error(std::string(kEndOfFile)) : got.error());
      for (Feed& f : p.feeds) f.take(off, buf.get(), n);
      const std::int64_t at = off + static_cast<std::int64_t>(n);
      p.pos.store(at, std::memory_order_release);
      hashed_[idx(self)].fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
      step(HashStep::Hashed, self, cur, at);
      if (threads_ < 2 || at >= size_) continue;

      Pass& q = *passes_[idx(1 - cur)];
      const std::int64_t qAt = q.pos.load(std::memory_order_acquire);
      if (q.holder.load(std::memory_order_relaxed) < 0 && qAt < at) {
        // The other thread left its pass, which is behind this one: take it, leave this one.
        if (swap(p, q, self, cur)) {
          cur = 1 - cur;
          refMine = hashed(self);
          refOther = hashed(other);
        }
        continue;
      }
      // When the other thread has nothing left to do, any clear lead makes leaving worth its
      // wake-up; while it hashes, only a lead that outweighs the hand-over's cost.
      const std::int64_t lead = (hashed(other) - refOther) - (hashed(self) - refMine);
      const std::int64_t needed = idle_[idx(other)].load(std::memory_order_relaxed) ? 2 * kBlock : swapGap_;
      if (qAt > at && lead >= needed && size_ - at >= 4 * kBlock) {
        leave(p, self, cur, true);
        cur = -1;
      }
    }
  }

 private:
  static constexpr std::int64_t kBlock = static_cast<std::int64_t>(kCopyBuffer);
  static std::size_t idx(int i) { return static_cast<std::size_t>(i); }

  std::int64_t hashed(int thread) const {
    return thread < threads_ ? hashed_[idx(thread)].load(std::memory_order_relaxed) : 0;
  }
  void step(HashStep s, int self, int pass, std::int64_t pos) const {
    if (hook_) (*hook_)(s, self, pass, pos);
  }

  // Waits for a pass the other thread left, other than one this thread handed over; -1 once
  // every pass is done.
  Result<int> waitForPass(int self) EXCLUDES(mu_) {
    int pick = -1;
    {
      MutexLock lock(mu_);
      idle_[idx(self)].store(true, std::memory_order_relaxed);
      cv_.wait(lock.native(), [&]() REQUIRES(mu_) {
        if (error_) return true;
        bool allDone = true;
        for (std::size_t i = 0; i < passes_.size(); ++i) {
          const Pass& p = *passes_[i];
          if (p.pos.load(std::memory_order_acquire) >= size_) continue;
          allDone = false;
          if (p.holder.load(std::memory_order_relaxed) < 0 && static_cast<int>(i) != handedOver_[idx(self)]) {
            pick = static_cast<int>(i);
            return true;
          }
        }
        return allDone;
      });
      idle_[idx(self)].store(false, std::memory_order_relaxed);
      if (error_) return *error_;
      if (pick < 0) return -1;
      passes_[idx(pick)]->holder.store(self, std::memory_order_relaxed);
      handedOver_[idx(self)] = -1;
    }
    step(HashStep::Took, self, pick, passes_[idx(pick)]->pos.load(std::memory_order_relaxed));
    return pick;
  }

  // Leaves pass p (number `pass`), done with it or handed over to the faster thread.
  void leave(Pass& p, int self, int pass, bool handOver) {
    const std::int64_t at = p.pos.load(std::memory_order_relaxed);  // another may take it on at once
    {
      MutexLock lock(mu_);
      p.holder.store(-1, std::memory_order_relaxed);
      if (handOver) handedOver_[idx(self)] = pass;
    }
    cv_.notify_all();
    step(HashStep::Left, self, pass, at);
  }

  // Takes q, which the other thread left, and leaves p (number `pass`) to it.
  bool swap(Pass& p, Pass& q, int self, int pass) {
    const std::int64_t at = p.pos.load(std::memory_order_relaxed);
    {
      MutexLock lock(mu_);
      if (q.holder.load(std::memory_order_relaxed) >= 0) return false;
      q.holder.store(self, std::memory_order_relaxed);
      p.holder.store(-1, std::memory_order_relaxed);
    }
    cv_.notify_all();
    step(HashStep::Left, self, pass, at);
    step(HashStep::Took, self, 1 - pass, q.pos.load(std::memory_order_relaxed));
    return true;
  }

  Status fail(Error e) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!error_) error_ = e;
      failed_.store(true, std::memory_order_relaxed);
    }
    cv_.notify_all();
    return firstError();
  }
  Status firstError() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return *error_;
  }

  const int fd_;
  const std::int64_t size_;
  const std::vector<Pass*> passes_;
  int threads_;  // changed only before the threads start (alone)
  const HashHook* const hook_;
  const std::int64_t swapGap_;
  Mutex mu_;
  std::condition_variable cv_;
  std::array<std::atomic<std::int64_t>, 2> hashed_{};      // bytes each thread has hashed, in any pass
  std::array<std::atomic<bool>, 2> idle_{};                // a thread waits for a pass
  std::array<int, 2> handedOver_ GUARDED_BY(mu_){-1, -1};  // the pass each thread handed over
  std::atomic<bool> failed_{false};
  std::optional<Error> error_ GUARDED_BY(mu_);  // the first error of either thread
};

}  // namespace

std::optional<ID3v2Header> ID3v2Header::Parse(std::string_view first10) {
  // A header cut short by the end of the file is no header.
  if (first10.size() < 10) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(first10.data());
  if (std::memcmp(b, "ID3", 3) != 0) return std::nullopt;
  if (b[3] < 2 || b[3] > 4) return std::nullopt;
  if ((b[6] | b[7] | b[8] | b[9]) & 0x80) return std::nullopt;
  ID3v2Header h;
  h.Major = b[3];
  h.Minor = b[4];
  h.Flags = b[5];
  h.Size = (std::int64_t{b[6]} << 21) | (std::int64_t{b[7]} << 14) | (std::int64_t{b[8]} << 7) | b[9];
  return h;
}

std::string hexDigest(std::string_view digest, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char c : digest) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

Result<std::unique_ptr<Splitter>> Splitter::NewSplitter(const std::string& path) { return NewSplitter(path, {}); }

Result<std::unique_ptr<Splitter>> Splitter::NewSplitter(const std::string& path, const HashHook& onStep) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path, errno);
  std::unique_ptr<Splitter> s(new Splitter(path, fd));
  TRY(s->compute(onStep));  // the destructor closes the file
  return s;
}

Splitter::~Splitter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string_view Splitter::Name() const {
  switch (format_) {
    case Format::FLAC:
      return "flac";
    case Format::MP3:
      return "mp3";
    case Format::Common:
      break;
  }
  return "Common";
}

Result<std::int64_t> Splitter::fileSize() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errnoError("stat", path_, errno);
  return static_cast<std::int64_t>(st.st_size);
}

Status Splitter::compute(const HashHook& onStep) {
  ASSIGN_OR_RETURN(const std::int64_t size, fileSize());

  char head[10];
  ASSIGN_OR_RETURN(const std::size_t got, preadSome(fd_, 0, head, sizeof head));
  const std::string_view first(head, got);

  std::optional<ID3v2Header> id3;
  if (first.starts_with("fLaC")) {
    format_ = Format::FLAC;
  } else if (first.starts_with("ID3") && (id3 = ID3v2Header::Parse(first))) {
    // An "ID3" start that is not a valid tag header carries no tag worth splitting off: such a
    // file is hashed whole, like any other.
    format_ = Format::MP3;
  }

  switch (format_) {
    case Format::FLAC: {
      // Skip the metadata blocks up to and including the one flagged last.
      std::int64_t pos = 4;
      for (;;) {
        unsigned char h[4];
        TRY(preadFull(fd_, pos, reinterpret_cast<char*>(h), 4));
        pos += 4 + ((std::int64_t{h[1]} << 16) | (std::int64_t{h[2]} << 8) | h[3]);
        if (h[0] & 0x80) break;
      }
      const Range meta{4, pos};
      const Range data{pos, std::max(pos, size)};
      info_.MetaRanges = {meta};
      info_.DataRanges = {data};
      metaPieces_ = {Piece{le32(4) + le32(meta.Size()), meta}};
      dataPieces_ = {Piece{"fLaC", data}};
      break;
    }
    case Format::MP3: {
      const std::int64_t s = id3->Size;
      std::int64_t dataEnd = size;
      bool hasID3v1 = false;
      if (size >= kID3v1Size) {
        char tag[3];
        TRY(preadFull(fd_, size - kID3v1Size, tag, 3));
        hasID3v1 = std::memcmp(tag, "TAG", 3) == 0;
        if (hasID3v1) dataEnd = size - kID3v1Size;
      }
      info_.MetaRanges.push_back(Range{6, s + 16});
      if (hasID3v1) info_.MetaRanges.push_back(Range{size - kID3v1Size, size});
      if (s + 10 < size) info_.DataRanges.push_back(Range{s + 16, dataEnd});
      std::int64_t before = 0;
      for (const Range& r : info_.MetaRanges) {
        metaPieces_.push_back(Piece{le32(r.start - before) + le32(r.Size()), r});
        before += r.Size();
      }
      dataPieces_.push_back(Piece{"", Range{0, 6}});
      for (const Range& r : info_.DataRanges) dataPieces_.push_back(Piece{"", r});
      break;
    }
    case Format::Common:
      dataPieces_ = {Piece{"", Range{0, size}}};
      break;
  }

  // Everything a digest covers must lie inside the file.
  for (const auto* pieces : {&metaPieces_, &dataPieces_}) {
    for (const Piece& p : *pieces) {
      if (p.range.Size() > 0 && p.range.end > size) return Error(std::string(kEndOfFile));
    }
  }

  // The whole-file digest takes a pass of its own, on a second thread for a split file longer
  // than one block, and the meta and data digests ride together on the other pass. A piece list
  // that goes back in the file (an ID3v1 tag inside the ID3v2 one) is hashed on its own afterwards.
  Sha1 full, meta, data;
  const bool split = format_ != Format::Common;
  const std::vector<Piece> wholeFile = {Piece{"", Range{0, size}}};
  Pass parts, whole;
  whole.feeds.push_back(Feed{&full, &wholeFile});
  std::vector<std::pair<Sha1*, const std::vector<Piece>*>> later;
  if (split) {
    for (auto [h, pieces] : {std::pair{&meta, &metaPieces_}, std::pair{&data, &dataPieces_}}) {
      if (monotone(*pieces)) {
        parts.feeds.push_back(Feed{h, pieces});
      } else {
        later.emplace_back(h, pieces);
      }
    }
  }
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<Pass*> passes;
  if (parts.feeds.empty() || size <= static_cast<std::int64_t>(kCopyBuffer)) {
    // One pass feeds every digest.
    for (Feed& f : parts.feeds) whole.feeds.push_back(f);
    parts.feeds.clear();
    passes = {&whole};
  } else {
    passes = {&parts, &whole};
  }
  Status helperStatus;
  {
    PassRunner runner(fd_, size, passes, onStep);
    Task helper;
    if (passes.size() == 2) {
      try {
        helper = Task("split-hash", [&] { helperStatus = runner.run(1); });
      } catch (const std::system_error&) {
        // No thread to be had: both passes on this one.
        runner.alone();
      }
    }
    const Status mine = runner.run(0);
    helper.join();
    TRY(mine);
    TRY(helperStatus);
  }
  for (Pass* p : passes) {
    for (Feed& f : p->feeds) f.finish();
  }
  std::unique_ptr<char[]> own(later.empty() ? nullptr : new char[kCopyBuffer]);
  for (auto [h, pieces] : later) {
    PieceReader r(fd_, *pieces);
    for (;;) {
      ASSIGN_OR_RETURN(auto n, r.Read(std::span(own.get(), kCopyBuffer)));
      if (n == 0) break;
      h->update(own.get(), n);
    }
  }
  info_.FullSHA1 = full.final();
  if (split) {
    info_.MetaSHA1 = meta.final();
    info_.DataSHA1 = data.final();
  }
  return {};
}

std::string containerHeader(Format format, const std::vector<Range>& metaRanges, std::string_view metaSHA1,
                            std::int64_t fileSize) {
  std::string h = "QZD0";
  putLE32(h, 1);
  putLE32(h, 36);
  std::int64_t metaLen = 4;
  for (const Range& r : metaRanges) metaLen += r.Size() + 8;
  putLE32(h, metaLen);
  if (format != Format::Common) h += metaSHA1;
  putLE32(h, fileSize);
  return h;
}

Result<std::string> Splitter::makeQZDHeader() const {
  ASSIGN_OR_RETURN(auto size, fileSize());
  return containerHeader(format_, info_.MetaRanges, info_.MetaSHA1, size);
}

Result<std::string> Splitter::PrepareMeta() const {
  ASSIGN_OR_RETURN(auto header, makeQZDHeader());
  PieceReader r(fd_, metaPieces_);
  ASSIGN_OR_RETURN(auto meta, drain(r));
  return header + meta;
}

Result<std::string> Splitter::PrepareData() const {
  PieceReader r(fd_, dataPieces_);
  return drain(r);
}

std::unique_ptr<ContainerReader> Splitter::Reader() const {
  auto header = makeQZDHeader();
  if (!header.ok()) return std::make_unique<PieceReader>(header.error());
  std::vector<Piece> pieces;
  pieces.push_back(Piece{*header, Range{}});
  pieces.insert(pieces.end(), metaPieces_.begin(), metaPieces_.end());
  pieces.insert(pieces.end(), dataPieces_.begin(), dataPieces_.end());
  return std::make_unique<PieceReader>(fd_, std::move(pieces));
}

Result<std::int64_t> Splitter::FullSize() const {
  ASSIGN_OR_RETURN(auto size, fileSize());
  switch (format_) {
    case Format::FLAC:
      return size + 48;
    case Format::MP3:
      return size + 40;
    case Format::Common:
      break;
  }
  return size;
}

Status Splitter::Close() {
  if (fd_ < 0) return Error("invalid argument", ErrorDomain::Errno, EINVAL);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return errnoError("close", path_, errno);
  return {};
}

}  // namespace tessor::splitter
