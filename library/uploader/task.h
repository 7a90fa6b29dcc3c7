#pragma once
// The whole job of uploading one audio file on a worker of the engine: its digests, the file
// cloud's choice of what to send (all chunks, only the tag bytes, only a check, or nothing), the
// chunked upload, the track metadata with its cover art, and the hand-over of that metadata for
// registration.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "lib/http/http.h"
#include "lib/worker/worker.h"
#include "library/uploader/file.h"
#include "library/uploader/uploader.h"
#include "media/cue/cue.h"

namespace tessor::rarezadozad {
struct File;
struct FileTree;
}  // namespace tessor::rarezadozad
namespace tessor::splitter {
class Splitter;
struct FileInfo;
}  // namespace tessor::splitter

namespace tessor::uploader {

// The file-cloud token of the account the task's client holds now.
std::string currentAccountToken(const TaskEnv& env);
// The sync tree of one file: its folders from the added folder's own name down to its directory.
rarezadozad::FileTree syncTree(const rarezadozad::File& file, const std::string& path, const std::string& rootDir);
// The CUE sheet beside the file that names it (exactly, else by name without extension), or none.
// The sheets, and the files their entries name, are read only where they stay within the file's
// folder or the added folder `rootDir` (empty when not known).
Result<std::optional<cue::Sheet>> fileCUE(const std::string& path, const std::string& rootDir = {});

class Task final : public worker::Doer {
 public:
  // `token`: the engine's generation when the task was made. `accountToken`: the file cloud's
  // token of the account that was signed in then; the task sends nothing for another account.
  Task(std::stop_token token, std::shared_ptr<File> file, std::shared_ptr<const TaskEnv> env, std::string accountToken);

  // Runs the job; the outcome is left in the file's status and last error.
  void Do() override;
  const std::shared_ptr<File>& file() const { return file_; }

  // The job itself.
  Status run();
  // Sends the chunk source chunk by chunk, retrying a failed chunk after a wait.
  Status upload();
  // Sends one chunk.
  Status uploadChunk();
  // The chunk request without its range.
  http::Request createRequest();
  void setReader(std::shared_ptr<ChunkReadSeeker> reader) { reader_ = std::move(reader); }

 private:
  Error cancelled() const;
  // The file must still be the one whose digests were sent: same inode, size and modification time.
  Status checkUnchanged() const;
  // Sending is allowed only while the task's generation is live and its account still signed in.
  Status checkMaySend() const;
  // After the file is in the cloud: its track metadata and cover art, handed over for registration.
  Status describe(const splitter::FileInfo& digests, const rarezadozad::File& cloudFile, const std::string& fileItemID);

  // A task runs on one worker, and the done listener gets it only once Do() has returned: its
  // members need no lock.
  std::stop_token token_;
  std::shared_ptr<File> file_;
  std::shared_ptr<ChunkReadSeeker> reader_;
  std::shared_ptr<const TaskEnv> env_;
  std::string accountToken_;
  uint8_t errorsCount_ = 0;
  // The chunks of one upload follow one another over one connection.
  http::Connection connection_;

  struct Identity {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const Identity&) const = default;
  };
  std::optional<Identity> identity_;
};

}  // namespace tessor::uploader
