/*
 * Tests of the update client: tables for archiveFileName and parseRelease, then a fixture that
 * runs a Client against a local release service in a temporary data directory, covering check,
 * downloadArch, extractUpdater and the start-up step Update, and a manual-clock test of how Checks
 * spaces its runs. The fixture's Config points the client at a registered zip file system that
 * carries an updater entry, and its hand-over records each call instead of starting anything. Most
 * cases clear `updates` first, so namesIn can show every file a case leaves behind.
 */
#include "app/update/update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "app/fileserver.h"
#include "lib/log.h"
#include "lib/manual_clock.h"
#include "platform/fs.h"
#include "testing/assert.h"
#include "testing/bounds.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/release_service.h"
#include "testing/silent_peer.h"
#include "testing/update_signing.h"
#include "testing/zip_writer.h"
#include "updater/integrity.h"
#include "updater/marker.h"

namespace tessor::app::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::zipFile;

// Parent folders are created because several cases stage files after `updates` was removed;
// truncation keeps an earlier, longer file from leaving its tail. The stream is a temporary, so
// the file is closed before the next statement reads it.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Errors go to `ec`, so a missing directory gives an empty list instead of throwing. Sorting makes
// the comparisons independent of directory order; ".update" sorts before "tessoruploader-…"
// because '.' comes before letters.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ArchiveFileName, ContentDispositionAndReservedNames) {
  struct Case {
    std::string header;
    std::optional<std::string> name;  // nothing: refused
  };
  // As the table shows, a UTF-8 filename* wins over filename whichever comes first, while beside
  // the ISO-8859-1 one the plain filename is returned; a repeated filename and a bad or cut-off
  // percent escape are refused.
  const Case cases[] = {
      {R"(attachment; filename="tessoruploader-0.3.1.zip")", "tessoruploader-0.3.1.zip"},
      {"attachment; filename=plain.zip", "plain.zip"},
      {"attachment;filename=plain.zip;", "plain.zip"},
      {R"(ATTACHMENT; FileName="upper.zip")", "upper.zip"},
      {R"(attachment; size=12; filename="after.zip")", "after.zip"},
      {R"(attachment; filename="quote\"d.zip")", "quote\"d.zip"},
      {"attachment; filename*=UTF-8''na%C3%AFve.zip", "na\xc3\xafve.zip"},
      {R"(attachment; filename="fallback.zip"; filename*=utf-8''better.zip)", "better.zip"},
      {R"(attachment; filename*=ISO-8859-1''latin.zip; filename="plain.zip")", "plain.zip"},
      // Folder parts are dropped: only the last element names the file in `updates`.
      {R"(attachment; filename="../../etc/passwd")", "passwd"},
      {R"(attachment; filename="/abs/path/a.zip")", "a.zip"},
      {R"(attachment; filename="..\\..\\win.zip")", "win.zip"},
      {"attachment; filename*=UTF-8''..%2F..%2Fenc.zip", "enc.zip"},
      // Refused: nothing to go by.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"attachment", std::nullopt},
      {"; filename=x.zip", std::nullopt},
      {R"(attachment; filename="")", std::nullopt},
      {R"(attachment; filename="unterminated.zip)", std::nullopt},
      {"attachment; filename=", std::nullopt},
      {"attachment; filename x.zip", std::nullopt},
      {R"(attachment; filename="a.zip"; filename="b.zip")", std::nullopt},
      {"attachment; filename*=UTF-8''bad%zz.zip", std::nullopt},
      {"attachment; filename*=UTF-8''cut%4", std::nullopt},
      // Refused: names that reduce to nothing, ".", "..".
      {R"(attachment; filename=".")", std::nullopt},
      {R"(attachment; filename="..")", std::nullopt},
      {R"(attachment; filename="a/..")", std::nullopt},
      {R"(attachment; filename="dir/")", std::nullopt},
      {R"(attachment; filename="dir\\")", std::nullopt},
      // Refused: control bytes.
      {"attachment; filename=\"tab\tin.zip\"", std::nullopt},
      {"attachment; filename*=UTF-8''new%0Aline.zip", std::nullopt},
      {"attachment; filename*=UTF-8''nul%00.zip", std::nullopt},
      {"attachment; filename*=UTF-8''del%7F.zip", std::nullopt},
      // Refused: the names the client keeps for itself in `updates`.
      {R"(attachment; filename=".update")", std::nullopt},
      {R"(attachment; filename=".update.failed")", std::nullopt},
      {R"(attachment; filename="x/.download-123456")", std::nullopt},
      {R"(attachment; filename=".hidden.zip")", std::nullopt},
      {R"(attachment; filename="updater")", std::nullopt},
      {R"(attachment; filename="../updater")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto name = archiveFileName(c.header);
    if (c.name) {
      ASSERT_OK(name);
      EXPECT_EQ(*name, *c.name);
    } else {
      // The streamed value is only evaluated when the assertion fails, which is when a name came
      // back, so `*name` is read only when there is one.
      ASSERT_FALSE(name.ok()) << *name;
      EXPECT_TRUE(name.error().is(ErrorDomain::Own, kBadFileName)) << name.error().message();
    }
  }
}

