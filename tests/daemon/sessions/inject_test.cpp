// The translation child (key names, message lines, start, reader, close) and the
// inject worker driven with a real child process, a real input queue and a session
// state whose output the test plays.
#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include <atomic>
#include <chrono>
#include <thread>

#include <unistd.h>

#include <algorithm>

#include "daemon/sessions/inject.hpp"
#include "client/translation.hpp"
#include "daemon/inject_fixture.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/db/spool.hpp"
#include "support/temp_home.hpp"

using namespace qel;
using namespace qel::daemon;
using qel::wire::KeyCmd;
using namespace qel::daemon::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kProbe = "\x1b[6n";

TEST(TranslationKeys, NamesToBytes) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> bytes;
  } cases[] = {
      {"ENTER", "\r"},         {" Enter ", "\r"},        {"return", "\r"},     {"cr", "\r"},
      {"lf", "\n"},            {"NewLine", "\n"},        {"backspace", "\x7f"}, {"BS", "\x7f"},
      {"tab", "\t"},           {"esc", "\x1b"},          {"Escape", "\x1b"},   {"space", " "},
      {"up", "\x1b[A"},        {"down", "\x1b[B"},       {"right", "\x1b[C"},  {"left", "\x1b[D"},
      {"home", "\x1b[H"},      {"end", "\x1b[F"},        {"ins", "\x1b[2~"},   {"Insert", "\x1b[2~"},
      {"del", "\x1b[3~"},      {"delete", "\x1b[3~"},    {"PgUp", "\x1b[5~"},  {"pageup", "\x1b[5~"},
      {"pgdn", "\x1b[6~"},     {"pagedown", "\x1b[6~"},  {"Ctrl+C", "\x03"},   {"c-c", "\x03"},
      {"ctrl+[", "\x1b"},      {"ctrl+space", std::string_view("\0", 1)},    {"c-@", std::string_view("\0", 1)},
      {"ctrl+\\", "\x1c"},     {"ctrl+]", "\x1d"},       {"ctrl+^", "\x1e"},   {"ctrl+_", "\x1f"},
      {"ctrl+?", "\x7f"},      {"C-Z", "\x1a"},          {"a", "a"},           {"A", "A"},
      {"é", "\xc3\xa9"},       {" x ", "x"},             {"ab", std::nullopt}, {"ctrl+", std::nullopt},
      {"c-", std::nullopt},    {"ctrl+ab", std::nullopt}, {"ctrl+1", std::nullopt}, {"", std::nullopt},
      {"   ", std::nullopt},   {"ctrl+é", std::nullopt},
  };
  for (auto& c : cases) {
    auto got = client::translation::key_sequence(c.name);
    if (c.bytes)
      EXPECT_EQ(got, std::string(*c.bytes)) << "name '" << c.name << "'";
    else
      EXPECT_FALSE(got) << "name '" << c.name << "'";
  }
}

TEST(TranslationMessages, CompactLinesWithTypeFirst) {
  using M = client::translation::Message;
  EXPECT_EQ(client::translation::encode_line(M::input()), R"({"type":"input"})");
  EXPECT_EQ(client::translation::encode_line(M::init("ep-1", "box")),
            R"({"type":"init","endpoint_id":"ep-1","node":"box"})");
  EXPECT_EQ(client::translation::encode_line(M::event("a\"b\\c\nd\te\x01")),
            R"({"type":"event","envelope":"a\"b\\c\nd\te\u0001"})");
  // Bytes that are not UTF-8 reach the child unchanged.
  EXPECT_EQ(client::translation::encode_line(M::event("\xff\xfe")), "{\"type\":\"event\",\"envelope\":\"\xff\xfe\"}");
}

class TranslationChildTest : public ::testing::Test {
 protected:
  qel::test::TempDir tmp_{"qel-tc"};
  fs::path dir_ = tmp_.path();
};

TEST_F(TranslationChildTest, EmptyArgvAndMissingProgram) {
  auto [tx, rx] = platform::chan::unbounded<KeyCmd>();
  auto r = client::translation::spawn_child({}, tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "empty translation argv");
  EXPECT_FALSE(client::translation::spawn_child({(dir_ / "no-such-program").string()}, tx));
}

