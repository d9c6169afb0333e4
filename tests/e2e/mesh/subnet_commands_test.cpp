// The subnet commands as a person runs them: `qel subnet create` on a terminal (a
// pseudo-terminal here) with the admin key's capture proven by typing its current
// code, then status, show-code and leave; and the refusals that need no terminal.
// One temporary state home per test, its daemon swept at the end; loopback only.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/route/roster_snap.hpp"
#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/mesh/pair_nodes.hpp"
#include "e2e/pty_reader.hpp"
#include "platform/clock.hpp"
#include "platform/proc/process.hpp"
#include "proto/base32.hpp"
#include "proto/identity.hpp"
#include "proto/totp.hpp"
#include "store/access/access.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "support/fake_ntp.hpp"
#include "support/reap.hpp"
#include "wire/files/roster_snapshot.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::Ran;
using qel::e2e::Streams;
namespace totp = qel::proto::totp;
using qel::e2e::PtyReader;
using qel::e2e::secret_of;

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
  PtyReader term(t_, {"subnet", "create", "lab", "--open"});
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

  // The daemon the commands started may have listed this node in lab's roster by now,
  // or not yet: with it gone, the roster holds what the leave drops.
  t_.sweep();
  const auto roster_path = t_.home / "identity" / "roster.json";
  std::size_t rows = 0;
  for (const auto& m : qel::store::roster::read_at(roster_path).members) rows += m.subnet == "lab";
  auto left = qel({"subnet", "leave", "lab"});
  EXPECT_EQ(left.code, 0) << left.err;
  EXPECT_EQ(left.err.rfind("LEFT:lab (seed removed, " + std::to_string(rows) + " roster member(s) dropped).", 0), 0u)
      << left.err;
  EXPECT_TRUE(subnets().subnets.empty());
  for (const auto& m : qel::store::roster::read_at(roster_path).members) EXPECT_NE(m.subnet, "lab");
  auto after = qel({"subnet", "status"});
  EXPECT_EQ(after.out.rfind("No subnets registered — this node is standalone.\n", 0), 0u) << after.out;
}

// `qel subnet create <name> --open` on a terminal, its admin key proven by its current
// code: what it showed after the proof.
std::string proven_create(const qel::e2e::TempHome& t, const std::string& name) {
  PtyReader term(t, {"subnet", "create", name, "--open"});
  EXPECT_EQ(term.error(), "");
  if (!term.seen("current admin code (Esc cancels): ")) return "no prompt: " + term.output();
  auto admin = secret_of(term.output(), term.output().find("--- ADMIN KEY (create) ---"));
  if (!admin) return "no admin key: " + term.output();
  const std::size_t mark = term.output().size();
  term.type(totp::current_code(*admin, now_secs()) + "\r");
  if (!term.seen("Press Enter to close", mark)) return "not proven: " + term.output();
  term.type("\r");
  EXPECT_EQ(term.finish(), 0) << term.output();
  return term.output().substr(mark);
}

// The way to heal a subnet that captured no mode here is told by a node that holds one,
// and only there.
TEST_F(SubnetCommands, CreateTellsHowToHealAnUncapturedSubnetOnlyOnANodeThatHoldsOne) {
  const std::string captured = "This node captured that mode as its own enforced fallback, exactly as a joining node does.";
  const std::string heal = " A subnet minted by an older build captured nothing";
  const std::string first = proven_create(t_, "lab");
  EXPECT_NE(first.find(captured + "\r\n"), std::string::npos) << first;
  EXPECT_EQ(first.find(heal), std::string::npos) << first;

  // lab as an older build left it: its mode never captured here.
  const auto path = t_.home / "identity" / "trust" / "access.json";
  auto access = qel::store::access::read_store_at(path);
  ASSERT_TRUE(access);
  ASSERT_EQ(std::erase_if(access->captured_subnets, [](const auto& c) { return c.subnet == "lab"; }), 1u);
  ASSERT_TRUE(qel::store::access::save_store(*access));

  const std::string second = proven_create(t_, "lab2");
  EXPECT_NE(second.find(captured + heal), std::string::npos) << second;
  EXPECT_NE(second.find("SUBNET CREATED: lab2"), std::string::npos) << second;
}

TEST_F(SubnetCommands, AnUnprovenAdminKeyWritesNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    std::string verdict;
  } cases[] = {
      {"three wrong codes",
       {"000000\r", "000000\r", "000000\r"},
       "CAPTURE_PROOF_FAILED: three wrong codes; the create did not complete and nothing was changed."},
      {"Esc", {"\x1b"}, "CAPTURE_CANCELLED: the admin key was not proven captured; the create did not complete"},
  };
  for (const auto& c : cases) {
    PtyReader term(t_, {"subnet", "create", "lab", "--closed"});
    ASSERT_TRUE(term.seen("current admin code (Esc cancels): ")) << c.what << term.output();
    auto admin = secret_of(term.output(), 0);
    ASSERT_TRUE(admin);
    int attempt = 0;
    for (const auto& k : c.keys) {
      if (k == "000000\r" && totp::code_in_window(*admin, "000000", now_secs())) GTEST_SKIP() << "000000 is current";
      term.type(k);
      if (k != "\x1b") {
        ASSERT_TRUE(term.seen("wrong code (attempt " + std::to_string(++attempt) + "/3)")) << c.what;
      }
    }
    EXPECT_TRUE(term.seen(c.verdict)) << c.what << term.output();
    term.type("\r");
    EXPECT_EQ(term.finish(), 1) << c.what;
    EXPECT_TRUE(subnets().subnets.empty()) << c.what;
    EXPECT_FALSE(
        fs::exists(t_.home / "identity" / "trust" / "access.json") &&
        qel::store::access::read_store_at(t_.home / "identity" / "trust" / "access.json")->captured_subnets.size())
        << c.what;
  }
}

