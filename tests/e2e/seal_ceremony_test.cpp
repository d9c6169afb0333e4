// Sealed directives end to end: a real `qel node run` on a temporary home, the
// endpoint's controller attached with `qel rc` in a tmux pane (a real pseudo-terminal),
// `qel seal mint` and `qel send --seal` asking for ceremonies, the operator typing the
// subnet's one-time code into the overlay, and `qel api seal verify` checking the seal.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "client/daemon_control.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/seal_operator.hpp"
#include "net/pairing/totp.hpp"
#include "platform/clipboard.hpp"
#include "platform/clock.hpp"
#include "store/access/access.hpp"
#include "store/trust/gate_ledger.hpp"
#include "store/trust/subnet.hpp"
#include "wire/files/roster_snapshot.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::e2e::eventually;
using qel::e2e::Ran;
using qel::e2e::slurp;
using qel::e2e::seal::Operator;
using qel::e2e::seal::unset_env;

// Drives seal ceremonies between real processes: a daemon on a temporary home, an operator's
// terminal, and commands that block until the operator answers. SetUp writes the adapter, subnet
// and roster files before it starts the daemon, then creates the endpoints and starts alpha. A
// command that opens a ceremony runs on another thread through qel_async() while the test thread
// reads the screen and types; its result is collected afterwards. The test and the daemon share
// one fixed seed, which lets the test compute codes that the daemon accepts.
constexpr std::uint8_t kSeedFill = 7;
constexpr const char* kPanel = "seal ceremony — sealing for subnet 'lab'";

// SetUp stores this seed in the subnet file and type_code() derives codes from it. Both must use
// the same value, or a typed code would count as a miss.
qel::store::Seed lab_seed() {
  qel::store::Seed s{};
  s.fill(kSeedFill);
  return s;
}

