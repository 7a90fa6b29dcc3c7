#include "cloud/rarezadozad/sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "cloud/rarezadozad/client.h"
#include "lib/http/http.h"
#include "lib/strings.h"
#include "testing/assert.h"
#include "testing/file_cloud.h"
#include "testing/pki.h"

namespace tessor::rarezadozad {
namespace {

namespace fs = std::filesystem;

File track(const std::string& name) {
  File f;
  f.Path = "/music/" + name;
  f.Name = name;
  f.SHA1 = "AB01";  // written in lower case
  f.DeltaSHA1 = "cd02";
  f.DataSHA1 = "";
  f.ModificationTime = 1700000000;
  f.Size = 4096;
  f.Type = "flac";
  return f;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/rarezadozad_sync_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::string path_;
};

std::string patternBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

std::string shellOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

// A client whose account has the one file-cloud server and the cloud token "ct".
std::unique_ptr<Client> clientOn(testing::FileCloud& cloud) {
  ClientConfig cfg;
  cfg.Device = Device{"aa:bb", "h", 0};
  cfg.AuthServiceURL = "https://127.0.0.1:1";  // no auth service: the device query fails, the data stays
  cfg.CaPem = testing::sharedPki().root().certPem;
  auto c = std::make_unique<Client>(cfg);
  Account a;
  a.Profile.Clouds = {cloud.server()};
  a.Profile.Token = "ct";
  (void)c->SetAccountData(a);
  return c;
}

// ---------------------------------------------------------------- the request

TEST(SyncTree, GoldenBodies) {
  FileTree empty;
  EXPECT_EQ(dumpJson(empty.ToJson()), "{}");

  FileTree onlyFolder;
  onlyFolder.Folders.push_back(Folder{"x", {}, {}});
  EXPECT_EQ(dumpJson(onlyFolder.ToJson()), R"({"/x":{}})");

  FileTree mixed;
  mixed.Files.push_back(track("a.flac"));
  mixed.Folders.push_back(Folder{"b", {}, {}});
  mixed.Folders.push_back(Folder{"A", {track("old.flac")}, {}});
  mixed.Folders.push_back(Folder{"a", {}, {}});
  mixed.Folders.push_back(Folder{"A", {track("new.flac")}, {}});  // replaces the first "A"
  EXPECT_EQ(dumpJson(mixed.ToJson()),
            R"({"/A":{"files":[{"name":"new.flac","sha1":"ab01","deltaSHA1":"cd02","dataSHA1":"","modTime":1700000000,)"
            R"("size":4096,"t":"flac"}]},"/a":{},"/b":{},"files":[{"name":"a.flac","sha1":"ab01","deltaSHA1":"cd02",)"
            R"("dataSHA1":"","modTime":1700000000,"size":4096,"t":"flac"}]})");

  // A Linux file name need not be UTF-8: it goes out with replacement characters.
  FileTree odd;
  odd.Folders.push_back(Folder{"caf\xe9", {track("n\xff.mp3")}, {}});
  std::string text = dumpJson(syncCommand(3, "tok", odd));
  EXPECT_EQ(
      text,
      "{\"deviceID\":3,\"token\":\"tok\",\"lastSync\":0,\"last\":true,\"/root\":{\"/caf\xef\xbf\xbd\":{\"files\":[{"
      "\"name\":\"n\xef\xbf\xbd.mp3\",\"sha1\":\"ab01\",\"deltaSHA1\":\"cd02\",\"dataSHA1\":\"\",\"modTime\":"
      "1700000000,\"size\":4096,\"t\":\"flac\"}]}}}");
}

TEST(SyncTree, TheRequestBodyAsTheFileCloudReceivesIt) {
  testing::FileCloud cloud;
  cloud.start();
  auto client = clientOn(cloud);
  Client& c = *client;

  FileTree tree;
  tree.Folders.push_back(Folder{"Music", {}, {Folder{"Album", {track("01.flac")}, {}}}});
  auto r = c.UploadRequest(tree);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(cloud.json().received("sync")[0].body,
            R"({"sync":{"deviceID":0,"token":"ct","lastSync":0,"last":true,"/root":{"/Music":{"/Album":{"files":[)"
            R"({"name":"01.flac","sha1":"ab01","deltaSHA1":"cd02","dataSHA1":"","modTime":1700000000,"size":4096,)"
            R"("t":"flac"}]}}}}})");
  auto list = r->FileList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].IsFullUpload());
  EXPECT_EQ(list[0].Name, "01.flac");
  EXPECT_EQ(list[0].URL.rfind(cloud.uploads().address() + "/upload?id=", 0), 0u);
}

