// The subnet commands as a person runs them: `qel subnet create` on a terminal (a
// pseudo-terminal here) with the admin key's capture proven by typing its current
// code, then status, show-code and leave; and the refusals that need no terminal.
// One temporary state home per test, its daemon swept at the end; loopback only.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/e2e_home.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "proto/base32.hpp"
#include "proto/totp.hpp"
#include "store/trust/access.hpp"
#include "store/trust/subnet.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::Ran;
using qel::e2e::Streams;
namespace totp = qel::proto::totp;

// One qel run on a terminal of its own: what it wrote, read as it comes, and what is
// typed into it.
class Terminal {
 public:
  Terminal(const qel::e2e::TempHome& t, std::vector<std::string> args) {
    auto o = qel::e2e::qel_options(std::move(args), t.env(), qel::e2e::session_vars());
    o.env["NO_COLOR"] = "1";
    auto p = qel::platform::spawn_pty(o, 50, 200);
    if (!p) {
      error_ = p.error().error.text;
      return;
    }
    pty_.emplace(std::move(*p));
  }
  ~Terminal() {
    if (pty_ && !waited_) (void)pty_->child.signal(SIGKILL), (void)pty_->child.wait();
  }
  const std::string& error() const { return error_; }

  // Reads until `needle` has appeared after `from` (or the terminal closed, or the bound).
  bool seen(const std::string& needle, std::size_t from = 0, std::chrono::milliseconds bound = 30s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (out_.find(needle, from) == std::string::npos) {
      if (!pty_ || closed_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{pty_->master.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(pty_->master.get(), buf, sizeof buf);
      if (n <= 0) closed_ = true;
      else out_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void type(const std::string& keys) { (void)!::write(pty_->master.get(), keys.data(), keys.size()); }
  // Reads to the end of output, then the exit code (-1 when it did not end in time).
  int finish(std::chrono::milliseconds bound = 60s) {
    (void)seen(std::string(1, '\0'), 0, bound);  // never written: reads until closed
    if (!closed_) return -1;
    auto st = pty_->child.wait();
    waited_ = true;
    return st ? static_cast<int>(st->code) : -1;
  }
  const std::string& output() const { return out_; }

 private:
  std::optional<qel::platform::PtyChild> pty_;
  std::string out_, error_;
  bool closed_ = false, waited_ = false;
};

// The seed in an otpauth URI that starts at `at` in `text`.
std::optional<totp::Seed> secret_of(const std::string& text, std::size_t at) {
  auto s = text.find("secret=", at);
  if (s == std::string::npos) return std::nullopt;
  s += 7;
  auto bytes = qel::proto::base32::decode(text.substr(s, text.find('&', s) - s));
  if (!bytes || bytes->size() != 20) return std::nullopt;
  totp::Seed seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

std::uint64_t now_secs() { return qel::platform::clock::now_ms() / 1000; }

class SubnetCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the subnet trust commands run elevated";
    ASSERT_TRUE(t_.made());
    t_.export_env(t_.env(), qel::e2e::session_vars());
  }
  void TearDown() override { t_.sweep(); }

  Ran qel(std::vector<std::string> args) {
    auto o = qel::e2e::qel_options(std::move(args), t_.env(), qel::e2e::session_vars());
    o.env["NO_COLOR"] = "1";
    return qel::e2e::run_child(o, Streams{std::nullopt, true, true}, 60s);
  }
  qel::store::SubnetStore subnets() const {
    return qel::store::subnet::read_store_at(t_.home / "identity" / "subnet.json");
  }

  qel::e2e::TempHome t_{"qel-subnet"};
};

TEST_F(SubnetCommands, CreateOnATerminalThenStatusShowCodeAndLeave) {
  Terminal term(t_, {"subnet", "create", "lab", "--open"});
  ASSERT_EQ(term.error(), "");
  ASSERT_TRUE(term.seen("current admin code (Esc cancels): ")) << term.output();
  const std::string& shown = term.output();
  auto admin_at = shown.find("--- ADMIN KEY (create) ---");
  ASSERT_NE(admin_at, std::string::npos) << shown;
  EXPECT_NE(shown.find("otpauth://totp/qel:lab%20%28admin%29?secret=", admin_at), std::string::npos);
  EXPECT_EQ(shown.find("--- MEMBER KEY ---"), std::string::npos) << "the member key waits for the proof";
  auto admin = secret_of(shown, admin_at);
  ASSERT_TRUE(admin);
  EXPECT_TRUE(subnets().subnets.empty()) << "nothing is written before the proof";

  // One wrong code first, then the current one.
  const std::string wrong = totp::step_code(*admin, now_secs() / 30 + 5);
  term.type(wrong + "\r");
  ASSERT_TRUE(term.seen("wrong code (attempt 1/3)")) << term.output();
  const std::size_t mark = term.output().size();
  term.type(totp::current_code(*admin, now_secs()) + "\r");
  ASSERT_TRUE(term.seen("Press Enter to close", mark)) << term.output();
  term.type("\r");
  EXPECT_EQ(term.finish(), 0) << term.output();
  const std::string out = term.output().substr(mark);

  // The screen was cleared once the key was proven, then the member key block.
  auto member_at = out.find("--- MEMBER KEY ---");
  ASSERT_NE(member_at, std::string::npos) << out;
  EXPECT_LT(out.find("\x1b[2J\x1b[3J\x1b[H"), member_at);
  auto verdict_at = out.find("SUBNET CREATED: lab (this node is the sole seed-holder)");
  EXPECT_GT(verdict_at, member_at);
  for (const char* part : {"otpauth://totp/qel:lab?secret=", "\u2588", "What this key is for:",
                           "Run `qel subnet join lab` on other machines to have them join.", "Code expires at "})
    EXPECT_NE(out.find(part, member_at), std::string::npos) << part;

  auto store = subnets();
  ASSERT_EQ(store.subnets.size(), 1u);
  const auto& rec = store.subnets[0];
  EXPECT_EQ(rec.name, "lab");
  EXPECT_EQ(rec.mode, qel::store::Mode::Open);
  EXPECT_EQ(rec.admin_seed(), *admin);
  auto member = secret_of(out, member_at);
  ASSERT_TRUE(member);
  EXPECT_EQ(rec.seed(), *member);
  // The code shown is the member seed's (within the window: time passed since).
  auto code_line = out.substr(out.find('\n', member_at) + 1, 6);
  EXPECT_TRUE(totp::code_in_window(*member, code_line, now_secs())) << code_line;
  auto access = qel::store::access::read_store_at(t_.home / "identity" / "trust" / "access.json");
  ASSERT_TRUE(access);
  EXPECT_EQ(qel::store::access::captured_subnet_mode(*access, "lab"), qel::store::Mode::Open);

  auto status = qel({"subnet", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("SUBNET  NODES  ENDPOINTS  MODE  CAPTURED HERE\nlab     1      0          open  open\n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(status.out.find(rec.seed_hex), std::string::npos) << "status never shows a seed";

  auto json = qel({"--json", "subnet", "show-code"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto j = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(j["subnet"], "lab");
  EXPECT_TRUE(totp::code_in_window(*member, j["code"].get<std::string>(), now_secs()));
  EXPECT_EQ(j["otpauth_uri"], totp::provisioning_uri(*member, "qel", "lab"));

  auto again = qel({"subnet", "create", "lab", "--closed"});
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.err, "SUBNET_EXISTS:lab — already a member; `qel subnet show-code lab` shows its code\n");

  auto left = qel({"subnet", "leave", "lab"});
  EXPECT_EQ(left.code, 0) << left.err;
  EXPECT_EQ(left.err.rfind("LEFT:lab (seed removed, 0 roster member(s) dropped).", 0), 0u) << left.err;
  EXPECT_TRUE(subnets().subnets.empty());
  auto after = qel({"subnet", "status"});
  EXPECT_EQ(after.out.rfind("No subnets registered — this node is standalone.\n", 0), 0u) << after.out;
}

TEST_F(SubnetCommands, AnUnprovenAdminKeyWritesNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    std::string verdict;
  } cases[] = {
      {"three wrong codes", {"000000\r", "000000\r", "000000\r"},
       "CAPTURE_PROOF_FAILED: three wrong codes; the create did not complete and nothing was changed."},
      {"Esc", {"\x1b"}, "CAPTURE_CANCELLED: the admin key was not proven captured; the create did not complete"},
  };
  for (const auto& c : cases) {
    Terminal term(t_, {"subnet", "create", "lab", "--closed"});
    ASSERT_TRUE(term.seen("current admin code (Esc cancels): ")) << c.what << term.output();
    auto admin = secret_of(term.output(), 0);
    ASSERT_TRUE(admin);
    int attempt = 0;
    for (const auto& k : c.keys) {
      if (k == "000000\r" && totp::code_in_window(*admin, "000000", now_secs())) GTEST_SKIP() << "000000 is current";
      term.type(k);
      if (k != "\x1b") ASSERT_TRUE(term.seen("wrong code (attempt " + std::to_string(++attempt) + "/3)")) << c.what;
    }
    EXPECT_TRUE(term.seen(c.verdict)) << c.what << term.output();
    term.type("\r");
    EXPECT_EQ(term.finish(), 1) << c.what;
    EXPECT_TRUE(subnets().subnets.empty()) << c.what;
    EXPECT_FALSE(fs::exists(t_.home / "identity" / "trust" / "access.json") &&
                 qel::store::access::read_store_at(t_.home / "identity" / "trust" / "access.json")
                     ->captured_subnets.size())
        << c.what;
  }
}

TEST_F(SubnetCommands, RefusalsWithoutATerminal) {
  auto no_tty = qel({"subnet", "create", "lab", "--open"});
  EXPECT_EQ(no_tty.code, 1);
  EXPECT_EQ(no_tty.err,
            "CAPTURE_PROOF_REQUIRES_TERMINAL: the create ceremony proves the admin key was captured by an "
            "authenticator, which needs an interactive terminal. Nothing was changed.\n");
  EXPECT_EQ(no_tty.out, "");

  auto no_mode = qel({"subnet", "create", "lab"});
  EXPECT_EQ(no_mode.code, 2);
  EXPECT_EQ(no_mode.err,
            "Control-surface mode for subnet 'lab' — the default posture for subjects no access rule names:\n"
            "  open    — allowed (today's fleet behavior)\n"
            "  closed  — blocked unless an explicit rule allows\n"
            "This is captured by each node as it joins, and there is no default: type one.\n"
            "MODE_REQUIRED: subnet 'lab' not created — its control-surface mode has no default and must be stated: "
            "re-run with `--open` (unlisted subjects allowed) or `--closed` (unlisted subjects blocked unless a rule "
            "allows)\n");

  auto show = qel({"subnet", "show-code"});
  EXPECT_EQ(show.code, 2);
  EXPECT_EQ(show.err, "NO_SUBNETS: this node belongs to no subnet — mint one with `qel subnet create <name>`\n");
  auto join = qel({"subnet", "join"});
  EXPECT_EQ(join.code, 2);
  EXPECT_EQ(join.err, "USAGE: a subnet name is required — `qel subnet join <name>` (or run interactively)\n");
  EXPECT_EQ(qel({"subnet", "leave", "lab"}).code, 2);
  EXPECT_TRUE(subnets().subnets.empty());
  EXPECT_FALSE(fs::exists(t_.home / "daemon.pid")) << "no refusal starts the daemon";
}

}  // namespace
