// A new user's path on a fresh temporary state home, in the README's commands with
// `qel` on PATH: the shipped bash adapter and the stand-in harness registered, an
// owner endpoint started, a bash shell spawned that binds itself online, a text typed
// into it and seen on its terminal through `qel rc --view`, a message to the harness
// seen on its terminal, and everything stopped again. Every process that carries the
// test's state home is killed in TearDown.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_home.hpp"
#include "e2e/pty_reader.hpp"
#include "platform/fd.hpp"
#include "support/regex.hpp"

namespace qel::e2e {
namespace {

fs::path repo_root() { return fs::path(QEL_TEST_FIXTURES).parent_path().parent_path().parent_path(); }

class NewUserPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    fs::create_directories(work_);
    platform::ignore_sigpipe();
  }

  void TearDown() override { t_.sweep(); }

  // What every qel of the test gets: its home, no colour, `qel` on PATH (the hosted
  // harness and the shell call it) and no session identity of whoever runs the tests.
  std::map<std::string, std::string> env() const {
    auto set = t_.env();
    set["NO_COLOR"] = "1";
    const char* path = ::getenv("PATH");
    set["PATH"] = fs::path(QEL_BINARY).parent_path().string() + ":" + (path ? path : "");
    return set;
  }

  Ran qel(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) const {
    std::string prefix = "cd '" + work_.string() + "' && " + env_prefix(session_vars(), env());
    return shell_run(prefix, args, t_.root, input, "qel");
  }

  // `qel adapter add DIR`, as the README registers the stand-in and the bash adapter.
  void add_adapter(const fs::path& dir, const std::string& verdict) const {
    auto added = qel({"adapter", "add", dir.string()});
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_NE(added.err.find(verdict), std::string::npos) << added.err;
  }

  // `qel rc TARGET --view` off a terminal, its input held open until its output shows
  // `needle` (or 30 s pass), then closed, which detaches it: what it printed.
  Ran view(const std::string& target, const std::string& needle) const {
    Ran r;
    auto out_path = t_.root / "view.out";
    platform::Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    int p[2];
    if (!out.valid() || ::pipe2(p, O_CLOEXEC) != 0) {
      r.trouble = "view: no pipe";
      return r;
    }
    platform::Fd in_rd(p[0]), in_wr(p[1]);
    auto o = qel_options({"rc", target, "--view"}, env(), session_vars());
    o.cwd = work_.string();
    o.stdin_fd = in_rd.get();
    o.stdout_fd = out.get();
    o.null_stdio = true;
    auto child = platform::spawn(o);
    in_rd.reset();
    out.reset();
    if (!child) {
      r.trouble = "spawn: " + child.error().text;
      return r;
    }
    if (!eventually([&] { return slurp(out_path).find(needle) != std::string::npos; }, 30s))
      r.trouble = "never showed " + needle;
    in_wr.reset();
    if (!eventually([&] { return child->try_wait().value_or(std::nullopt).has_value(); }, 30s)) {
      r.trouble += " did not detach";
      (void)child->signal(SIGKILL);
    }
    auto st = child->wait();
    if (st) r.code = st->signal ? 128 + *st->signal : static_cast<int>(st->code);
    r.out = slurp(out_path);
    return r;
  }

  std::string shell_list() const { return qel({"shell", "list", "--owner", "alpha"}).out; }

  TempHome t_{"qel-newuser"};
  const fs::path work_ = t_.root / "work";
};

