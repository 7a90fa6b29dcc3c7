/*
 * Exercises the analytics helpers and the client against local test servers: first the form
 * encoding and the UA client's paths, then a Client wired to a private bus through a Fixture that
 * sets every option. Events are published on the bus, and the test then waits on the servers'
 * recorded requests or on the lines the client writes, because handling happens on the client's
 * own task. The failure cases break one service with a refused port, a silent peer or a 500
 * answer. They check the written line and the report, and that the other service still gets the
 * next event.
 */
#include "app/analytics/analytics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "library/uploader/file.h"
#include "testing/analytics_collectors.h"
#include "testing/bounds.h"
#include "testing/files.h"
#include "testing/refusing_port.h"
#include "testing/silent_peer.h"

namespace tessor::analytics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These values are fixed so that expected bodies can be written out in full; the token is also
// checked never to appear in a written line.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
constexpr char kTrackingId[] = "UA-123456789-1";
constexpr char kUserId[] = "5f1a2b3c4d5e6f7a8b9c0d1e";
constexpr char kEmail[] = "ann+uploads@example.com";

// A space becomes "+", so "+" itself must be escaped or a decoder would read it back as a space.
// Non-ASCII text is escaped byte by byte in UTF-8, so "ö" becomes %C3%B6.
TEST(QueryEscape, EscapesAsAQueryDoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain-text_1.0~", "plain-text_1.0~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"/music/x.mp3", "%2Fmusic%2Fx.mp3"},
      {"k=v&x", "k%3Dv%26x"},
      {"Mötley", "M%C3%B6tley"},
      {"–", "%E2%80%93"},
      {"%", "%25"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(queryEscape(in), want) << in;
}

// Keys come out in byte order. uid and ds appear only when set, while cid, cu, dl and ti are
// written even when empty, and numbers default to 0 (tt=0, ip=0).
TEST(UAForms, KeysAreSortedAndEmptyOnesLeftOut) {
  Transaction t;
  t.common.TrackerID = "UA-1-1";
  t.user.ClientID = "c";
  t.ID = "t1";
  t.Total = 1.5f;
  EXPECT_EQ(encodeValues(valuesOf(t)), "cid=c&cu=&dl=&ti=t1&tid=UA-1-1&tr=1.5&tt=0");
  Product p;
  p.common.TrackerID = "UA-1-1";
  p.common.DataSource = "app";
  p.user.UserID = "u";
  p.Name = "A b";
  p.Quantity = 2;
  EXPECT_EQ(encodeValues(valuesOf(p)), "cid=&cu=&dl=&ds=app&ic=&in=A+b&ip=0&iq=2&ti=&tid=UA-1-1&uid=u");
  Event e;
  e.Category = "c";
  e.Action = "a";
  // eventForm adds t=event and v=1. Dimensions are numbered from 1 in order, and an empty one is
  // still written as cd2=.
  EXPECT_EQ(eventForm(e, {"x y", ""}), "cd1=x+y&cd2=&cid=&ea=a&ec=c&t=event&tid=&v=1");
}

// Single hits go to /collect, and SendBoth joins the two forms with a newline in one /batch body.
// Each sent form gains t= and v=1, which valuesOf alone does not have.
TEST(UAClient, TransactionsAndProductsGoToCollectOrTogetherToBatch) {
  testing::UACollector collector;
  collector.start();
  UAClient ga(collector.url());
  Transaction t;
  t.common.TrackerID = "UA-1-1";
  t.ID = "t 1";
  t.Total = 9.5f;
  Product p;
  p.common.TrackerID = "UA-1-1";
  p.TransactionID = "t 1";
  p.Quantity = 1;
  ASSERT_TRUE(ga.SendTransaction(t).ok());
  ASSERT_TRUE(ga.SendProduct(p).ok());
  ASSERT_TRUE(ga.SendBoth(t, p).ok());
  ASSERT_TRUE(collector.waitForHits(3));
  const std::string transaction = "cid=&cu=&dl=&t=transaction&ti=t+1&tid=UA-1-1&tr=9.5&tt=0&v=1";
  const std::string product = "cid=&cu=&dl=&ic=&in=&ip=0&iq=1&t=item&ti=t+1&tid=UA-1-1&v=1";
  auto hits = collector.hits();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].path, "/collect");
  EXPECT_EQ(hits[0].body, transaction);
  EXPECT_EQ(hits[1].path, "/collect");
  EXPECT_EQ(hits[1].body, product);
  EXPECT_EQ(hits[2].path, "/batch");
  EXPECT_EQ(hits[2].body, transaction + "\n" + product);
  collector.stop();
}

