// Targets that are no endpoint address, given to send and rc: refused as invalid in the
// id rule's own words, before a daemon is started or a route is asked; an id that is
// well formed and held by nobody is said to be that. A hostile one is echoed as text to
// read, on one line, and never as a sequence a terminal obeys.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_home.hpp"
#include "e2e/pty_reader.hpp"
#include "platform/fd.hpp"
#include "support/reap.hpp"

namespace qel::e2e {
namespace {

struct BadTarget {
  std::vector<std::string> args;
  int code;
  std::string err;
};

class InvalidTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env(t_.env(), session_vars());
  }

  void TearDown() override {
    if (daemon_) qel::test::stop_daemon_group(daemon_, 10s);
    if (log_fd_ >= 0) ::close(log_fd_);
    t_.sweep();
  }

  Ran qel(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    Ran r = run_child(qel_options(std::move(args), t_.env(), session_vars()), Streams{std::move(input), true, true},
                      60s);
    EXPECT_TRUE(r.trouble.empty()) << r.trouble;
    return r;
  }

  // Refused with its line alone, whatever the command would otherwise have done.
  void expect_refused(const BadTarget& c) {
    auto r = qel(c.args, std::string("hello\n"));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  // One qel run with `stderr_fd` as its standard error and nothing captured; its code.
  int code_with_stderr(std::vector<std::string> args, int stderr_fd) {
    auto o = qel_options(std::move(args), t_.env(), session_vars());
    o.stderr_fd = stderr_fd;
    Ran r = run_child(o, Streams{std::string("hello\n"), false, false}, 60s);
    EXPECT_EQ(r.trouble, "");
    return r.code;
  }

  TempHome t_{"qel-badid"};
  fs::path log_ = t_.root / "daemon.log";
  int log_fd_ = -1;
  std::optional<platform::ChildProcess> daemon_;
};

// A hostile text and the way a terminal must be shown it.
struct Hostile {
  std::string raw, shown;
};

const std::vector<Hostile>& hostile_texts() {
  static const std::vector<Hostile> texts{
      {"\x1b]0;PWNED-TITLE\a", "\\u{1b}]0;PWNED-TITLE\\u{7}"},
      {"x\ny", "x\\ny"},
      {"\x1b[2J\x1b[Hwiped", "\\u{1b}[2J\\u{1b}[Hwiped"},
      {"over\rwritten", "over\\rwritten"},
      {"\b\b\bhidden", "\\u{8}\\u{8}\\u{8}hidden"},
      {"\xc2\x9b" "31mred", "\\u{9b}31mred"},
  };
  return texts;
}

// Whether `s` holds a byte a terminal acts on other than the line feed (and the CR a
// terminal's own line discipline puts before it when `crlf`).
bool has_raw_control(const std::string& s, bool crlf = false) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\n' || b == '\t' || (crlf && b == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) continue;
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

const std::string kSpaceAt3 =
    "endpoint id has a disallowed character ' ' at position 3 (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; "
    "`:` and `@` are reserved address delimiters)";


const std::vector<BadTarget>& bad_targets() {
  static const std::vector<BadTarget> cases{
      {{"send", "Bad Id!"}, 1, "INVALID_ID:Bad Id!: " + kSpaceAt3 + "\n"},
      {{"send", "lab:ok@bad node"}, 1, "INVALID_ID:lab:ok@bad node: invalid node qualifier: " + kSpaceAt3 + "\n"},
      {{"rc", "bad id"}, 2, "INVALID_ID:bad id: " + kSpaceAt3 + "\n"},
      {{"rc", "x@", "--view"}, 2, "INVALID_ID:x@: invalid node qualifier: endpoint id must not be empty\n"},
      {{"endpoint", "digest", "bad id"}, 1, "INVALID_ID:bad id: " + kSpaceAt3 + "\n"},
  };
  return cases;
}

TEST_F(InvalidTarget, IsRefusedBeforeAnyDaemonStarts) {
  for (const auto& c : bad_targets()) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    expect_refused(c);
    EXPECT_FALSE(fs::exists(t_.home / "daemon.pid"));
    EXPECT_TRUE(t_.processes().empty());
  }
}

