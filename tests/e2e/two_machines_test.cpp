// The README's "Two machines" walkthrough, command by command, on two state homes of
// this machine (loopback, relay off, one runtime directory so the daemons find each
// other by key): A creates "lab", B joins it with the code A shows, then sends,
// attaches, knocks, reads a digest, pulls a context branch and takes a release A
// offers. Nothing is shared between the homes beforehand but a release key both trust
// (a user trusts the same key on each machine) and the harness adapter B's endpoint
// runs on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "client/update/selfupdate.hpp"
#include "e2e/context_git.hpp"
#include "e2e/pty_reader.hpp"
#include "e2e/pump_nodes.hpp"
#include "e2e/seal_operator.hpp"
#include "proto/totp.hpp"
#include "store/trust/node_key.hpp"
#include "support/release_signer.hpp"
#include "wire/files/release_records.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace totp = qel::proto::totp;
using qel::e2e::eventually;
using qel::e2e::Ran;

constexpr const char* kLinux = "x86_64-unknown-linux-gnu";

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

class TwoMachines : public qel::e2e::TwoNodes {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the subnet trust commands run elevated";
    TwoNodes::SetUp();
    if (HasFatalFailure()) return;
    for (auto* n : {&a_, &b_}) {
      // The machines share nothing yet: they meet through the commands below.
      fs::remove(identity(*n) / "subnet.json");
      fs::remove(identity(*n) / "node.key");
      std::ofstream(n->home / "daemon.json")
          << R"({"relay": "disabled", "registry_pump_period_ms": 1000, "notif_pump_period_ms": 500})";
      key_.trust_in(n->home);
    }
  }

  // One command on `n`, kept in the transcript shown when a step fails.
  Ran run(const Node& n, std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    std::string line = n.name + "$ qel";
    for (const auto& a : args) line += " " + a;
    auto o = qel::e2e::qel_options(std::move(args), n.env(), qel::e2e::session_vars());
    o.env["NO_COLOR"] = "1";
    auto r = qel::e2e::run_child(o, {input, true, true}, 120s);
    transcript_ += line + "\n" + r.out + r.err + "[exit " + std::to_string(r.code) + "]\n";
    return r;
  }
  std::string said() const { return "\n--- transcript\n" + transcript_ + "--- A\n" + a_.log() + "--- B\n" + b_.log(); }

  std::string node_id(const Node& n) const {
    auto k = qel::store::identity::read_node_key_at(identity(n) / "node.key");
    return k ? qel::proto::identity::to_hex(k->public_key()) : "";
  }

  // `qel subnet create lab --open` on A's terminal, its admin key proven by its code.
  void create_lab() {
    auto o = qel::e2e::qel_options({"subnet", "create", "lab", "--open"}, a_.env(), qel::e2e::session_vars());
    o.env["NO_COLOR"] = "1";
    auto p = qel::platform::spawn_pty(o, 50, 200);
    ASSERT_TRUE(p);
    qel::e2e::PtyReader term(std::move(*p));
    ASSERT_TRUE(term.seen("current admin code (Esc cancels): ")) << term.output();
    auto admin = qel::e2e::secret_of(term.output(), term.output().find("--- ADMIN KEY"));
    ASSERT_TRUE(admin) << term.output();
    term.type(totp::current_code(*admin, qel::platform::clock::now_ms() / 1000) + "\r");
    ASSERT_TRUE(term.seen("Press Enter to close")) << term.output();
    term.type("\r");
    ASSERT_EQ(term.finish(), 0) << term.output();
    transcript_ += "a$ qel subnet create lab --open\n" + term.output() + "\n";
  }

  // B joins with the code A shows; a code that rotated between the two is asked again.
  void join_lab() {
    Ran joined;
    ASSERT_TRUE(eventually([&] {
      auto shown = run(a_, {"--json", "subnet", "show-code", "lab"});
      auto j = nlohmann::json::parse(shown.out, nullptr, false);
      if (!j.is_object() || !j.contains("code")) return false;
      joined = run(b_, {"subnet", "join", "lab", "--code", j["code"].get<std::string>()});
      return joined.code == 0;
    }, 120s, 1s)) << said();
    EXPECT_EQ(joined.out.rfind("JOINED SUBNET: lab\n", 0), 0u) << said();
    a_.id = node_id(a_);
    b_.id = node_id(b_);
  }

  // Waits until A's listing shows `id` on B in lab.
  bool a_sees(const std::string& id) {
    return eventually([&] {
      auto r = qel_on(a_, {"endpoint", "list", "--json"});
      auto j = nlohmann::json::parse(r.out, nullptr, false);
      if (!j.is_object()) return false;
      for (const auto& g : j.value("subnets", nlohmann::json::array()))
        for (const auto& e : g.value("endpoints", nlohmann::json::array()))
          if (g.value("name", "") == "lab" && e.value("id", "") == id && e.value("node", "") == b_.id) return true;
      return false;
    }, 60s, 250ms);
  }

  std::string transcript_;
  qel::test::ReleaseSigner key_;
};