// What the client writes to standard error, gathered for the test to wait on.
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<std::string> reports;

  void add(std::vector<std::string>& to, std::string text) {
    std::lock_guard lock(mu);
    to.push_back(std::move(text));
    cv.notify_all();
  }
  // Counts lines only, not reports. Returns false when the deadline from bound(20s) passes first.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, tessor::testing::bound(20s), [&] { return lines.size() >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::vector<std::string> allReports() {
    std::lock_guard lock(mu);
    return reports;
  }
};

// Members are destroyed in reverse order, but the destructor resets the client first, so it
// unsubscribes and stops before the servers it sends to shut down.
struct Fixture {
  ebus::Bus bus;
  testing::UACollector ga;
  testing::ProductAnalyticsService mp{kToken};
  Lines out;
  std::mutex accountMu;
  account::Info current;
  std::unique_ptr<Client> client;

  Fixture() {
    ga.start();
    mp.start();
  }
  ~Fixture() {
    client.reset();
    ga.stop();
    mp.stop();
  }

  Client::Options options() {
    Client::Options o;
    o.bus = &bus;
    o.mixpanelToken = kToken;
    o.mixpanelUrl = mp.url();
    o.uaUrl = ga.url();
    o.trackingId = kTrackingId;
    o.version = "0.3.0";
    o.platform = "linux";
    o.arch = "amd64";
    // The client calls this from its own task while the test thread signs in and out, hence the
    // mutex.
    o.accountInfo = [this] {
      std::lock_guard lock(accountMu);
      return current;
    };
    // Reports and lines go to separate lists, so a test can tell which path a failure took.
    o.report = [this](const Error& e) { out.add(out.reports, e.message()); };
    o.stderrLine = [this](std::string_view line) { out.add(out.lines, std::string(line)); };
    return o;
  }
  void start() { start(options()); }
  void start(Client::Options o) { client = std::make_unique<Client>(std::move(o)); }

  void signIn() {
    std::lock_guard lock(accountMu);
    current.UserID = kUserId;
    current.Email = kEmail;
    current.Token.AccessToken = "secret-access-token";
  }
  void signOut() {
    std::lock_guard lock(accountMu);
    current = account::Info{};
  }
};

// Each call gets a fresh UUID. Given a lastError, the file is also put in the error status.
std::shared_ptr<uploader::File> fileAt(const std::string& path, int64_t size, std::optional<Error> lastError) {
  auto f = std::make_shared<uploader::File>(path, size, uploader::kDefaultChunkSize, uploader::newUUID());
  if (lastError) {
    f->SetStatus(uploader::FileStatus::Error);
    f->SetLastError(*lastError);
  }
  return f;
}