// ---------------------------------------------------------------- the reply

TEST(SyncReply, ReadsFoldersBelowSlashKeysAndFlattensThem) {
  auto r = UploadResponse::FromJson(Json::parse(R"({
    "cmd": "sync", "deviceID": 4, "lastSync": 1700000000,
    "/root": {
      "id": 1, "count": 2, "size": 30, "lastChange": 1700000001,
      "upload": [{"id": "u1", "name": "a", "url": "h/x?i=1", "onlyCheck": 0, "seek": 0}],
      "/Sub": {
        "delete": [{"id": "d1"}],
        "/Deeper": {"download": [{"id": "w1"}], "upload": [{"id": "u3", "seek": 4096, "onlyCheck": 1}]}
      },
      "download": [{"id": "w0"}],
      "/Second": {"upload": [{"id": "u2", "seek": 4096}]},
      "unknown": "ignored"
    }})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->DeviceID, 4);
  EXPECT_EQ(r->LastSync, Timestamp::FromUnix(1700000000));
  EXPECT_EQ(r->Root.Name, "root");
  EXPECT_EQ(r->Root.LastChange.Unix, 1700000001);
  ASSERT_EQ(r->Root.Folders.size(), 2u);
  EXPECT_EQ(r->Root.Folders[0].Name, "Sub");
  EXPECT_EQ(r->Root.Folders[0].Folders[0].Name, "Deeper");

  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& f : r->FileList()) got.emplace_back(f.ID, f.Action);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{
                     {"u1", 0}, {"w0", 1}, {"d1", 2}, {"u3", 0}, {"w1", 1}, {"u2", 0}}));
  EXPECT_EQ(r->Root.Folders[0].Delete[0].Action, ActionDelete);  // written into the records

  auto list = r->FileList();
  EXPECT_TRUE(list[3].IsOnlyCheck());
  EXPECT_TRUE(list[5].IsMetaUpload());
}

