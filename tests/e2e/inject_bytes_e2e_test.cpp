// What a hosted program receives when a message is typed into its terminal, against a
// real daemon on a temporary state home: the message's own bytes and nothing else. Two
// programs that would show a stray byte each in their own way: the stand-in harness
// (its agent never reads, so the terminal echoes every byte that reaches it, an escape
// as "^[") and an interactive bash at its prompt, sent to with `qel send` (readline
// would ring its bell or keep the bytes in the line it hands to its history). And what
// the user attached to a session sees of a message its listener prints: the body's
// escapes and bidi controls as text, none of them obeyed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/home_test.hpp"
#include "e2e/pty_reader.hpp"
#include "platform/clock.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::Ran;
using qel::e2e::slurp;
using qel::e2e::TerminalWatch;

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  return qel::e2e::eventually(cond, limit, 25ms);
}

// Bytes a terminal or readline would show for input nobody typed.
bool has_stray(const std::string& s) {
  return s.find('\x1b') != std::string::npos || s.find('\a') != std::string::npos || s.find("^[") != std::string::npos;
}

class InjectBytes : public qel::e2e::ShellHomeTest {
 protected:
  // qel on the PATH too: the stand-in's session script calls it by name.
  InjectBytes() : ShellHomeTest("qel-inject-bytes", {{"PATH", qel::e2e::path_with_qel_first()}}) {}

  void start(const std::string& id, const std::string& adapter) {
    auto created = qel({"endpoint", "create", id, "--adapter", adapter});
    ASSERT_EQ(created.code, 0) << created.err;
    auto started = qel({"endpoint", "start", id});
    ASSERT_EQ(started.code, 0) << started.err;
  }

  // The session's turn is over: the idle window is open and messages are typed.
  void idle(const std::string& id) { std::ofstream(t_.home / "vunery" / id / ".idle"); }
};

TEST_F(InjectBytes, TheStandInHarnessTerminalEchoesOnlyTheMessage) {
  // The stand-in as shipped, given the test translation binary so that idle messages
  // are typed into its terminal.
  auto src = t_.root / "src" / "standin";
  fs::create_directories(src.parent_path());
  fs::copy(fs::path(QEL_TEST_FIXTURES) / "standin", src, fs::copy_options::recursive);
  std::ofstream(src / "translator.sh") << qel::e2e::kTranslator;
  std::ofstream(src / "manifest.toml", std::ios::app)
      << "\n[message-idle-translation-binary]\ncommand = \"/bin/sh {adapter_dir}/translator.sh\"\n";
  qel::e2e::register_adapter(t_.home, "standin", src);

  start("stand", "standin");
  TerminalWatch term("stand");
  ASSERT_EQ(term.error(), "");
  // The listener's start-up lines come first; the message's echo is what follows.
  ASSERT_TRUE(term.seen("READY:stand")) << term.output();
  std::this_thread::sleep_for(300ms);
  term.seen("\n", 200ms);
  term.clear();
  idle("stand");

  // Its listener holds the mailbox, so `qel send` hands messages to the listener; an
  // idle message reaches the terminal the way the daemon's own delivery types it, by
  // the broker's endpoint-input request.
  auto broker = qel::client::BrokerClient::connect(qel::client::broker_socket_name(), qel::platform::clock::now_ms());
  ASSERT_TRUE(broker) << broker.error().text;
  const std::string text = "<EVENT type=\"msg\" from=\"ops\">hello stand-in</EVENT>";
  auto injected = qel::client::endpoint_input(*broker, "stand", text + "\n", false);
  ASSERT_TRUE(injected) << injected.error().text;
  EXPECT_TRUE(injected->delivered);
  ASSERT_TRUE(term.seen("hello stand-in</EVENT>\r\n")) << term.output();
  term.seen("never printed", 300ms);  // room for a stray byte to arrive
  // The text with its line feed, then the binary's Enter, each echoed by the terminal
  // as a new line; nothing before it, nothing after.
  EXPECT_EQ(term.output(), text + "\r\n\r\n");
}