// After SetUp alpha is live with no controller, and bob exists but is not started. Tests that need
// the overlay call attach_alpha() first; the refusals depend on nobody being attached.
class SealCeremony : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Operator::available()) GTEST_SKIP() << "no tmux";
    ASSERT_TRUE(t_.made());
    t_.export_env(t_.env(), unset_env());
    root_ = t_.root;
    home_ = t_.home;
    fs::create_directories(root_ / "src/sh");
    // The session is a plain shell with a fixed prompt, and attach_alpha() waits for that prompt:
    // change one and the other must follow. The stream is a temporary, so the file is closed and
    // complete before the adapter is registered.
    std::ofstream(root_ / "src/sh/manifest.toml")
        << "[adapter]\nname = \"sh\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
           "[session.self]\ncommand = \"sh -i\"\n[env.PS1]\ndirection = \"inject\"\nvalue = \"qel$ \"\n";
    qel::e2e::register_adapter(home_, "sh", root_ / "src/sh");

    // One subnet with a seed this test knows, so it can compute the operator's code.
    qel::store::SubnetStore subnets;
    qel::store::SubnetRecord lab;
    lab.name = "lab";
    lab.seed_hex = qel::store::subnet::seed_hex(lab_seed());
    lab.created = "1";
    subnets.subnets.push_back(lab);
    ASSERT_TRUE(qel::store::subnet::save_store_at(home_ / "identity/subnet.json", subnets));
    // The registry's view: alpha and bob in lab; alpha alone in side; nobody knows carol.
    snapshot("lab", {"alpha", "bob"});
    // side gets a roster but no entry in the subnet file. Alpha therefore passes as a member, and
    // a mint bound to side is refused for want of key material instead.
    snapshot("side", {"alpha"});
    // An access store of its own, so that no command announces minting one.
    ASSERT_TRUE(qel::store::access::write_store_at(qel::store::AccessStore{}, home_ / "identity/trust/access.json"));

    start_daemon();
    ASSERT_EQ(qel({"endpoint", "create", "alpha"}).code, 0);
    ASSERT_EQ(qel({"endpoint", "create", "bob"}).code, 0);
    auto started = qel({"endpoint", "start", "alpha"});
    ASSERT_EQ(started.code, 0) << started.err;
    // The start command's return is not enough: tests that expect the "no controller is attached"
    // refusal need the session recorded as live and uncontrolled.
    ASSERT_TRUE(eventually([&] { return info("alpha").find("\"controlled\":false") != std::string::npos; }, 10s));
  }

  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, and after a test that reaped the daemon
    // itself, so there may be no process to kill.
    if (daemon_) {
      (void)daemon_->signal(SIGKILL);
      (void)daemon_->wait();
    }
    t_.sweep();
  }

  // Writes a subnet's roster straight to disk, one row for each id listed, all on the same made-up
  // node. A second call for the same subnet replaces the file.
  void snapshot(const std::string& subnet, const std::vector<std::string>& ids) {
    qel::wire::RosterSnapshot snap;
    qel::wire::Instance row;
    row.node = std::string(64, 'a');
    for (const auto& id : ids) snap.by_id[id].push_back(row);
    fs::create_directories(home_ / "identity/registry");
    std::ofstream(home_ / "identity/registry" / (subnet + ".json")) << qel::wire::write_roster_snapshot(snap);
  }

  void start_daemon() {
    auto env = t_.env();
    auto o = qel::e2e::qel_options({"node", "run"}, env, unset_env());
    o.null_stdio = true;
    // A group of its own keeps signals sent to the test's process group, such as an interrupt from
    // the terminal, away from the daemon.
    o.new_process_group = true;
    auto child = qel::platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    daemon_.emplace(std::move(*child));
    ASSERT_TRUE(eventually([] { return qel::client::is_running(); }, 30s)) << daemon_log();
  }

  std::string daemon_log() const { return slurp(home_ / "logs" / "daemon.stderr.log"); }
  std::string info(const std::string& id) const { return slurp(home_ / "vunery" / id / "info.json"); }

  // One qel command, bounded; `extra` goes over the home's environment.
  Ran qel(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
          std::map<std::string, std::string> extra = {}) const {
    auto env = t_.env();
    // Colour sequences would break the comparisons of whole error texts. It is set before `extra`
    // is applied, so a case could still override it.
    env["NO_COLOR"] = "1";
    for (auto& [k, v] : extra) env[k] = v;
    // A sealing command blocks until the operator acts, and one wait for the screen may alone take
    // 30 s, so this bound has to stay above the waits a test makes meanwhile.
    return qel::e2e::run_child(qel::e2e::qel_options(std::move(args), env, unset_env()),
                               qel::e2e::Streams{std::move(input), true, true}, 90s);
  }
  std::future<Ran> qel_async(std::vector<std::string> args, std::string input,
                             std::map<std::string, std::string> extra = {}) const {
    // The arguments are captured by value because the caller's may be gone before the thread reads
    // them. Keep the returned future: its destructor waits for the command, so dropping it would
    // make the call synchronous, and a test that fails early still waits there, within qel()'s
    // bound.
    return std::async(std::launch::async, [=, this] { return qel(args, input, extra); });
  }

  std::string screen() const { return op_.screen(); }
  bool wait_screen(std::string_view needle) const { return op_.wait_screen(needle); }
  void keys(std::vector<std::string> k) const { op_.keys(std::move(k)); }
  // The operator at alpha's controls, in a real terminal.
  void attach_alpha() {
    ASSERT_TRUE(op_.attach("alpha", t_.env(), root_, "qel$")) << screen();
    // The prompt shows only that the pane displays the session. A mint sent before the daemon has
    // recorded the controller could still be refused for having no terminal.
    ASSERT_TRUE(eventually([&] { return info("alpha").find("\"controlled\":true") != std::string::npos; }, 10s));
  }
  // The code depends on the clock at the time of the call, so call this once the overlay is up. It
  // presses Enter as well.
  void type_code() const { op_.type_code(lab_seed()); }

  // Members are destroyed in reverse order, so the operator's terminal goes first and the
  // temporary home last.
  qel::e2e::TempHome t_{"qel-seal"};
  fs::path root_, home_;
  std::optional<qel::platform::ChildProcess> daemon_;
  Operator op_{"seal"};
};