TEST_F(TranslationChildTest, ReaderDecodesLinesAndSkipsBadOnes) {
  auto [tx, rx] = platform::chan::unbounded<KeyCmd>();
  ::testing::internal::CaptureStderr();
  auto child = client::translation::spawn_child(
      {"/bin/sh", "-c",
       R"(printf '{"key":"enter","text":"x"}\n  {"text":"hi"}  \n\n{"delay_ms":"5"}\nnope\n{"delay_ms":5}\n{"commit":true} junk\n{"commit":true}\n{"text":"last"}')"},
      tx);
  tx.reset();
  ASSERT_TRUE(child) << child.error().text;
  std::vector<KeyCmd> got;
  while (auto c = rx.recv()) got.push_back(*c);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<KeyCmd> want{KeyCmd{KeyCmd::Key{"enter"}}, KeyCmd{KeyCmd::Text{"hi"}}, KeyCmd{KeyCmd::Delay{5}},
                           KeyCmd{KeyCmd::Commit{true}}, KeyCmd{KeyCmd::Text{"last"}}};
  EXPECT_EQ(got, want);
  EXPECT_NE(err.find("TRANSLATION_BIN_BAD_LINE: data did not match any variant of untagged enum KeyCmd: {\"delay_ms\":\"5\"}"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("TRANSLATION_BIN_BAD_LINE: "), std::string::npos);
  EXPECT_NE(err.find(": nope\n"), std::string::npos) << err;
  EXPECT_NE(err.find(": {\"commit\":true} junk\n"), std::string::npos) << err;
  client::translation::close_child(**child);
}

// Every binary's output is read on one shared thread: answers that come in pieces,
// from several binaries at once, still reach each one's own queue whole and in order,
// and each queue closes when its binary's output ends.
TEST_F(TranslationChildTest, ManyBinariesAnswerAtOnceEachIntoItsOwnQueue) {
  constexpr int kChildren = 4;
  struct Running {
    platform::chan::Receiver<KeyCmd> rx;
    std::shared_ptr<client::TranslationChild> child;
  };
  std::vector<Running> running;
  for (int i = 0; i < kChildren; ++i) {
    auto [tx, rx] = platform::chan::unbounded<KeyCmd>();
    // Half a line, a pause, the rest with a second line; then a last line without a feed.
    std::string t = "c" + std::to_string(i);
    auto child = client::translation::spawn_child(
        {"/bin/sh", "-c",
         "printf '{\"text\":\"" + t + "-a'; sleep 0.1; printf '\"}\\n{\"key\":\"tab\"}\\n'; sleep 0.1; "
         "printf '{\"text\":\"" + t + "-z\"}'"},
        tx);
    ASSERT_TRUE(child) << child.error().text;
    running.push_back({std::move(rx), *child});
  }
  for (int i = 0; i < kChildren; ++i) {
    std::string t = "c" + std::to_string(i);
    std::vector<KeyCmd> got;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::optional<KeyCmd> c;
      auto w = running[i].rx.recv_until(deadline, c);
      if (w != platform::chan::Receiver<KeyCmd>::Wait::Item) {
        EXPECT_EQ(w, platform::chan::Receiver<KeyCmd>::Wait::Closed) << t;
        break;
      }
      got.push_back(*c);
    }
    std::vector<KeyCmd> want{KeyCmd{KeyCmd::Text{t + "-a"}}, KeyCmd{KeyCmd::Key{"tab"}}, KeyCmd{KeyCmd::Text{t + "-z"}}};
    EXPECT_EQ(got, want) << t;
    client::translation::close_child(*running[i].child);
  }
}

TEST_F(TranslationChildTest, MessagesReachStdinAndCloseEndsTheChild) {
  auto out = dir_ / "got.txt";
  auto [tx, rx] = platform::chan::unbounded<KeyCmd>();
  auto left = dir_ / "left";
  // Only a child that left on end of input writes the marker; one killed after the grace does not.
  auto child =
      client::translation::spawn_child({"/bin/sh", "-c", "cat > \"$0\"; : > \"$1\"", out.string(), left.string()}, tx);
  ASSERT_TRUE(child) << child.error().text;
  ASSERT_TRUE(client::translation::encode_message(**child, client::translation::Message::input()));
  ASSERT_TRUE(client::translation::encode_message(**child, client::translation::Message::event("hi")));
  client::translation::close_child(**child);
  EXPECT_TRUE(fs::exists(left));
  EXPECT_EQ(test::slurp(out), "{\"type\":\"input\"}\n{\"type\":\"event\",\"envelope\":\"hi\"}\n");
  // After close nothing is written and the send still succeeds; closing again is harmless.
  EXPECT_TRUE(client::translation::encode_message(**child, client::translation::Message::input()));
  client::translation::close_child(**child);
  EXPECT_FALSE((*child)->process);
}