TEST(Release, JsonFieldsMissingKeysAndWrongKinds) {
  // The unknown "extra" key is ignored rather than refused.
  auto r = parseRelease(R"({"channel":"beta","app_id":"tessoruploader","app_name":"Tessor Uploader",
      "app_version":"0.3.1","date":"2026-12-01T10:00:00Z","url":"https://r/dl","notes":"n","published":true,
      "sha256":"ab","signature":"c2ln","extra":[1,2]})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Channel, "beta");
  EXPECT_EQ(r->AppID, "tessoruploader");
  EXPECT_EQ(r->AppName, "Tessor Uploader");
  EXPECT_EQ(r->AppVersion.String(), "0.3.1");
  EXPECT_EQ(r->Date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(r->URL, "https://r/dl");
  EXPECT_EQ(r->Notes, "n");
  EXPECT_TRUE(r->Published);
  EXPECT_EQ(r->Sha256, "ab");
  EXPECT_EQ(r->Signature, "c2ln");
  // 22 bytes with no separators: the 14 bytes of AppID, the 4 of the channel, then the 4 version
  // bytes.
  std::vector<uint8_t> expected = {
      't', 'e', 's', 's', 'o', 'r', 'u', 'p',  'l',  'o',  'a',
      'd', 'e', 'r', 'b', 'e', 't', 'a', 0xb9, 0x0b, 0x00, 0x00};  // 3001, least significant first
  EXPECT_EQ(r->Key(), expected);

  // Null keys leave their defaults: version 0.0.0, an empty URL and Published false.
  auto empty = parseRelease(R"({"app_version":null,"url":null})");
  ASSERT_OK(empty);
  EXPECT_EQ(empty->AppVersion.String(), "0.0.0");
  EXPECT_EQ(empty->URL, "");
  EXPECT_FALSE(empty->Published);
  // A leading "v" and the pre-release part are dropped, so "v1.2.3-beta" reads as 1.2.3.
  auto prefixed = parseRelease(R"({"app_version":"v1.2.3-beta"})");
  ASSERT_OK(prefixed);
  EXPECT_EQ(prefixed->AppVersion.String(), "1.2.3");

  // Empty text, JSON that is not an object, fields of the wrong kind and 100000 nested brackets
  // must each give an error, the last without running out of stack.
  for (const std::string& bad : std::vector<std::string>{
           "", "not json", "[]", "\"text\"", R"({"published":"yes"})", R"({"url":5})", R"({"app_version":{"major":1}})",
           R"({"sha256":["a"]})", std::string(100000, '[') + std::string(100000, ']')}) {
    // The first 40 bytes are enough to tell which input failed without printing the deep-nesting
    // case whole.
    EXPECT_FALSE(parseRelease(bad).ok()) << bad.substr(0, 40);
  }
}

