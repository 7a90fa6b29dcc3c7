/*
 * Answers a file cloud's sync command and takes the uploads it hands out, recording each entry so
 * a test can inspect what arrived. sync() walks the request's folder tree through answerLevel(),
 * which records an Upload per entry under a fresh id and files the entry under upload, download or
 * delete. chunk() and check() then find that Upload by the id in the entry's address. One mutex
 * guards all state for the handlers of both servers. A full upload that arrives whole with its
 * claimed digest joins held_, which later answers consult when answerHeld() is on.
 */
#include "testing/file_cloud.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace tessor::testing {

bool FileCloud::Upload::complete() const {
  // Whole coverage shows as a single merged range starting at 0, e.g. {0: 20000} for a total of
  // 20000; total stays -1 until a chunk arrives.
  return total >= 0 && covered.size() == 1 && covered.begin()->first == 0 && covered.begin()->second == total;
}

namespace {

// Adds [first, end) to disjoint ranges keyed by start, absorbing any range it overlaps or touches.
// With {0:10, 20:30}, cover(10, 20) folds in 0:10 because 10 reaches first, then 20:30 because 20
// lies within end, leaving {0:30}.
void cover(std::map<int64_t, int64_t>& ranges, int64_t first, int64_t end) {
  auto it = ranges.upper_bound(first);
  if (it != ranges.begin() && std::prev(it)->second >= first) {
    --it;
    first = it->first;
    end = std::max(end, it->second);
    it = ranges.erase(it);
  }
  while (it != ranges.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = ranges.erase(it);
  }
  ranges[first] = end;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Lower-case hex, so it compares directly with the digests that digestsOf() lowers.
std::string sha1Hex(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// The whole-file and audio digests a sync request names a file by, in lower case (hex digits
// name the same digest in either case).
std::pair<std::string, std::string> digestsOf(const Json& file) {
  auto text = [&](const char* key) {
    auto it = file.find(key);
    return it != file.end() && it->is_string() ? lower(it->get<std::string>()) : std::string();
  };
  return {text("sha1"), text("dataSHA1")};
}

}  // namespace

FileCloud::FileCloud() : sync_(true), upload_(std::nullopt) {
  sync_.on("sync", [this](const Json& v) { return sync(v); });
  upload_.raw().Post("/upload", [this](const httplib::Request& req, httplib::Response& res) { chunk(req, res); });
  upload_.raw().Get("/upload", [this](const httplib::Request& req, httplib::Response& res) { check(req, res); });
  // Upload bodies beyond 64 MiB are refused by the HTTP library before chunk() sees them.
  upload_.raw().set_payload_max_length(64 * 1024 * 1024);
}

// mu_ and the maps are declared after upload_ and destroyed before it, so stopping it here keeps
// its handlers off a partly destroyed object.
FileCloud::~FileCloud() { upload_.stop(); }

void FileCloud::start() {
  // The upload endpoint listens before sync can hand out entries that point at it.
  upload_.start();
  sync_.start();
}

void FileCloud::setToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void FileCloud::plan(const std::string& fileName, Plan plan) {
  std::lock_guard lock(mu_);
  plans_[fileName] = plan;
}

void FileCloud::answerHeld(bool on) {
  std::lock_guard lock(mu_);
  answerHeld_ = on;
}

void FileCloud::failChunks(int n, int status, std::string body) {
  std::lock_guard lock(mu_);
  failChunks_ = n;
  failStatus_ = status;
  failBody_ = std::move(body);
}

void FileCloud::setCheckReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  checkStatus_ = status;
  checkBody_ = std::move(body);
}

// Copies come in the string order of the ids, so "F10" comes before "F2", not in creation order.
std::vector<FileCloud::Upload> FileCloud::all() const {
  std::lock_guard lock(mu_);
  std::vector<Upload> out;
  for (const auto& [id, u] : uploads_) out.push_back(u);
  return out;
}

std::optional<FileCloud::Upload> FileCloud::upload(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}

std::optional<FileCloud::Upload> FileCloud::uploadByName(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, u] : uploads_)
    if (u.name == name) return u;
  return std::nullopt;
}