TEST_F(NewUserPath, FromAFreshHomeToAShellTakingText) {
  add_adapter(repo_root() / "tests/e2e/fixtures/standin", "ADAPTER_ADD:standin:Harness:Copy (registered)");
  add_adapter(repo_root() / "adapters/bash", "ADAPTER_ADD:bash:Shell:Copy (registered)");

  // The owner: a harness endpoint on the stand-in, up with its listener.
  ASSERT_EQ(qel({"endpoint", "create", "alpha"}).code, 0);
  auto started = qel({"endpoint", "start", "alpha"});
  ASSERT_EQ(started.code, 0) << started.err;
  ASSERT_TRUE(eventually([&] { return fs::exists(t_.home / "vunery/alpha/ready"); }, 30s));
  auto harness = view("alpha", "READY:alpha");
  EXPECT_EQ(harness.trouble, "");
  EXPECT_NE(harness.out.find("[detached — 'alpha' still running]"), std::string::npos) << harness.out;

  // The harness path: a message reaches the stand-in's listener, which prints it.
  auto sent = qel({"send", "alpha"}, "hello harness");
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_TRUE(sent.err.ends_with("SENT:alpha\n")) << sent.err;
  EXPECT_EQ(view("alpha", "hello harness").trouble, "");

  // The shell: spawned offline, online once its binary has bound itself.
  auto spawned = qel({"shell", "spawn", "bash", "--owner", "alpha"});
  ASSERT_EQ(spawned.code, 0) << spawned.err;
  EXPECT_TRUE(qel::test::full_match(
      spawned.err, "SHELL_SPAWNED:bash-0 owner=alpha pid=[0-9]+ status=offline \\(online at bind\\)\n"))
      << spawned.err;
  const std::string online =
      "bash-0 (bash), online\ninstantiable shell adapters (qel shell spawn <adapter>):\n  bash (broadcast=same-node)\n";
  EXPECT_TRUE(eventually([&] { return shell_list() == online; }, 30s)) << shell_list();

  // A text typed into the shell, seen on its terminal, with its bind verdict and
  // never its link token.
  auto typed = qel({"shell", "send", "bash-0", "hello from alpha", "--owner", "alpha"});
  EXPECT_EQ(typed.code, 0) << typed.err;
  EXPECT_EQ(typed.err, "SHELL_SENT:bash-0 text (1 frame(s) via stdin)\n");
  auto screen = view("alpha/shells/bash-0", "hello from alpha");
  EXPECT_EQ(screen.trouble, "") << screen.out;
  EXPECT_NE(screen.out.find("BOUND_SHELL:bash-0 owner=alpha status=online"), std::string::npos) << screen.out;
  EXPECT_NE(screen.out.find("[detached — 'alpha/shells/bash-0' still running]"), std::string::npos) << screen.out;
  auto token = slurp(t_.home / "vunery/alpha/shells/bash-0/link.token");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(screen.out.find(token), std::string::npos);

  // A command runs in it.
  auto marker = t_.root / "ran.txt";
  auto ran = qel({"shell", "cmd", "--owner", "alpha", "bash-0", "run", "echo ran > '" + marker.string() + "'"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_TRUE(eventually([&] { return slurp(marker) == "ran\n"; }, 15s));
  // The shell answers its owner with an ordinary send.
  auto reply = qel({"shell", "cmd", "--owner", "alpha", "bash-0", "run", "echo reply from the shell | qel send alpha"});
  EXPECT_EQ(reply.code, 0) << reply.err;
  EXPECT_EQ(view("alpha", "reply from the shell").trouble, "");

  // `qel send` is not the road into a shell: it says which command is, and sends nothing.
  struct Refusal {
    std::string target, hint;
  };
  const Refusal refusals[] = {
      {"alpha/shells/bash-0", "`qel shell send bash-0 <text> --owner alpha`"},
      {"alpha/shells/bash-0@elsewhere", "`qel shell send bash-0@elsewhere <text> --owner alpha`"},
  };
  for (const auto& r : refusals) {
    auto refused = qel({"send", r.target}, "not for a shell");
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "SHELL_TARGET:" + r.target + ": a shell instance is not a message endpoint; type text "
                               "into it with " + r.hint + " (nothing was sent)\n");
  }
  EXPECT_EQ(view("alpha/shells/bash-0", "hello from alpha").out.find("not for a shell"), std::string::npos);

  // Stop: the shell, the owner, the daemon.
  auto torn = qel({"shell", "teardown", "bash-0", "--owner", "alpha"});
  EXPECT_EQ(torn.code, 0) << torn.err;
  EXPECT_TRUE(torn.err.ends_with("SHELL_TORNDOWN:bash-0 (slot + alias freed)\n")) << torn.err;
  auto stopped = qel({"endpoint", "stop", "alpha"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_TRUE(stopped.err.starts_with("STOPPED:alpha")) << stopped.err;
  auto down = qel({"node", "stop"});
  EXPECT_EQ(down.code, 0) << down.err;
  EXPECT_TRUE(down.err.starts_with("DAEMON_STOPPED")) << down.err;
}

// The start's check that the harness does not die at once is said on a terminal, with
// its elapsed seconds, and its line cleared before the verdict; off a terminal nothing
// of it is written, and standard output stays empty.
TEST_F(NewUserPath, AStartSaysOnATerminalWhatItWaitsFor) {
  add_adapter(repo_root() / "tests/e2e/fixtures/standin", "ADAPTER_ADD:standin:Harness:Copy (registered)");
  ASSERT_EQ(qel({"endpoint", "create", "alpha"}).code, 0);
  ASSERT_EQ(qel({"endpoint", "create", "beta"}).code, 0);

  auto o = qel_options({"endpoint", "start", "alpha"}, env(), session_vars());
  o.cwd = work_.string();
  auto pty = platform::spawn_pty(o, 50, 200);
  ASSERT_TRUE(pty) << pty.error().error.text;
  PtyReader term(std::move(*pty));
  const std::string notice = "\r\x1b[KChecking that alpha's harness stays up\u2026 1s";
  EXPECT_TRUE(term.seen(notice)) << term.output();
  EXPECT_TRUE(term.seen("ENDPOINT_RUN_STARTED:alpha")) << term.output();
  EXPECT_EQ(term.finish(), 0) << term.output();
  const auto& shown = term.output();
  const auto at = shown.find(notice);
  ASSERT_NE(at, std::string::npos) << shown;
  EXPECT_LT(shown.find("\r\x1b[KENDPOINT_RUN_STARTED:alpha", at), shown.size()) << shown;

  auto piped = qel({"endpoint", "start", "beta"});
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out, "");
  EXPECT_NE(piped.err.find("ENDPOINT_RUN_STARTED:beta"), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find("Checking that"), std::string::npos) << piped.err;
}

}  // namespace
}  // namespace qel::e2e
