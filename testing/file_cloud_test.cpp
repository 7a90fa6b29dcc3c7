#include "testing/file_cloud.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cctype>
#include <string>

#include "lib/http/http.h"
#include "testing/pki.h"

namespace tessor::testing {
namespace {

std::string sha1Hex(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// How the stand-in answered one file: the list its entry stood in ("upload", "download",
// "delete") and the entry.
struct Answer {
  std::string list;
  Json entry;
};

// The sync request of one file in the folder A, named by its digests, as the client sends it.
Answer sync(FileCloud& cloud, const std::string& name, const std::string& sha1, const std::string& dataSHA1,
            size_t size) {
  Json file = {{"name", name}, {"sha1", sha1}, {"deltaSHA1", "00"}, {"dataSHA1", dataSHA1},
               {"modTime", 0}, {"size", size}, {"t", "flac"}};
  Json body = {{"sync",
                {{"deviceID", 0},
                 {"token", "t"},
                 {"lastSync", 0},
                 {"last", true},
                 {"/root", {{"/A", {{"files", Json::array({file})}}}}}}}};
  http::Request req;
  req.method = "POST";
  req.url = cloud.json().url() + "/json/";
  req.body = body.dump();
  req.headers.emplace_back("Content-Type", "application/json");
  req.caPem = sharedPki().root().certPem;
  auto resp = http::Do(req);
  if (!resp.ok() || resp->status != 200) {
    ADD_FAILURE() << "sync: " << (resp.ok() ? resp->body : resp.error().message());
    return {};
  }
  const Json reply = Json::parse(resp->body);
  const Json& folder = reply.at("answer").at("/root").at("/A");
  Answer out;
  for (const char* list : {"upload", "download", "delete"}) {
    for (const auto& e : folder.at(list)) {
      EXPECT_TRUE(out.list.empty()) << "one entry for the one file";
      out = {list, e};
    }
  }
  return out;
}

// Sends bytes [first, first + len) of `bytes` as one chunk to the entry's upload address.
void sendChunk(const Answer& a, const std::string& bytes, size_t first, size_t len) {
  http::Request chunk;
  chunk.method = "POST";
  chunk.url = "http://" + a.entry.value("url", "") + "&bl=ABC";
  chunk.headers = {{"Content-Type", "application/octet-stream"},
                   {"Session-ID", "sess"},
                   {"Content-Range", fmt::format("bytes {}-{}/{}", first, first + len - 1, bytes.size())}};
  chunk.body = bytes.substr(first, len);
  auto r = http::Do(chunk);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200) << r->body;
}

std::string audioFile() {
  std::string bytes = "fLaC";
  for (int i = 0; bytes.size() < 20000; ++i) bytes += static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// What the cloud answers for a file it was sent before depends on how it arrived: only a full
// upload that delivered every byte, and bytes that bear out the whole-file digest it was named by,
// leave the file held.
TEST(FileCloudHolds, OnlyAFileDeliveredWholeIsAlreadyThere) {
  const std::string bytes = audioFile();
  const std::string whole = sha1Hex(bytes);
  struct Case {
    const char* what;
    std::optional<FileCloud::Plan> plan;  // for the delivery; none: the cloud's own choice
    std::string claimed;                  // the whole-file digest the delivery's sync names
    size_t sent;                          // bytes delivered from the start
    bool held;
  };
  const Case cases[] = {
      {"every byte of a full upload", std::nullopt, whole, bytes.size(), true},
      {"a full upload stopped short", std::nullopt, whole, bytes.size() / 2, false},
      {"bytes of another file than named", std::nullopt, sha1Hex(bytes + "x"), bytes.size(), false},
      {"a metadata-only upload", FileCloud::Plan{FileCloud::Action::Meta, 4096}, whole, bytes.size(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileCloud cloud;
    cloud.answerHeld();
    cloud.start();
    if (c.plan) cloud.plan("first.flac", *c.plan);
    Answer first = sync(cloud, "first.flac", c.claimed, "da7a", bytes.size());
    ASSERT_EQ(first.list, "upload");
    sendChunk(first, bytes, 0, c.sent / 2);
    sendChunk(first, bytes, c.sent / 2, c.sent - c.sent / 2);

    // Named by the same digests later (a fresh task after a kill, or a copy elsewhere).
    Answer again = sync(cloud, "again.flac", c.claimed, "da7a", bytes.size());
    EXPECT_EQ(again.list, c.held ? "download" : "upload");
    EXPECT_EQ(again.entry.value("seek", -1), 0);
    auto up = cloud.upload(again.entry.value("id", ""));
    ASSERT_TRUE(up);
    EXPECT_EQ(up->action, c.held ? FileCloud::Action::Exists : FileCloud::Action::Full);
  }
}

// A held file is known by both digests the request names; a test's plan for a name still decides,
// and with the answer off every file goes whole.
TEST(FileCloudHolds, TheSameWholeAndAudioDigestsAndNoPlanMakeAFileAlreadyThere) {
  const std::string bytes = audioFile();
  const std::string whole = sha1Hex(bytes), other = sha1Hex(bytes + "x");
  FileCloud cloud;
  cloud.answerHeld();
  cloud.start();
  Answer first = sync(cloud, "first.flac", whole, "da7a", bytes.size());
  ASSERT_EQ(first.list, "upload");
  sendChunk(first, bytes, 0, bytes.size());
  cloud.plan("forced.flac", {FileCloud::Action::Full});
  cloud.plan("checked.flac", {FileCloud::Action::OnlyCheck, 4096});

  struct Case {
    const char* name;
    std::string sha1, dataSHA1;
    std::string list;
    int64_t onlyCheck;
  };
  const Case cases[] = {
      {"again.flac", whole, "da7a", "download", 0},
      {"again.flac", upper(whole), "DA7A", "download", 0},  // hex digits in either case
      {"again.flac", whole, "da7b", "upload", 0},           // other audio under the same whole digest
      {"again.flac", other, "da7a", "upload", 0},           // the same audio, other tags
      {"again.flac", "", "", "upload", 0},
      {"forced.flac", whole, "da7a", "upload", 0},
      {"checked.flac", whole, "da7a", "upload", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.sha1 + " " + c.dataSHA1);
    Answer a = sync(cloud, c.name, c.sha1, c.dataSHA1, bytes.size());
    EXPECT_EQ(a.list, c.list);
    EXPECT_EQ(a.entry.value("onlyCheck", -1), c.onlyCheck);
  }
  cloud.answerHeld(false);
  EXPECT_EQ(sync(cloud, "again.flac", whole, "da7a", bytes.size()).list, "upload") << "off: every file goes whole";
}

}  // namespace
}  // namespace tessor::testing
