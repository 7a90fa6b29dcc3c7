#include "lib/utils/utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "lib/settings.h"
#include "testing/assert.h"
#include "testing/bounds.h"
#include "testing/http_server.h"

namespace tessor::utils {
namespace {

using namespace std::chrono_literals;

// A TCP socket on 127.0.0.1 that listens but never accepts: connections complete and then hear
// nothing. With `closeIt` it is closed at once, leaving a port where nothing listens.
class DeadPeer {
 public:
  explicit DeadPeer(bool closeIt) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    if (closeIt) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DeadPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ProbeSettings : public ::testing::Test {
 protected:
  void TearDown() override { settings::replace(settings::builtin()); }
};

TEST(FindIPv4, FirstValidAddress) {
  struct Case {
    std::string text, ip;
  } cases[] = {
      {"203.0.113.7\n", "203.0.113.7"},
      {"<html><body>Current IP Address: 198.51.100.23</body></html>", "198.51.100.23"},
      {"1a2b3c4", ""},  // the dots of an address are dots, not any character
      {"version 1.2.3 then 10.0.0.1", "10.0.0.1"},
      {"256.1.1.1 or 999.999.999.999, then 192.0.2.255", "192.0.2.255"},
      {"1234.5.6.7", ""},  // no address inside a longer run of digits
      {"1.2.3.4567", ""},
      {"0.0.0.0", "0.0.0.0"},
      {"ip=8.8.4.4.", "8.8.4.4"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FindIPv4(c.text), c.ip) << c.text;
}

TEST(ExternalIP, FirstReachableServiceWins) {
  testing::HttpServer second;
  second.raw().Get(
      "/ip", [](const httplib::Request&, httplib::Response& res) { res.set_content("203.0.113.7\n", "text/plain"); });
  second.start();
  testing::HttpServer errorPage;
  errorPage.raw().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("<p>busy, you are 198.51.100.9</p>", "text/html");
  });
  errorPage.start();
  DeadPeer refused(true), silent(false);

  EXPECT_EQ(ExternalIP({refused.url(), second.url() + "/ip"}), "203.0.113.7");
  // A service that never answers is given up on within the bound. The bound also holds for the
  // service that answers, so it is scaled with the suite's bounds for a busy machine.
  EXPECT_EQ(ExternalIP({silent.url(), second.url() + "/ip"}, tessor::testing::bound(1s)), "203.0.113.7");
  // The status is not looked at; the first service that answers is the one used.
  EXPECT_EQ(ExternalIP({errorPage.url() + "/", second.url() + "/ip"}), "198.51.100.9");
  EXPECT_EQ(ExternalIP({refused.url(), refused.url()}), "");
  EXPECT_EQ(ExternalIP({}), "");
  ASSERT_TRUE(second.waitForRequests(2));  // recorded after the answer went out
  EXPECT_EQ(second.requests().size(), 2u);
}

TEST_F(ProbeSettings, ProbesUseTheirSettings) {
  testing::HttpServer site;
  site.raw().Get("/ip",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("192.0.2.1", "text/plain"); });
  site.start();
  DeadPeer refused(true);
  settings::replace(settings::merged(
      {{"external_ip_urls", {refused.url(), site.url() + "/ip"}}, {"internet_probe_url", site.url() + "/"}}));
  EXPECT_EQ(ExternalIP(), "192.0.2.1");
  // The site has no "/" route: 404 still means the internet is there.
  EXPECT_TRUE(CheckInternetConnection());
  ASSERT_TRUE(site.waitForRequests(2));
  auto reqs = site.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The stand-in records from its own threads, in no fixed order.
  const auto& head = reqs[0].method == "HEAD" ? reqs[0] : reqs[1];
  EXPECT_EQ(head.method, "HEAD");
  EXPECT_EQ(head.path, "/");
  EXPECT_EQ(head.status, 404);