// A data directory, a release service and a client of it at version 0.3.0 with the test key.
class UpdateClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    service_.start();
    fs::create_directories(updates());
  }
  // The install path under the temporary tree need not exist; it is only passed through to the
  // hand-over.
  Config config() {
    Config c;
    c.dataDir = data_;
    c.version = semver::Version::FromString("0.3.0");
    c.latestReleaseUrl = service_.latestReleaseUrl();
    c.publicKey = testing::testUpdatePublicKey();
    c.binaryPath = tmp_ / "install/tessoruploader";
    // Sleeps for real, so the checks wait for their next period (or their stop) after the first.
    c.clock = systemClock();
    c.zipFs = zipFs();
    // Records each hand-over together with the updater file's bytes at that moment, and returns
    // handOverResult_, so a case can make the hand-over fail.
    c.handOver = [this](const HandOver& h) {
      std::lock_guard lock(mu_);
      handOvers_.push_back(h);
      updaterAtHandOver_.push_back(readFile(h.updaterPath));
      return handOverResult_;
    };
    return c;
  }
  std::string updates() const { return data_ + "/updates"; }
  std::string marker() const { return updates() + "/.update"; }
  std::string archive() const { return testing::zipBytes({zipFile("tessoruploader", "next program", 0755)}); }

  // A zip file system with an updater program in it, as the web-UI archive carries it.
  static const std::string& updaterBytes() {
    // Built once per process; the 5000 filler bytes let a case write another program of exactly
    // the same size, so extractUpdater cannot tell them apart by size alone.
    static const std::string bytes = "#!/bin/sh\n# the updater\n" + std::string(5000, 'u');
    return bytes;
  }
  static std::string zipFs() {
    static const std::string zip = testing::zipBytes(
        {zipFile("index.html", "<html></html>"), zipFile(std::string(kUpdaterEntry), updaterBytes(), 0755)});
    // The static makes registration happen once per process; later calls only re-check the stored
    // result.
    static const bool registered = registerZipFs("update-test", zip).ok();
    EXPECT_TRUE(registered);
    return "update-test";
  }

  TempDir tmp_;
  // Relies on tmp_ being declared first, since members are initialized in declaration order.
  std::string data_ = tmp_ / "data";
  testing::ReleaseService service_;
  // Guards handOvers_ and updaterAtHandOver_, which the hand-over lambda fills.
  std::mutex mu_;
  std::vector<HandOver> handOvers_;
  // The updater program as the hand-over found it.
  std::vector<std::string> updaterAtHandOver_;
  Status handOverResult_;
};

TEST_F(UpdateClient, VersionsEqualOlderOrNewer) {
  struct Case {
    std::string released;
    bool downloaded;
  };
  // Only releases strictly newer than the running 0.3.0 are downloaded; an equal or older one ends
  // the check after the latest-release request.
  for (const Case& c : {Case{"0.3.0", false}, Case{"0.2.9", false}, Case{"0.3.1", true}, Case{"1.0.0", true}}) {
    SCOPED_TRACE(c.released);
    fs::remove_all(updates());
    fs::create_directories(updates());
    testing::PublishedRelease r;
    r.version = c.released;
    r.fileName = "tessoruploader-" + c.released + ".zip";
    r.archive = archive();
    service_.publish(r);
    const size_t before = service_.downloadRequests();
    const size_t requestsBefore = service_.http().requests().size();
    Client client(config());
    EXPECT_EQ(client.check(), c.downloaded);
    // Every request was answered when the check returned; the stand-in notes it just after.
    EXPECT_TRUE(service_.http().waitForRequests(requestsBefore + (c.downloaded ? 2 : 1)));
    EXPECT_EQ(service_.downloadRequests() - before, c.downloaded ? 1u : 0u);
    if (!c.downloaded) {
      EXPECT_FALSE(fs::exists(marker()));
      continue;
    }
    // Downloaded from the release's address followed by the platform and the architecture.
    std::string downloaded;
    // The last request under "/dl/" is the archive download; the expected "linux/amd64" suffix
    // assumes the test runs on that platform.
    for (const auto& req : service_.http().requests())
      if (req.path.rfind("/dl/", 0) == 0) downloaded = req.path;
    EXPECT_EQ(downloaded, "/dl/tessoruploader/beta/" + c.released + "/linux/amd64");
    const std::string path = updates() + "/" + r.fileName;
    EXPECT_EQ(readFile(path), r.archive);
    EXPECT_EQ(modeOf(path), 0644u);
    auto m = updater::readMarker(marker());
    ASSERT_OK(m);
    EXPECT_EQ(m->archivePath, path);
    EXPECT_EQ(m->sha256, testing::signUpdate(r.archive, c.released).sha256);
    EXPECT_EQ(m->version, c.released);
    EXPECT_EQ(modeOf(marker()), 0644u);
    // Only the marker and the archive remain, so the download leaves no partly written file beside
    // them.
    EXPECT_EQ(namesIn(updates()), (std::vector<std::string>{".update", r.fileName}));
  }
}