// The steps build on one another: a refusal with no controller, one miss followed by a mint,
// checks of the resulting token, and at last a cancelled ceremony in the same session.
TEST_F(SealCeremony, MintAtTheTerminalThenVerify) {
  // Nobody at the controls yet: the broker has no terminal to ask.
  auto early = qel({"seal", "mint", "--minter", "alpha"}, "ship it");
  EXPECT_EQ(early.code, 1);
  EXPECT_EQ(early.err,
            "SEAL_NO_CEREMONY_SURFACE: 'alpha' is live but no controller is attached — nobody's terminal can host the "
            "ceremony overlay. Have the operator attach (`qel rc alpha`) and retry.\n");
  attach_alpha();

  // The padding is deliberate. The checks below pass the words without the leading spaces and must
  // still match, so surrounding whitespace cannot be part of what is sealed.
  auto mint = qel_async({"seal", "mint", "--minter", "alpha", "--from-shortform"}, "  ship the release\n\n");
  ASSERT_TRUE(wait_screen(kPanel)) << screen();
  EXPECT_NE(screen().find("ship the release"), std::string::npos) << screen();

  // A wrong code is counted and the ceremony stays open for another try.
  keys({"-l", "000000"});
  keys({"Enter"});
  ASSERT_TRUE(wait_screen("wrong code (1 counted) — try again, or Esc to cancel.")) << screen();
  const auto gate = home_ / "identity/trust/seal-ceremony-gate.json";
  auto ledger = qel::store::engine_room::read_gate_from(gate);
  EXPECT_EQ(ledger.failures, 1u);
  // The gate stays shut for a second after a miss; the code is typed once it opens.
  ASSERT_TRUE(eventually([&] { return qel::platform::clock::now_ms() > ledger.last_failure_ms + 1100; }, 5s));
  type_code();

  Ran minted = mint.get();
  ASSERT_EQ(minted.code, 0) << minted.err << daemon_log();
  // Ten characters of token and a line feed. Standard output carries nothing else, so a script can
  // take the token from it directly.
  ASSERT_EQ(minted.out.size(), 11u) << minted.out;
  const std::string token = minted.out.substr(0, 10);
  EXPECT_EQ(minted.out.back(), '\n');
  // A successful ceremony puts the ledger back to its initial state, so the earlier miss does not
  // count towards later ones.
  EXPECT_EQ(qel::store::engine_room::read_gate_from(gate), qel::store::GateLedger{});
  // Position 0 makes this the first row of the file: neither the early refusal nor the wrong code
  // has left one before it.
  EXPECT_EQ(slurp(home_ / "vunery/alpha/dispatch-results.jsonl").find("{\"from\":\"alpha\",\"status\":\"seal_minted\","),
            0u);

  // The same words verify, a trailing line feed included; other words do not.
  auto bound = qel({"api", "seal", "verify", token}, "ship the release\n");
  EXPECT_EQ(bound.code, 0) << bound.err;
  // rfind with position 0 tests for a prefix, without searching the rest of the text.
  EXPECT_EQ(bound.out.rfind("SEAL_BOUND:" + token + "\nminter: lab:alpha@", 0), 0u) << bound.out;
  EXPECT_NE(bound.out.find("\nminted_at: "), std::string::npos);
  EXPECT_EQ(bound.out.find("content_hash:"), std::string::npos);
  auto tampered = qel({"api", "seal", "verify", token}, "ship the release now");
  EXPECT_EQ(tampered.code, 1);
  EXPECT_EQ(tampered.out.rfind("SEAL_NOT_BOUND:" + token + ": sealed content_hash ", 0), 0u) << tampered.out;
  auto described = qel({"api", "seal", "describe", token});
  EXPECT_EQ(described.code, 0);
  EXPECT_EQ(described.out.rfind("token: " + token + "\ncontent_hash: ", 0), 0u) << described.out;
  EXPECT_NE(described.out.find("\nceremony_kind: totp\n"), std::string::npos) << described.out;

  // Cancelled at the overlay: nothing minted, and the mint says so.
  auto cancelled = qel_async({"seal", "mint", "--minter", "alpha"}, "never mind");
  // Waits for the new text, not the panel's title, so that a leftover of the previous panel cannot
  // be taken for this ceremony and get the Escape.
  ASSERT_TRUE(wait_screen("never mind")) << screen();
  keys({"Escape"});
  Ran c = cancelled.get();
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.err,
            "the operator cancelled the seal ceremony at the overlay — nothing was minted, and no attempt was "
            "counted.\n");
  EXPECT_EQ(c.out, "");
}

