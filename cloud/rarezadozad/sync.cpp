/*
 * Builds the JSON of the "sync" request from a local file tree, and reads the file cloud's "sync"
 * and "syncUpstream" replies into folder trees. Each folder reader takes its scalar members and
 * its upload, download and delete lists through the jsonread helpers. It then recurses into the
 * members whose keys start with "/" as sub-folders. foldersFiles flattens a sync reply into one
 * entry list and tags each entry in the tree with the action of the list it came from.
 * AppendCheckHash extends an entry's URL with a digest of the local file's data at Seek, and
 * CheckRequest GETs the URL as it stands.
 */
#include "cloud/rarezadozad/sync.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "cloud/rarezadozad/client.h"
#include "cloud/rarezadozad/jsonread.h"
#include "lib/http/http.h"
#include "platform/fs.h"

namespace tessor::rarezadozad {

namespace jr = jsonread;

namespace {

// Only 'A' to 'F' change and every other character stays as it is, so ToJson sends digests in
// lower case however they were stored.
std::string lowerHex(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// One level of the tree: folder members ("/" + name) and "files", in ascending byte order.
Json levelJson(const std::vector<File>& files, const std::vector<Folder>& folders) {
  // A later folder with the same name overwrites an earlier one. Every "/" key sorts before
  // "files" because '/' is below 'f', and "/B" sorts before "/a".
  std::map<std::string, Json> members;  // std::string orders by bytes
  for (const auto& f : folders) members["/" + f.Name] = levelJson(f.Files, f.Folders);
  // An empty file list leaves out the "files" key entirely.
  if (!files.empty()) {
    Json list = Json::array();
    for (const auto& f : files) list.push_back(f.ToJson());
    members["files"] = std::move(list);
  }
  // A level with no folders and no files still comes out as {}.
  Json out = Json::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

// Present and not a bare integer fails; missing leaves the field.
Status getTimestamp(const Json& obj, const char* key, std::string_view record, Timestamp& out) {
  // Unlike the jsonread getters, this does not skip null: "lastChange": null reaches FromJson and
  // fails.
  auto it = obj.find(key);
  if (it == obj.end()) return Status::Ok();
  auto t = Timestamp::FromJson(*it);
  // The error text from FromJson is dropped. The mismatch names the place instead, e.g. "cannot
  // unmarshal string into SURFile.lastChange of type Timestamp".
  if (!t.ok()) return jr::mismatch(*it, jr::place(record, key), "Timestamp");
  out = *t;
  return Status::Ok();
}

Status getOptTimestamp(const Json& obj, const char* key, std::string_view record, std::optional<Timestamp>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Status::Ok();
  // Reading into a local keeps out empty when the value fails.
  Timestamp t;
  TRY(getTimestamp(obj, key, record, t));
  out = t;
  return Status::Ok();
}

Status readURFile(const Json& j, const std::string& where, URFile& f) {
  // A null element is accepted, so the list gets a default entry.
  if (!j.is_object()) {
    if (j.is_null()) return Status::Ok();
    return jr::mismatch(j, where, "URFile");
  }
  // Member places are always "URFile.<key>", whichever list the entry stood in.
  TRY(jr::getInt(j, "onlyCheck", "URFile", f.OnlyCheck));
  TRY(jr::getInt(j, "seek", "URFile", f.Seek));
  TRY(jr::getString(j, "id", "URFile", f.ID));
  TRY(jr::getString(j, "name", "URFile", f.Name));
  TRY(jr::getString(j, "url", "URFile", f.URL));
  return Status::Ok();
}

Status readSURFile(const Json& j, const std::string& where, SURFile& f) {
  if (!j.is_object()) {
    if (j.is_null()) return Status::Ok();
    return jr::mismatch(j, where, "SURFile");
  }
  TRY(jr::getString(j, "id", "SURFile", f.ID));
  TRY(jr::getString(j, "name", "SURFile", f.Name));
  TRY(jr::getInt(j, "size", "SURFile", f.Size));
  TRY(getTimestamp(j, "lastChange", "SURFile", f.LastChange));
  TRY(getOptTimestamp(j, "modTime", "SURFile", f.ModTime));
  TRY(jr::getString(j, "sha1", "SURFile", f.SHA1));
  TRY(jr::getString(j, "deltaSHA1", "SURFile", f.DeltaSHA1));
  TRY(jr::getString(j, "dataSHA1", "SURFile", f.DataSHA1));
  TRY(jr::getString(j, "url", "SURFile", f.URL));
  return Status::Ok();
}

// The members whose keys begin with "/" are sub-folders, read by `read`, in document order.
template <typename F>
Status readSubFolders(const Json& j, const std::string& record, std::vector<F>& out,
                      Result<F> (*read)(const Json&, std::string)) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    // Keys such as "files" or "id" are skipped. A bare "/" key gives a sub-folder with an empty
    // name.
    if (key.empty() || key[0] != '/') continue;
    // A null sub-folder also fails here, although FromJson itself accepts null. Example message:
    // "cannot unmarshal array into URFolder folder "/a" of type URFolder".
    if (!it->is_object()) return jr::mismatch(*it, fmt::format("{} folder \"{}\"", record, key), record);
    // The sub-folder's name is its key without the leading "/", and its errors pass straight up.
    ASSIGN_OR_RETURN(auto sub, read(*it, key.substr(1)));
    out.push_back(std::move(sub));
  }
  return Status::Ok();
}

}  // namespace

Result<Timestamp> Timestamp::FromJson(const Json& j) {
  // Only a bare decimal integer: nlohmann reads "1.0" and "1e3" as floats, which fail here.
  int64_t v = 0;
  // Strings, bools, null and integers above INT64_MAX fail as well; "5" quoted gives "Timestamp:
  // \"5\" is not Unix seconds".
  if (!jr::readInt(j, "Timestamp", v).ok()) return Error(fmt::format("Timestamp: {} is not Unix seconds", j.dump()));
  return Timestamp{v};
}

Json File::ToJson() const {
  return Json{{"name", Name},
              {"sha1", lowerHex(SHA1)},
              {"deltaSHA1", lowerHex(DeltaSHA1)},
              {"dataSHA1", lowerHex(DataSHA1)},
              {"modTime", ModificationTime},
              {"size", Size},
              {"t", Type}};
}

Json FileTree::ToJson() const { return levelJson(Files, Folders); }

Json syncCommand(uint64_t deviceID, const std::string& token, const FileTree& tree) {
  Json cmd = Json::object();
  cmd["deviceID"] = deviceID;
  cmd["token"] = token;
  // Every request sends lastSync as 0 and last as true, with the whole tree under "/root".
  cmd["lastSync"] = 0;
  cmd["last"] = true;
  cmd["/root"] = tree.ToJson();
  return cmd;
}

Result<URFolder> URFolder::FromJson(const Json& j, std::string name) {
  URFolder f;
  f.Name = std::move(name);
  // A null folder comes back empty but keeps its name.
  if (j.is_null()) return f;
  if (!j.is_object()) return jr::mismatch(j, "URFolder", "URFolder");
  TRY(jr::getInt(j, "id", "URFolder", f.ID));
  TRY(jr::getInt(j, "count", "URFolder", f.Count));
  TRY(jr::getInt(j, "size", "URFolder", f.Size));
  TRY(getTimestamp(j, "lastChange", "URFolder", f.LastChange));
  // A wrong kind in any list, or in any entry of a list, fails the whole folder.
  TRY(jr::getList<URFile>(j, "upload", "URFolder", f.Upload, readURFile));
  TRY(jr::getList<URFile>(j, "download", "URFolder", f.Download, readURFile));
  TRY(jr::getList<URFile>(j, "delete", "URFolder", f.Delete, readURFile));
  TRY(readSubFolders<URFolder>(j, "URFolder", f.Folders, &URFolder::FromJson));
  return f;
}

std::vector<URFile> foldersFiles(std::vector<URFolder>& folders) {
  std::vector<URFile> out;
  for (auto& folder : folders) {
    // The lists are visited in the fixed order upload, download, delete.
    for (auto* list : {&folder.Upload, &folder.Download, &folder.Delete}) {
      // The action comes from which list the pointer matches, not from any member of the entry.
      uint64_t action = list == &folder.Upload     ? ActionUpload
                        : list == &folder.Download ? ActionDownload
                                                   : ActionDelete;
      for (auto& e : *list) {
        // The tag is written into the tree record before the copy, so the tree keeps it too.
        e.Action = action;
        out.push_back(e);
      }
    }
    // Depth first: if root uploads [a] and its sub-folder deletes [b], the result is [a (upload),
    // b (delete)].
    auto below = foldersFiles(folder.Folders);
    out.insert(out.end(), below.begin(), below.end());
  }
  return out;
}

std::vector<URFile> UploadResponse::FileList() {
  // foldersFiles takes a vector, so Root is copied into a one-element vector and then moved back,
  // which carries the written tags into Root.
  std::vector<URFolder> root{Root};
  auto list = foldersFiles(root);
  Root = std::move(root.front());
  return list;
}

Result<UploadResponse> UploadResponse::FromJson(const Json& j) {
  UploadResponse r;
  TRY(jr::asObject(j, "uploadResponse"));
  // Root.Name is set only after this point, so a null reply leaves it empty.
  if (j.is_null()) return r;
  TRY(jr::getString(j, "cmd", "uploadResponse", r.Cmd));
  TRY(jr::getInt(j, "deviceID", "uploadResponse", r.DeviceID));
  TRY(getTimestamp(j, "lastSync", "uploadResponse", r.LastSync));
  r.Root.Name = "root";
  // This uses find rather than member, so a null "/root" reaches URFolder::FromJson and gives an
  // empty folder named "root".
  if (auto it = j.find("/root"); it != j.end()) {
    ASSIGN_OR_RETURN(auto root, URFolder::FromJson(*it, "root"));
    r.Root = std::move(root);
  }
  return r;
}

Result<SFolder> SFolder::FromJson(const Json& j, std::string name) {
  SFolder f;
  f.Name = std::move(name);
  if (j.is_null()) return f;
  if (!j.is_object()) return jr::mismatch(j, "SFolder", "SFolder");
  TRY(jr::getInt(j, "id", "SFolder", f.ID));
  TRY(jr::getInt(j, "count", "SFolder", f.Count));
  TRY(jr::getInt(j, "size", "SFolder", f.Size));
  TRY(getTimestamp(j, "lastChange", "SFolder", f.LastChange));
  TRY(getOptTimestamp(j, "deletedTime", "SFolder", f.DeletedTime));
  TRY(jr::getList<SURFile>(j, "delete", "SFolder", f.Delete, readSURFile));
  TRY(jr::getList<SURFile>(j, "download", "SFolder", f.Download, readSURFile));
  TRY(jr::getList<SURFile>(j, "upload", "SFolder", f.Upload, readSURFile));
  TRY(readSubFolders<SFolder>(j, "SFolder", f.Folders, &SFolder::FromJson));
  return f;
}

std::vector<SURFile> SFolder::FileList(std::initializer_list<SURFileType> types) const {
  std::vector<SURFile> out;
  for (SURFileType t : types) {
    // Selectors are applied in the order given: {SURFileDelete, SURFileUpload} lists a folder's
    // deletes before its uploads. An empty selector list yields nothing at any depth.
    const std::vector<SURFile>* list = t == SURFileUpload     ? &Upload
                                       : t == SURFileDownload ? &Download
                                       : t == SURFileDelete   ? &Delete
                                                              : nullptr;
    if (list) out.insert(out.end(), list->begin(), list->end());
  }
  for (const auto& sub : Folders) {
    auto below = sub.FileList(types);
    out.insert(out.end(), below.begin(), below.end());
  }
  return out;
}

Result<SyncUpstreamResponse> SyncUpstreamResponse::FromJson(const Json& j) {
  SyncUpstreamResponse r;
  TRY(jr::asObject(j, "syncUpstreamResponse"));
  // The name is set before the null check, so a null reply still has a root named "root".
  r.Root.Name = "root";
  if (j.is_null()) return r;
  TRY(jr::getString(j, "cmd", "syncUpstreamResponse", r.Cmd));
  TRY(jr::getInt(j, "deviceID", "syncUpstreamResponse", r.DeviceID));
  if (auto it = j.find("/root"); it != j.end()) {
    ASSIGN_OR_RETURN(auto root, SFolder::FromJson(*it, "root"));
    r.Root = std::move(root);
  }
  // The members are read in this order, so when several are wrong, the error reported is the first
  // one in it.
  TRY(getTimestamp(j, "lastChange", "syncUpstreamResponse", r.LastChange));
  TRY(jr::getInt(j, "lastFileId", "syncUpstreamResponse", r.LastFileID));
  TRY(jr::getInt(j, "last", "syncUpstreamResponse", r.Last));
  return r;
}

Result<File> NewFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so size and time describe the target.
  if (::stat(path.c_str(), &st) != 0) return platform::errnoError("stat", path);
  File f;
  f.Path = path;
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.size() > 1) base = std::string(platform::baseName(base));
  f.Name = base;
  // The extension's leading dot is dropped, so "song.MP3" gets the type "MP3".
  if (std::string_view ext = platform::extension(base); !ext.empty()) f.Type = ext.substr(1);
  // Only whole seconds are kept; the nanoseconds of st_mtim are dropped.
  f.ModificationTime = static_cast<int64_t>(st.st_mtim.tv_sec);
  f.Size = static_cast<int64_t>(st.st_size);
  return f;
}