// Each case changes one thing so that the check fails; afterwards there is no marker and `updates`
// is empty, so a failure after the download also removes the archive it wrote.
TEST_F(UpdateClient, FailedDownloadsWriteNoMarkerAndLeaveNoFile) {
  struct Case {
    std::string name;
    std::function<void(testing::PublishedRelease&, Config&)> change;
  };
  const Case cases[] = {
      {"a 500 with a body", [](testing::PublishedRelease& r, Config&) { r.archiveStatus = 500; }},
      {"a 404", [](testing::PublishedRelease& r, Config&) { r.archiveStatus = 404; }},
      {"no Content-Disposition", [](testing::PublishedRelease& r, Config&) { r.contentDisposition = ""; }},
      {"a reserved name", [](testing::PublishedRelease& r, Config&) { r.fileName = ".update"; }},
      {"the updater's name", [](testing::PublishedRelease& r, Config&) { r.fileName = "updater"; }},
      {"larger than the cap", [](testing::PublishedRelease&, Config& c) { c.maxArchiveBytes = 100; }},
      {"a tampered archive",
       [](testing::PublishedRelease& r, Config&) {
         // The signature covers the untouched archive; flipping one bit of the middle byte
         // afterwards makes the served archive's digest differ from the signed one.
         r.signature = testing::signUpdate(r.archive, r.version);
         r.archive[r.archive.size() / 2] ^= 1;
       }},
      {"a wrong signature",
       [](testing::PublishedRelease& r, Config&) {
         r.signature = testing::signUpdate(r.archive, r.version, testing::otherSigningKey());
       }},
      // A hostile release service replays an older release's signed archive as a newer one.
      {"an older release's archive served as 9.9.9",
       [](testing::PublishedRelease& r, Config&) {
         // Signed for its real version 0.3.n but published as 9.9.9; the signature covers the
         // version, so it fails to verify for 9.9.9.
         r.signature = testing::signUpdate(r.archive, r.version);
         r.version = "9.9.9";
       }},
      {"signed for another platform",
       [](testing::PublishedRelease& r, Config&) {
         // Signed for windows/amd64, while the client checks against its own platform.
         r.signature = testing::signUpdate(r.archive, r.version, {}, "windows/amd64");
       }},
      {"signed for another architecture",
       [](testing::PublishedRelease& r, Config&) {
         r.signature = testing::signUpdate(r.archive, r.version, {}, "linux/arm64");
       }},
      {"no signature in the release",
       [](testing::PublishedRelease& r, Config&) {
         r.signature = testing::UpdateSignature{"", ""};
       }},
      {"no key built in", [](testing::PublishedRelease&, Config& c) { c.publicKey = ""; }},
      {"signed but not an archive",
       [](testing::PublishedRelease& r, Config&) {
         // The signature verifies, so this case shows that the check also requires the archive to
         // open as a zip.
         r.archive = "these bytes are not a zip archive";
         r.signature = testing::signUpdate(r.archive, r.version);
       }},
  };
  // Case n publishes version 0.3.n with n zero bytes appended to the archive, so no two cases
  // share bytes, digest or signature.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates());
    fs::create_directories(updates());
    testing::PublishedRelease r;
    r.version = "0.3." + std::to_string(++n);
    r.archive = archive() + std::string(n, '\0');
    r.fileName = "tessoruploader-" + r.version + ".zip";
    Config conf = config();
    c.change(r, conf);
    service_.publish(r);
    Client client(conf);
    EXPECT_FALSE(client.check());
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(namesIn(updates()), std::vector<std::string>{});
  }
}