TEST_F(TranslationChildTest, ChildIgnoringEndOfInputIsKilledAfterTheGrace) {
  auto [tx, rx] = platform::chan::unbounded<KeyCmd>();
  // It never ends of its own: only the kill after the grace ends it.
  auto child = client::translation::spawn_child({"/bin/sh", "-c", "exec tail -f /dev/null"}, tx);
  ASSERT_TRUE(child);
  auto pid = (*child)->process->pid();
  auto t0 = std::chrono::steady_clock::now();
  auto closed = std::async(std::launch::async, [&] { client::translation::close_child(**child); });
  if (closed.wait_for(60s) != std::future_status::ready) {
    ::kill(pid, SIGKILL);  // lets the close return
    FAIL() << "the child was waited out, not killed";
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 480ms) << "it was given its grace first";
  EXPECT_NE(::kill(pid, 0), 0);  // reaped
}

// ---- the inject worker ----

class InjectWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("QEL_HOME", (dir_ / "home").string());
    settle_.emplace("QEL_INJECT_SETTLE_MS", "0");
    script_ = write_translator(dir_);
    log_ = dir_ / "child.log";
    perch_ = store::perch::endpoint_dir(kEndpoint);
    fs::create_directories(perch_);
    ASSERT_TRUE(store::info_json::write(perch_, store::InfoJson::make(kEndpoint, "2026-01-01T00:00:00Z", 1, "", "live_agent")));
  }
  void TearDown() override {
    handle_.reset();
    if (child_) client::translation::close_child(*child_);
  }

  void start(const std::string& mode, std::size_t depth = 4096) {
    auto [tx, rx] = platform::chan::bounded<std::string>(depth);
    rx_ = std::move(rx);
    input_ = std::make_shared<InputQueue>();
    input_->sender = std::move(tx);
    input_->endpoint = kEndpoint;
    state_ = std::make_shared<SessionState>(1, kEndpoint, 24, 80, 4096);
    respawns_ = std::make_shared<std::atomic<std::uint32_t>>(2);
    handle_ = sessionhost::start_translation_host(translator_argv(script_, mode, log_), kEndpoint, input_, respawns_, state_);
    ASSERT_TRUE(handle_);
    child_ = handle_->child;
  }
  void send(std::string msg) { ASSERT_EQ(handle_->inject.try_send_value(std::move(msg)), platform::chan::SendResult::Sent); }
  void print(std::string_view bytes) {
    auto g = sessionhost::repair_output_ring(*state_);
    sessionhost::push_output(*state_, bytes);
  }
  // Chunks pushed into the input queue (readiness probes counted apart) until `stop`
  // holds for what was collected, or the time is up.
  std::vector<std::string> chunks_until(const std::function<bool(const std::vector<std::string>&)>& stop,
                                        std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!stop(chunks_) && std::chrono::steady_clock::now() < end) {
      std::optional<std::string> c;
      if (rx_.recv_until(std::min(end, std::chrono::steady_clock::now() + 50ms), c) ==
          platform::chan::Receiver<std::string>::Wait::Item) {
        if (*c == kProbe)
          ++probes_;
        else
          chunks_.push_back(*c);
      }
    }
    return chunks_;
  }
  static auto has(std::string s) {
    return [s](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), s) != v.end(); };
  }
  std::vector<std::string> spooled() {
    auto rows = store::spool::list_undelivered(perch_);
    std::vector<std::string> out;
    if (rows)
      for (auto& r : *rows) out.push_back(r.body);
    return out;
  }
  std::size_t events_sent() {
    std::string log = test::slurp(log_);
    std::size_t n = 0;
    for (std::size_t p = 0; (p = log.find("\"type\":\"event\"", p)) != std::string::npos; ++p) ++n;
    return n;
  }
  std::optional<std::string> fault() {
    auto info = store::info_json::read(perch_);
    return info ? info->translation_fault : std::nullopt;
  }

  static constexpr const char* kEndpoint = "ep-inject";
  qel::test::TempDir tmp_{"qel-iw"};
  fs::path dir_ = tmp_.path();
  fs::path script_, log_, perch_;
  std::optional<ScopedEnv> home_, settle_;
  platform::chan::Receiver<std::string> rx_;
  std::shared_ptr<InputQueue> input_;
  std::shared_ptr<SessionState> state_;
  std::shared_ptr<std::atomic<std::uint32_t>> respawns_;
  std::shared_ptr<TranslationHandle> handle_;
  std::shared_ptr<client::TranslationChild> child_;
  std::vector<std::string> chunks_;
  int probes_ = 0;
};