TEST_F(SealCeremony, SealedSendCarriesTheToken) {
  attach_alpha();
  // The sender is proven by the session's variable. Naming alpha with `--from` alone is refused,
  // as the refusal table shows.
  const std::map<std::string, std::string> as_alpha = {{"QEL_AGENT_ID", "alpha"}};
  auto send = qel_async({"send", "bob", "--seal"}, "deploy on friday\n", as_alpha);
  ASSERT_TRUE(wait_screen("to 'bob'")) << screen();
  EXPECT_NE(screen().find("deploy on friday"), std::string::npos) << screen();
  type_code();
  Ran sent = send.get();
  ASSERT_EQ(sent.code, 0) << sent.err << daemon_log();
  auto at = sent.err.find("QUEUED:bob seal=");
  ASSERT_NE(at, std::string::npos) << sent.err;
  // "QUEUED:bob seal=" is 16 characters long (7 + 3 + 1 + 5), so the ten-character token starts
  // right after it.
  const std::string token = sent.err.substr(at + 16, 10);
  // The message waiting for bob carries the token beside the exact words sealed.
  auto verified = qel({"api", "seal", "verify", token}, "deploy on friday");
  // The body was sent with a trailing line feed and is checked without one, so the two forms must
  // count as the same content.
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out.rfind("SEAL_BOUND:" + token + "\nminter: lab:alpha@", 0), 0u) << verified.out;
}

// The panel covers the top rows, where the session's own screen is; once it closes,
// admitted or cancelled, the terminal shows that screen again, not the blanked rows.
TEST_F(SealCeremony, TheSessionsScreenIsPaintedAgainWhenThePanelCloses) {
  attach_alpha();
  keys({"-l", "echo painted-before"});
  keys({"Enter"});
  // The leading line feed matches the command's output at the start of a row; on the typed line
  // the same words follow "echo ".
  ASSERT_TRUE(wait_screen("\npainted-before")) << screen();
  const std::map<std::string, std::string> as_alpha = {{"QEL_AGENT_ID", "alpha"}};
  struct Case {
    std::string how;
    bool admit;
  };
  for (const Case& c : {Case{"admitted", true}, Case{"cancelled", false}}) {
    auto send = qel_async({"send", "bob", "--seal"}, "deploy " + c.how + "\n", as_alpha);
    ASSERT_TRUE(wait_screen(kPanel)) << c.how << screen();
    // Shows that the panel really covers the row. Without this check the wait after closing would
    // pass even if the row had stayed visible all along.
    ASSERT_EQ(screen().find("\npainted-before"), std::string::npos) << c.how << screen();
    if (c.admit)
      type_code();
    else
      keys({"Escape"});
    Ran sent = send.get();
    EXPECT_EQ(sent.code, c.admit ? 0 : 1) << c.how << sent.err;
    // The command may return before the terminal is repainted, so the row is waited for; the
    // panel's absence is then checked on the settled screen.
    EXPECT_TRUE(wait_screen("\npainted-before")) << c.how << screen() << daemon_log();
    EXPECT_EQ(screen().find(kPanel), std::string::npos) << c.how << screen();
  }
}