TEST_F(InjectBytes, AnInteractiveBashTakesOnlyTheMessageAsItsLine) {
  // Every line readline hands to bash goes to its history file before the next prompt.
  qel::e2e::harness_adapter(t_, "bash",
                            "\"$Q\" api bind \"$QEL_AGENT_ID\" 2>\"$1/bind.log\"\n"
                            "HISTFILE=\"$1/history\" PROMPT_COMMAND='history -a' PS1='prompt> ' TERM=dumb "
                            "exec /bin/bash --norc --noprofile -i\n",
                            true);
  start("shell", "bash");
  ASSERT_TRUE(wait_for([&] { return slurp(t_.root / "src/bash/bind.log").find("BOUND:shell") != std::string::npos; }))
      << slurp(t_.root / "src/bash/bind.log");
  TerminalWatch term("shell");
  ASSERT_EQ(term.error(), "");
  // The first frame repaints the screen, its trailing blank cut.
  ASSERT_TRUE(term.seen("prompt>")) << term.output();
  idle("shell");

  const auto history = t_.root / "src/bash/history";
  for (const std::string word : {"first", "second"}) {
    term.clear();
    auto sent = qel({"send", "shell", "--from", "ops"}, word + "\n");
    ASSERT_EQ(sent.code, 0) << sent.err;
    EXPECT_NE(sent.err.find("SENT:shell\n"), std::string::npos) << sent.err;
    ASSERT_TRUE(term.seen(word + "</EVENT>")) << term.output();
    ASSERT_TRUE(term.seen("prompt> ")) << term.output();
    // bash runs the line (a redirection it cannot parse) and prompts again; readline
    // met no key it did not expect, or it would have rung its bell.
    EXPECT_EQ(term.output().find('\a'), std::string::npos) << term.output();
    EXPECT_EQ(term.output().find("^["), std::string::npos) << term.output();
  }
  ASSERT_TRUE(wait_for([&] { return slurp(history).find("second</EVENT>") != std::string::npos; })) << slurp(history);
  // Exactly the two messages, one line each, with nothing around them.
  std::string lines = slurp(history);
  auto cut = lines.find('\n');
  ASSERT_NE(cut, std::string::npos) << lines;
  std::string one = lines.substr(0, cut), two = lines.substr(cut + 1);
  EXPECT_TRUE(one.starts_with("<EVENT type=\"msg\" from=\"ops\" msg-id=\"")) << lines;
  EXPECT_TRUE(one.ends_with(">first</EVENT>")) << lines;
  EXPECT_TRUE(two.starts_with("<EVENT type=\"msg\" from=\"ops\" msg-id=\"")) << lines;
  EXPECT_TRUE(two.ends_with(">second</EVENT>\n")) << lines;
  EXPECT_EQ(two.find('\n'), two.size() - 1) << lines;
  EXPECT_FALSE(has_stray(lines)) << lines;
}

TEST_F(InjectBytes, AnAttachedTerminalShowsTheEscapesOfABodyAndObeysNone) {
  qel::e2e::register_adapter(t_.home, "standin", fs::path(QEL_TEST_FIXTURES) / "standin");
  start("stand", "standin");

  // The user's terminal, attached to the session whose listener prints what it is sent.
  qel::e2e::PtyReader term(t_, {"rc", "stand"});
  ASSERT_EQ(term.error(), "");
  ASSERT_TRUE(term.seen("READY:stand")) << term.output();
  const std::size_t from = term.output().size();

  // A title, a bidi override and isolate (which would show the text reordered), then a
  // C1 CSI and backspaces, from a sender that may message the endpoint (each short
  // enough that its EVENT line fits the session's 80 columns once shown).
  const std::string bidi = "\u202e" "x\u2069";
  for (const std::string& body : {std::string("\x1b]0;PWNED\a"), bidi, std::string("\xc2\x9b" "1m\b\bend")}) {
    auto sent = qel({"send", "stand", "--from", "ops"}, body + "\n");
    ASSERT_EQ(sent.code, 0) << sent.err;
  }
  ASSERT_TRUE(term.seen("end</EVENT>", from)) << term.output();
  const std::string after = term.output().substr(from);
  EXPECT_NE(after.find(">\\u{1b}]0;PWNED\\u{7}</EVENT>"), std::string::npos) << after;
  EXPECT_NE(after.find(">\\u{9b}1m\\u{8}\\u{8}end</EVENT>"), std::string::npos) << after;
  EXPECT_NE(after.find(">\\u{202e}x\\u{2069}</EVENT>"), std::string::npos) << after;
  for (const char* raw : {"\u202e", "\u2069"}) EXPECT_EQ(after.find(raw), std::string::npos) << after;
  // No title set, no colour or cursor move from a body.
  EXPECT_EQ(term.output().find("PWNED\a"), std::string::npos) << after;
  EXPECT_EQ(term.output().find("\x1b]0;PWNED"), std::string::npos) << after;
  EXPECT_EQ(term.output().find("\x1b]2;PWNED"), std::string::npos) << after;
  EXPECT_EQ(after.find("\xc2\x9b"), std::string::npos) << after;
  EXPECT_EQ(after.find("\b"), std::string::npos) << after;
}

}  // namespace