TEST_F(InjectWorkerTest, TypesTextAndKeysAndResetsTheRespawnCount) {
  ScopedEnv name("COMPUTERNAME", " box-1 ");
  start("type");
  send("hello");
  auto got = chunks_until(has("\r"));
  EXPECT_EQ(got, (std::vector<std::string>{"hello", "\r"}));
  EXPECT_EQ(probes_, 0);  // readiness is looked up, never typed
  ASSERT_TRUE(eventually([&] { return respawns_->load() == 0; }));
  auto log = test::slurp(log_);
  EXPECT_EQ(log.substr(0, log.find('\n')), R"({"type":"init","endpoint_id":"ep-inject","node":"box-1"})");
  EXPECT_NE(log.find(R"({"type":"event","envelope":"hello"})"), std::string::npos);
  EXPECT_TRUE(spooled().empty());
  EXPECT_FALSE(handle_->faulted->load());
}

TEST_F(InjectWorkerTest, LongTextGoesInPiecesAndBadLinesAreSkipped) {
  ScopedEnv chunk("QEL_INJECT_TEXT_CHUNK", "+4");
  start("noisy");
  send("0123456789");
  EXPECT_EQ(chunks_until(has("\r")), (std::vector<std::string>{"0123", "4567", "89", "\r"}));
}

TEST_F(InjectWorkerTest, DelayPastTheDeadlineIsACommitMissRespooledOnce) {
  ScopedEnv deadline("QEL_INJECT_COMMIT_DEADLINE_MS", "300");
  start("late");
  StderrTap err;
  send("m1");
  // The miss is reported after the respool; a pause not cut at the deadline would
  // hold it back for two minutes, far past this wait.
  ASSERT_TRUE(err.saw("TRANSLATION_COMMIT_MISS:ep-inject: no {commit} within deadline (strike 1/3) — binary "
                      "preserved, envelope respooled once"))
      << err.text();
  EXPECT_EQ(spooled(), std::vector<std::string>{"m1"});
  EXPECT_FALSE(handle_->faulted->load());
}

TEST_F(InjectWorkerTest, StrikeBudgetFaultsAndARepeatMissIsDeadLettered) {
  ScopedEnv deadline("QEL_INJECT_COMMIT_DEADLINE_MS", "150");
  start("nocommit");
  StderrTap tap;
  send("a");
  send("a");
  send("b");
  ASSERT_TRUE(eventually([&] { return handle_->faulted->load(); }));
  // The fault's line follows the flag.
  ASSERT_TRUE(tap.saw("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE for the strike budget — "
                      "terminating binary"))
      << tap.text();
  std::string err = tap.text();
  auto rows = spooled();
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(err.find("TRANSLATION_COMMIT_MISS_DEADLETTER:ep-inject: envelope missed {commit} again after a prior "
                     "respool (strike 2/3)"),
            std::string::npos)
      << err;
  EXPECT_EQ(fault(), "no {commit} within INJECT_COMMIT_DEADLINE for the strike budget");
  // The worker is gone: later messages cannot be handed over.
  EXPECT_TRUE(eventually([&] { return handle_->inject.try_send_value("c") == platform::chan::SendResult::Closed; }));
}

TEST_F(InjectWorkerTest, BinaryOutputEndingRespoolsAndFaults) {
  start("die");
  send("x");
  ASSERT_TRUE(eventually([&] { return handle_->faulted->load(); }));
  EXPECT_EQ(spooled(), std::vector<std::string>{"x"});
  EXPECT_EQ(fault(), "binary stdout disconnected");
}

