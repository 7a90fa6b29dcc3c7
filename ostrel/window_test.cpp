/*
 * Tests drive a Window through a connected test peer that plays Electron's part. The fixture
 * starts a bridge, makes one window, and each test reads the command lines the bridge writes and
 * answers with event lines for target "1". A command that waits runs on a Task, so the test thread
 * can read its line and send the answer; the join then shows that the wait ended. TearDown fails
 * any test whose wait ended only at its bound, unless the test set endsAtBound, and restAfterClose
 * shows that nothing more was written.
 */
#include "ostrel/window.h"

#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <set>

#include "ostrel/test_peer_test.h"

namespace tessor::ostrel {
namespace {

using testing::Connected;
using testing::kLineBound;
using testing::startConnected;

// The smallest event line that ends a wait: a name and a target, which defaults to "1", the id
// every expected line gives the fixture's window.
std::string answer(const char* name, const char* target = "1") {
  return dumpJson(Json{{"name", name}, {"targetID", target}});
}

// Counts calls and lets a test wait for a number of them.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  std::vector<std::string> texts;
  // Records under the lock and wakes every waiter; texts keep the order of the calls, which
  // SendMessageCallbacksRunOnceForTheirOwnId compares.
  void hit(std::string text = {}) {
    std::lock_guard lock(mu);
    ++n;
    texts.push_back(std::move(text));
    cv.notify_all();
  }
  // False once kLineBound passes first, so an ASSERT on it fails instead of hanging the test.
  bool waitFor(int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLineBound, [&] { return n >= want; });
  }
  int count() {
    std::lock_guard lock(mu);
    return n;
  }
};

struct WindowFixture : ::testing::Test {
  void SetUp() override {
    Options o;
    // With empty window options this name becomes the window's title, as
    // PositionAndSizeCommandsKeepTheirValues checks.
    o.appName = "Tessor Uploader";
    b = startConnected(o);
    ASSERT_TRUE(b.peer);
    auto made = b.bridge->NewWindow("http://127.0.0.1:1/index.html", {});
    ASSERT_TRUE(made.ok());
    w = *made;
  }
  // A wait that ended at the bound passes for an answered one, unless the test wants that.
  void TearDown() override {
    if (!endsAtBound) {
      EXPECT_EQ(b.unanswered(), std::vector<std::string>{}) << "a wait was not ended by its answer";
    }
  }
  bool endsAtBound = false;
  // Every line the bridge still writes, once it has closed its end.
  std::vector<std::string> restAfterClose() {
    // Closing first lets readLine yield nothing once the bridge's end is shut, so the loop ends
    // and any line it gathers was an extra write.
    b.bridge->Close();
    std::vector<std::string> rest;
    while (auto line = b.peer->readLine()) rest.push_back(*line);
    return rest;
  }
  Connected b;
  std::shared_ptr<Window> w;
};

// A message without a callbackId gets no line back, "silent" is answered without a message field,
// and "hi" is answered with its reply.
TEST_F(WindowFixture, PageMessagesReachTheFirstHandlerOnlyAndAnswerOnlyWithACallbackId) {
  Counter first, second;
  w->OnMessage([&](const EventMessage& m) -> std::optional<Json> {
    std::string text;
    (void)m.Unmarshal(text);
    first.hit(text);
    if (text == "silent") return std::nullopt;
    return Json("re:" + text);
  });
  // Registered second, so it must never run.
  w->OnMessage([&](const EventMessage&) -> std::optional<Json> {
    second.hit();
    return Json("second");
  });
  ASSERT_TRUE(b.peer->sendLine(R"({"name":"window.event.message","targetID":"1","message":"no answer wanted"})"));
  ASSERT_TRUE(
      b.peer->sendLine(R"({"name":"window.event.message","targetID":"1","message":"silent","callbackId":"4"})"));
  ASSERT_TRUE(b.peer->sendLine(R"({"name":"window.event.message","targetID":"1","message":"hi","callbackId":"5"})"));
  // All three calls are awaited before reading; the two answers are compared as a set so their
  // order does not matter.
  ASSERT_TRUE(first.waitFor(3));
  std::set<std::string> lines;
  for (int i = 0; i < 2; ++i) {
    auto line = b.peer->readLine();
    ASSERT_TRUE(line);
    lines.insert(*line);
  }
  EXPECT_EQ(
      lines,
      (std::set<std::string>{
          R"({"name":"window.cmd.message.callback","targetID":"1","badge":"","callbackId":"4"})",
          R"({"name":"window.cmd.message.callback","targetID":"1","badge":"","callbackId":"5","message":"re:hi"})"}));
  // Nothing left over shows that the message without an id drew no answer.
  EXPECT_TRUE(restAfterClose().empty());
  EXPECT_EQ(second.count(), 0);
}

