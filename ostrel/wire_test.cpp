#include "ostrel/wire.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "ostrel/test_peer_test.h"
#include "testing/assert.h"
#include "testing/latch.h"

namespace tessor::ostrel {
namespace {

// Both ends of one loopback TCP connection.
struct Pair {
  std::shared_ptr<Socket> a, b;
};

Pair tcpPair() {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  platform::UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::make_shared<Socket>(std::move(client)), std::make_shared<Socket>(std::move(server))};
}

void sendAll(Socket& s, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Collects what the dispatcher hands to listeners of target "t".
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  void listenOn(Dispatcher& d, const std::string& name) {
    d.addListener("t", name, [this](Event e) {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
      cv.notify_all();
      return false;
    });
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testing::kLineBound, [&] { return events.size() >= n; });
  }
};

TEST(LineReaderTest, ReadsLinesOfAnyLengthAcrossReads) {
  auto [a, b] = tcpPair();
  const std::string big(10 * 1024 * 1024, 'x');
  std::thread writer([&, a = a] {
    // Lines split at odd places, a buffer ending exactly at a line end, a 10 MB line.
    sendAll(*a, "one\ntw");
    sendAll(*a, "o\n");
    sendAll(*a, std::string(4095, 'y') + "\n");
    sendAll(*a, "after\n");
    sendAll(*a, big + "\nlast\n");
    a->shutdown();
  });
  LineReader r(b);
  std::string line;
  int err = 0;
  std::vector<std::string> got;
  while (r.next(line, err) == LineReader::Got::Line) got.push_back(line);
  writer.join();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[1], "two");
  EXPECT_EQ(got[2], std::string(4095, 'y'));
  EXPECT_EQ(got[3], "after");
  EXPECT_EQ(got[4], big);
  EXPECT_EQ(got[5], "last");
}

// Whether the socket has something to read, waiting for it up to the bound.
bool readable(Socket& s) {
  pollfd p{s.fd(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(testing::kLineBound).count())) == 1;
}

// A passed deadline ends only the wait: a line that has already come is still read.
TEST(LineReaderTest, AWaitEndsAtItsDeadlineAfterWhatHasCome) {
  struct Case {
    const char* sent;
    LineReader::Got got;
    const char* line;
  };
  const Case cases[] = {{"partial", LineReader::Got::TimedOut, "partial"},
                        {"whole\nnext", LineReader::Got::Line, "whole"}};
  for (const Case& c : cases) {
    auto [a, b] = tcpPair();
    LineReader r(b);
    std::string line;
    int err = 0;
    sendAll(*a, c.sent);
    ASSERT_TRUE(readable(*b));
    EXPECT_EQ(r.next(line, err, std::chrono::steady_clock::now() - std::chrono::seconds(1)), c.got) << c.sent;
    EXPECT_EQ(line, c.line);
  }
}

// Lines without waiting: bytes that end no line yet are kept for the next call, a line past the
// limit is refused however it comes, and what follows a line stays for the blocking reader.
TEST(LineReaderTest, LinesAtHandKeepTheirStartAndRefuseOverlongOnes) {
  using Got = LineReader::Got;
  struct Step {
    std::string send;  // before this call; empty: nothing
    Got got;
    std::string line;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const size_t limit = 1024;
  const Case cases[] = {
      {"two lines in one piece", {{"token\nready\n", Got::Line, "token"}}},
      {"a line in two pieces", {{"tok", Got::Pending, ""}, {"en\nready\n", Got::Line, "token"}}},
      {"a line of exactly the limit", {{std::string(limit, 'x') + "\nready\n", Got::Line, std::string(limit, 'x')}}},
      {"a line one past the limit", {{std::string(limit + 1, 'x') + "\n", Got::TooLong, ""}}},
      {"no line feed, in pieces", {{std::string(limit, 'x'), Got::Pending, ""}, {"x", Got::TooLong, ""}}},
      {"many times the limit", {{std::string(64 * limit, 'x'), Got::TooLong, ""}}},
  };
  for (const Case& c : cases) {
    auto [a, b] = tcpPair();
    LineReader r(b);
    std::string line;
    int err = 0;
    for (const Step& step : c.steps) {
      sendAll(*a, step.send);
      ASSERT_TRUE(readable(*b)) << c.name;
      Got got = r.nextAtHand(line, err, limit);
      // A piece may come in parts of its own: only its last part decides.
      while (got == Got::Pending && step.got != Got::Pending && readable(*b)) got = r.nextAtHand(line, err, limit);
      EXPECT_EQ(got, step.got) << c.name;
      if (got == Got::Line) {
        EXPECT_EQ(line, step.line) << c.name;
      }
    }
    if (c.steps.back().got == Got::Line) {
      EXPECT_EQ(r.next(line, err), Got::Line) << c.name;
      EXPECT_EQ(line, "ready") << c.name;
    }
    a->shutdown();
    ASSERT_TRUE(readable(*b));
    Got last = r.nextAtHand(line, err, limit);
    EXPECT_TRUE(last == Got::End || last == Got::TooLong) << c.name;
  }
}

TEST(ReadEventsTest, DropsBadLinesAndGoesOn) {
  auto [a, b] = tcpPair();
  Dispatcher d;
  Seen seen;
  seen.listenOn(d, "ok");
  sendAll(*a,
          "not json\n\n[1]\n{\"name\":\"ok\",\"targetID\":1}\n"
          "  {\"name\":\"ok\",\"targetID\":\"t\",\"index\":1}  \r\n"
          "{\"name\":\"unheard\",\"targetID\":\"t\"}\n"
          "{\"name\":\"ok\",\"targetID\":\"t\",\"index\":2}\n");
  a->shutdown();
  LineReader r(b);
  log::Logger quiet(log::Level::Fatal);
  readEvents(Context(), r, d, quiet);
  ASSERT_TRUE(seen.waitFor(2));
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.events.size(), 2u);
  std::set<int64_t> indexes{*seen.events[0].index, *seen.events[1].index};
  EXPECT_EQ(indexes, (std::set<int64_t>{1, 2}));
}

