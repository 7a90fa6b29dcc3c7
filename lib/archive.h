#pragma once
// Zip archives over libzip: a reader (from a file or from bytes in memory) and the one safe
// extraction into a folder.
//
// Extraction never writes outside its target folder. Every entry is checked before anything
// is written, and the whole archive is refused when one entry is unsafe: a name that is
// absolute, holds a back-slash (a separator where the archive may be unpacked) or a ".."
// component; a symbolic link whose target is absolute, holds a back-slash, or climbs above the
// target folder (targets may start with ".." components but hold none after a named one); an
// entry that lies under a symbolic link of the same archive. While writing, every folder on the
// way is opened without following symbolic links, so a link already on disk is never walked
// through either.
//
// Order: folders first (with the permission bits they record), then files, then symbolic links.
// Each file is written to a temporary name in its folder and renamed into place, so a file
// under its real name is always whole. Permission bits (0777) are kept, the execute bits
// included, less the process umask; set-id and sticky bits are dropped. Entries that record no
// Unix mode get 0666 (files) and 0777 (folders) less the umask.
//
// Inflated size cap: extraction refuses an archive whose entries declare more than
// `maxInflatedBytes` in total before writing anything, and stops with the same error when the
// bytes actually inflated pass the cap (a zip bomb that lies about its sizes). Reading one entry
// whole (Reader::read) takes its own cap.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"

struct zip;

namespace tessor::archive {

// Codes (ErrorDomain::Own) of the failures a caller may act on.
inline constexpr int kStopped = 1;       // the stop token was set: "context canceled"
inline constexpr int kUnsafeEntry = 2;   // an entry would land outside the target
inline constexpr int kTooLarge = 3;      // the inflated bytes pass the cap
inline constexpr int kNothingUnder = 4;  // no entry lies under the inner folder asked for
inline constexpr int kDamaged = 5;       // not a zip archive, truncated, or failing its checks
inline constexpr int kNotFound = 6;      // Reader::find found no such entry

inline constexpr uint64_t kDefaultMaxInflatedBytes = uint64_t{2} << 30;  // 2 GiB

enum class EntryKind { Directory, File, Symlink };

struct Entry {
  uint64_t index = 0;  // libzip's index
  std::string name;    // as the archive records it
  EntryKind kind = EntryKind::File;
  // Permission bits (0777) the entry records, or -1 when it records no Unix mode.
  int mode = -1;
  uint64_t size = 0;  // declared inflated size
};

// An open archive. Reads may come from several threads at once (they take turns).
class Reader {
 public:
  static Result<std::unique_ptr<Reader>> open(const std::string& path);
  // `data` must stay alive and unchanged as long as the reader; `label` names it in errors.
  static Result<std::unique_ptr<Reader>> openMemory(std::string_view data, std::string label);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const std::string& label() const { return label_; }
  const std::vector<Entry>& entries() const { return entries_; }
  // The entry of exactly that name, or nullptr.
  const Entry* find(std::string_view name) const;

  // The entry's bytes; more than `maxBytes` inflated is a kTooLarge failure.
  Result<std::string> read(const Entry& entry, uint64_t maxBytes) const;
  // Hands the entry's inflated bytes to `sink` piece by piece; stops at the sink's first
  // failure, or when `stop` is set (kStopped).
  Status readTo(const Entry& entry, const std::function<Status(std::string_view)>& sink, std::stop_token stop) const
      EXCLUDES(mu_);

 private:
  Reader(zip* za, std::string label);
  Status list();

  // libzip reads of one archive must not overlap: readTo holds mu_. list() reads the archive
  // before the reader is handed out, and the entries stay as it left them.
  mutable Mutex mu_;
  zip* za_ PT_GUARDED_BY(mu_);
  std::string label_;
  std::vector<Entry> entries_;
};

enum class OnFailure {
  Keep,           // leave what was written
  RemoveCreated,  // remove the files, links and folders this extraction created
};

struct ExtractOptions {
  // When not empty: only entries under this folder of the archive ("pkg-1.0"), with that
  // prefix removed; extraction fails (kNothingUnder) when no entry lies under it.
  std::string innerFolder = {};
  std::stop_token stop = {};
  OnFailure onFailure = OnFailure::RemoveCreated;
  uint64_t maxInflatedBytes = kDefaultMaxInflatedBytes;
};

// Extracts into `target`, which is made (0755, with its parents) when missing. Files already
// there are replaced; folders already there keep their mode.
Status extract(const Reader& reader, const std::string& target, const ExtractOptions& options);
Status extractFile(const std::string& archivePath, const std::string& target, const ExtractOptions& options);

}  // namespace tessor::archive