TEST_F(TwoMachines, TheWalkthroughRunsCommandByCommand) {
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_NO_FATAL_FAILURE(join_lab());
  auto status = run(b_, {"subnet", "status", "lab"});
  EXPECT_EQ(status.code, 0) << said();
  EXPECT_TRUE(has(status.out, "lab     2      ")) << said();

  // B hosts beta; A lists it.
  ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said();
  ASSERT_EQ(run(b_, {"endpoint", "start", "beta"}).code, 0) << said();
  ASSERT_TRUE(a_sees("beta")) << said();
  auto listed = run(a_, {"endpoint", "list"});
  EXPECT_TRUE(has(listed.out, "beta")) << said();
  const std::string at = "beta@" + b_.id.substr(0, 12);

  // A line sent from A reaches beta on B (spooled there until beta's agent takes it).
  auto sent = run(a_, {"send", at}, "hello from A\n");
  EXPECT_EQ(sent.code, 0) << said();
  EXPECT_TRUE(has(sent.out + sent.err, "SENT(WAN):" + at + "@" + b_.id)) << said();

  // `qel rc` on A drives beta's shell on B.
  if (qel::e2e::seal::Operator::available()) {
    qel::e2e::seal::Operator op("two-machines");
    ASSERT_TRUE(op.attach(at, a_.env(), dir_.path(), "qel$")) << op.screen() << said();
    op.keys({"echo rc''-across", "Enter"});
    EXPECT_TRUE(op.wait_screen("rc-across")) << op.screen();
    op.keys({"C-b", "d"});
    EXPECT_TRUE(op.wait_screen("EXIT=0")) << op.screen();
    transcript_ += "a$ qel rc " + at + "\n" + op.screen();
  }

  // A knocks on beta; B sees it waiting and approves what it asks.
  auto knock = run(a_, {"knock", at, "--send-receive"});
  EXPECT_EQ(knock.code, 0) << said();
  std::string id;
  ASSERT_TRUE(eventually([&] {
    auto r = run(b_, {"knock", "list", "--for", "beta", "--json"});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_array() && j.size() == 1) id = j[0].value("id", "");
    return !id.empty();
  }, 30s, 500ms)) << said();
  auto waiting = run(b_, {"knock", "list", "--for", "beta"});
  EXPECT_TRUE(has(waiting.out, "waiting for beta:\n  " + id + "  " + a_.id + " wants MSG")) << said();
  auto approved = run(b_, {"knock", "approve", id, "--approve-requested"});
  EXPECT_EQ(approved.code, 0) << said();
  EXPECT_TRUE(has(approved.out, "approved — granted MSG\n")) << said();

  // A reads what B's digest of beta holds.
  {
    std::ofstream out(b_.endpoint_dir("beta") / "digest.log", std::ios::app);
    out << R"({"role":"input","text":"build the parser"})" << "\n" << R"({"role":"agent","text":"done"})" << "\n";
  }
  auto there = run(b_, {"endpoint", "digest", "beta"});
  ASSERT_EQ(there.code, 0) << said();
  auto digest = run(a_, {"endpoint", "digest", at});
  EXPECT_EQ(digest.code, 0) << said();
  EXPECT_EQ(digest.out, there.out) << said();
  EXPECT_TRUE(has(digest.out, "build the parser")) << said();
}

TEST_F(TwoMachines, AContextBranchSyncsAndAnOfferedReleaseIsTaken) {
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_NO_FATAL_FAILURE(join_lab());

  // B's beta syncs with its home subnet; what its agent commits there reaches A.
  ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said();
  ASSERT_TRUE(a_sees("beta")) << said();
  const auto head = qel::e2e::commit_context(b_.home, "beta", "live-context.md", "from B\n");
  ASSERT_TRUE(eventually([&] {
    if (qel::e2e::head_of(a_.home, "a-beta") == head) return true;
    std::ofstream{identity(a_) / "sync-pull-now"};
    return false;
  }, 60s, 1s)) << said();
  EXPECT_EQ(qel::test::slurp(a_.home / "tracked" / "agents" / "beta" / "live-context.md"), "from B\n");

  // A holds a newer signed release (as `qel update fetch` leaves it); B's pump takes it.
  const std::string binary(70000, 'q');
  qel::test::SetSpec s;
  s.version = 7;
  s.channel = "stable";
  s.product_version = "";
  s.artifacts[kLinux] = {"qel-linux", binary};
  const std::string meta = qel::test::set_metadata(s, key_.key_id);
  ASSERT_TRUE(qel::client::selfupdate::stage_update_set(a_.home / "releases",
                                                       qel::wire::SignedUpdateSet{meta, key_.sign_hex(meta)},
                                                       {{kLinux, binary}}));
  ASSERT_TRUE(eventually([&] { return has(b_.log(), "UPDATE_STAGED:7:BrainOnly (from " + a_.id + ")"); }, 60s, 200ms))
      << said();
  EXPECT_EQ(qel::e2e::slurp(b_.home / "releases" / "artifacts" / (std::string(kLinux) + ".bin")), binary);
  // B's operator is told; applying stays theirs (`qel update apply`).
  EXPECT_TRUE(eventually([&] { return has(run(b_, {"notif", "list"}).out, "update (release 7) is available"); }, 30s, 500ms))
      << said();
}

}  // namespace