TEST(ReadEventsTest, StopsWhenTheConnectionEndsMidLine) {
  for (bool reset : {false, true}) {
    auto [a, b] = tcpPair();
    Dispatcher d;
    Seen seen;
    seen.listenOn(d, "ok");
    log::Logger quiet(log::Level::Fatal);
    LineReader r(b);
    std::thread reading([&] { readEvents(Context(), r, d, quiet); });
    sendAll(*a, "{\"name\":\"ok\",\"targetID\":\"t\"}\n{\"name\":\"ok\",\"tar");
    ASSERT_TRUE(seen.waitFor(1));
    if (reset) {
      linger l{1, 0};
      ::setsockopt(a->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
      a->shutdown();
    }
    a.reset();
    // Returns: neither the end nor a reset makes it spin, and the partial line is dropped.
    reading.join();
    d.close();
    EXPECT_EQ(seen.events.size(), 1u) << (reset ? "reset" : "end");
  }
}

TEST(WriterTest, ConcurrentWritersNeverInterleaveLines) {
  auto [a, b] = tcpPair();
  log::Logger quiet(log::Level::Fatal);
  // Lines larger than the socket's buffers, so writes are partial and block while the reader lags.
  int small = 16 * 1024;
  ::setsockopt(a->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(b->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Writer w(a, quiet);
  constexpr int kThreads = 4, kEach = 20;
  const std::string payload(256 * 1024, 'p');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Event e = Event::make("n", std::to_string(t));
        e.code = payload;
        e.index = i;
        (void)w.write(e);
      }
    });
  }
  LineReader r(b);
  std::string line;
  int err = 0;
  std::map<std::string, int64_t> next;
  bool whole = true;
  for (int n = 0; n < kThreads * kEach && whole; ++n) {
    auto e = r.next(line, err) == LineReader::Got::Line ? decodeEvent(line) : Result<Event>(Error("no line"));
    whole = e.ok() && e->code.size() == payload.size() && *e->index == next[e->targetID]++;
  }
  EXPECT_TRUE(whole) << "lines were interleaved";
  if (!whole) {
    // The writers still blocked in a write see it fail and end.
    a->shutdown();
    b->shutdown();
  }
  for (auto& t : writers) t.join();
}