TEST(SyncReply, AnyMemberOfTheWrongKindFailsTheWholeReply) {
  const char* bad[] = {
      R"({"/root":{"lastChange":"1700000000"}})",
      R"({"/root":{"lastChange":null}})",
      R"({"/root":{"lastChange":1.5}})",
      R"({"lastSync":"0"})",
      R"({"/root":{"/x":5}})",
      R"({"/root":{"/x":{"/y":{"upload":[{"seek":"1"}]}}}})",
      R"({"/root":{"upload":{}}})",
      R"({"/root":{"upload":[{"onlyCheck":true}]}})",
      R"({"/root":{"upload":[{"url":7}]}})",
      R"({"/root":{"id":18446744073709551615}})",
      R"({"/root":{"count":2.0}})",
      R"({"deviceID":"4"})",
      R"([1])",
  };
  for (const char* text : bad) {
    auto r = UploadResponse::FromJson(Json::parse(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message().rfind("json: cannot unmarshal ", 0), 0u) << r.error().message();
  }
  auto quoted = UploadResponse::FromJson(Json::parse(R"({"/root":{"lastChange":"1700000000"}})"));
  EXPECT_EQ(quoted.error().message(), "json: cannot unmarshal string into URFolder.lastChange of type Timestamp");
  EXPECT_OK(UploadResponse::FromJson(Json::parse(R"({"/root":{"upload":null,"id":null}})")));
}

TEST(SyncReply, ActionTests) {
  struct Case {
    uint64_t action;
    int64_t onlyCheck, seek;
    bool full, meta, check, download, del;
  } cases[] = {
      {0, 0, 0, true, false, false, false, false},     {0, 0, 4096, false, true, false, false, false},
      {0, 1, 4096, false, false, true, false, false},  {0, 1, 0, false, false, false, false, false},
      {0, 2, 4096, false, false, false, false, false}, {1, 1, 5, false, false, false, true, false},
      {2, 0, 0, false, false, false, false, true},     {3, 0, 0, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    URFile f;
    f.Action = c.action;
    f.OnlyCheck = c.onlyCheck;
    f.Seek = c.seek;
    SCOPED_TRACE(::testing::Message() << c.action << "/" << c.onlyCheck << "/" << c.seek);
    EXPECT_EQ(f.IsFullUpload(), c.full);
    EXPECT_EQ(f.IsMetaUpload(), c.meta);
    EXPECT_EQ(f.IsOnlyCheck(), c.check);
    EXPECT_EQ(f.IsDownload(), c.download);
    EXPECT_EQ(f.IsDelete(), c.del);
  }
}

TEST(SyncUpstream, FoldersListTheirFilesBySelector) {
  auto r = SyncUpstreamResponse::FromJson(Json::parse(R"({
    "cmd": "syncUpstream", "lastFileId": 9, "last": 1, "lastChange": 5,
    "/root": {"upload": [{"id": "u", "modTime": 7}], "delete": [{"id": "d"}],
              "/a": {"download": [{"id": "w"}], "upload": [{"id": "u2"}], "deletedTime": 0},
              "/b": {"deletedTime": -62135596800}}})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const SFolder& root = r->Root;
  auto ids = [](const std::vector<SURFile>& l) {
    std::vector<std::string> out;
    for (auto& f : l) out.push_back(f.ID);
    return out;
  };
  EXPECT_EQ(ids(root.FileList({SURFileDelete, SURFileUpload})), (std::vector<std::string>{"d", "u", "u2"}));
  EXPECT_EQ(ids(root.FileList({SURFileDownload})), (std::vector<std::string>{"w"}));
  EXPECT_TRUE(ids(root.FileList({static_cast<SURFileType>(7)})).empty());
  EXPECT_EQ(root.Upload[0].ModTime->Unix, 7);
  EXPECT_FALSE(root.Upload[0].ModTime == std::nullopt);
  EXPECT_FALSE(root.IsDeleted());
  EXPECT_TRUE(root.Folders[0].IsDeleted());   // 1970 is a time
  EXPECT_FALSE(root.Folders[1].IsDeleted());  // the zero time is not
  EXPECT_EQ(r->LastFileID, 9);
  EXPECT_FALSE(SyncUpstreamResponse::FromJson(Json::parse(R"({"/root":{"/a":{"deletedTime":"x"}}})")).ok());
}

TEST(Timestamp, ReadsOnlyBareIntegers) {
  EXPECT_EQ(Timestamp::FromJson(Json::parse("1700000000"))->Unix, 1700000000);
  EXPECT_EQ(Timestamp::FromJson(Json::parse("-5"))->Unix, -5);
  for (const char* bad : {"\"1700000000\"", "null", "1.0", "1e3", "true", "9223372036854775808"})
    EXPECT_FALSE(Timestamp::FromJson(Json::parse(bad)).ok()) << bad;
  EXPECT_EQ(Timestamp{}.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(dumpJson(Timestamp::FromUnix(12).ToJson()), "12");
}

// ---------------------------------------------------------------- files, check hash, check

TEST(NewFile, NameTypeSizeAndTime) {
  TempDir dir;
  std::string p = dir.write("track.MP3", "12345");
  ::truncate(p.c_str(), 5);
  struct stat st {};
  ::stat(p.c_str(), &st);
  auto f = NewFile(p);
  ASSERT_OK(f);
  EXPECT_EQ(f->Path, p);
  EXPECT_EQ(f->Name, "track.MP3");
  EXPECT_EQ(f->Type, "MP3");
  EXPECT_EQ(f->Size, 5);
  EXPECT_EQ(f->ModificationTime, st.st_mtim.tv_sec);
  EXPECT_TRUE(f->SHA1.empty());
  EXPECT_EQ(NewFile(dir.write("README", ""))->Type, "");
  EXPECT_EQ(NewFile(dir.write("a.b.ogg", ""))->Type, "ogg");
  auto missing = NewFile(p + ".gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
}

TEST(CheckHash, IsTheUpperCaseSha1OfTheWindowAtSeek) {
  TempDir dir;
  std::string p = dir.write("song.flac", patternBytes(5000));
  for (int64_t seek : {0, 1000, 3976}) {
    URFile f;
    f.Path = p;
    f.Seek = seek;
    f.URL = "h:1/upload?id=F1";
    ASSERT_TRUE(AppendCheckHash(f).ok()) << seek;
    // Independently: the window cut out by dd and hashed by sha1sum.
    std::string expected =
        shellOutput(fmt::format("dd if='{}' bs=1 skip={} count=1024 status=none | sha1sum", p, seek)).substr(0, 40);
    expected = strings::asciiUpper(expected);
    EXPECT_EQ(f.URL, "h:1/upload?id=F1&bl=" + expected) << seek;
    EXPECT_TRUE(std::regex_match(f.URL.substr(f.URL.size() - 40), std::regex("[0-9A-F]{40}")));
  }

  URFile shortTail;
  shortTail.Path = p;
  shortTail.Seek = 3977;  // 1023 bytes left
  shortTail.URL = "keep";
  auto eof = AppendCheckHash(shortTail);
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().message(), "EOF");
  EXPECT_EQ(shortTail.URL, "keep");

  URFile missing;
  missing.Path = p + ".gone";
  missing.URL = "keep";
  Status gone = AppendCheckHash(missing);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().is(ErrorDomain::Errno, ENOENT)) << gone.error().message();
  EXPECT_EQ(missing.URL, "keep");
  URFile negative;
  negative.Path = p;
  negative.Seek = -1;
  Status before = AppendCheckHash(negative);
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(before.error().is(ErrorDomain::Errno, EINVAL)) << before.error().message();
  EXPECT_EQ(before.error().message(), "seek " + p + ": " + std::strerror(EINVAL));
}

TEST(CheckRequest, ConfirmsOn200AndReturnsTheBodyOtherwise) {
  testing::FileCloud cloud;
  cloud.start();
  auto client = clientOn(cloud);
  Client& c = *client;
  cloud.plan("song.flac", {testing::FileCloud::Action::OnlyCheck, 1000});

  TempDir dir;
  std::string p = dir.write("song.flac", patternBytes(5000));
  FileTree tree;
  auto nf = NewFile(p);
  ASSERT_OK(nf);
  tree.Folders.push_back(Folder{"Album", {*nf}, {}});
  auto r = c.UploadRequest(tree);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto list = r->FileList();
  ASSERT_EQ(list.size(), 1u);
  URFile entry = list[0];
  ASSERT_TRUE(entry.IsOnlyCheck());
  entry.Path = p;
  ASSERT_OK(AppendCheckHash(entry));
  EXPECT_OK(CheckRequest(entry));
  auto up = cloud.upload(entry.ID);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->checks, 1);
  EXPECT_EQ(up->checkHash, entry.URL.substr(entry.URL.size() - 40));

  cloud.setCheckReply(404, "file is not in the cloud");
  auto refused = CheckRequest(entry);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "file is not in the cloud");

  URFile nowhere;
  nowhere.URL = cloud.uploads().address() + "/nothing-here";
  EXPECT_EQ(CheckRequest(nowhere).error().message(), "");  // 404 with an empty body
  cloud.uploads().stop();
  EXPECT_NE(CheckRequest(entry).error().message().find("GET http://"), std::string::npos);
}