TEST_F(WindowFixture, SendMessageCallbacksRunOnceForTheirOwnId) {
  Counter calls;
  // Without callbacks the command carries no callbackId; the next message takes id "1".
  ASSERT_TRUE(w->SendMessage("no callbacks").ok());
  ASSERT_TRUE(w->SendMessage("ping", {[&](const EventMessage& m) { calls.hit("a:" + *m.raw()); },
                                      [&](const EventMessage& m) { calls.hit("b:" + *m.raw()); }})
                  .ok());
  EXPECT_EQ(*b.peer->readLine(), R"({"name":"window.cmd.message","targetID":"1","badge":"","message":"no callbacks"})");
  EXPECT_EQ(*b.peer->readLine(),
            R"({"name":"window.cmd.message","targetID":"1","badge":"","callbackId":"1","message":"ping"})");
  // An answer for id 2 matches no pending callbacks and calls nothing.
  ASSERT_TRUE(b.peer->sendLine(
      R"({"name":"window.event.message.callback","targetID":"1","callbackId":"2","message":"other"})"));
  ASSERT_TRUE(
      b.peer->sendLine(R"({"name":"window.event.message.callback","targetID":"1","callbackId":"1","message":"pong"})"));
  ASSERT_TRUE(calls.waitFor(2));
  // Once answered, id 1 has no callbacks left, so a second answer must call neither again.
  ASSERT_TRUE(b.peer->sendLine(
      R"({"name":"window.event.message.callback","targetID":"1","callbackId":"1","message":"again"})"));
  // A command answered after the repeated answer: by then the repeat has been handed on.
  Task show("show", [&] { EXPECT_TRUE(w->Show().ok()); });
  ASSERT_TRUE(b.peer->readLine());
  ASSERT_TRUE(b.peer->sendLine(answer("window.event.show")));
  show.join();
  // Destroying the bridge hands on queued events, so a wrongful repeat call would appear in texts.
  b.bridge.reset();  // hands on whatever is still queued
  // raw() is the message's JSON text, hence the quotes; both callbacks ran once, in the order
  // given.
  EXPECT_EQ(calls.texts, (std::vector<std::string>{"a:\"pong\"", "b:\"pong\""}));
}

// Ten thousand pending callbacks, each answered by the id read back from its command, all sent in
// one write.
TEST_F(WindowFixture, ABurstOfAnswersCostsWorkInProportionToItsSize) {
  constexpr int kMessages = 10000;
  Counter calls;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(w->SendMessage(i, {[&](const EventMessage&) { calls.hit(); }}).ok());
  }
  std::string answers;
  for (int i = 0; i < kMessages; ++i) {
    auto line = b.peer->readLine();
    ASSERT_TRUE(line);
    auto e = decodeEvent(*line);
    ASSERT_TRUE(e.ok());
    answers += dumpJson(Json{{"name", "window.event.message.callback"},
                             {"targetID", "1"},
                             {"callbackId", e->callbackID},
                             {"message", "ok"}}) +
               "\n";
  }
  ASSERT_TRUE(b.peer->sendRaw(answers));
  ASSERT_TRUE(calls.waitFor(kMessages));
  auto work = b.bridge->dispatcher().work();
  // Each answer finds its callbacks by id: a pass over every pending one would cost about
  // kMessages * kMessages / 2 here.
  EXPECT_LE(work.listenersCopied, 3u * kMessages);
  EXPECT_LE(work.listenerCalls, 3u * kMessages);
}

// A new window counts as hidden until a show event comes.
TEST_F(WindowFixture, TheShowFlagFollowsShowAndHideEventsOnly) {
  EXPECT_FALSE(w->IsShown());
  for (auto [cmd, event, shown] :
       {std::tuple{"show", "window.event.show", true}, std::tuple{"hide", "window.event.hide", false}}) {
    Task op("op", [&, cmd = std::string(cmd)] { EXPECT_TRUE((cmd == "show" ? w->Show() : w->Hide()).ok()); });
    ASSERT_TRUE(b.peer->readLine());
    // Writing the command alone leaves the flag as it was; only the event changes it.
    EXPECT_EQ(w->IsShown(), !shown);
    ASSERT_TRUE(b.peer->sendLine(answer(event)));
    op.join();
    EXPECT_EQ(w->IsShown(), shown) << cmd;
  }
}