// Mirrors one level of the request's tree: its "/" members become reply sub-folders, its files
// entries of the planned lists.
Json FileCloud::answerLevel(const Json& level, std::string& cmdError) {
  // Only lastChange varies among these folder fields. A level that is not an object returns
  // without the three lists.
  Json folder = {{"id", 1}, {"count", 0}, {"size", 0}, {"lastChange", static_cast<int64_t>(std::time(nullptr))}};
  Json upload = Json::array(), download = Json::array(), del = Json::array();
  if (!level.is_object()) {
    cmdError = "a folder of the tree is not an object";
    return folder;
  }
  for (auto it = level.begin(); it != level.end(); ++it) {
    if (it.key() == "files") {
      if (!it->is_array()) {
        cmdError = "\"files\" is not a list";
        continue;
      }
      for (const auto& f : *it) {
        std::string name = f.value("name", "");
        Plan p;
        // A plan for the name wins over the held check; with neither, the default Plan gives one
        // full upload.
        if (auto pit = plans_.find(name); pit != plans_.end()) {
          p = pit->second;
        } else if (answerHeld_ && f.is_object() && held_.count(digestsOf(f))) {
          p.action = Action::Exists;
        }
        // Every entry, whatever its list, is recorded under a new id that keeps counting across
        // syncs; copies of 0 answer the file with no entry.
        for (int c = 0; c < p.copies; ++c) {
          std::string id = "F" + std::to_string(++nextId_);
          Upload u;
          u.id = id;
          u.action = p.action;
          u.name = name;
          u.file = f;
          uploads_[id] = u;
          Json entry = {{"onlyCheck", 0},
                        {"seek", 0},
                        {"id", id},
                        {"name", name},
                        {"url", upload_.address() + "/upload?id=" + id}};
          switch (p.action) {
            case Action::Full:
              upload.push_back(entry);
              break;
            case Action::Meta:
              entry["seek"] = p.seek;
              upload.push_back(entry);
              break;
            case Action::OnlyCheck:
              entry["onlyCheck"] = 1;
              entry["seek"] = p.seek;
              upload.push_back(entry);
              break;
            case Action::Custom:
              entry["onlyCheck"] = p.onlyCheck;
              entry["seek"] = p.seek;
              upload.push_back(entry);
              break;
            case Action::Exists:
              download.push_back(entry);
              break;
            case Action::Delete:
              del.push_back(entry);
              break;
          }
        }
      }
    } else if (!it.key().empty() && it.key()[0] == '/') {
      // Sub-folders share cmdError, so an error anywhere in the tree fails the whole sync; keys
      // that neither are "files" nor start with "/" are ignored.
      folder[it.key()] = answerLevel(*it, cmdError);
    }
  }
  folder["upload"] = upload;
  folder["download"] = download;
  folder["delete"] = del;
  return folder;
}

JsonReply FileCloud::sync(const Json& v) {
  std::lock_guard lock(mu_);
  // When a token is set, a request without one compares as empty and is refused.
  if (!token_.empty() && v.value("token", "") != token_) return JsonReply::Failure(401, "sync", 3, "invalid token");
  auto root = v.find("/root");
  if (root == v.end()) return JsonReply::Failure(400, "sync", 1, "no /root");
  std::string err;
  Json rootAnswer = answerLevel(*root, err);
  // Entries recorded before the error stay in uploads_ although the reply is a failure.
  if (!err.empty()) return JsonReply::Failure(400, "sync", 1, err);
  return JsonReply::Answer(Json{{"cmd", "sync"},
                                {"deviceID", v.value("deviceID", 0)},
                                {"lastSync", static_cast<int64_t>(std::time(nullptr))},
                                {"/root", rootAnswer}});
}

void FileCloud::chunk(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(req.get_param_value("id"));
  if (it == uploads_.end()) {
    res.status = 404;
    res.set_content("unknown upload", "text/plain");
    return;
  }
  // The refusal counter is only used up by known ids, before the range is read, so a refused chunk
  // leaves the Upload untouched.
  if (failChunks_ > 0) {
    --failChunks_;
    res.status = failStatus_;
    res.set_content(failBody_, "text/plain");
    return;
  }
  long long first = 0, last = 0, total = 0;
  std::string range = req.get_header_value("Content-Range");
  // The range is inclusive: "bytes 0-9999/20000" needs a body of exactly 10000 bytes, and last
  // must lie below total.
  if (std::sscanf(range.c_str(), "bytes %lld-%lld/%lld", &first, &last, &total) != 3 || first < 0 || last < first ||
      last >= total || static_cast<long long>(req.body.size()) != last - first + 1) {
    res.status = 400;
    res.set_content("bad Content-Range: " + range, "text/plain");
    return;
  }
  Upload& u = it->second;
  if (u.total >= 0 && u.total != total) {
    res.status = 400;
    res.set_content("the total changed", "text/plain");
    return;
  }
  u.total = total;
  // A chunk past the current end grows bytes, leaving zero bytes in any gap; resent chunks
  // overwrite in place while received counts them again.
  if (u.bytes.size() < static_cast<size_t>(last + 1)) u.bytes.resize(static_cast<size_t>(last + 1));
  u.bytes.replace(static_cast<size_t>(first), req.body.size(), req.body);
  u.received += static_cast<int64_t>(req.body.size());
  cover(u.covered, first, last + 1);
  // These fields keep the values of the latest chunk.
  u.sessionId = req.get_header_value("Session-Id");
  u.disposition = req.get_header_value("Content-Disposition");
  u.checkHash = req.get_param_value("bl");
  ++u.chunks;
  keepIfWhole(u);
  res.status = 200;
}

// A cloud holds what a full upload delivered whole, known by the digests its request named once
// the bytes bear out the whole-file one; a file named by the same digests is then already there.
void FileCloud::keepIfWhole(const Upload& u) {
  // An absent whole-file digest never makes a file held, and a pair already held is not hashed
  // again; only the whole-file digest is checked against the bytes, the audio digest is kept as
  // named.
  if (u.action != Action::Full || !u.complete() || !u.file.is_object()) return;
  auto digests = digestsOf(u.file);
  if (digests.first.empty() || held_.count(digests)) return;
  if (sha1Hex(u.bytes) == digests.first) held_.insert(std::move(digests));
}

void FileCloud::check(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(req.get_param_value("id"));
  if (it == uploads_.end()) {
    res.status = 404;
    res.set_content("unknown upload", "text/plain");
    return;
  }
  // A check gets the configured reply even while chunk failures are pending, and records its bl as
  // a chunk does.
  it->second.checkHash = req.get_param_value("bl");
  ++it->second.checks;
  res.status = checkStatus_;
  res.set_content(checkBody_, "text/plain");
}

}  // namespace tessor::testing