  settings::replace(settings::merged({{"internet_probe_url", refused.url()}}));
  EXPECT_FALSE(CheckInternetConnection());
}

TEST(CheckInternetConnection, BoundedAndFalseWithoutAnswer) {
  DeadPeer silent(false);
  EXPECT_FALSE(CheckInternetConnection(silent.url(), 300ms));
  EXPECT_FALSE(CheckInternetConnection(""));
}

TEST(Normalize, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  ÉMILE  ", "emile"},
      {"", ""},
      {" \t\r\n ", ""},
      {"\u00a0Beyoncé\u3000", "beyonce"},  // Unicode white space is trimmed too
      {"Naïve Café", "naive cafe"},
      {"ﬁre", "fire"},  // compatibility forms are folded
      {"Ⅻ", "xii"},
      {"ǄEMAL", "dzemal"},       // DŽ: simple lower case, then the caron goes
      {"İstanbul", "istanbul"},  // simple lower case of U+0130 is a plain i
      {"Ångström", "angstrom"},
      {"한국", "한국"},  // Hangul decomposes into letters, not marks, and recomposes
      {"ΆΛΦΑ", "αλφα"},
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},  // bytes that are not UTF-8 become U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.in), c.out) << c.in;
}

// ICU makes its normalisers on first use; a task may then use them without ever having met the
// task that made them (the metadata tasks). Ends the process: 0 when both got the right text.
void normalizeAfterAnotherThreadsFirstUse() {
  // A relaxed flag orders nothing between the two threads: the second learns only that the
  // first is done, as an unrelated task would.
  std::atomic<bool> made{false};
  std::string first;
  std::string second;
  std::thread maker([&] {
    first = Normalize(" Ångström ﬁre ");
    made.store(true, std::memory_order_relaxed);
  });
  std::thread user([&] {
    auto giveUp = std::chrono::steady_clock::now() + tessor::testing::bound(30s);
    while (!made.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::yield();
    second = Normalize("Naïve Ⅻ");
  });
  maker.join();
  user.join();
  std::exit(first == "angstrom fire" && second == "naive xii" ? 0 : 1);
}

// In a process of its own, so that it is the first use whatever ran before.
TEST(NormalizeDeathTest, UseAfterAnotherThreadsFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(normalizeAfterAnotherThreadsFirstUse(), ::testing::ExitedWithCode(0), "");
}

TEST(GetCommandOutput, OutputErrorsAndExit) {
  auto ok = GetCommandOutput("sh", "-c", "echo out; echo err >&2");
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, "out\n");

  auto args = GetCommandOutput("printf", std::vector<std::string>{"%s|", "a b", "$HOME", "'"});
  ASSERT_OK(args);
  EXPECT_EQ(*args, "a b|$HOME|'|");  // arguments reach the program as they are, no shell

  auto failed = GetCommandOutput("sh", "-c", "echo partial; echo 'bad thing' >&2; exit 3");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "sh: exit status 3: bad thing");
  EXPECT_TRUE(failed.error().is(ErrorDomain::Own, 3));

  auto quiet = GetCommandOutput("false");
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().message(), "false: exit status 1");

  auto missing = GetCommandOutput("tessor-no-such-program");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "could not run tessor-no-such-program: No such file or directory");
  EXPECT_TRUE(missing.error().is(ErrorDomain::Errno, ENOENT));

  // No input: a program reading standard input sees its end at once.
  auto noInput = GetCommandOutput("cat");
  ASSERT_OK(noInput);
  EXPECT_EQ(*noInput, "");
}

TEST(GetCommandOutput, LargeOutputOnBothStreams) {
  // A megabyte to standard error before a megabyte to standard output: reading one stream to its
  // end before the other would stall the child.
  auto r = GetCommandOutput("sh", "-c",
                            "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o");
  ASSERT_TRUE(r.ok()) << r.error().message().substr(0, 200);
  EXPECT_EQ(r->size(), 1048576u);
  EXPECT_EQ(r->find_first_not_of('o'), std::string::npos);
}

TEST(GetCommandOutput, ChildStartsWithDefaultSignals) {
  // The process blocks the termination signals; the child must not inherit that.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto r = GetCommandOutput("sh", "-c", "kill -TERM $$; echo survived");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sh: signal: SIGTERM");
}

}  // namespace
}  // namespace tessor::utils