// A failed write names the line by its event and size: its payload, secrets included, stays out
// of the error, which travels on to logs and error reports.
TEST(WriterTest, AFailedWriteNamesTheLineNotItsContent) {
  const std::string secret = "s3cr3t-value-7f1c";
  Event message = Event::make("window.cmd.message", "1");
  message.message = EventMessage(Json{{"cmd", "account.token"}, {"data", secret}});
  Event token = Event::make("app.peer.token", "app");
  token.token = secret;
  Event password = Event::make("web.contents.event.login.callback", "1");
  password.password = secret;
  Event code = Event::make("window.cmd.web.contents.execute.javascript", "1");
  code.code = "send('" + secret + "')";
  for (const Event& e : {message, token, password, code, Event::make("window.cmd.show", "1")}) {
    auto [a, b] = tcpPair();
    log::Logger quiet(log::Level::Fatal);
    Writer w(a, quiet);
    b->shutdown();
    b.reset();
    a->shutdown();
    Status s = w.write(e);
    ASSERT_FALSE(s.ok()) << e.name;
    const std::string text = s.error().message();
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.rfind(fmt::format("writing {} line of {} bytes failed: ", e.name, encodeEvent(e)->size()), 0), 0u)
        << text;
  }
  auto [a, b] = tcpPair();
  log::Logger quiet(log::Level::Fatal);
  Writer w(a, quiet);
  w.close();
  w.close();
  EXPECT_FALSE(w.write(Event::make("x")).ok());
}

// A message made a piece at a time is written as the line of the event with the whole text, and
// goes out while it is still being made; a maker that fails leaves a whole line behind it, so
// the next line is read as it was written.
TEST(WriterTest, AMadeMessageIsTheLineOfItsWholeTextAndGoesOutAsItIsMade) {
  const std::string longPiece(3 * kMadeLinePieceBytes / 2, 'l');
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    size_t waitAfter = 0;  // pieces made before the maker waits for the peer to see the line's start
  };
  const std::vector<Case> cases = {
      {"no text", {}},
      {"empty pieces", {"", "{}", ""}},
      {"what JSON escapes", {R"({"uuid":"1","data":["a\"b")", "\\ \n\t\x01", R"(c"]})"}},
      {"characters beyond ASCII", {"\xc3\xa9t\xc3\xa9 ", "\xf0\x9f\x8e\xb5", " \xe2\x82\xac"}},
      {"a text of several pieces", {longPiece, "\"", longPiece, longPiece}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = tcpPair();
    log::Logger quiet(log::Level::Fatal);
    Writer w(a, quiet);
    Event e = Event::make("window.cmd.message", "1");
    e.callbackID = "7";
    bool seenWhileMaking = c.waitAfter == 0;
    // Set by the reading side once the line's first bytes are in: the maker waits for it, so the
    // reader is the only one on the peer's socket.
    tessor::testing::Latch started;
    Status written = Status(Error("not written"));
    std::thread writer([&] {
      written = w.writeMade(e, [&](const TextSink& out) -> Status {
        for (size_t i = 0; i < c.pieces.size(); ++i) {
          if (c.waitAfter != 0 && i == c.waitAfter) seenWhileMaking = started.waitFor(testing::kLineBound);
          TRY(out(c.pieces[i]));
        }
        return Status::Ok();
      });
    });
    std::string line;
    char buf[16384];
    ssize_t n;
    while (line.find('\n') == std::string::npos && (n = ::read(b->fd(), buf, sizeof buf)) > 0) {
      line.append(buf, static_cast<size_t>(n));
      started.set();
    }
    writer.join();
    ASSERT_NE(line.find('\n'), std::string::npos) << line.substr(0, 200);
    line.resize(line.find('\n'));
    EXPECT_OK(written);
    EXPECT_TRUE(seenWhileMaking);
    std::string whole;
    for (const std::string& p : c.pieces) whole += p;
    Event expected = e;
    expected.message = EventMessage(Json(whole));
    EXPECT_EQ(line, *encodeEvent(expected));
  }

  auto [a, b] = tcpPair();
  log::Logger quiet(log::Level::Fatal);
  Writer w(a, quiet);
  Status failed = w.writeMade(Event::make("window.cmd.message", "1"), [](const TextSink& out) -> Status {
    TRY(out("half of "));
    return Error("the store is gone");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "the store is gone");
  ASSERT_OK(w.write(Event::make("window.cmd.show", "1")));
  LineReader r(b);
  std::string line;
  int err = 0;
  ASSERT_EQ(r.next(line, err), LineReader::Got::Line);
  auto cut = decodeEvent(line);
  ASSERT_OK(cut);
  std::string text;
  ASSERT_OK(cut->message->Unmarshal(text));
  EXPECT_EQ(text, "half of ");
  ASSERT_EQ(r.next(line, err), LineReader::Got::Line);
  EXPECT_EQ(decodeEvent(line)->name, "window.cmd.show");

  w.close();
  bool made = false;
  EXPECT_FALSE(w.writeMade(Event::make("window.cmd.message", "1"), [&](const TextSink&) {
                  made = true;
                  return Status::Ok();
                }).ok());
  EXPECT_FALSE(made);
}

}  // namespace
}  // namespace tessor::ostrel