// An unprivileged run without a terminal cannot relaunch: each trust command refuses
// with its own line and the command to re-run, and changes nothing.
TEST_F(SubnetCommands, NotElevatedWithoutATerminal) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to drop root";
  const std::string exe = QEL_BINARY;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"subnet", "create", "my lab", "--open"},
       "ELEVATION_REQUIRED: creating subnet 'my lab' reveals its joining secret — re-run elevated (run as "
       "administrator / root)\nre-run elevated:\n  run as administrator:\n  " +
           exe + " subnet create 'my lab' --open\n"},
      {{"subnet", "join", "lab", "--code", "123456"},
       "ELEVATION_REQUIRED: joining a subnet enrolls this machine into its trust fabric — re-run elevated (run as "
       "administrator / root)\nre-run elevated:\n  run as administrator:\n  " +
           exe + " subnet join lab --code 123456\n"},
      {{"subnet", "leave", "lab"},
       "ELEVATION_REQUIRED: leaving a subnet mutates this machine's trust material — re-run elevated (run as "
       "administrator / root)\nre-run elevated:\n  run as administrator:\n  " +
           exe + " subnet leave lab\n"},
      {{"subnet", "prune", "it's"},
       "ELEVATION_REQUIRED: pruning a node's roster rows mutates this machine's trust material — re-run elevated (run "
       "as administrator / root)\nre-run elevated:\n  run as administrator:\n  " +
           exe + " subnet prune 'it'\\''s'\n"},
  };
  for (const auto& [args, err] : cases) {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", exe};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = qel::e2e::command(argv);
    o.env = t_.env();
    o.env_remove = qel::e2e::session_vars();
    auto r = qel::e2e::run_child(o, Streams{std::nullopt, true, true}, 60s);
    EXPECT_EQ(r.code, 3) << args[1];
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(t_.home / "identity" / "subnet.json"));
}

// Unprivileged on a terminal with sudo at hand: the command asks sudo for the right
// first, then runs itself again through it with the same state home, and ends with
// the copy's run. (The sudo here only records what it was asked to run.)
TEST_F(SubnetCommands, NotElevatedOnATerminalRunsAgainThroughSudo) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to drop root";
  const fs::path bin = t_.root / "bin", seen = t_.root / "seen";
  fs::create_directories(bin);
  fs::create_directories(seen);
  ::chmod(t_.root.c_str(), 0755);
  ::chmod(seen.c_str(), 0777);
  std::ofstream(bin / "sudo") << "#!/bin/sh\necho \"$@\" >> '" << (seen / "asked").string()
                              << "'\n[ \"$1\" = -v ] && exit 0\nprintf '%s\\n' \"$@\" > '" << (seen / "argv").string()
                              << "'\n";
  ::chmod((bin / "sudo").c_str(), 0755);
  const std::string exe = QEL_BINARY;
  auto o = qel::e2e::command(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", exe, "subnet", "leave", "lab"});
  o.env = t_.env();
  o.env["PATH"] = bin.string() + ":/usr/bin:/bin";
  o.env["HOME"] = t_.home.string();
  o.env["NO_COLOR"] = "1";
  o.env_remove = qel::e2e::session_vars();
  auto p = qel::platform::spawn_pty(o, 50, 200);
  ASSERT_TRUE(p) << p.error().error.text;
  PtyReader term(std::move(*p));
  EXPECT_EQ(term.finish(), 0) << term.output();
  EXPECT_NE(term.output().find("Elevated copy launched through sudo — it runs in this terminal.\r\n"), std::string::npos)
      << term.output();
  EXPECT_EQ(term.output().find("ELEVATION_REQUIRED"), std::string::npos) << term.output();
  EXPECT_EQ(qel::e2e::slurp(seen / "asked").substr(0, 3), "-v\n") << "the right is asked for first";
  EXPECT_EQ(qel::e2e::slurp(seen / "argv"), "env\nHOME=" + t_.home.string() + "\nQEL_HOME=" + t_.home.string() +
                                                "\nXDG_RUNTIME_DIR=" + t_.run.string() + "\n" + exe +
                                                "\nsubnet\nleave\nlab\n");
}