// The stand-in puts chunks together by their range, whatever their order.
TEST(FileCloudStandIn, RebuildsUploadsByteForByte) {
  testing::FileCloud cloud;
  cloud.start();
  auto reply = cloud.json().received();  // nothing yet
  EXPECT_TRUE(reply.empty());
  FileTree tree;
  tree.Files.push_back(track("x.flac"));
  Json sync = syncCommand(0, "t", tree);
  http::Request req;
  req.method = "POST";
  req.url = cloud.json().url() + "/json/";
  req.body = dumpJson(Json{{"sync", sync}});
  req.headers.emplace_back("Content-Type", "application/json");
  req.caPem = testing::sharedPki().root().certPem;
  auto resp = http::Do(req);
  ASSERT_OK(resp);
  auto parsed = UploadResponse::FromJson(Json::parse(resp->body).at("answer"));
  ASSERT_OK(parsed);
  URFile entry = parsed->FileList().at(0);

  const std::string bytes = patternBytes(10000);
  cloud.failChunks(1, 500, "try again");
  for (auto [first, len] : {std::pair{0, 4000}, {4000, 6000}, {0, 4000}}) {
    http::Request chunk;
    chunk.method = "POST";
    chunk.url = "http://" + entry.URL + "&bl=ABC";
    chunk.headers = {{"Content-Type", "application/octet-stream"},
                     {"Session-ID", "sess"},
                     {"Content-Range", fmt::format("bytes {}-{}/{}", first, first + len - 1, bytes.size())}};
    chunk.body = bytes.substr(first, len);
    auto r = http::Do(chunk);
    ASSERT_OK(r);
  }
  auto up = cloud.upload(entry.ID);
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->complete());
  EXPECT_TRUE(up->bytes == bytes);
  EXPECT_EQ(up->chunks, 2);  // the first attempt was refused
  EXPECT_EQ(up->sessionId, "sess");
  EXPECT_EQ(up->checkHash, "ABC");
}

}  // namespace
}  // namespace tessor::rarezadozad