TEST_F(InjectWorkerTest, EchoCheckDeliversOnEchoOrSilenceAndRetypesOnceOnAMiss) {
  ScopedEnv verify("QEL_INJECT_VERIFY_ECHO", "");
  ScopedEnv window("QEL_INJECT_ECHO_MS", "200");
  start("type");

  // The terminal echoes the head: delivered at the first attempt.
  send("first message");
  chunks_until(has("\r"));
  print("first mess");
  print("age\r\n");
  chunks_.clear();
  // Silence: nothing printed since the mark counts as delivered.
  send("second");
  chunks_until(has("\r"));
  chunks_.clear();
  ASSERT_TRUE(eventually([&] { return events_sent() == 2; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(events_sent(), 2u);

  // Output without the head: exactly one second attempt, then the message is respooled.
  StderrTap err;
  send("third");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    chunks_until(has("\r"));
    chunks_.clear();
    print("something else");
  }
  // The loud line follows the respool.
  ASSERT_TRUE(err.saw("INJECT_HEAD_LOSS_SPOOL:ep-inject: typed payload head did not echo after 2 attempts"))
      << err.text();
  EXPECT_EQ(events_sent(), 4u);
  EXPECT_EQ(spooled(), std::vector<std::string>{"third"});
  EXPECT_NE(err.text().find("INJECT_ECHO_MISS:ep-inject: typed head did not echo (attempt 1/2) — re-driving once"),
            std::string::npos);
  EXPECT_FALSE(handle_->faulted->load());
}

TEST_F(InjectWorkerTest, ForcedEchoMissTypesTwiceAndRespools) {
  ScopedEnv force("QEL_INJECT_FORCE_ECHO_MISS", "1");
  start("type");
  send("m");
  ASSERT_TRUE(eventually([&] { return spooled().size() == 1; }));
  EXPECT_EQ(events_sent(), 2u);
  EXPECT_EQ(chunks_until([](auto& v) { return v.size() >= 4; }), (std::vector<std::string>{"m", "\r", "m", "\r"}));
}

TEST_F(InjectWorkerTest, UserInputDuringAnInjectionFollowsTheInjectedKeys) {
  start("slow");
  send("hello");
  chunks_until(has("hello"));
  // The worker is in its pause: input is held back, in order.
  EXPECT_TRUE(handle_->capture->capture("US"));
  EXPECT_TRUE(handle_->capture->capture("ER"));
  EXPECT_EQ(chunks_until([](auto& v) { return v.size() >= 3; }), (std::vector<std::string>{"hello", "\r", "USER"}));
  // Once the injection is over, input is no longer captured. The held-back keys can
  // reach the terminal a moment before the flush ends capturing.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(handle_->capture->mu);
    return !handle_->capture->capturing;
  }));
  EXPECT_FALSE(handle_->capture->capture("late"));
}

TEST_F(InjectWorkerTest, ATimedOutProbeIsSkippedOnLaterFirstAttempts) {
  ScopedEnv settle("QEL_INJECT_SETTLE_MS", "120");
  // A terminal that never stops printing never settles.
  std::atomic<bool> stop{false};
  std::thread noise;
  start("type");
  // Printed before the first send: a terminal that has printed nothing yet counts as settled.
  print("tick ");
  noise = std::thread([&] {
    while (!stop) {
      print("tick ");
      std::this_thread::sleep_for(2ms);
    }
  });
  // A failed assertion below still ends the noise.
  struct Joins {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joins() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joins{stop, noise};
  const std::string line =
      "INJECT_SETTLE_TIMEOUT:ep-inject: no PTY readiness echo within 120ms — proceeding (echo-verify guards head loss)";
  // On a busy machine the noise can pause long enough for the terminal to settle, and then
  // each message goes in at once: messages go on, for a while rather than a count, until
  // one's probe has timed out.
  std::string err;
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; std::chrono::steady_clock::now() < until && err.find(line) == std::string::npos; ++i) {
    ::testing::internal::CaptureStderr();
    send("m" + std::to_string(i));
    chunks_until(has("\r"));
    chunks_.clear();
    err = ::testing::internal::GetCapturedStderr();
  }
  ASSERT_NE(err.find(line), std::string::npos) << "no probe timed out: " << err;
  ::testing::internal::CaptureStderr();
  send("two");
  auto got = chunks_until(has("\r"));
  stop = true;
  noise.join();
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, (std::vector<std::string>{"two", "\r"}));
  EXPECT_EQ(probes_, 0);
  EXPECT_EQ(err.find(line), std::string::npos) << "the next message probed again: " << err;
}

TEST_F(InjectWorkerTest, DroppingTheLastHandleEndsWorkerAndChildWithoutAFault) {
  start("type");
  send("x");
  chunks_until(has("\r"));
  handle_.reset();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(child_->process_mu);
    return !child_->process;
  }));
  EXPECT_FALSE(fault());
}

TEST_F(InjectWorkerTest, FullQueueRecordsBackpressureOnceAndClearsIt) {
  start("type", 1);
  send("abc");
  ASSERT_TRUE(eventually([&] {
    auto info = store::info_json::read(perch_);
    return info && info->input_backpressure == true;
  }));
  // Drain, then one successful push clears the mark.
  std::optional<std::string> c;
  while (rx_.recv_until(std::chrono::steady_clock::now() + 300ms, c) == platform::chan::Receiver<std::string>::Wait::Item) {
  }
  EXPECT_TRUE(input_->push("z"));
  auto info = store::info_json::read(perch_);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->input_backpressure);
}

}  // namespace
