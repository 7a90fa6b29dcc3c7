#pragma once
// What the file cloud is told about a file and what it answers: the local tree of the "sync"
// operation, the reply's folder tree with its file entries and their actions, the check hash and
// the check request, and the folder tree of the "syncUpstream" answer.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "cloud/timefmt.h"
#include "lib/json.h"

namespace tessor::rarezadozad {

// A time whose JSON form is a bare decimal integer of Unix seconds. Reading accepts nothing else
// (a quoted string, null or a fraction fails).
struct Timestamp {
  int64_t Unix = cloud::kZeroTimeUnix;  // the zero time unless set

  static Timestamp FromUnix(int64_t seconds) { return Timestamp{seconds}; }
  bool IsZero() const { return Unix == cloud::kZeroTimeUnix; }
  std::chrono::sys_seconds Time() const { return std::chrono::sys_seconds(std::chrono::seconds(Unix)); }
  std::string RFC3339() const { return cloud::formatRFC3339(cloud::UnixTime{Unix, 0}); }
  Json ToJson() const { return Unix; }
  static Result<Timestamp> FromJson(const Json& j);
  bool operator==(const Timestamp&) const = default;
};

// A local file as the file cloud sees it. Path is never written.
struct File {
  std::string Path;
  std::string Name;              // "name": base name
  std::string SHA1;              // "sha1": whole file, hex
  std::string DeltaSHA1;         // "deltaSHA1": tag part, hex
  std::string DataSHA1;          // "dataSHA1": audio part, hex
  int64_t ModificationTime = 0;  // "modTime": Unix seconds
  int64_t Size = 0;              // "size"
  std::string Type;              // "t": extension without its dot, case kept

  // Members in the order name, sha1, deltaSHA1, dataSHA1, modTime, size, t; digests in lower case.
  Json ToJson() const;
};

struct Folder {
  std::string Name;
  std::vector<File> Files;
  std::vector<Folder> Folders;
};

struct FileTree {
  std::vector<File> Files;  // the top level
  std::vector<Folder> Folders;

  // One object per level: "/" + name for each folder (a later folder of the same name replaces an
  // earlier one), then "files" when there are any, all in ascending byte order of the keys.
  Json ToJson() const;
};

// The value of the "sync" operation.
Json syncCommand(uint64_t deviceID, const std::string& token, const FileTree& tree);

enum ActionKind : uint64_t { ActionUpload = 0, ActionDownload = 1, ActionDelete = 2 };

// One file entry of the sync answer.
struct URFile {
  int64_t OnlyCheck = 0;  // "onlyCheck"
  int64_t Seek = 0;       // "seek": where the cloud wants the data to start (0: the whole file)
  std::string ID;         // "id"
  std::string Name;       // "name"
  std::string URL;        // "url": the upload address without its scheme
  uint64_t Action = 0;    // from the list the entry stood in
  std::string Path;       // the local path, set by the caller

  bool IsFullUpload() const { return Action == ActionUpload && OnlyCheck == 0 && Seek == 0; }
  bool IsMetaUpload() const { return Action == ActionUpload && OnlyCheck == 0 && Seek != 0; }
  bool IsOnlyCheck() const { return Action == ActionUpload && OnlyCheck == 1 && Seek != 0; }
  bool IsDownload() const { return Action == ActionDownload; }
  bool IsDelete() const { return Action == ActionDelete; }
};

// One folder of the sync answer; sub-folders are the members whose keys begin with "/".
struct URFolder {
  int64_t ID = 0;                // "id"
  int64_t Count = 0;             // "count"
  int64_t Size = 0;              // "size"
  Timestamp LastChange;          // "lastChange"
  std::vector<URFile> Upload;    // "upload"
  std::vector<URFile> Download;  // "download"
  std::vector<URFile> Delete;    // "delete"
  std::string Name;
  std::vector<URFolder> Folders;  // in document order

  // Any member of the wrong kind, here or below, fails the whole folder.
  static Result<URFolder> FromJson(const Json& j, std::string name);
};
using URRootFolder = URFolder;  // read from "/root", named "root"

// The entries of the folders and of all folders below them: per folder its upload entries, then
// download, then delete, each in reply order, then its sub-folders. The Action of each entry is
// written into the records, and the list holds copies of them.
std::vector<URFile> foldersFiles(std::vector<URFolder>& folders);

// The answer of "sync".
struct UploadResponse {
  std::string Cmd;       // "cmd"
  int64_t DeviceID = 0;  // "deviceID"
  Timestamp LastSync;    // "lastSync"
  URRootFolder Root;     // "/root"

  std::vector<URFile> FileList();
  static Result<UploadResponse> FromJson(const Json& j);
};

// The "syncUpstream" answer (never asked for by the uploader).
enum SURFileType : uint8_t { SURFileUpload = 0, SURFileDownload = 1, SURFileDelete = 2 };

struct SURFile {
  std::string ID;                    // "id"
  std::string Name;                  // "name"
  int64_t Size = 0;                  // "size"
  Timestamp LastChange;              // "lastChange"
  std::optional<Timestamp> ModTime;  // "modTime"
  std::string SHA1;                  // "sha1"
  std::string DeltaSHA1;             // "deltaSHA1"
  std::string DataSHA1;              // "dataSHA1"
  std::string URL;                   // "url"
};

struct SFolder {
  int64_t ID = 0;
  int64_t Count = 0;
  int64_t Size = 0;
  Timestamp LastChange;
  std::optional<Timestamp> DeletedTime;  // "deletedTime"
  std::vector<SURFile> Delete;
  std::vector<SURFile> Download;
  std::vector<SURFile> Upload;
  std::string Name;
  std::vector<SFolder> Folders;

  // The entries of the given kinds of this folder, then of each sub-folder; an unknown selector
  // adds nothing.
  std::vector<SURFile> FileList(std::initializer_list<SURFileType> types) const;
  bool IsDeleted() const { return DeletedTime && !DeletedTime->IsZero(); }
  static Result<SFolder> FromJson(const Json& j, std::string name);
};
using SRootFolder = SFolder;

struct SyncUpstreamResponse {
  std::string Cmd;
  int64_t DeviceID = 0;
  SRootFolder Root;  // "/root"
  Timestamp LastChange;
  int64_t LastFileID = 0;  // "lastFileId"
  int64_t Last = 0;
  static Result<SyncUpstreamResponse> FromJson(const Json& j);
};

// The file at `path` by name, modification time, size and extension; digests empty.
Result<File> NewFile(const std::string& path);

// Bytes of the file, from Seek on, that the check hash covers.
inline constexpr size_t kCheckHashWindow = 1024;

// The code (ErrorDomain::Own) of AppendCheckHash's "EOF".
inline constexpr int kCheckHashEOF = 1;

// Appends "&bl=" and the upper-case hex SHA-1 of the kCheckHashWindow bytes at Seek of the file
// at Path to URL. Fewer bytes there: the error "EOF" with the code kCheckHashEOF. URL changes
// only on success.
Status AppendCheckHash(URFile& file);

// GETs "http://" + URL. Status 200: confirmed; another status: an error whose text is the body.
Status CheckRequest(const URFile& file);

}  // namespace tessor::rarezadozad