Status AppendCheckHash(URFile& file) {
  platform::UniqueFd fd(::open(file.Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return platform::errnoError("open", file.Path);
  // A negative Seek is reported as EINVAL without calling lseek; an lseek failure reports its own
  // errno.
  if (file.Seek < 0 || ::lseek(fd.get(), static_cast<off_t>(file.Seek), SEEK_SET) < 0)
    return platform::errnoError("seek", file.Path, file.Seek < 0 ? EINVAL : errno);
  unsigned char buf[kCheckHashWindow];
  size_t got = 0;
  // read may return fewer bytes than asked, so the loop continues until the window is full, and
  // EINTR retries.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::errnoError("read", file.Path);
    }
    // Example: Seek 0 on a 500-byte file hits the end before 1024 bytes, so the result is the
    // "EOF" error and URL is unchanged.
    if (n == 0) return Error("EOF", ErrorDomain::Own, kCheckHashEOF);
    got += static_cast<size_t>(n);
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(buf, sizeof buf, digest);
  std::string hex;
  // This produces 40 upper-case hex characters, unlike the lower-case digests ToJson sends.
  for (unsigned char b : digest) hex += fmt::format("{:02X}", b);
  file.URL += "&bl=" + hex;
  return Status::Ok();
}

Status CheckRequest(const URFile& file) {
  http::Request req;
  req.method = "GET";
  // URL is stored without a scheme, so plain http is prepended.
  req.url = "http://" + file.URL;
  ASSIGN_OR_RETURN(auto resp, http::Do(req));
  // Any other status, including other 2xx codes, becomes an error carrying the body as text and
  // the status as its code.
  if (resp.status == 200) return Status::Ok();
  return Error(resp.body, ErrorDomain::Http, static_cast<int>(resp.status));
}

}  // namespace tessor::rarezadozad