// A file of `bytes` at `name` (folders made as needed) in `dir`; its path.
std::string writeIn(const testing::TempDir& dir, const std::string& name, const std::string& bytes) {
  fs::path p = fs::path(dir.path()) / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

// The temporary folder's path as the form writes it; it holds only letters, digits, "-", "_",
// "." and "/".
std::string escapedDir(const std::string& dir) {
  std::string out;
  for (char c : dir) {
    // Any other character would need escaping and the expected bodies would not hold, so the test
    // fails early and names the folder.
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_./").find(c) != std::string::npos)
        << dir;
    // Only the slash is escaped: "/tmp/x" becomes "%2Ftmp%2Fx".
    out += c == '/' ? std::string("%2F") : std::string(1, c);
  }
  return out;
}

TEST(Analytics, UploadHitsAreFormsOfSortedKeys) {
  testing::TempDir dir("analytics");
  // The upper-case extension shows that the label keeps the path's own case.
  const std::string empty = writeIn(dir, "Empty.MP3", "");
  // The spaces, "+", en dash and accented letters show the label's escaping, spelled out in
  // failedPath.
  const std::string failed = writeIn(dir, "Mötley Crüe + Friends/01 – Ünïcode.flac", "abc");
  const std::string failedPath =
      escapedDir(dir.path()) + "%2FM%C3%B6tley+Cr%C3%BCe+%2B+Friends%2F01+%E2%80%93+%C3%9Cn%C3%AFcode.flac";
  // Never written, so fileSHA1 fails and cd1 goes out empty.
  const std::string gone = dir.path() + "/gone.mp3";
  const std::string uid = kUserId;
  const std::string common = "aid=tessoruploader&aiid=linux&an=Tessor+Uploader&av=0.3.0";

  struct Case {
    const char* name;
    bool signedIn;
    ebus::EventType type;
    std::shared_ptr<uploader::File> file;
    std::string body;
  };
  // A 0-byte file sends no ev, so a zero value is left out of the form. The second case sends
  // ev=1234 for a path that was never written, since a success hit never reads the file. In the
  // third case, cd1 carries the SHA-1 of the file's three bytes.
  const std::vector<Case> cases = {
      {"a 0-byte file while signed in: no ev", true, ebus::FileUploaded, fileAt(empty, 0, std::nullopt),
       common + "&cid=" + uid + "&ea=file_uploaded&ec=upload&el=.MP3&t=event&tid=UA-123456789-1&uid=" + uid + "&v=1"},
      {"nobody signed in: cid empty, no uid", false, ebus::FileUploaded, fileAt(empty + ".flac", 1234, std::nullopt),
       common + "&cid=&ea=file_uploaded&ec=upload&el=.flac&ev=1234&t=event&tid=UA-123456789-1&v=1"},
      {"a failed file: its path, size, error and digest", true, ebus::FileUploadFailed,
       fileAt(failed, 3, Error("could not upload chunk: status 500 + \"retry\"")),
       common + "&cd1=a9993e364706816aba3e25717850c26c9cd0d89d&cid=" + uid +
           "&ea=file_upload_error&ec=upload&el=" + failedPath +
           "&ev=3&exd=could+not+upload+chunk%3A+status+500+%2B+%22retry%22&t=event&tid=UA-123456789-1&uid=" + uid +
           "&v=1"},
      {"a failed file without an error, no longer readable: no exd, empty cd1", true, ebus::FileUploadFailed,
       fileAt(gone, 7, Error()),
       common + "&cd1=&cid=" + uid + "&ea=file_upload_error&ec=upload&el=" + escapedDir(dir.path()) +
           "%2Fgone.mp3&ev=7&t=event&tid=UA-123456789-1&uid=" + uid + "&v=1"},
  };

  Fixture fx;
  fx.start();
  size_t n = 0;
  for (const auto& c : cases) {
    if (c.signedIn) {
      fx.signIn();
    } else {
      fx.signOut();
    }
    // Signing in or out before publishing decides what accountInfo returns when the hit is built.
    fx.bus.Publish(c.type, c.file);
    // Hits accumulate across cases, so the wait is for n in total and only the last hit is
    // checked.
    ASSERT_TRUE(fx.ga.waitForHits(++n)) << c.name;
    auto hit = fx.ga.hits().back();
    EXPECT_EQ(hit.path, "/collect") << c.name;
    EXPECT_EQ(hit.contentType, "application/x-www-form-urlencoded") << c.name;
    EXPECT_EQ(hit.body, c.body) << c.name;
  }
  // An event without a file is dropped; the next one is still sent.
  fx.bus.Publish(ebus::FileUploaded);
  fx.bus.Publish(ebus::FileUploaded, fileAt(empty, 0, std::nullopt));
  ASSERT_TRUE(fx.ga.waitForHits(n + 1));
  // Exactly one more hit, so the event without a file sent nothing.
  EXPECT_EQ(fx.ga.hits().size(), n + 1);
  // No failures were written, and uploads never reach product analytics.
  EXPECT_TRUE(fx.out.all().empty());
  EXPECT_TRUE(fx.mp.events().empty());
}

TEST(Analytics, SignInAndOutAreTrackedWithTheirEmail) {
  Fixture fx;
  fx.start();
  account::Info signedIn;
  signedIn.Email = kEmail;
  // Each event names its own account: the holder may have moved on by the time it is handled (here
  // it has signed out already), and after a sign-out it holds no record at all.
  fx.bus.Publish(ebus::LoggedIn, signedIn);
  ASSERT_TRUE(fx.mp.waitForEvents(1));
  fx.bus.Publish(ebus::LoggedOut, signedIn);
  ASSERT_TRUE(fx.mp.waitForEvents(2));
  // A sign-in published without a record is told by the holder's.
  fx.signIn();
  fx.bus.Publish(ebus::LoggedIn);
  ASSERT_TRUE(fx.mp.waitForEvents(3));

  // All three events carry the same properties: the email as distinct_id, and the token inside the
  // properties.
  Json props = {
      {"token", kToken}, {"distinct_id", kEmail}, {"platform", "linux"}, {"arch", "amd64"}, {"appVersion", "0.3.0"}};
  auto events = fx.mp.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (Json{{"event", "logged_in"}, {"properties", props}}));
  EXPECT_EQ(events[1], (Json{{"event", "logged_out"}, {"properties", props}}));
  EXPECT_EQ(events[2], (Json{{"event", "logged_in"}, {"properties", props}}));
  for (const auto& r : fx.mp.requests()) {
    EXPECT_EQ(r.path, "/track");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  }
  EXPECT_TRUE(fx.out.all().empty());
  EXPECT_TRUE(fx.ga.hits().empty());
}

