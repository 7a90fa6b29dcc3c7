#include "media/splitter/splitter.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "lib/task.h"
#include "platform/fs.h"

namespace tessor::splitter {
namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;  // stays in L2 while both hashers take it
// Chunks in flight between the two hashing threads: 1 MiB, which stays in a core's L2 cache until
// the other thread has hashed it too. Deeper rings ride out a thread's time off its CPU on an
// overloaded machine better, but measured slower on a quiet or moderately loaded one.
constexpr std::size_t kChunksInFlight = 4;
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

// One read of a file shared by the threads hashing it. Each side owns digests that cover nearly
// every byte and reads every other chunk, so that neither does all the copying while the other
// hashes. Chunk c goes into slot c % kChunksInFlight once both sides are done with chunk
// c - kChunksInFlight, which held it before; a chunk stays unchanged while either side hashes it.
class SharedRead {
 public:
  SharedRead(int fd, std::int64_t size, int sides)
      : fd_(fd),
        size_(size),
        sides_(sides),
        chunks_(static_cast<std::uint64_t>((size + static_cast<std::int64_t>(kCopyBuffer) - 1) /
                                           static_cast<std::int64_t>(kCopyBuffer))) {
    const std::size_t bytes = static_cast<std::size_t>(std::min<std::int64_t>(size, kCopyBuffer));
    for (std::size_t i = 0; i < std::min<std::uint64_t>(chunks_, kChunksInFlight); ++i) {
      slots_[i].buf.reset(new char[bytes]);
    }
  }

  // Before any side runs: one side does all the reading.
  void alone() { sides_ = 1; }

  // Runs side `side` (0 .. sides - 1): hands every chunk in file order to fn(offset, data, n).
  // A side reads ahead the chunks of its share as far as the slots allow, and reads any chunk it
  // needs that the other side has not begun, so that one side stalled by the scheduler holds the
  // other up only once the ring is full. The first error of either side stops both.
  template <typename Fn>
  Status run(int side, Fn&& fn) {
    std::uint64_t own = static_cast<std::uint64_t>(side);  // the next chunk of this side's share
    for (std::uint64_t c = 0; c < chunks_; ++c) {
      while (own <= c) own += static_cast<std::uint64_t>(sides_);
      for (;;) {
        std::uint64_t r;
        {
          std::unique_lock lock(mu_);
          while (own < chunks_ && claimed(own)) own += static_cast<std::uint64_t>(sides_);
          const auto pick = [&] { return canClaim(c) ? c : canClaim(own) ? own : chunks_; };
          cv_.wait(lock, [&] { return error_ || isReady(c) || pick() != chunks_; });
          if (error_) return *error_;
          r = pick();
          if (r == chunks_) break;  // chunk c is ready and nothing is left to read ahead
          slots_[r % kChunksInFlight].chunk = r;
          slots_[r % kChunksInFlight].ready = false;
        }
        Slot& fill = slots_[r % kChunksInFlight];
        const std::int64_t off = static_cast<std::int64_t>(r) * static_cast<std::int64_t>(kCopyBuffer);
        const std::size_t want = chunkSize(r);
        auto got = preadSome(fd_, off, fill.buf.get(), want);
        // A short read means the file shrank while being read.
        if (!got.ok() || *got < want) return fail(got.ok() ? Error(std::string(kEndOfFile)) : got.error());
        {
          std::lock_guard lock(mu_);
          fill.ready = true;
        }
        cv_.notify_all();
      }
      fn(static_cast<std::int64_t>(c) * static_cast<std::int64_t>(kCopyBuffer), slots_[c % kChunksInFlight].buf.get(),
         chunkSize(c));
      {
        std::lock_guard lock(mu_);
        done_[side] = c + 1;
      }
      cv_.notify_all();
    }
    return {};
  }

 private:
  struct Slot {
    std::unique_ptr<char[]> buf;
    std::uint64_t chunk = UINT64_MAX;
    bool ready = false;
  };

  bool isReady(std::uint64_t c) const {
    const Slot& s = slots_[c % kChunksInFlight];
    return s.chunk == c && s.ready;
  }
  // Chunk c has been taken by a side to be read (its slot held no later chunk before it).
  bool claimed(std::uint64_t c) const { return slots_[c % kChunksInFlight].chunk == c; }
  // Chunk c may be read now: nobody has begun it, and both sides are done with the one its slot held.
  bool canClaim(std::uint64_t c) const {
    std::uint64_t done = done_[0];
    for (int i = 1; i < sides_; ++i) done = std::min(done, done_[i]);
    return c < chunks_ && c < done + kChunksInFlight && !claimed(c);
  }
  std::size_t chunkSize(std::uint64_t c) const {
    return static_cast<std::size_t>(std::min<std::int64_t>(
        kCopyBuffer, size_ - static_cast<std::int64_t>(c) * static_cast<std::int64_t>(kCopyBuffer)));
  }
  Status fail(Error e) {
    {
      std::lock_guard lock(mu_);
      if (!error_) error_ = e;
    }
    cv_.notify_all();
    return e;
  }

  const int fd_;
  const std::int64_t size_;
  int sides_;
  const std::uint64_t chunks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<Slot, kChunksInFlight> slots_;
  std::array<std::uint64_t, 2> done_{};  // chunks each side is done with
  std::optional<Error> error_;           // the first error of either side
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

Result<std::unique_ptr<Splitter>> Splitter::NewSplitter(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path, errno);
  std::unique_ptr<Splitter> s(new Splitter(path, fd));
  TRY(s->compute());  // the destructor closes the file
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

Status Splitter::compute() {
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

  // One read of the file feeds all three hashers. A piece list that goes back in the file (an
  // ID3v1 tag inside the ID3v2 one) is hashed on its own afterwards.
  Sha1 full, meta, data;
  const bool split = format_ != Format::Common;
  std::vector<Feed> feeds;
  std::vector<std::pair<Sha1*, const std::vector<Piece>*>> later;
  if (split) {
    for (auto [h, pieces] : {std::pair{&meta, &metaPieces_}, std::pair{&data, &dataPieces_}}) {
      if (monotone(*pieces)) {
        feeds.push_back(Feed{h, pieces});
      } else {
        later.emplace_back(h, pieces);
      }
    }
  }
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  // A split file longer than one chunk has its whole-file digest taken on a second thread, while
  // this one takes the parts; each reads half of the chunks.
  int sides = split && size > static_cast<std::int64_t>(kCopyBuffer) ? 2 : 1;
  const auto hashParts = [&](std::int64_t off, const char* p, std::size_t n) {
    for (Feed& f : feeds) f.take(off, p, n);
  };
  const auto hashAll = [&](std::int64_t off, const char* p, std::size_t n) {
    full.update(p, n);
    hashParts(off, p, n);
  };
  Status helperStatus;
  {
    SharedRead read(fd_, size, sides);
    Task helper;
    if (sides == 2) {
      try {
        helper = Task("split-hash", [&] {
          helperStatus = read.run(1, [&](std::int64_t, const char* p, std::size_t n) { full.update(p, n); });
        });
      } catch (const std::system_error&) {
        // No thread to be had: all the work on this one.
        sides = 1;
        read.alone();
      }
    }
    const Status mine = sides == 2 ? read.run(0, hashParts) : read.run(0, hashAll);
    helper.join();
    TRY(mine);
    TRY(helperStatus);
  }
  for (Feed& f : feeds) f.finish();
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