TEST_F(InvalidTarget, IsRefusedBeforeAnyRouteAndAnUnknownIdIsSaidToBeNowhere) {
  // With nothing to attach to, rc says so and does not end as a success: no daemon, then
  // a daemon that runs no session of the id anywhere it sees.
  struct Nothing {
    bool daemon;
    std::string out;
  };
  for (const auto& c : {Nothing{false, "The qel daemon isn't running \u2014 nothing to attach to. Start it with `qel "
                                       "node start`, then `qel rc nobody`.\n"},
                        Nothing{true, "No live session for 'nobody' \u2014 not running on this node or any visible "
                                      "subnet.\n"}}) {
    SCOPED_TRACE(c.daemon ? "daemon" : "no daemon");
    if (c.daemon) {
      log_fd_ = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ASSERT_EQ(start_daemon_logged(log_fd_, daemon_), "");
      for (const auto& bad : bad_targets()) {
        SCOPED_TRACE(bad.args[0] + " " + bad.args[1]);
        expect_refused(bad);
      }
    }
    auto nobody = qel({"rc", "nobody"});
    EXPECT_EQ(nobody.code, 1) << nobody.err;
    EXPECT_EQ(nobody.out, c.out);
    EXPECT_EQ(nobody.err, "");
  }
}

TEST_F(InvalidTarget, ARefusedArgumentIsOneVisibleLineAndKeepsItsCodeWithNoReader) {
  struct Command {
    std::vector<std::string> before, after;
    int code;
    std::string tag;
  };
  const Command commands[] = {
      {{"endpoint", "create"}, {"--adapter", "demo"}, 2, "INVALID_ID:"},
      {{"send"}, {}, 1, "INVALID_ID:"},
      {{"rc"}, {}, 2, "INVALID_ID:"},
      {{"endpoint", "digest"}, {}, 1, "INVALID_ID:"},
      {{"msg", "show"}, {}, 1, "MSG_ID_INVALID: "},
  };
  for (const auto& h : hostile_texts()) {
    for (const auto& c : commands) {
      std::vector<std::string> args = c.before;
      args.push_back(h.raw);
      args.insert(args.end(), c.after.begin(), c.after.end());
      SCOPED_TRACE(c.before.back() + " " + h.shown);
      auto r = qel(args, std::string("hello\n"));
      EXPECT_EQ(r.code, c.code) << r.err;
      EXPECT_TRUE(r.err.starts_with(c.tag + h.shown)) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      EXPECT_FALSE(has_raw_control(r.err)) << r.err;

      // Nobody reads standard error: the refusal's code stands.
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      platform::Fd rd(p[0]), wr(p[1]);
      rd.reset();
      EXPECT_EQ(code_with_stderr(args, wr.get()), c.code);
    }
    // The parser's own report echoes the argument the same way.
    auto r = qel({"--" + h.raw});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with("error: unexpected argument '--" + h.shown + "' found\n")) << r.err;
    EXPECT_FALSE(has_raw_control(r.err)) << r.err;
  }
}

TEST_F(InvalidTarget, RcOnATerminalShowsAHostileIdAndObeysNothingOfIt) {
  for (const auto& h : hostile_texts()) {
    SCOPED_TRACE(h.shown);
    PtyReader term(t_, {"rc", h.raw});
    ASSERT_EQ(term.error(), "");
    EXPECT_EQ(term.finish(), 2) << term.output();
    EXPECT_TRUE(term.output().starts_with("INVALID_ID:" + h.shown + ": ")) << term.output();
    EXPECT_FALSE(has_raw_control(term.output(), true)) << term.output();
  }
}

}  // namespace
}  // namespace qel::e2e