// Each case builds a fresh fixture with one service broken.
TEST(Analytics, FailuresAreWrittenAndTheNextEventStillGoes) {
  testing::RefusingPort refusing;
  testing::SilentPeer silent;
  enum class Down { Status500, Refused, Silent };
  struct Case {
    const char* name;
    bool product;  // the product-analytics service fails, else the collector
    Down down;
    std::string line;  // the start of the line written
  };
  const std::vector<Case> cases = {
      {"product analytics answers 500", true, Down::Status500,
       std::string("could not send logged_in event, email: ") + kEmail + ": POST {url}/track: unexpected status 500"},
      {"product analytics refuses connections", true, Down::Refused,
       std::string("could not send logged_in event, email: ") + kEmail + ": POST {url}/track: "},
      {"product analytics never answers", true, Down::Silent,
       std::string("could not send logged_in event, email: ") + kEmail + ": POST {url}/track: "},
      {"the collector answers 500", false, Down::Status500,
       "could not send GA event: POST {url}/collect: unexpected status 500 Internal Server Error"},
      {"the collector refuses connections", false, Down::Refused, "could not send GA event: POST {url}/collect: "},
      {"the collector never answers", false, Down::Silent, "could not send GA event: POST {url}/collect: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    auto o = fx.options();
    // Without this, the silent peer would hold the request for the default 60 s.
    o.lowSpeedTime = 1s;
    if (c.down == Down::Status500) {
      if (c.product) {
        fx.mp.failWith(500);
      } else {
        fx.ga.failWith(500);
      }
    } else {
      (c.product ? o.mixpanelUrl : o.uaUrl) = c.down == Down::Refused ? refusing.url() : "http://" + silent.address();
    }
    // Saved before o is moved, to fill {url} in the expected line.
    const std::string down = c.product ? o.mixpanelUrl : o.uaUrl;
    fx.start(std::move(o));
    fx.signIn();
    account::Info who;
    who.Email = kEmail;
    if (c.product) {
      fx.bus.Publish(ebus::LoggedIn, who);
    } else {
      fx.bus.Publish(ebus::FileUploaded, fileAt("/music/a.mp3", 10, std::nullopt));
    }
    ASSERT_TRUE(fx.out.waitFor(1));
    std::string want = std::regex_replace(c.line, std::regex("\\{url\\}"), down);
    auto lines = fx.out.all();
    ASSERT_EQ(lines.size(), 1u);
    // Only the start of the line is compared, because the transport's error text that follows it
    // varies.
    EXPECT_EQ(lines[0].substr(0, want.size()), want) << lines[0];
    if (c.down != Down::Status500) {
      // For refusal and silence the cause follows the prefix, so the line must be longer than it.
      EXPECT_GT(lines[0].size(), want.size()) << "the cause is missing";
    }
    // Only a product-analytics failure is reported, with the same text.
    EXPECT_EQ(fx.out.allReports(), c.product ? lines : std::vector<std::string>{});
    // The token sent to product analytics must not show up in any written line.
    for (const auto& line : lines) EXPECT_EQ(line.find(kToken), std::string::npos) << line;

    // The failure is not the end: the other service still gets the next event.
    if (c.product) {
      fx.bus.Publish(ebus::FileUploaded, fileAt("/music/b.mp3", 10, std::nullopt));
      // This hit arrives only if the loop is still handling events after the failure.
      EXPECT_TRUE(fx.ga.waitForHits(1));
    } else {
      fx.bus.Publish(ebus::LoggedIn, who);
      EXPECT_TRUE(fx.mp.waitForEvents(1));
    }
  }
}

// The default writer puts the date and time before the text, as the store's own lines have it.
TEST(Analytics, FailureLinesOnStandardErrorCarryDateAndTime) {
  testing::RefusingPort refusing;
  Fixture fx;
  auto o = fx.options();
  o.uaUrl = refusing.url();
  // Cleared so that the constructor installs the default writer, which is the one under test.
  o.stderrLine = nullptr;
  char name[] = "/tmp/analytics-stderr-XXXXXX";
  // The file is unlinked at once; the open descriptor keeps it readable for pread.
  int capture = ::mkstemp(name);
  ASSERT_GE(capture, 0);
  ::unlink(name);
  // stderr is flushed before and after fd 2 is redirected, so buffered output lands on the
  // intended side.
  std::fflush(stderr);
  int saved = ::dup(2);
  ::dup2(capture, 2);
  fx.start(std::move(o));
  fx.bus.Publish(ebus::FileUploaded, fileAt("/music/a.mp3", 10, std::nullopt));
  // The line is written once the hit has failed; the client handles the next event only after.
  fx.bus.Publish(ebus::LoggedIn, account::Info{});
  bool tracked = fx.mp.waitForEvents(1);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // Asserted only after fd 2 is restored, so a failure message is not lost into the capture file.
  ASSERT_TRUE(tracked);
  std::string text(4096, '\0');
  // Read from offset 0, because writes through fd 2 share the descriptor's position and leave it
  // at the end.
  ssize_t got = ::pread(capture, text.data(), text.size(), 0);
  ::close(capture);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  // The line must begin with a date and time in the form YYYY/MM/DD HH:MM:SS, followed by the
  // refused collector's URL with its port.
  EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} could not send GA "
                                                 "event: POST http://127\\.0\\.0\\.1:\\d+/collect: [^\n]+\n")))
      << text;
}

}  // namespace
}  // namespace tessor::analytics