// No controller is attached here, so a request that passes the earlier checks still ends in a
// refusal and no case can open a ceremony.
TEST_F(SealCeremony, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::map<std::string, std::string> env;
    int code;
    std::string err;
  };
  const std::map<std::string, std::string> as_alpha = {{"QEL_AGENT_ID", "alpha"}};
  // One character over the cap of 500. With nobody attached, the length message also shows that
  // length is checked before the search for a terminal.
  const std::string long_text(501, 'x');
  // The expected text tells which check comes first. BADTOKEN with empty input is refused for its
  // missing content, while ABCDEFGH with content is refused for its form. 2345678 has seven
  // characters, one too few; 23456789ab is well formed and fails only because no record exists.
  const std::vector<Case> cases = {
      {{"seal", "mint"}, " \n\t\n", {}, 1,
       "SEAL_MINT_NO_CONTENT: seal mint takes the text to seal on stdin — nothing to seal\n"},
      // Bytes that are not UTF-8 are no text at all, minter or not.
      {{"seal", "mint", "--minter", "alpha"}, "caf\xe9 au lait", {}, 1,
       "SEAL_MINT_NO_CONTENT: seal mint takes the text to seal on stdin — nothing to seal\n"},
      {{"seal", "mint"}, "a", {}, 1, "NO_SELF: seal mint needs a minter endpoint (--minter <id> or $VUN_SESSION_ID)\n"},
      {{"seal", "mint", "--minter", "alpha", "--subnet", "elsewhere"}, "a", {}, 1,
       "SEAL_SUBNET_NOT_MINTER_MEMBER:elsewhere: the minter endpoint is not a member of that subnet, so no ceremony "
       "code could ever verify in it\n"},
      {{"seal", "mint", "--minter", "ghost"}, "a", {}, 1,
       "SEAL_NO_ANCHOR_SUBNET: the minter endpoint has no anchor subnet on record — pass --subnet <name>\n"},
      {{"seal", "mint", "--minter", "bob"}, "a", {}, 1,
       "SEAL_NO_CEREMONY_SURFACE: no live session hosts 'bob' on this node, so there is no viewport to run the "
       "ceremony on. Have the operator attach (`qel rc bob`) and retry.\n"},
      {{"seal", "mint", "--minter", "alpha", "--subnet", "side"}, "a", {}, 1,
       "this node holds no key material for subnet 'side' — the seal's binding subnet must be one this node is a "
       "member of.\n"},
      {{"seal", "mint", "--minter", "alpha"}, long_text, {}, 1,
       "SEAL_CEREMONY_CONTENT_TOO_LONG: 501 characters exceed the ceremony's 500-character cap — seal a shorter "
       "statement (the content is refused whole, never truncated).\n"},
      {{"send", "bob", "--seal"}, "  \n", as_alpha, 1,
       "SEAL_SEND_NO_CONTENT: a sealed send needs a message body on stdin — there is nothing to seal (nothing was "
       "sent)\n"},
      {{"send", "bob", "--seal", "--from", "alpha"}, "hi", {}, 1,
       "NO_SELF: a sealed send needs a session-proven sender to mint as — run it from the endpoint's own session "
       "(nothing was sent)\n"},
      {{"send", "carol", "--seal"}, "hi", as_alpha, 1,
       "SEAL_NO_SHARED_SUBNET: the minter and the destination share no subnet — a seal bound to a subnet the "
       "receiver's nodes cannot verify in would be a citation they structurally cannot check. Nothing was minted, "
       "nothing was sent.\n"},
      // An explicit subnet that the destination is not in is refused the same way.
      {{"send", "bob", "--seal", "--subnet", "side"}, "hi", as_alpha, 1,
       "SEAL_NO_SHARED_SUBNET: the minter and the destination share no subnet — a seal bound to a subnet the "
       "receiver's nodes cannot verify in would be a citation they structurally cannot check. Nothing was minted, "
       "nothing was sent.\n"},
      {{"send", "lab:bob", "--seal", "--subnet", "elsewhere"}, "hi", as_alpha, 1,
       "SEAL_SUBNET_NOT_MINTER_MEMBER:elsewhere: the minter endpoint is not a member of that subnet, so no ceremony "
       "code could ever verify in it\n"},
      // A node part that names no node this one knows is refused before any seal is minted.
      {{"send", "lab:bob@somewhere", "--seal", "--subnet", "elsewhere"}, "hi", as_alpha, 1,
       "NODE_NOT_FOUND: somewhere: no member of this node's subnets carries that label or id (nothing was sent)\n"},
      // A refused ceremony: its text, then the line that says nothing went out.
      {{"send", "bob", "--seal"}, "hi", as_alpha, 1,
       "SEAL_NO_CEREMONY_SURFACE: 'alpha' is live but no controller is attached — nobody's terminal can host the "
       "ceremony overlay. Have the operator attach (`qel rc alpha`) and retry.\nSEAL_SEND_NOT_SENT:bob: not "
       "delivered (nothing was spooled)\n"},
      {{"seal", "enroll-authenticator", "--endpoint", "alpha"}, "", {}, 1,
       "SEAL_AUTHENTICATOR_UNAVAILABLE: this system has no platform authenticator (a key store bound to a PIN or "
       "biometric) — the seal ceremonies use the typed code instead.\n"},
      {{"api", "seal", "verify", "BADTOKEN"}, "", {}, 1,
       "SEAL_VERIFY_NO_CONTENT: seal verify takes the content on stdin; to read the record without content, use: qel "
       "api seal describe BADTOKEN\n"},
      {{"api", "seal", "verify", "ABCDEFGH"}, "x", {}, 1,
       "SEAL_BAD_TOKEN:ABCDEFGH: not a seal token (8-10 chars of 23456789abcdefghjkmnpqrstvwxyz)\n"},
      {{"api", "seal", "describe", "2345678"}, "", {}, 1,
       "SEAL_BAD_TOKEN:2345678: not a seal token (8-10 chars of 23456789abcdefghjkmnpqrstvwxyz)\n"},
      {{"api", "seal", "verify", "23456789ab"}, "x", {}, 1,
       "SEAL_UNKNOWN_TOKEN:23456789ab: no seal record on this node\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    // The cases have no names, so the joined arguments identify the one that failed.
    for (const auto& a : c.args) line += a + " ";
    auto r = qel(c.args, c.input, c.env);
    EXPECT_EQ(r.code, c.code) << line << r.err;
    // Compares the whole text, so an extra warning or a second message fails the case too.
    EXPECT_EQ(r.err, c.err) << line;
    EXPECT_EQ(r.out, "") << line;
  }
  // Nothing was minted, nothing reached bob.
  EXPECT_FALSE(fs::exists(home_ / "identity/trust/seals.json"));
}