TEST_F(UpdateClient, DownloadChecksTheStatusTheNameAndTheSize) {
  struct Case {
    std::string name;
    std::function<void(testing::PublishedRelease&, Config&)> change;
    std::optional<std::string> stored;  // the file name in `updates`; nothing: the download fails
    ErrorDomain domain = ErrorDomain::None;
    int code = 0;
  };
  const Case cases[] = {
      {"a 200", [](testing::PublishedRelease&, Config&) {}, "a.zip"},
      {"folder parts in the name",
       [](testing::PublishedRelease& r, Config&) { r.contentDisposition = R"(attachment; filename="../../x/b.zip")"; },
       "b.zip"},
      {"a 500 with a body", [](testing::PublishedRelease& r, Config&) { r.archiveStatus = 500; }, std::nullopt,
       ErrorDomain::Http, 500},
      {"no Content-Disposition", [](testing::PublishedRelease& r, Config&) { r.contentDisposition = ""; }, std::nullopt,
       ErrorDomain::Own, kBadFileName},
      {"one byte over the cap",
       [](testing::PublishedRelease& r, Config& c) { c.maxArchiveBytes = r.archive.size() - 1; }, std::nullopt,
       ErrorDomain::Own, kArchiveTooLarge},
      {"just the cap", [](testing::PublishedRelease& r, Config& c) { c.maxArchiveBytes = r.archive.size(); }, "a.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(updates());
    fs::create_directories(updates());
    testing::PublishedRelease r;
    r.version = "0.4.0";
    r.fileName = "a.zip";
    // 300000 plain bytes, not a zip: downloadArch only fetches and stores, the archive check comes
    // later in check.
    r.archive = std::string(300000, 'z');
    Config conf = config();
    c.change(r, conf);
    service_.publish(r);
    Client client(conf);
    // Calls downloadArch with the full address directly, skipping the release lookup and the
    // signature check.
    auto path = client.downloadArch(service_.url() + "/dl/tessoruploader/beta/0.4.0/linux/amd64");
    if (c.stored) {
      ASSERT_OK(path);
      EXPECT_EQ(*path, updates() + "/" + *c.stored);
      EXPECT_EQ(readFile(*path), r.archive);
      EXPECT_EQ(namesIn(updates()), std::vector<std::string>{*c.stored});
    } else {
      ASSERT_FALSE(path.ok());
      EXPECT_TRUE(path.error().is(c.domain, c.code)) << path.error().message();
      EXPECT_EQ(namesIn(updates()), std::vector<std::string>{});
    }
  }
}

TEST_F(UpdateClient, ReleaseThatCannotBeHadEndsTheCheck) {
  // A 500 (even with a newer release in its body), a body that is not JSON and a version of the
  // wrong kind each end the check before any download.
  for (auto [status, body] : std::vector<std::pair<int, std::string>>{
           {500, R"({"app_version":"9.9.9","url":"x"})"}, {200, "<html>"}, {200, R"({"app_version":5})"}}) {
    SCOPED_TRACE(body);
    service_.answerLatest(status, body);
    Client client(config());
    EXPECT_FALSE(client.check());
  }
  EXPECT_EQ(service_.downloadRequests(), 0u);
  Config unreachable = config();
  // A loopback address where the connection is expected to be refused; getLatestRelease must
  // report an error instead of a release.
  unreachable.latestReleaseUrl = "http://127.0.0.1:1/latest";
  EXPECT_FALSE(Client(unreachable).getLatestRelease().ok());
}

// A hostile release service names an archive address of another scheme, to make the client send
// chosen bytes to a local port: nothing is fetched, nothing reaches the port.
TEST_F(UpdateClient, AnArchiveAddressOfAnotherSchemeIsNeverFetched) {
  testing::SilentPeer peer;
  testing::PublishedRelease r;
  r.archive = archive();
  for (const std::string& base :
       {"gopher://" + peer.address() + "/_SET%20key%20value%0D%0A", "dict://" + peer.address() + "/d:x"}) {
    SCOPED_TRACE(base);
    Json release = service_.releaseJson(r);
    // Only the archive address is changed, to a gopher or dict URL aimed at the peer.
    release["url"] = base;
    service_.answerLatest(200, release.dump());
    Client client(config());
    EXPECT_FALSE(client.check());
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(namesIn(updates()), std::vector<std::string>{});
    // A connection the client made would be waiting in the peer's queue by the time check returned.
    EXPECT_FALSE(peer.acceptWithin(0ms)) << "the peer was reached";
  }
}

// Runs the cases in order on one client: a missing, empty, different or non-executable updater is
// replaced, and the correct one left by the previous case stays as it is.
TEST_F(UpdateClient, UpdaterIsWrittenOutAndRefreshedWhenItDiffers) {
  Client client(config());
  const std::string path = updates() + "/updater";
  struct Case {
    std::string name;
    std::function<void()> before;
    bool rewritten;
  };
  const Case cases[] = {
      {"missing", [&] { fs::remove(path); }, true},
      {"zero bytes", [&] { writeText(path, ""); }, true},
      {"another program", [&] { writeText(path, std::string(updaterBytes().size(), 'o')); }, true},
      {"not executable",
       [&] {
         writeText(path, updaterBytes());
         ::chmod(path.c_str(), 0644);
       },
       true},
      {"the same", [] {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // Value-initialized, so when the file is missing `stat` fails and st_ino stays 0, and the new
    // file's inode counts as a rewrite.
    struct stat before {};
    ::stat(path.c_str(), &before);
    ASSERT_OK(client.extractUpdater());
    EXPECT_EQ(readFile(path), updaterBytes());
    EXPECT_EQ(modeOf(path), 0755u);
    struct stat after {};
    ::stat(path.c_str(), &after);
    // A rewrite is detected by the inode number changing, not by comparing bytes, which match in
    // every case.
    EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten);
    EXPECT_EQ(namesIn(updates()), std::vector<std::string>{"updater"});
  }
  Config noUpdater = config();
  // A zip file system name that was never registered makes extractUpdater fail.
  noUpdater.zipFs = "no-such-archive";
  EXPECT_FALSE(Client(noUpdater).extractUpdater().ok());
}

TEST_F(UpdateClient, StartHandsOverAValidArchiveAndOtherwiseStartsTheChecks) {
  // The pending archive as an earlier run left it.
  const std::string pending = updates() + "/tessoruploader-0.3.1.zip";
  // Writes the archive and a marker naming it with the signature's digest and signature and a
  // version, 0.3.1 by default.
  auto stagePending = [&](const std::string& bytes, const testing::UpdateSignature& sig,
                          const std::string& version = "0.3.1") {
    writeText(pending, bytes);
    ASSERT_OK(updater::writeMarker(marker(), {pending, sig.sha256, sig.signature, version}));
  };
  // The published 0.3.0 is not newer than the client, so any check started here finds nothing to
  // download.
  testing::PublishedRelease current;
  current.version = "0.3.0";
  current.archive = archive();
  service_.publish(current);

  struct Case {
    std::string name;
    std::function<void()> prepare;
    bool handedOver;
    bool archiveKept;
    bool markerKept;
    std::string logged;  // at error level
  };
  const std::string bytes = archive();
  std::string tampered = bytes;
  // The signature is made over `bytes`, so the staged `tampered` fails the digest comparison.
  tampered[tampered.size() / 2] ^= 1;
  const Case cases[] = {
      {"a valid archive", [&] { stagePending(bytes, testing::signUpdate(bytes, "0.3.1")); }, true, true, true, ""},
      {"a tampered archive", [&] { stagePending(tampered, testing::signUpdate(bytes, "0.3.1")); }, false, false, true,
       "level=error msg=\"update archive is not valid (" + pending + "): the archive's SHA-256"},
      {"a wrong signature",
       [&] { stagePending(bytes, testing::signUpdate(bytes, "0.3.1", testing::otherSigningKey())); }, false, false,
       true, "the archive's signature does not verify"},
      {"a marker naming another version than the signed one",
       [&] { stagePending(bytes, testing::signUpdate(bytes, "0.3.1"), "9.9.9"); }, false, false, true,
       "the archive's signature does not verify for release 9.9.9 on linux/amd64"},
      {"a marker naming the running version",
       [&] { stagePending(bytes, testing::signUpdate(bytes, "0.3.0"), "0.3.0"); }, false, false, true,
       "the release 0.3.0 is not newer than the running 0.3.0"},
      {"a marker naming an older version", [&] { stagePending(bytes, testing::signUpdate(bytes, "0.2.9"), "0.2.9"); },
       false, false, true, "the release 0.2.9 is not newer than the running 0.3.0"},
      {"a marker of the form before the version",
       [&] {
         const testing::UpdateSignature sig = testing::signUpdate(bytes, "0.3.1");
         writeText(pending, bytes);
         // A three-line marker with no version line.
         writeText(marker(), pending + "\n" + sig.sha256 + "\n" + sig.signature);
       },
       false, false, true, "the release names no version"},
      {"a marker without its integrity lines",
       [&] {
         writeText(pending, bytes);
         writeText(marker(), pending);
       },
       false, false, true, "the release names no SHA-256 digest"},
      {"an archive that does not open",
       [&] {
         const std::string junk = "not an archive";
         stagePending(junk, testing::signUpdate(junk, "0.3.1"));
       },
       false, false, true, "update archive is not valid (" + pending + "): opening archive"},
      {"an empty marker", [&] { writeText(marker(), ""); }, false, false, false, ""},
      {"no marker", [] {}, false, false, false, ""},
      {"a hand-over that cannot start",
       [&] {
         stagePending(bytes, testing::signUpdate(bytes, "0.3.1"));
         handOverResult_ = Error("could not run updater: no shell");
       },
       false, true, true, "level=error msg=\"could not run updater: no shell\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the updater and marker too, so each case writes the updater afresh.
    fs::remove_all(updates());
    handOvers_.clear();
    updaterAtHandOver_.clear();
    handOverResult_ = Status::Ok();
    c.prepare();
    const size_t checksBefore = service_.latestRequests();
    const size_t requestsBefore = service_.http().requests().size();
    TempDir logs;
    // Both log sinks go to this file so that the error text can be searched; they are set back to
    // standard output after the run.
    const int logFd = ::open((logs / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    log::global().setSinks({logFd}, {logFd});
    Outcome outcome = Update(config());
    // A hand-over runs the updater, so it was written out before; otherwise beside the start.
    for (const std::string& found : updaterAtHandOver_) EXPECT_EQ(found, updaterBytes());
    // Waits for the write-out task, so the updater check below sees a finished file even when no
    // hand-over happened.
    outcome.updaterWrite.join();
    log::global().setSinks({1});
    EXPECT_EQ(readFile(updates() + "/updater"), updaterBytes());
    EXPECT_EQ(fs::exists(pending), c.archiveKept);
    EXPECT_EQ(fs::exists(marker()), c.markerKept);
    if (!c.logged.empty()) {
      EXPECT_NE(readFile(logs / "log").find(c.logged), std::string::npos) << readFile(logs / "log");
    }
    EXPECT_EQ(outcome.handedOver, c.handedOver);
    if (c.handedOver) {
      EXPECT_EQ(outcome.checks, nullptr);
      ASSERT_EQ(handOvers_.size(), 1u);
      EXPECT_EQ(handOvers_[0].updaterPath, updates() + "/updater");
      EXPECT_EQ(handOvers_[0].dataDir, data_);
      EXPECT_EQ(handOvers_[0].binaryPath, tmp_ / "install/tessoruploader");
      // A hand-over asks the release service nothing.
      EXPECT_EQ(service_.latestRequests(), checksBefore);
      continue;
    }
    // Start-up goes on with the checks: the first one runs at once.
    ASSERT_NE(outcome.checks, nullptr);
    EXPECT_TRUE(service_.http().waitForRequests(requestsBefore + 1));
    // Resetting stops and joins the checks; with a 12-hour period only the first check has run,
    // hence exactly one latest-release request.
    outcome.checks.reset();
    EXPECT_EQ(service_.latestRequests(), checksBefore + 1);
  }
}

// The program's own web-UI archive carries the updater that the build made (staged without its
// debug information), and start-up writes it out as a program that runs.
TEST(UpdaterProgram, TheWebUiArchiveCarriesTheUpdaterThatStartUpWritesOut) {
  TempDir tmp;
  // Only dataDir is set, so the zip file system is "default", this program's own web-UI archive.
  Config c;
  c.dataDir = tmp / "data";
  Client client(c);
  // `updates` is created first, as extractUpdater writes into it here without Update having run.
  ASSERT_OK(platform::makeDirs(client.updatesDir(), 0755));
  ASSERT_OK(client.extractUpdater());
  const std::string built = readFile(std::string(TESSOR_BINARY_DIR) + "/app/webui_stage/updater");
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(readFile(client.updaterPath()), built);
  // Runs the extracted file with -version; it must exit with 0 within 30 seconds and print the
  // version line.
  testing::Child child({{client.updaterPath(), "-data-dir", tmp / "data", "-version"},
                        testing::Child::environment(),
                        tmp / "out",
                        tmp / "err"});
  ASSERT_TRUE(child.started()) << child.error();
  EXPECT_EQ(child.waitExit(30s), 0);
  EXPECT_NE(readFile(tmp / "out").find("Version:\t1.0.0\n"), std::string::npos) << readFile(tmp / "out");
}

TEST_F(UpdateClient, WithoutAKeyTheReleaseServiceIsNeverAsked) {
  testing::PublishedRelease r;
  r.archive = archive();
  service_.publish(r);
  Config c = config();
  c.publicKey = "";
  // With an empty key Update starts no checks and hands nothing over, yet still writes the updater
  // out.
  Outcome outcome = Update(c);
  EXPECT_FALSE(outcome.handedOver);
  EXPECT_EQ(outcome.checks, nullptr);
  outcome.updaterWrite.join();
  EXPECT_EQ(readFile(updates() + "/updater"), updaterBytes());
  EXPECT_FALSE(Client(c).check());
  EXPECT_TRUE(service_.http().waitForRequests(1));
  EXPECT_EQ(service_.downloadRequests(), 0u);
  // The direct check above made one request, so Update itself made none.
  EXPECT_EQ(service_.latestRequests(), 1u);  // the one check asked for above
}

TEST(Checks, AtOnceThenEveryPeriodWithoutOverlap) {
  auto clock = std::make_shared<ManualClock>();
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<Clock::TimePoint> starts;
  std::atomic<int> inFlight{0}, maxInFlight{0};
  {
    // The second check runs 13 hours, past its period: the third follows at once. The third
    // holds on until the task is asked to stop.
    Checks checks(
        [&](std::stop_token stop) {
          // inFlight counts checks running at once; maxInFlight staying 1 shows they never
          // overlapped.
          int now = ++inFlight;
          maxInFlight = std::max(maxInFlight.load(), now);
          std::unique_lock lock(mu);
          starts.push_back(clock->now());
          // Trace: the first check starts at 0 and the task sleeps 12h; the second starts at 12h
          // and moves the clock to 25h; the next is due at 24h, already past, so the task sleeps
          // 0h and the third starts at 25h.
          if (starts.size() == 2) clock->advance(13h);
          if (starts.size() == 3) {
            cv.notify_all();
            // The predicate never holds, so the third check waits until the stop token is
            // triggered, which happens when Checks is destroyed at the end of the block.
            cv.wait(lock, stop, [] { return false; });
          }
          --inFlight;
        },
        clock, 12h);
    std::unique_lock lock(mu);
    // Also runs Checks' destructor on failure, which stops and joins the task before the assertion
    // returns.
    ASSERT_TRUE(cv.wait_for(lock, tessor::testing::bound(10s), [&] { return starts.size() == 3; }));
  }
  // The task has been joined, so `starts` is read without the lock.
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[1] - starts[0], 12h);
  EXPECT_EQ(starts[2] - starts[0], 25h);
  EXPECT_EQ(clock->sleeps(), (std::vector<Clock::Duration>{12h, 0h}));
  EXPECT_EQ(maxInFlight.load(), 1);
}

}  // namespace
}  // namespace tessor::app::update
