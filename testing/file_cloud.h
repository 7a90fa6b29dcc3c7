#pragma once
// A stand-in of one file-cloud server: "sync" over TLS at /json/ (the JsonService), answering
// each file of the request's tree with the action the test planned for its name, and a
// plain-HTTP upload and check endpoint on 127.0.0.1 that the entries' upload addresses point at.
// Chunks are put together by their Content-Range, so a test can compare what arrived with the
// file byte for byte. A file with no plan gets a full upload, or, once answerHeld() is on, what a
// real cloud answers: "already there" when a full upload delivered it whole before (the same
// whole-file and audio digests as the request names them, and the bytes that arrived have that
// whole-file digest).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/json.h"
#include "testing/http_server.h"
#include "testing/json_service.h"

namespace tessor::testing {

class FileCloud {
 public:
  enum class Action {
    Full,       // upload, onlyCheck 0, seek 0
    Meta,       // upload, onlyCheck 0, seek = plan.seek
    OnlyCheck,  // upload, onlyCheck 1, seek = plan.seek
    Exists,     // download: the cloud holds the file
    Delete,     // delete
    Custom,     // upload with plan.onlyCheck and plan.seek as given
  };
  struct Plan {
    Action action = Action::Full;
    int64_t seek = 0;
    int64_t onlyCheck = 0;
    int copies = 1;  // entries answered for the file (a reply with several entries, or none)
  };

  struct Upload {
    std::string id;                // the entry id
    Action action = Action::Full;  // how the sync answered the file
    std::string name;              // the file name of the sync request
    Json file;                     // the file object of the sync request
    std::string sessionId;         // Session-Id of the chunks
    std::string disposition;       // Content-Disposition of the chunks
    std::string checkHash;         // "bl" of the chunks or the check
    int64_t total = -1;            // the total of Content-Range
    std::string bytes;             // what arrived, placed at each chunk's offset
    int64_t received = 0;          // bytes received over all chunks (a resent chunk counts again)
    int chunks = 0;
    int checks = 0;
    std::map<int64_t, int64_t> covered;  // byte ranges that arrived, [first, end), merged
    // Every byte up to the total arrived.
    bool complete() const;
  };

  FileCloud();
  ~FileCloud();
  void start();

  // The server entry for the profile's "clouds", "127.0.0.1:PORT".
  std::string server() const { return sync_.address(); }
  JsonService& json() { return sync_; }
  HttpServer& uploads() { return upload_; }

  // Only this cloud token is accepted by "sync" (401 otherwise); empty accepts any.
  void setToken(std::string token);
  void plan(const std::string& fileName, Plan plan);
  // Files with no plan that the cloud holds are answered "already there" (off: every file with no
  // plan gets a full upload, however often it was sent).
  void answerHeld(bool on = true);
  // The next `n` chunks are answered with this status and body.
  void failChunks(int n, int status, std::string body);
  // The answer to check requests (200 and an empty body by default).
  void setCheckReply(int status, std::string body);

  std::vector<Upload> all() const;
  std::optional<Upload> upload(const std::string& id) const;
  std::optional<Upload> uploadByName(const std::string& name) const;

 private:
  JsonReply sync(const Json& value);
  Json answerLevel(const Json& level, std::string& cmdError);
  void keepIfWhole(const Upload& u);
  void chunk(const httplib::Request& req, httplib::Response& res);
  void check(const httplib::Request& req, httplib::Response& res);

  JsonService sync_;
  HttpServer upload_;
  mutable std::mutex mu_;
  std::string token_;
  std::map<std::string, Plan> plans_;
  std::map<std::string, Upload> uploads_;
  // The whole-file and audio digests, as the sync requests named them, of the files held whole.
  std::set<std::pair<std::string, std::string>> held_;
  bool answerHeld_ = false;
  int nextId_ = 0;
  int failChunks_ = 0;
  int failStatus_ = 500;
  std::string failBody_;
  int checkStatus_ = 200;
  std::string checkBody_;
};

}  // namespace tessor::testing