TEST_F(SealCeremony, WaitEndsWhenTheDaemonGoesAway) {
  attach_alpha();
  auto mint = qel_async({"seal", "mint", "--minter", "alpha", "--from-shortform"}, "hold on");
  // The panel proves that the daemon has taken the request. Killing it earlier could test a failed
  // connection instead of one lost in the middle of a ceremony.
  ASSERT_TRUE(wait_screen(kPanel)) << screen();
  (void)daemon_->signal(SIGKILL);
  (void)daemon_->wait();
  // The process is already reaped, and emptying the holder keeps TearDown from signalling it
  // again.
  daemon_.reset();
  Ran r = mint.get();
  // The command must notice the closed connection and end by itself; a wait that hung would run
  // into qel()'s 90 s bound.
  EXPECT_EQ(r.trouble, "");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "SEAL_CEREMONY_UNREACHABLE: the daemon closed the connection before the ceremony ended: failed to fill "
            "whole buffer — nothing was minted\n");
  // The daemon was dead before this refusal could arise, so the row has to be written on the
  // command's side.
  const auto rows = slurp(home_ / "vunery/alpha/dispatch-results.jsonl");
  EXPECT_NE(rows.find("\"status\":{\"seal_refused\":{\"reason\":\"SEAL_CEREMONY_UNREACHABLE\"}}"), std::string::npos)
      << rows;
}

}  // namespace