// A closed event ends the window's context, which ends the waiting Show and every later operation.
TEST_F(WindowFixture, AClosedWindowEndsWaitsAndWritesNothingMore) {
  Task show("show", [&] { EXPECT_TRUE(w->Show().ok()); });
  ASSERT_TRUE(b.peer->readLine());
  ASSERT_TRUE(b.peer->sendLine(answer("window.event.closed")));
  show.join();  // the waiting Show returns with the window's end
  Status s = w->Show();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "context canceled");
  // The session's context is a child of the window's, so it has ended as well.
  EXPECT_FALSE(w->session()->ClearCache().ok());
  EXPECT_FALSE(w->SendMessage("late").ok());
  EXPECT_FALSE(w->IsShown());
  EXPECT_TRUE(restAfterClose().empty());
}

TEST_F(WindowFixture, AnAnswerThatNeverComesEndsAtTheBound) {
  endsAtBound = true;
  // A 1 ms bound with no answer still returns ok, which is why endsAtBound is set.
  Status s = w->Focus(std::chrono::milliseconds(1));
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(*b.peer->readLine(), R"({"name":"window.cmd.focus","targetID":"1","badge":""})");
  // The late answer finds the ended wait and changes nothing; the next command still works.
  ASSERT_TRUE(b.peer->sendLine(answer("window.event.focus")));
  Task focus("focus", [&] { EXPECT_TRUE(w->Focus().ok()); });
  ASSERT_TRUE(b.peer->readLine());
  ASSERT_TRUE(b.peer->sendLine(answer("window.event.focus")));
  focus.join();
}

// Both commands are written, and the single maximize event ends both waits.
TEST_F(WindowFixture, OneAnswerEndsEveryWaitForIt) {
  Task one("one", [&] { EXPECT_TRUE(w->Maximize().ok()); });
  Task two("two", [&] { EXPECT_TRUE(w->Maximize().ok()); });
  ASSERT_TRUE(b.peer->readLine());
  ASSERT_TRUE(b.peer->readLine());
  ASSERT_TRUE(b.peer->sendLine(answer("window.event.maximize")));
  one.join();
  two.join();
}

TEST_F(WindowFixture, PositionAndSizeCommandsKeepTheirValues) {
  for (int step = 0; step < 2; ++step) {
    // The negative x is kept as given.
    Task op("op", [&] { EXPECT_TRUE((step == 0 ? w->Move(-5, 7) : w->Resize(300, 200)).ok()); });
    ASSERT_TRUE(b.peer->readLine());
    ASSERT_TRUE(b.peer->sendLine(answer(step == 0 ? "window.event.move" : "window.event.resize")));
    op.join();
  }
  WindowOptions o = w->options();
  EXPECT_EQ(o.x, -5);
  EXPECT_EQ(o.y, 7);
  EXPECT_EQ(o.width, 300);
  EXPECT_EQ(o.height, 200);
  EXPECT_EQ(o.title, "Tessor Uploader");
}

// An error and empty credentials both leave the request unanswered; only id 3 is answered.
TEST_F(WindowFixture, LoginAnswersOnlyWithCredentials) {
  std::atomic<int> asked{0};
  w->OnLogin([&](const Event& e) -> Result<LoginCredentials> {
    ++asked;
    if (e.callbackID == "1") return Error("no account");
    if (e.callbackID == "2") return LoginCredentials{};
    return LoginCredentials{"user", "pass"};
  });
  for (const char* id : {"1", "2", "3"}) {
    ASSERT_TRUE(b.peer->send(Json{
        {"name", "web.contents.event.login"}, {"targetID", "1"}, {"callbackId", id}, {"authInfo", {{"host", "h"}}}}));
  }
  EXPECT_EQ(
      *b.peer->readLine(),
      R"({"name":"web.contents.event.login.callback","targetID":"1","badge":"","callbackId":"3","password":"pass","username":"user"})");
  EXPECT_TRUE(restAfterClose().empty());
}

// Schemed URLs stay as they are; an absolute path becomes a file URL with its space and UTF-8
// bytes percent-escaped.
TEST(WindowURLTest, ResolvesPathsToFileURLs) {
  char cwd[PATH_MAX];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:5000/index.html?a=1#x", "http://127.0.0.1:5000/index.html?a=1#x"},
      {"file:///tmp/a.html", "file:///tmp/a.html"},
      {"/tmp/with space/ä.html", "file:///tmp/with%20space/%C3%A4.html"},
      {"ui\\..\\web/./index.html", "file://" + std::string(cwd) + "/web/index.html"},
  };
  for (const auto& [in, out] : cases) {
    auto r = Window::resolveURL(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, out) << in;
  }
  // A bad percent escape, a control character and an empty string each fail.
  for (const char* bad : {"http://a/%zz", "http://a/\x01", ""}) {
    auto r = Window::resolveURL(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // rfind at position 0 checks that the message begins with the prefix.
    EXPECT_EQ(r.error().message().rfind(std::string("std parsing of url ") + bad + " failed: ", 0), 0u);
  }
}

}  // namespace
}  // namespace tessor::ostrel