// An elevated run in a state home that belongs to someone else leaves what it wrote
// to that owner, so that the owner's own daemon can read it.
TEST_F(SubnetCommands, WhatAnElevatedRunWritesIntoAnotherUsersHomeIsTheirs) {
  ASSERT_TRUE(qel::store::subnet::save_store_at(
      t_.home / "identity" / "subnet.json",
      {{qel::e2e::subnet_with_seed("lab", 0x51), qel::e2e::subnet_with_seed("ops", 0x52)}}));
  std::ofstream(t_.home / "identity" / "roster.json") << R"({"members": [], "tombstones": []})";
  auto owned_by = [&](uid_t uid) {
    std::vector<std::string> others;
    for (auto& e : fs::recursive_directory_iterator(t_.home)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid != uid) others.push_back(e.path().string());
    }
    return others;
  };
  ASSERT_EQ(::lchown(t_.home.c_str(), 65534, 65534), 0);
  for (auto& e : fs::recursive_directory_iterator(t_.home)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(owned_by(65534), std::vector<std::string>{});

  auto inode = [&] {
    struct stat st {};
    ::stat((t_.home / "identity" / "subnet.json").c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();

  auto left = qel({"subnet", "leave", "lab"});
  ASSERT_EQ(left.code, 0) << left.err;
  EXPECT_EQ(subnets().subnets.size(), 1u);
  EXPECT_NE(inode(), before) << "the store was written anew, by root";
  EXPECT_EQ(owned_by(65534), std::vector<std::string>{});
}

// A subnet.json that does not read holds seeds nothing else has: every view says it
// is damaged instead of "standalone", and every writer refuses and leaves it as it is.
TEST_F(SubnetCommands, ADamagedSubnetStoreIsReportedAndNeverOverwritten) {
  const fs::path file = t_.home / "identity" / "subnet.json";
  fs::create_directories(file.parent_path());
  const std::string damaged = R"({"subnets": [{"name": "lab", "seed_hex": ")" + std::string(40, 'a');
  std::ofstream(file, std::ios::binary) << damaged;
  const std::string degraded = "SUBNET_DEGRADED: subnet store unreadable at " + file.string() + ": ";

  auto status = qel({"subnet", "status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.err.rfind(degraded, 0), 0u) << status.err;
  EXPECT_EQ(status.out.find("standalone"), std::string::npos) << status.out;
  auto show = qel({"subnet", "show-code"});
  EXPECT_EQ(show.code, 1);
  EXPECT_EQ(show.err.rfind(degraded, 0), 0u) << show.err;

  auto node = qel({"node", "status"});
  EXPECT_EQ(node.out.find("standalone"), std::string::npos) << node.out;
  EXPECT_NE(node.out.find("subnets: UNKNOWN — " + degraded), std::string::npos) << node.out;
  auto node_json = qel({"node", "status", "--json"});
  auto doc = nlohmann::json::parse(node_json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << node_json.out;
  EXPECT_EQ(doc.value("subnet_store_error", std::string()).rfind("subnet store unreadable at ", 0), 0u) << node_json.out;

  const std::vector<std::vector<std::string>> writers = {
      {"subnet", "create", "lab2", "--open"}, {"subnet", "join", "lab2", "--code", "000000"},
      {"subnet", "leave", "lab"}, {"subnet", "detach", "lab"}, {"subnet", "attach", "lab"}};
  for (const auto& args : writers) {
    auto r = qel(args);
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_EQ(r.err.rfind(degraded, 0), 0u) << args[1] << ": " << r.err;
    EXPECT_NE(r.err.find("\nSUBNET_UNCHANGED: nothing was written\n"), std::string::npos) << r.err;
  }
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
}

// A node that holds its own tombstone in lab (a member revoked it) is told by its join
// what its status tells it: it comes back only once the seed rotates, not by pairing
// again under the seed it was revoked under.
TEST_F(SubnetCommands, ARevokedNodesJoinSaysTheWayBackItsStatusSays) {
  auto key = qel::store::identity::load_or_mint_node_key_at(t_.home / "identity" / "node.key");
  ASSERT_TRUE(key);
  const std::string own = qel::proto::identity::to_hex(key->public_key());
  qel::store::SubnetRecord lab;
  lab.name = "lab";
  lab.seed_hex = std::string(40, 'a');
  lab.epoch = 1;
  lab.created = "1";
  ASSERT_TRUE(qel::store::subnet::save_store_at(t_.home / "identity" / "subnet.json", {{lab}}));
  ASSERT_TRUE(qel::store::roster::modify_at(t_.home / "identity" / "roster.json", [&](qel::store::RosterStore& r) {
    r.tombstone("lab", own, "100");
    return true;
  }));
  const std::string way_back =
      "it comes back only by joining with a code a member shows after the seed rotates (at the close of the revoke's "
      "window, or at once when a member runs `qel subnet revoke <this node> --force-rotate-seed`): `qel subnet leave "
      "lab`, then `qel subnet join lab`";

  auto join = qel({"subnet", "join", "lab", "--code", "000000"});
  EXPECT_EQ(join.code, 1) << join.err;
  EXPECT_EQ(join.err, "REVOKED_MEMBER:lab — this node was REVOKED from subnet 'lab' by a member and is no longer let "
                      "in; " + way_back + "\n");
  // The status view shows the commands without their backticks.
  std::string shown = way_back;
  std::erase(shown, '`');
  auto status = qel({"subnet", "status", "lab"});
  EXPECT_NE(status.out.find(shown + "\n"), std::string::npos) << status.out;
  EXPECT_TRUE(subnets().subnets.size() == 1 && subnets().subnets[0].seed_hex == lab.seed_hex) << "nothing changed";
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

  auto reserved = qel({"subnet", "create", "a:b", "--open"});
  EXPECT_EQ(reserved.code, 1);
  EXPECT_EQ(reserved.err, "SUBNET_CREATE_FAIL: subnet name may not contain ':' (reserved): a:b\n");

  // A name that is no plain file name is refused before anything else, minted or joined.
  for (const std::string name : {"../up", ".hidden", "a/b", "..", "a\\b"}) {
    for (const auto& verb : {"create", "join"}) {
      std::vector<std::string> args{"subnet", verb, name};
      if (verb == std::string("create")) args.push_back("--open");
      else args.insert(args.end(), {"--code", "000000"});
      auto r = qel(args);
      EXPECT_EQ(r.code, 2) << verb << " " << name;
      EXPECT_EQ(r.err.rfind("SUBNET_NAME_UNSAFE: subnet name '" + name + "' cannot be used: ", 0), 0u) << r.err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(t_.home / "up"));
  EXPECT_TRUE(subnets().subnets.empty());

  auto show = qel({"subnet", "show-code"});
  EXPECT_EQ(show.code, 2);
  EXPECT_EQ(show.err, "NO_SUBNETS: this node belongs to no subnet — mint one with `qel subnet create <name>`\n");
  for (std::vector<std::string> args : {std::vector<std::string>{"subnet", "join"}, {"subnet", "join", ""}}) {
    auto join = qel(args);
    EXPECT_EQ(join.code, 2);
    EXPECT_EQ(join.err, "USAGE: a subnet name is required — `qel subnet join <name>` (or run interactively)\n");
  }
  EXPECT_EQ(qel({"subnet", "leave", "lab"}).code, 2);

  // An operator stop declines the start: no daemon, so the join ends there.
  std::ofstream(t_.home / "daemon-stop.inhibit") << "stopped_by_operator_at_epoch_secs=1";
  auto held = qel({"subnet", "join", "lab", "--code", "123456"});
  EXPECT_EQ(held.code, 1);
  EXPECT_NE(held.err.find("DAEMON_START_FAIL: an operator stop holds the daemon off — `qel node start` lifts it\n"),
            std::string::npos)
      << held.err;
  EXPECT_EQ(held.err.find("Searching for"), std::string::npos) << held.err;
  EXPECT_TRUE(subnets().subnets.empty());
  EXPECT_FALSE(fs::exists(t_.home / "daemon.pid")) << "no refusal starts the daemon";
}

}  // namespace

namespace {

// Three machines on one host: each a state home of its own, all sharing one runtime
// directory so that their daemons find each other through machine-local discovery.
class SubnetJoinE2E : public ::testing::Test, protected qel::e2e::MeshDaemons {
 protected:
  // A machine's commands run with its own clock server ("off": none) and no colours.
  struct Machine : qel::e2e::MeshNode {
    using MeshNode::MeshNode;
    std::string ntp = "off";
    std::map<std::string, std::string> env() const {
      auto e = MeshNode::env();
      e["QEL_NTP_SERVER"] = ntp;
      e["NO_COLOR"] = "1";
      return e;
    }
  };
  SubnetJoinE2E() : MeshDaemons({.tag = "qel-join"}) {}
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the subnet trust commands run elevated";
    ASSERT_TRUE(made());
    prepare({&a_, &b_, &c_});
  }
  void TearDown() override { end_all(); }

  Ran qel(const Machine& m, std::vector<std::string> args) {
    auto o = qel::e2e::qel_options(std::move(args), m.env(), qel::e2e::session_vars());
    return qel::e2e::run_child(o, Streams{std::nullopt, true, true}, 120s);
  }
  std::optional<qel::platform::PtyChild> terminal(const Machine& m, std::vector<std::string> args) {
    auto o = qel::e2e::qel_options(std::move(args), m.env(), qel::e2e::session_vars());
    auto p = qel::platform::spawn_pty(o, 50, 200);
    if (!p) return std::nullopt;
    return std::move(*p);
  }
  static qel::store::SubnetStore subnets(const Machine& m) {
    return qel::store::subnet::read_store_at(m.home / "identity" / "subnet.json");
  }
  static qel::store::RosterStore roster(const Machine& m) {
    return qel::store::roster::read_at(m.home / "identity" / "roster.json");
  }
  static std::string node_id(const Machine& m) {
    auto k = qel::store::identity::read_node_key_at(m.home / "identity" / "node.key");
    return k ? qel::proto::identity::to_hex(k->public_key()) : "";
  }
  // Creates the subnet on `m` through the command, proving the admin key at its prompt.
  void create(const Machine& m, const std::string& name) {
    auto o = qel::e2e::qel_options({"subnet", "create", name, "--open"}, m.env(), qel::e2e::session_vars());
    auto p = qel::platform::spawn_pty(o, 50, 200);
    ASSERT_TRUE(p);
    PtyReader term(std::move(*p));
    ASSERT_TRUE(term.seen("current admin code (Esc cancels): ")) << term.output();
    auto admin = secret_of(term.output(), term.output().find("--- ADMIN KEY"));
    ASSERT_TRUE(admin);
    term.type(totp::current_code(*admin, now_secs()) + "\r");
    ASSERT_TRUE(term.seen("Press Enter to close")) << term.output();
    term.type("\r");
    ASSERT_EQ(term.finish(), 0) << term.output();
  }
  std::string current_code(const Machine& m, const std::string& name) {
    auto s = subnets(m);
    auto* rec = qel::store::subnet::find_record(s, name);
    return rec && rec->seed() ? totp::current_code(*rec->seed(), now_secs()) : "";
  }

  // Gives `m` these subnets as a member holds them (seed filled with one byte each).
  static void hold(const Machine& m, const std::vector<std::pair<std::string, std::uint8_t>>& subnets) {
    std::vector<qel::store::SubnetRecord> records;
    for (const auto& [name, fill] : subnets) records.push_back(qel::e2e::subnet_with_seed(name, fill));
    fs::create_directories(m.home / "identity");
    ASSERT_TRUE(qel::store::subnet::save_store_at(m.home / "identity" / "subnet.json", {records}));
  }
  static std::string code_of(std::uint8_t fill, std::int64_t steps = 0) { return qel::e2e::code_of(fill, steps); }
  static std::string broker(const Machine& m) {
    return "qel-daemon-broker-" + qel::client::socket_hash_of(m.home) + ".sock";
  }
  // Starts the daemon of `m` through the command and gives its node address once its
  // network host is up.
  std::optional<qel::proto::json::JsonValue> start(const Machine& m) {
    auto r = qel(m, {"node", "start"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::optional<qel::proto::json::JsonValue> addr;
    EXPECT_TRUE(qel::e2e::eventually([&] { return (addr = qel::e2e::daemon_node_address(broker(m))).has_value(); }, 60s))
        << log(m);
    return addr;
  }
  static std::string log(const Machine& m) { return qel::e2e::slurp(m.home / "logs" / "daemon.stderr.log"); }
  // A mesh connection from `from` to `to`, found by key: the dial's error, or "".
  static std::string dial(const Machine& from, const Machine& to) {
    auto b = qel::client::BrokerClient::cold_start_pump(broker(from), qel::platform::clock::now_ms(), 10s, true);
    if (!b) return "broker: " + b.error().text;
    static std::uint64_t op = 1;
    auto d = qel::client::net_dial(*b, qel::e2e::by_key(node_id(to)), op++, qel::wire::msg::Minter::Cli);
    if (!d) return d.error().text;
    return d->remote_id_hex == node_id(to) ? "" : "reached " + d->remote_id_hex;
  }

  // The joiner's line for a code the member does not take, and for a member that is busy.
  static std::string wrong_code_line(const std::string& subnet) {
    return "JOIN_FAIL:" + subnet +
           ": wrong code — it is not a code of the seed the member that answered holds. If the seed was rotated "
           "lately (`qel subnet revoke …`), the member that showed the code may not have the new seed yet: a member "
           "takes it within about 10 s once its daemon runs and reaches another member, so start its daemon if it "
           "is stopped (`qel node start` there) and read its code again after a few seconds, or read the code off "
           "the member the revoke ran on. Otherwise read the CURRENT code off the member machine (`qel subnet "
           "show-code`) and retry\n";
  }
  static std::string busy_line(const std::string& subnet) {
    return "JOIN_BUSY:" + subnet +
           ": the member takes no new pairing just now — another machine is pairing with it, or connections that "
           "have not asked for a pairing hold all its waiting places (it lets those go within a few seconds) — "
           "retry in a few seconds\n";
  }

  Machine a_{"a"}, b_{"b"}, c_{"c"};
};

TEST_F(SubnetJoinE2E, MachinesJoinByCodeDirectlyAndGuided) {
  create(a_, "lab");
  if (HasFatalFailure()) return;
  const std::string a_id = node_id(a_);
  auto sa = subnets(a_);
  ASSERT_EQ(sa.subnets.size(), 1u);
  const auto seed = *sa.subnets[0].seed();
  auto wrong_code = [&] {
    for (const char* c : {"000000", "999999", "123123"})
      if (!totp::code_in_window(seed, c, now_secs())) return std::string(c);
    return std::string("000001");
  };

  // A wrong code is its own class, and nothing is written.
  auto refused = qel(b_, {"subnet", "join", "lab", "--code", wrong_code()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find(wrong_code_line("lab")), std::string::npos)
      << refused.err;
  EXPECT_TRUE(subnets(b_).subnets.empty());

  // Direct: the code pasted with a line break after it, once the member's wait after
  // the failure has passed (a refusal meanwhile names the wait).
  Ran joined;
  ASSERT_TRUE(qel::e2e::eventually([&] {
    joined = qel(b_, {"subnet", "join", "lab", "--code", current_code(a_, "lab") + " \n"});
    return joined.err.find("JOIN_RATE_LIMITED:lab: too many failed attempts — retry in ") == std::string::npos;
  }, 60s, 200ms)) << joined.err;
  ASSERT_EQ(joined.code, 0) << joined.err;
  EXPECT_EQ(joined.out.rfind("JOINED SUBNET: lab\n", 0), 0u) << joined.out;
  EXPECT_NE(joined.out.find("otpauth://totp/qel:lab?secret="), std::string::npos) << "the code display follows";
  EXPECT_NE(joined.err.find("Searching for a \"lab\" member (this machine and the local network)…\n"), std::string::npos);
  EXPECT_NE(joined.err.find("Machines in \"lab\" will see each other shortly"), std::string::npos) << joined.err;
  auto sb = subnets(b_);
  ASSERT_EQ(sb.subnets.size(), 1u);
  EXPECT_EQ(sb.subnets[0].name, "lab");
  EXPECT_EQ(sb.subnets[0].seed_hex, sa.subnets[0].seed_hex);
  const std::string b_id = node_id(b_);
  EXPECT_TRUE(qel::e2e::eventually(
      [&] { return roster(a_).find_member("lab", b_id) && roster(b_).find_member("lab", a_id); }, 60s))
      << "each lists the other";
  auto status = qel(b_, {"subnet", "status", "lab"});
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.out.find("lab     2      "), std::string::npos) << status.out;

  // Holding it already: nothing is asked of the daemon.
  auto again = qel(b_, {"subnet", "join", "lab", "--code", "000000"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.err, "ALREADY_MEMBER:lab — this machine already holds the subnet\n");

  // Guided: the member is found first, the code typed when asked; a wrong one is asked
  // again on the same meeting.
  auto p = terminal(c_, {"subnet", "join", "lab"});
  ASSERT_TRUE(p);
  PtyReader term(std::move(*p));
  ASSERT_TRUE(term.seen("6-digit code: ", 0, 90s)) << term.output();
  EXPECT_NE(term.output().find("Found a \"lab\" member ("), std::string::npos) << term.output();
  term.type(wrong_code() + "\r");
  ASSERT_TRUE(term.seen("Wrong code (codes rotate every 30s) — enter the CURRENT code: ", 0, 60s)) << term.output();
  // A refusal ends the run, so the member's wait after those two failures (2 s) is let
  // pass; a slower machine only waits longer.
  std::this_thread::sleep_for(3s);
  term.type(current_code(a_, "lab") + "\r");
  ASSERT_TRUE(term.seen("JOINED SUBNET: lab", 0, 60s)) << term.output();
  // This run leads its terminal, as a window opened for it would.
  ASSERT_TRUE(term.seen("Press Enter to close")) << term.output();
  term.type("\r");
  EXPECT_EQ(term.finish(), 0) << term.output();
  ASSERT_EQ(subnets(c_).subnets.size(), 1u);
  EXPECT_EQ(subnets(c_).subnets[0].seed_hex, sa.subnets[0].seed_hex);
}

// Each way a join can be refused, as the person running the command sees it: its own
// line and exit code 1, and nothing joined. Each case has a subnet of its own, as the
// member's backoff after failures is kept per subnet.
TEST_F(SubnetJoinE2E, EachRefusalHasItsLineAndExitCode) {
  hold(a_, {{"expired", 0x31}, {"busy", 0x32}, {"skew", 0x33}, {"gone", 0x34}, {"held", 0x35}, {"idle", 0x36}});
  auto a_addr = start(a_);
  ASSERT_TRUE(a_addr);

  // A code from two and a half minutes ago.
  const std::string expired_line = wrong_code_line("expired");
  auto expired = qel(b_, {"subnet", "join", "expired", "--code", code_of(0x31, -5)});
  EXPECT_EQ(expired.code, 1);
  EXPECT_NE(expired.err.find(expired_line), std::string::npos) << expired.err;

  // Failing again and again, until the member names the wait before the next try.
  std::string limited;
  ASSERT_TRUE(qel::e2e::eventually([&] {
    auto r = qel(b_, {"subnet", "join", "expired", "--code", code_of(0x31, -5)});
    EXPECT_EQ(r.code, 1) << r.err;
    if (r.err.find("JOIN_RATE_LIMITED:") != std::string::npos)
      limited = r.err;
    else
      EXPECT_NE(r.err.find(expired_line), std::string::npos) << r.err;
    return !limited.empty();
  }, 180s, 200ms));
  const std::string rate_line = "JOIN_RATE_LIMITED:expired: too many failed attempts — retry in ";
  auto at = limited.find(rate_line);
  ASSERT_NE(at, std::string::npos) << limited;
  auto secs = limited.substr(at + rate_line.size(), limited.find('\n', at) - at - rate_line.size());
  ASSERT_GE(secs.size(), 2u) << limited;
  EXPECT_EQ(secs.back(), 's') << limited;
  EXPECT_GT(std::stoull(secs), 0u) << limited;

  // The member is in another ceremony, or no ceremony runs there and connections that
  // never ask hold all its waiting places: it turns the joiner away alike, and the
  // joiner's line names both.
  {
    qel::e2e::CeremonyHolder holder(*a_addr, "held");
    ASSERT_EQ(holder.error(), "");
    auto busy = qel(b_, {"subnet", "join", "busy", "--code", code_of(0x32)});
    EXPECT_EQ(busy.code, 1);
    EXPECT_NE(busy.err.find(busy_line("busy")), std::string::npos) << busy.err;
  }
  {
    qel::e2e::WaitingPlacesHolder places(*a_addr);
    ASSERT_EQ(places.error(), "");
    ASSERT_TRUE(qel::e2e::eventually([&] { return places.full(); }, 60s)) << log(a_);
    // The places are filled again as the member frees them, and a join may slip into one
    // meanwhile: by a code that will not do, so that such a join changes nothing.
    std::string said;
    ASSERT_TRUE(qel::e2e::eventually([&] {
      auto r = qel(b_, {"subnet", "join", "idle", "--code", code_of(0x36, -5)});
      EXPECT_EQ(r.code, 1) << r.err;
      said = r.err;
      return said.find("JOIN_BUSY:") != std::string::npos;
    }, 180s)) << said << log(a_);
    EXPECT_NE(said.find(busy_line("idle")), std::string::npos) << said;
  }

  // This machine's clock, as its clock server corrects it, is 75 s behind the member's:
  // close enough for the member to be found, too far for its code step.
  qel::test::FakeNtpServer behind;
  behind.set_offset(-75);
  c_.ntp = behind.address();
  auto skew = qel(c_, {"subnet", "join", "skew", "--code", code_of(0x33)});
  EXPECT_EQ(skew.code, 1);
  EXPECT_NE(skew.err.find("JOIN_FAIL:skew: the member rejected this machine's clock — sync time (within ±30s) and "
                          "retry\n"),
            std::string::npos)
      << skew.err << log(c_);
  EXPECT_NE(log(c_).find("NTP_TOTP_OFFSET: ceremony clock corrected by -7"), std::string::npos) << log(c_);

  // The member found is no longer one by the time the code is typed.
  auto p = terminal(b_, {"subnet", "join", "gone"});
  ASSERT_TRUE(p);
  PtyReader term(std::move(*p));
  ASSERT_TRUE(term.seen("6-digit code: ", 0, 90s)) << term.output();
  const std::string code = code_of(0x34);
  auto left = qel(a_, {"subnet", "leave", "gone"});
  ASSERT_EQ(left.code, 0) << left.err;
  term.type(code + "\r");
  EXPECT_TRUE(term.seen("JOIN_FAIL:gone: the answering machine holds no subnet by that name", 0, 90s))
      << term.output();
  EXPECT_EQ(term.finish(), 1) << term.output();

  EXPECT_TRUE(subnets(b_).subnets.empty());
  EXPECT_TRUE(subnets(c_).subnets.empty());
  for (const auto* m : {&b_, &c_})
    for (const auto& row : roster(*m).members) EXPECT_NE(row.pubkey_hex, node_id(a_)) << row.subnet;
}

// A machine whose label is not UTF-8 (here its COMPUTERNAME): a member refuses such a
// label in the joiner's intro, so the join names the label as the cause before asking
// one, and nothing is joined; started again under a label in plain text, it joins.
TEST_F(SubnetJoinE2E, AJoinerWhoseLabelIsNotTextIsToldSoAndJoinsOnceItIs) {
  hold(a_, {{"lab", 0x41}});
  ASSERT_TRUE(start(a_));
  b_.label = "h\xfflab";
  auto refused = qel(b_, {"subnet", "join", "lab", "--code", code_of(0x41)});
  EXPECT_EQ(refused.code, 1) << refused.err;
  EXPECT_NE(refused.err.find("JOIN_FAIL:lab: this machine's label \"h\\xfflab\" is not valid UTF-8, and no member "
                             "takes a label that is not: the label is COMPUTERNAME when that is set, else the host "
                             "name. Set COMPUTERNAME to plain text (or change the host name), start the daemon again "
                             "under it (`qel node stop`, then `qel node start`) and join again; no member was "
                             "contacted\n"),
            std::string::npos)
      << refused.err << log(b_);
  EXPECT_EQ(refused.err.find("pairing wire"), std::string::npos) << refused.err;
  EXPECT_TRUE(subnets(b_).subnets.empty());

  ASSERT_EQ(qel(b_, {"node", "stop"}).code, 0) << log(b_);
  b_.label = "hlab";
  auto started = qel(b_, {"node", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  Ran joined;
  ASSERT_TRUE(qel::e2e::eventually([&] {
    joined = qel(b_, {"subnet", "join", "lab", "--code", code_of(0x41)});
    return joined.code == 0;  // a code that rotated meanwhile is asked again
  }, 120s, 1s)) << joined.err << log(b_) << log(a_);
  EXPECT_TRUE(qel::store::subnet::find_record(subnets(b_), "lab"));
}

// After joining through the command the machines prove membership to each other and
// list each other; then prune and leave each take away what they name, on this machine
// only, and nothing more.
TEST_F(SubnetJoinE2E, JoinedMachinesMeetThenPruneAndLeaveTakeOnlyTheirOwn) {
  hold(a_, {{"lab", 0x41}, {"ops", 0x42}});
  ASSERT_TRUE(start(a_));
  ASSERT_TRUE(start(b_));
  const std::string a_id = node_id(a_), b_id = node_id(b_);
  EXPECT_NE(dial(b_, a_).find("seed-proof failed"), std::string::npos) << "strangers before the join";

  for (const auto* m : {&b_, &c_})
    for (const auto& [name, fill] : {std::pair{"lab", 0x41}, {"ops", 0x42}}) {
      auto r = qel(*m, {"subnet", "join", name, "--code", code_of(static_cast<std::uint8_t>(fill))});
      ASSERT_EQ(r.code, 0) << name << ": " << r.err;
      EXPECT_EQ(r.out.rfind(std::string("JOINED SUBNET: ") + name + "\n", 0), 0u) << r.out;
    }
  const std::string c_id = node_id(c_);
  ASSERT_TRUE(qel::e2e::eventually([&] {
    auto a = roster(a_), b = roster(b_), c = roster(c_);
    for (const char* s : {"lab", "ops"})
      if (!a.find_member(s, b_id) || !a.find_member(s, c_id) || !b.find_member(s, a_id) || !c.find_member(s, a_id))
        return false;
    return true;
  }, 60s)) << "each lists the others";
  EXPECT_EQ(dial(b_, a_), "");
  EXPECT_EQ(dial(a_, b_), "");
  EXPECT_EQ(dial(c_, a_), "");

  // C is gone for good; A has a registry snapshot naming it and B in lab, and it in ops,
  // laid down while A is stopped: a running brain's files are its own to rewrite.
  qel::test::kill_processes_with_env("QEL_HOME=" + c_.home.string());
  auto stopped = qel(a_, {"node", "stop"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  auto row = [](const std::string& node) {
    qel::wire::Instance i;
    i.node = node;
    i.epoch = 1;
    return i;
  };
  const fs::path a_reg = a_.home / "identity" / "registry";
  fs::create_directories(a_reg);
  qel::wire::RosterSnapshot lab_snap;
  lab_snap.by_id["on-c"] = {row(c_id)};
  lab_snap.by_id["on-both"] = {row(b_id), row(c_id)};
  lab_snap.node_labels[b_id] = {"bee", 1};
  lab_snap.node_labels[c_id] = {"sea", 1};
  qel::wire::RosterSnapshot ops_snap;
  ops_snap.by_id["on-c"] = {row(c_id)};
  std::ofstream(a_reg / "lab.json") << qel::wire::write_roster_snapshot(lab_snap);
  std::ofstream(a_reg / "ops.json") << qel::wire::write_roster_snapshot(ops_snap);
  const auto a_subnets = subnets(a_);

  // Pruning C on A, by an upper-case prefix of its key.
  std::string prefix = c_id.substr(0, 12);
  for (auto& ch : prefix) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto pruned = qel(a_, {"subnet", "prune", prefix});
  ASSERT_EQ(pruned.code, 0) << pruned.err;
  auto ar = roster(a_);
  // C goes by the label its rows carry, with the first digits of its id.
  std::string c_label;
  for (const auto& m : ar.members)
    if (m.pubkey_hex == c_id && !m.label.empty()) c_label = m.label;
  const std::string c_name = c_label.empty() ? c_id.substr(0, 8) + "…" : c_label + " (" + c_id.substr(0, 8) + "…)";
  EXPECT_EQ(pruned.err.rfind("PRUNED:" + c_name + " (2 roster tombstone(s) [lab, ops], 4 registry row(s)).", 0), 0u)
      << pruned.err;
  for (const char* s : {"lab", "ops"}) {
    EXPECT_TRUE(ar.is_tombstoned(s, c_id)) << s;
    EXPECT_TRUE(ar.find_member(s, c_id)) << s << ": a tombstone leaves the row itself";
    EXPECT_FALSE(ar.is_tombstoned(s, b_id)) << s;
    EXPECT_FALSE(ar.is_tombstoned(s, a_id)) << s;
    EXPECT_TRUE(ar.find_member(s, b_id)) << s;
  }
  auto snaps = qel::cli::read_roster_snapshots(a_reg);
  qel::wire::RosterSnapshot lab_left;
  lab_left.by_id["on-both"] = {row(b_id)};
  lab_left.node_labels[b_id] = {"bee", 1};
  EXPECT_EQ(snaps["lab"], lab_left);
  EXPECT_EQ(snaps["ops"], qel::wire::RosterSnapshot{});
  EXPECT_EQ(subnets(a_), a_subnets);
  auto own = qel(a_, {"subnet", "prune", a_id});
  EXPECT_EQ(own.code, 1);
  EXPECT_EQ(own.err.rfind("OWN_IDENTITY:" + a_id, 0), 0u) << own.err;

  // A's brain, running again, writes its registry back without what the prune took.
  ASSERT_TRUE(start(a_));
  ASSERT_TRUE(qel::e2e::eventually([&] {
    return qel::cli::read_roster_snapshots(a_reg)["lab"].node_labels.count(a_id) > 0;
  }, 60s)) << log(a_);
  snaps = qel::cli::read_roster_snapshots(a_reg);
  EXPECT_EQ(snaps["lab"].by_id, lab_left.by_id);
  for (const auto& [name, snap] : snaps) {
    EXPECT_EQ(snap.node_labels.count(c_id), 0u) << name;
    for (const auto& [id, rows] : snap.by_id)
      for (const auto& r : rows) EXPECT_NE(r.node, c_id) << name << " " << id;
  }

  // B leaves lab: its lab seed, rows and snapshot go; ops stays, and so does A's record of B.
  const fs::path b_reg = b_.home / "identity" / "registry";
  fs::create_directories(b_reg);
  std::ofstream(b_reg / "lab.json") << qel::wire::write_roster_snapshot(lab_snap);
  std::ofstream(b_reg / "ops.json") << qel::wire::write_roster_snapshot(ops_snap);
  const auto b_before = subnets(b_);
  auto left = qel(b_, {"subnet", "leave", "lab"});
  ASSERT_EQ(left.code, 0) << left.err;
  EXPECT_EQ(left.err.rfind("LEFT:lab (seed removed, ", 0), 0u) << left.err;
  auto held = subnets(b_);
  ASSERT_EQ(held.subnets.size(), 1u);
  EXPECT_EQ(held.subnets[0], *qel::store::subnet::find_record(b_before, "ops"));
  auto br = roster(b_);
  for (const auto& m : br.members) EXPECT_NE(m.subnet, "lab") << m.pubkey_hex;
  for (const auto& t : br.tombstones) EXPECT_NE(t.subnet, "lab") << t.pubkey_hex;
  EXPECT_TRUE(br.find_member("ops", a_id));
  EXPECT_TRUE(br.find_member("ops", b_id));
  EXPECT_FALSE(fs::exists(b_reg / "lab.json"));
  EXPECT_TRUE(fs::exists(b_reg / "ops.json"));
  EXPECT_EQ(subnets(a_), a_subnets);
  EXPECT_TRUE(roster(a_).find_member("lab", b_id)) << "leaving is this machine's own matter";
  EXPECT_FALSE(roster(a_).is_tombstoned("lab", b_id));
  auto status = qel(b_, {"subnet", "status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out.find("lab "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("ops "), std::string::npos) << status.out;
  EXPECT_EQ(dial(b_, a_), "") << "still members of ops\n" << log(b_);

  // C comes back and, knowing lab's current code, joins it again: A takes it in again
  // there and nowhere else.
  auto c_left = qel(c_, {"subnet", "leave", "lab"});
  ASSERT_EQ(c_left.code, 0) << c_left.err;
  // B's daemon closes its meeting points for lab once it sees the leave: until then a
  // join may meet B instead of A.
  ASSERT_TRUE(qel::e2e::eventually([&] {
    const auto l = log(b_);
    const auto up = l.rfind("PAIR_MEET_UP:lab ");
    return up == std::string::npos || l.find("PAIR_MEET_DOWN:lab ", up) != std::string::npos;
  }, 30s)) << log(b_);
  auto back = qel(c_, {"subnet", "join", "lab", "--code", code_of(0x41)});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_TRUE(qel::e2e::eventually([&] { return !roster(a_).is_tombstoned("lab", c_id); }, 30s)) << log(a_);
  EXPECT_TRUE(roster(a_).is_tombstoned("ops", c_id));
}

}  // namespace
