// The engine room's entrance over a real broker: the bring-up request with its code
// gate and ledger, the admit tickets, and the subscribe rules of the engine room's
// session, with a real harness adapter whose session is a sleeping program.
#include "daemon/broker/engine_room.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "client/brain_requests.hpp"
#include "daemon/session_fixture.hpp"
#include "net/pairing/totp.hpp"
#include "platform/clock.hpp"
#include "store/context/engine_room.hpp"
#include "store/db/notif_store.hpp"
#include "store/db/spool.hpp"
#include "store/trust/empowerments.hpp"
#include "store/trust/gate_ledger.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/subnet.hpp"

namespace qel::daemon::testing {
namespace {

namespace msg = wire::msg;
using wire::msg::AttachIntent;
using wire::msg::SubscribeOutcome;

// The tests expect this one text for a used, foreign, expired or never minted ticket, so the
// answer does not say which of these it was.
constexpr std::string_view kUnredeemed =
    "that bring-up ticket does not admit this attach — bring the engine room up again with `qel rc engine-room`, "
    "which will ask for a member or admin code.";
// Names subnet lab, so it matches only while the engine room's record has lab as its home subnet.
constexpr std::string_view kNoCode =
    "bringing the engine room up needs a current member or admin code for subnet lab (`qel rc engine-room`, which "
    "will ask for one) — none was presented. No attempt was counted against the code limit.";

// One byte fills the whole seed, so a small number stands for a seed and equal numbers give equal
// codes at the same moment.
store::Seed seed(std::uint8_t fill) {
  store::Seed s{};
  s.fill(fill);
  return s;
}
// The code depends on the current time in seconds, hence the division of the millisecond clock by
// 1000. Make it right before use: one kept for long falls out of its time step and becomes a wrong
// code.
std::string code_of(std::uint8_t fill) { return net::totp::current_code(seed(fill), platform::clock::now_ms() / 1000); }
// The three must stay different. No test stores the stranger's seed in a subnet, which is what
// makes its code a wrong one.
constexpr std::uint8_t kMember = 7, kAdmin = 9, kStranger = 3;

// The attempt is the failure count after this try was recorded: with a ledger at 0, the first
// wrong code reports attempt 1 and leaves failures at 1.
std::string wrong_text(std::uint32_t attempt) {
  return "bringing the engine room up needs a current member or admin code for subnet lab (`qel rc engine-room "
         "--code <CODE>`); that was not one (attempt " +
         std::to_string(attempt) + "). Running elevated is not an alternative.";
}

// Gives each test a home with subnet lab, a harness adapter, a shell adapter and a record that
// binds the engine room to the harness. The broker's handlers are not registered here: a test that
// goes through the broker calls install() with its own options, while the tests of the code gate
// call it directly and need none.
class EngineRoomTest : public SessionBrokerTest {
 protected:
  void SetUp() override {
    SessionBrokerTest::SetUp();
    // A fatal failure inside the base SetUp returns only from that function, so without this check
    // the setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    subnet_seeds(kMember, kAdmin);
    adapter("h", "harness");
    adapter("sh", "shell");
    record("lab", "h");
  }

  // Saves a store that holds just this one record. A later call with another name therefore leaves
  // the node without lab, which is how a test makes a right code wrong.
  void subnet_seeds(std::uint8_t member, std::optional<std::uint8_t> admin, std::string name = "lab") {
    store::SubnetStore subnets;
    store::SubnetRecord r;
    r.name = std::move(name);
    r.seed_hex = store::subnet::seed_hex(seed(member));
    if (admin) r.admin_seed_hex = store::subnet::seed_hex(seed(*admin));
    r.created = "1";
    subnets.subnets.push_back(r);
    ASSERT_TRUE(store::subnet::save_store(subnets));
  }
  // Registers an adapter by hand: a manifest in a source directory, and a record under the home
  // that points to it. The harness's command sleeps for 60 seconds, so its session stays alive
  // without doing anything. Each stream is a temporary, closed at the end of its statement, so the
  // files are complete on return.
  void adapter(const std::string& name, const std::string& kind) {
    auto src = dir_ / "src" / name;
    fs::create_directories(src);
    std::ofstream(src / "manifest.toml") << "[adapter]\nname = \"" << name << "\"\nkind = \"" << kind
                                         << "\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
                                         << (kind == "shell" ? "[shell]\nspawn = \"sh\"\n"
                                                             : "[session.self]\ncommand = \"sleep 60\"\n");
    fs::create_directories(home_ / "adapters" / name);
    std::ofstream(home_ / "adapters" / name / "record.toml")
        << "name = \"" << name << "\"\nkind = \"" << kind << "\"\nmode = \"pointer\"\nsource_dir = \"" << src.string()
        << "\"\nregistered_at_ms = 1\nactive = true\n";
  }
  // Overwrites the engine room's record, so a test can rebind it after SetUp, for example to an
  // adapter that was never registered.
  void record(std::string subnet, std::string adapter_name) {
    store::EngineRoom r;
    r.home_subnet = std::move(subnet);
    r.adapter = std::move(adapter_name);
    ASSERT_TRUE(store::engine_room::write_to(r, store::perch::engine_room_path()));
  }

  void install(EngineRoomOptions opts = {}) {
    // A presenter that only counts takes the place of the real one unless the test brought its
    // own. It captures the shared counter and not the fixture, so a late call on another thread
    // still finds a live counter.
    if (!opts.present_briefing) opts.present_briefing = [n = presented_] { ++*n; };
    broker::register_engine_room_handlers(*broker_, std::move(opts));
  }

  fs::path ledger_path() const { return home_ / "identity" / "trust" / "engine-room-gate.json"; }
  store::GateLedger ledger() const { return store::engine_room::read_gate_from(ledger_path()); }
  // Stands in for waiting: the throttle window runs from the last failure, so a last_ms of 0
  // places that failure at the epoch and the window is long over, while the current time opens it
  // afresh.
  void set_ledger(std::uint32_t failures, std::uint64_t last_ms) {
    ASSERT_TRUE(store::engine_room::write_gate_to({failures, last_ms}, ledger_path()));
  }

  // A refusal is an ordinary reply with outcome "refused"; only a failed request is an error here.
  // The check is an EXPECT because a gtest ASSERT returns without a value and cannot be used in
  // this function. After a failure the default reply lets the caller's comparisons fail too.
  msg::BroughtUpReply bring_up(client::BrokerClient& c, std::optional<std::string> code, std::string endpoint = "engine-room") {
    auto r = client::bring_up(c, std::move(endpoint), std::move(code));
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? *r : msg::BroughtUpReply{};
  }

  struct Subscribed {
    SubscribeOutcome outcome;
    std::optional<std::string> note;
  };
  // Sends one subscribe and waits up to 15 seconds for its reply. The code argument carries either
  // a typed code or an admit ticket, and an absent `by` is a local request.
  Subscribed sub(client::BrokerClient& c, std::uint64_t id, AttachIntent intent, std::optional<std::string> by,
                 std::optional<std::string> code) {
    EXPECT_TRUE(subscribe(c, id, 0, intent, 1, std::move(by), std::move(code), false));
    std::vector<wire::Envelope> seen;
    auto r = wait_for<msg::SubscribedReply>(c, 15000ms, &seen);
    EXPECT_TRUE(r);
    if (!r) return {};
    auto rep = wire::read_msg<msg::SubscribedReply>(r->payload);
    EXPECT_TRUE(rep);
    return rep ? Subscribed{rep->outcome, rep->note} : Subscribed{};
  }

  // A session hosted under the engine room's id without a bring-up.
  std::uint64_t host_engine_room(client::BrokerClient& c) {
    make_perch("engine-room");
    auto sp = client::spawn_session(c, shell("sleep 60", "engine-room"));
    EXPECT_TRUE(sp) << (sp ? "" : sp.error().text);
    return sp ? sp->session_id : 0;
  }

  // Searches by file name at any depth, so it does not depend on how the sessions directory is
  // laid out. A missing directory gives an empty list, which means that no seat was empowered.
  std::vector<fs::path> empowerment_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(home_ / "sessions", ec)) return out;
    for (auto& e : fs::recursive_directory_iterator(home_ / "sessions", ec))
      if (e.path().filename() == "empowerments.json") out.push_back(e.path());
    return out;
  }

  // Atomic because the presenter can run on a thread other than the test's. Its call may come
  // after the subscribe reply, so tests that expect a rise wait for it.
  std::shared_ptr<std::atomic<int>> presented_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(EngineRoomTest, OnlyTheExactEngineRoomIdIsBroughtUp) {
  install();
  auto c = client(30s);
  // The id is compared exactly: another case, a trailing space and an empty id are refused
  // although the code is right.
  for (std::string endpoint : {"Engine-Room", "engine-room ", "alpha", ""}) {
    auto r = bring_up(c, code_of(kMember), endpoint);
    EXPECT_EQ(r.outcome, "refused") << endpoint;
    EXPECT_EQ(r.detail, "bring-up is the engine room's entrance and nothing else's — '" + endpoint +
                            "' is brought up with `qel go`.");
    EXPECT_EQ(r.session_id, 0u);
    EXPECT_FALSE(r.admit);
  }
  // These refusals leave no ledger file behind, so a mistyped endpoint costs no attempt.
  EXPECT_FALSE(fs::exists(ledger_path()));
}

TEST_F(EngineRoomTest, AlreadyLiveNeedsNoCodeAndLeavesTheLedger) {
  install();
  auto c = client(30s);
  auto id = host_engine_room(c);
  // Five failures with the last one just now would throttle any call that reached the code gate.
  // The request still succeeds without a code, so a live room is answered before the gate is
  // asked.
  set_ledger(5, platform::clock::now_ms());
  auto r = bring_up(c, std::nullopt);
  EXPECT_EQ(r.outcome, "already-live");
  EXPECT_EQ(r.detail, "the engine room is already up on this node; attaching to it.");
  EXPECT_EQ(r.session_id, id);
  EXPECT_FALSE(r.admit);
  EXPECT_EQ(ledger().failures, 5u);

  // On the wire: the reply's own kind, its fields in order, no ticket field when there is none.
  ASSERT_TRUE(send<msg::BringUpReq>(c, proto::json::JsonValue(nlohmann::ordered_json{{"code", "1"}})));
  auto bad = wait_for<msg::ErrorEvent>(c);
  ASSERT_TRUE(bad);
  EXPECT_EQ(message_of(*bad), "bad bring-up payload: missing field `endpoint`");
  // This request has no code field at all and is still readable; of the two fields only `endpoint`
  // is required.
  ASSERT_TRUE(send<msg::BringUpReq>(c, proto::json::JsonValue(nlohmann::ordered_json{{"endpoint", "engine-room"}})));
  auto raw = wait_for<msg::BroughtUpReply>(c);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->payload.get().dump(), "{\"outcome\":\"already-live\",\"detail\":\"the engine room is already up on this "
                                       "node; attaching to it.\",\"session_id\":" +
                                           std::to_string(id) + "}");
}

// Steps through the gate by rewriting the ledger instead of sleeping. One failure closes the gate
// for 1 s and two for 2 s, and the brute-force alert starts with the fourth failure.
TEST_F(EngineRoomTest, CodeGateCountsThrottlesAndAlerts) {
  using engine_room::check_bringup_code;
  ::testing::internal::CaptureStderr();
  // No code, nothing on record: refused and the ledger is not written.
  auto none = check_bringup_code(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNoCode);
  EXPECT_EQ(none.error().cls, "engine-room-no-code");
  EXPECT_FALSE(fs::exists(ledger_path()));

  // The ledger did not exist, which reads as zero failures, so this wrong code is attempt 1 and
  // creates the file.
  auto first = check_bringup_code(code_of(kStranger));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, wrong_text(1));
  EXPECT_EQ(first.error().cls, "engine-room-code-refused");
  EXPECT_EQ(ledger().failures, 1u);

  // Inside the window: throttled and not counted, a right code included.
  for (std::optional<std::string> code : {std::optional<std::string>(code_of(kStranger)),
                                          std::optional<std::string>(code_of(kMember)), std::optional<std::string>()}) {
    // The call without a code gets the throttle text as well, so the window is looked at before
    // the presence of a code. Failures stay at 1 throughout.
    auto t = check_bringup_code(code);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message,
              "too many wrong bring-up codes — try again in 1s. This attempt was not counted against the limit.");
    EXPECT_EQ(t.error().cls, "engine-room-throttled");
    EXPECT_EQ(ledger().failures, 1u);
  }

  // The window has run out: the next wrong code is attempt 2, with a 2 s window.
  set_ledger(1, platform::clock::now_ms() - 1500);
  // The last failure was set 1500 ms back, past the 1 s window of a single failure, so this code
  // is checked and failures go from 1 to 2.
  auto second = check_bringup_code(code_of(kStranger));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, wrong_text(2));
  auto shut = check_bringup_code(code_of(kStranger));
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().message,
            "too many wrong bring-up codes — try again in 2s. This attempt was not counted against the limit.");

  // Two earlier failures whose window is over: this one becomes the third, and the captured output
  // must still hold no brute-force alert.
  set_ledger(2, 0);
  EXPECT_EQ(check_bringup_code(code_of(kStranger)).error().message, wrong_text(3));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("ENGINE_ROOM_BRINGUP_BRUTE_FORCE"), std::string::npos) << err;
  // A refusal is also logged, as its class followed by the same message that the caller gets.
  EXPECT_NE(err.find(std::string("ENGINE_ROOM_BRINGUP_REFUSED: engine-room-no-code — ") + std::string(kNoCode)),
            std::string::npos)
      << err;

  ::testing::internal::CaptureStderr();
  // Starting from 3 and then 4 failures makes these attempts 4 and 5. Each raises its own alert,
  // so two notices are expected below.
  for (std::uint32_t n : {3u, 4u}) {
    set_ledger(n, 0);
    EXPECT_EQ(check_bringup_code(code_of(kStranger)).error().message, wrong_text(n + 1));
  }
  // Each alert is also posted to the subnet as a notice from the engine room.
  EXPECT_TRUE(test::wait_until(
      [] {
        // The notice may be stored after the gate has answered, so the store is opened again on
        // each poll, and a failed open or listing counts as not there yet.
        auto db = store::notif_store::open_db();
        if (!db) return false;
        auto rows = store::notif_store::list_all(*db, "lab");
        if (!rows) return false;
        int n = 0;
        for (const auto& r : *rows)
          n += r.kind == "agent" && r.from_id == "qel-engine-room" && r.body.find("wrong bring-up codes") != std::string::npos;
        return n == 2;
      },
      15000ms));
  // The capture ends only after the wait, so output written while the notices were being posted is
  // included.
  err = ::testing::internal::GetCapturedStderr();
  for (std::uint32_t n : {4u, 5u})
    EXPECT_NE(err.find("ENGINE_ROOM_BRINGUP_BRUTE_FORCE:lab: " + std::to_string(n) +
                       " wrong bring-up codes have been presented at this node's engine room. If that was not you, an "
                       "agent on this machine is guessing at your controls."),
              std::string::npos)
        << err;

  // Outside the window a right code resets the ledger.
  set_ledger(4, 0);
  // Four failures on record do not lock the gate for good: once the window is over the right code
  // passes, and the ledger returns to its default, so a later wrong code would be attempt 1 again.
  auto right = check_bringup_code(code_of(kMember));
  ASSERT_TRUE(right) << right.error().message;
  EXPECT_EQ(*right, CodeRole::Member);
  EXPECT_EQ(ledger(), store::GateLedger{});
}

TEST_F(EngineRoomTest, CodesAreTrimmedAndBlankOnesAreCounted) {
  using engine_room::check_bringup_code;
  struct Case {
    std::string code;
    bool right;
    std::optional<CodeRole> role;
  } cases[] = {
      {"  " + code_of(kMember) + "\t", true, CodeRole::Member},
      {code_of(kAdmin), true, CodeRole::Admin},
      {"", false, std::nullopt},
      {"   ", false, std::nullopt},
  };
  // The ledger is put back to zero before each row; otherwise the failure left by a blank code
  // would throttle the row after it. A blank code is a wrong code with one failure counted, unlike
  // an absent one, which is not counted.
  for (const auto& c : cases) {
    set_ledger(0, 0);
    auto r = check_bringup_code(c.code);
    EXPECT_EQ(r.has_value(), c.right) << "[" << c.code << "]";
    if (r) EXPECT_EQ(*r, c.role);
    else EXPECT_EQ(ledger().failures, 1u) << "[" << c.code << "]";
  }
  // One seed serving as both codes: the member code is tried first.
  subnet_seeds(kMember, kMember);
  // Needed because the last row of the table left one failure on record, whose window would answer
  // in place of the check.
  set_ledger(0, 0);
  EXPECT_EQ(check_bringup_code(code_of(kMember)), CodeRole::Member);
  // A home subnet this node does not hold makes every code wrong, and counted.
  subnet_seeds(kMember, kAdmin, "elsewhere");
  // No reset is needed before this call, since the right code just above cleared the ledger. That
  // is why the text says attempt 1.
  EXPECT_EQ(check_bringup_code(code_of(kMember)).error().message, wrong_text(1));
  EXPECT_EQ(ledger().failures, 1u);
}

TEST_F(EngineRoomTest, GateRefusesWithoutCountingWhenThereIsNothingToAdmit) {
  using engine_room::check_bringup_code;
  // No adapter called gone is registered. The code offered is wrong as well, yet the refusal names
  // the adapter and no ledger appears, so the adapter is checked before a wrong code is counted.
  record("lab", "gone");
  auto r = check_bringup_code(code_of(kStranger));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "the engine room's bound harness adapter (gone) is not registered here, so it cannot host its own mind — "
            "re-run the engine-room ceremony or re-add that adapter. No attempt was counted against the code limit.");
  EXPECT_EQ(r.error().cls, "engine-room-no-adapter");
  EXPECT_FALSE(fs::exists(ledger_path()));

  // Without the record there is no home subnet to check a code against, so even the member's code
  // gets the refusal for a node with no engine room.
  fs::remove(store::perch::engine_room_path());
  r = check_bringup_code(code_of(kMember));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "this node has no engine room, so there are no controls to take. The engine-room ceremony is the only "
            "thing that creates one.");
  EXPECT_EQ(r.error().cls, "engine-room-unprovisioned");
}

TEST_F(EngineRoomTest, AnUnwritableLedgerAdmitsNobody) {
  using engine_room::check_bringup_code;
  // A directory where the ledger file belongs: it reads as zero and cannot be replaced.
  fs::create_directories(ledger_path());
  // The right code and the wrong one end in the same refusal: a code is accepted only if the
  // ledger can be written, so a failed write never turns into an admission.
  for (std::uint8_t fill : {kMember, kStranger}) {
    ::testing::internal::CaptureStderr();
    auto r = check_bringup_code(code_of(fill));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "the bring-up attempt ledger could not be written, and a limit that cannot be recorded is not a limit — "
              "nothing was attached.");
    EXPECT_EQ(r.error().cls, "engine-room-ledger-unwritable");
    EXPECT_NE(err.find("ENGINE_ROOM_GATE_LEDGER_UNWRITABLE: "), std::string::npos) << err;
    EXPECT_NE(err.find(" — refusing bring-up rather than serving an unbounded guess surface"), std::string::npos);
  }
}

TEST_F(EngineRoomTest, BringUpLaunchesTheHarnessAndMintsOneTicket) {
  install();
  auto c = client(60s);
  auto wrong = bring_up(c, code_of(kStranger));
  EXPECT_EQ(wrong.outcome, "refused");
  EXPECT_EQ(wrong.detail, wrong_text(1));
  // The wrong code above opened a 1 s window. Clearing it lets the right code be checked at once
  // instead of being throttled.
  set_ledger(0, 0);

  auto up = bring_up(c, code_of(kMember));
  ASSERT_EQ(up.outcome, "admitted") << up.detail;
  EXPECT_EQ(up.detail, "the engine room is up.");
  ASSERT_TRUE(up.admit);
  // The six characters of the prefix and 64 hexadecimal digits, which is 32 bytes, make 70
  // characters.
  ASSERT_EQ(up.admit->size(), 6u + 64u);
  EXPECT_EQ(up.admit->substr(0, 6), "admit:");
  // The search starts at position 6 because the prefix itself has letters that are not hexadecimal
  // digits.
  EXPECT_EQ(up.admit->find_first_not_of("0123456789abcdef", 6), std::string::npos);
  auto* r = row(up.session_id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->endpoint, "engine-room");
  EXPECT_EQ(ledger(), store::GateLedger{});
  // The perch was anchored to the home subnet; the mark went when the session registered.
  auto info = store::info_json::read(store::engine_room::endpoint_dir());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->home_subnet, "lab");
  auto list = client::list_sessions(c);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->bringing_up.empty());

  // The ticket seats one controller, once; a member code gives no empowerment.
  auto ctl = client(30s);
  // The ticket goes in the code field, over a connection other than the one that asked for the
  // bring-up, so it is not tied to the connection it was handed to.
  auto seated = sub(ctl, up.session_id, AttachIntent::Control, std::nullopt, up.admit);
  EXPECT_EQ(seated.outcome, SubscribeOutcome::controller());
  EXPECT_EQ(seated.note, "taking its controls.");
  EXPECT_TRUE(empowerment_files().empty());
  auto rows = store::spool::list_undelivered(store::engine_room::endpoint_dir());
  ASSERT_TRUE(rows);
  // The briefing is still undelivered because the counting presenter never marks anything as
  // delivered.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "qel-engine-room");
  EXPECT_TRUE((*rows)[0].body.starts_with("ENGINE ROOM — session briefing\n\n"));
  EXPECT_TRUE(test::wait_until([&] { return presented_->load() == 1; }, 10000ms));

  auto again = client(30s);
  // The ticket was valid a moment ago and the session is the same, so only its earlier use can
  // explain the refusal. The intent to take over does not change that.
  auto twice = sub(again, up.session_id, AttachIntent::Take, std::nullopt, up.admit);
  EXPECT_EQ(twice.outcome, SubscribeOutcome::busy_controlled(std::string(kUnredeemed)));

  // Up already: no second launch, whatever the code.
  auto live = bring_up(c, std::nullopt);
  EXPECT_EQ(live.outcome, "already-live");
  EXPECT_EQ(live.session_id, up.session_id);
}

TEST_F(EngineRoomTest, AdminBringUpEmpowersTheTicketSeat) {
  install();
  auto c = client(60s);
  auto up = bring_up(c, code_of(kAdmin));
  ASSERT_EQ(up.outcome, "admitted") << up.detail;
  ::testing::internal::CaptureStderr();
  auto ctl = client(30s);
  // The bring-up itself empowers nobody: the admin role travels with the ticket and takes effect
  // when the ticket is used to take the seat, so the log line falls within this capture.
  auto seated = sub(ctl, up.session_id, AttachIntent::Control, std::nullopt, up.admit);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(seated.outcome, SubscribeOutcome::controller());
  EXPECT_EQ(seated.note,
            "taking its controls. empowered for lab via admin bring-up — this seat may set that subnet's "
            "control-surface modes until the session ends or the controller detaches");
  EXPECT_NE(err.find("ENGINE_ROOM_ADMIN_BRINGUP_EMPOWERED:lab session="), std::string::npos) << err;
  auto files = empowerment_files();
  // One seat gives one file, and the grant in it is keyed by the subnet's name.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(store::empowerments::load_at(files[0]).contains("lab"));
  auto rows = store::spool::list_undelivered(store::engine_room::endpoint_dir());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The empowerment sentence follows the heading directly, so the grant has to be settled before
  // the briefing is written.
  EXPECT_TRUE((*rows)[0].body.starts_with("ENGINE ROOM — session briefing\n\nempowered for lab via admin bring-up"));
}

TEST_F(EngineRoomTest, AnEmpowermentThatCannotBeSavedLeavesTheSeatAdmitted) {
  install();
  auto c = client(60s);
  auto up = bring_up(c, code_of(kAdmin));
  ASSERT_EQ(up.outcome, "admitted") << up.detail;
  // A plain file where the sessions directory belongs keeps the empowerment from being saved. It
  // is put there after the bring-up, so the launch is not disturbed and only the save fails.
  std::ofstream(home_ / "sessions") << "not a directory";
  ::testing::internal::CaptureStderr();
  auto ctl = client(30s);
  auto seated = sub(ctl, up.session_id, AttachIntent::Control, std::nullopt, up.admit);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(seated.outcome, SubscribeOutcome::controller());
  // The same note as for a member's seat: the caller is not told of an empowerment that was not
  // stored.
  EXPECT_EQ(seated.note, "taking its controls.");
  EXPECT_NE(err.find("ENGINE_ROOM_ADMIN_BRINGUP_EMPOWER_FAILED:lab: "), std::string::npos) << err;
  EXPECT_NE(err.find(" — the seat is admitted and NOT empowered; `qel api empower lab engine-room --admin-code "
                     "<CODE>` still works."),
            std::string::npos)
      << err;
}

TEST_F(EngineRoomTest, AlertsOfBothGatesAndAPostThatFails) {
  ::testing::internal::CaptureStderr();
  // Calls the alert directly with the seal ceremony's wording, so no ledger or code is involved
  // and the count is simply the number passed in.
  engine_room::raise_alert(engine_room::seal_alert, "lab", 4);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("SEAL_CEREMONY_BRUTE_FORCE:lab: 4 wrong seal-ceremony codes have been presented at this node. If "
                     "that was not you, an agent on this machine is trying to mint a wax seal in your name."),
            std::string::npos)
      << err;
  // Besides checking for exactly one notice, the wait lets the post finish before the store is
  // taken away below.
  EXPECT_TRUE(test::wait_until(
      [] {
        auto db = store::notif_store::open_db();
        if (!db) return false;
        auto rows = store::notif_store::list_all(*db, "lab");
        return rows && rows->size() == 1 && (*rows)[0].body.find("wax seal") != std::string::npos;
      },
      15000ms));
  // A store that cannot be opened: the post says why.
  fs::remove(home_ / "identity" / "notifs.db");
  // A directory at the database's path makes the open fail. The file has to be removed first,
  // because a directory cannot be created over it.
  fs::create_directories(home_ / "identity" / "notifs.db");
  EXPECT_FALSE(engine_room::post_guess_alert("lab", "x"));
}

TEST_F(EngineRoomTest, AHarnessThatNeverComesUpIsRefusedAndItsMarkRunsOut) {
  EngineRoomOptions opts;
  opts.window = 1000ms;
  // The launch does nothing, so no session ever registers and the bring-up runs through its whole
  // window. The 1000 ms appear as 1s in the reply and in the log.
  opts.launch = [](EngineRoomLaunchSpec) {};
  install(std::move(opts));
  auto c = client(30s);
  ::testing::internal::CaptureStderr();
  auto r = bring_up(c, code_of(kMember));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.outcome, "refused");
  EXPECT_EQ(r.detail,
            "the code was accepted, but the engine room's harness (h) did not come up within 1s — nothing is "
            "attached. Check that adapter.");
  EXPECT_FALSE(r.admit);
  EXPECT_NE(err.find("ER_BRINGUP_WAIT_START:engine-room adapter=h ready_wait_s=1"), std::string::npos) << err;
  EXPECT_NE(err.find("ER_BRINGUP_WAIT_EXPIRED:engine-room adapter=h waited_ms="), std::string::npos) << err;
  // The mark in the session list may outlive the refusal for a moment, so its end is polled and
  // not read once.
  EXPECT_TRUE(test::wait_until(
      [&] {
        auto list = client::list_sessions(c);
        return list && list->bringing_up.empty();
      },
      10000ms));
}

// A bring-up still waiting for its harness when the broker goes ends with it, long
// before its window: the broker's end does not wait out the wait.
TEST_F(EngineRoomTest, ABringUpWaitingForItsHarnessEndsWithTheBroker) {
  auto launched = std::make_shared<std::atomic<bool>>(false);
  EngineRoomOptions opts;
  // With a window of one hour, the test can finish in good time only if the broker's end cuts the
  // wait short.
  opts.window = std::chrono::hours(1);
  opts.launch = [launched](EngineRoomLaunchSpec) { launched->store(true); };
  install(std::move(opts));
  auto c = client(30s);
  std::optional<bool> answered;
  // The request blocks until it is answered or the connection ends, so it needs a thread of its
  // own. That thread writes the result and the test reads it only after the join, so no lock is
  // needed.
  std::thread asking([&] { answered = client::bring_up(c, "engine-room", code_of(kMember)).has_value(); });
  // Seeing the launch first makes sure that the code was accepted and the bring-up is under way
  // when the broker is shut down.
  ASSERT_TRUE(test::wait_until([&] { return launched->load(); }, 15000ms));
  broker_->shutdown();
  accept_.join();
  std::weak_ptr<Broker> gone = broker_;
  broker_.reset();
  // Expiry shows that the waiting bring-up no longer holds the broker. The accept thread was
  // joined before because it keeps a reference of its own.
  EXPECT_TRUE(gone.expired());
  asking.join();
  ASSERT_TRUE(answered);
  EXPECT_FALSE(*answered) << "the connection ended unanswered";
}

TEST_F(EngineRoomTest, ABoundAdapterThatIsNoHarnessStartsNothing) {
  install();
  // Unlike gone in the gate's test, this adapter is registered, but its kind is shell. The refusal
  // has its own text, and the table stays empty, so nothing was started.
  record("lab", "sh");
  auto c = client(30s);
  auto r = bring_up(c, code_of(kMember));
  EXPECT_EQ(r.outcome, "refused");
  EXPECT_EQ(r.detail,
            "the engine room's bound adapter (sh) is not a registered harness adapter here, so it cannot host its own "
            "mind — re-run the engine-room ceremony.");
  EXPECT_EQ(row_count(), 0u);
}

TEST_F(EngineRoomTest, AttachRulesOfTheEngineRoomSession) {
  install();
  auto c = client(30s);
  auto id = host_engine_room(c);
  // A fresh home may have no node key yet. It is made here because the cases need this node's own
  // id as the origin.
  auto own = store::identity::own_node_hex();
  if (!own) {
    ASSERT_TRUE(store::identity::load_or_mint_node_key());
    own = store::identity::own_node_hex();
  }
  ASSERT_TRUE(own);
  std::string upper = *own;
  // The cast to unsigned char is required, since toupper is undefined for negative values other
  // than EOF. The result is the node's own id in capitals, which the gate is expected to treat as
  // another node.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string no_viewport = "the engine room has no viewport — it is never watched, at any origin";
  const std::string own_node = "the engine room takes its controls from its own node only";
  // The rows show the order of the checks. A viewer is refused even with a right code or from the
  // own node; then a foreign origin is refused in spite of a right code; only after that does the
  // code or ticket matter. The made-up ticket gets the ticket's text and not that of a wrong code.
  struct Case {
    AttachIntent intent;
    std::optional<std::string> by;
    std::optional<std::string> code;
    std::string want;
  } cases[] = {
      {AttachIntent::Viewer, std::nullopt, code_of(kMember), no_viewport},
      {AttachIntent::Viewer, *own, std::nullopt, no_viewport},
      {AttachIntent::Control, upper, code_of(kMember), own_node},
      {AttachIntent::Take, std::string("someone"), code_of(kMember), own_node},
      {AttachIntent::Control, *own, std::nullopt, std::string(kNoCode)},
      {AttachIntent::Control, std::nullopt, std::string("admit:") + std::string(64, 'a'), std::string(kUnredeemed)},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& k : cases) {
    // A new connection for each row keeps one refused attempt from affecting the next.
    auto other = client(30s);
    auto got = sub(other, id, k.intent, k.by, k.code);
    EXPECT_EQ(got.outcome, SubscribeOutcome::busy_controlled(k.want)) << k.want;
    EXPECT_FALSE(got.note);
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  // An absent origin is logged as local, while a given one is logged as it was sent, capitals
  // included.
  EXPECT_NE(err.find("ENGINE_ROOM_LOCKED: session=" + std::to_string(id) + " refused intent=viewer from=local — " +
                     no_viewport),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("ENGINE_ROOM_LOCKED: session=" + std::to_string(id) + " refused intent=control from=" + upper +
                     " — " + own_node),
            std::string::npos);
  EXPECT_EQ(presented_->load(), 0);

  // A code at the gate seats the controller and briefs the session once.
  auto ctl = client(30s);
  auto seated = sub(ctl, id, AttachIntent::Control, std::nullopt, code_of(kMember));
  EXPECT_EQ(seated.outcome, SubscribeOutcome::controller());
  // A code given at the attach seats the controller without a note; the text about taking the
  // controls comes with a ticket.
  EXPECT_FALSE(seated.note);
  EXPECT_TRUE(test::wait_until([&] { return presented_->load() == 1; }, 10000ms));
  // The seated controller asking again needs no code and is not briefed again.
  auto repeat = sub(ctl, id, AttachIntent::Control, std::nullopt, std::nullopt);
  EXPECT_EQ(repeat.outcome, SubscribeOutcome::controller());
  EXPECT_FALSE(repeat.note);
  auto rows = store::spool::list_undelivered(store::engine_room::endpoint_dir());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_EQ(presented_->load(), 1);
}

TEST_F(EngineRoomTest, LaterControllersArePresentedOnlyWhatIsParked) {
  install();
  auto c = client(30s);
  auto id = host_engine_room(c);
  auto& comp = sessionhost::sessions(*broker_);
  auto seat_empty = [&] {
    std::shared_ptr<SessionState> st;
    {
      // The table's lock is held just long enough to copy the shared pointer to the state. It is
      // released before the state's own guard is taken, so the two are never held together.
      std::lock_guard g(comp.table->mu);
      st = comp.table->rows.at(id).state;
    }
    // The guard has to stay alive until the controller has been read.
    auto g = sessionhost::repair_output_ring(*st);
    return !st->controller.has_value();
  };
  auto seat_and_leave = [&] {
    // The client is local to the lambda, so its connection closes on return. The broker empties
    // the seat some time later, and the next seating has to wait for seat_empty first.
    auto ctl = client(30s);
    EXPECT_EQ(sub(ctl, id, AttachIntent::Control, std::nullopt, code_of(kMember)).outcome,
              SubscribeOutcome::controller());
  };
  // Briefings left undelivered by sessions that are gone are swept before this one's.
  const auto dir = store::engine_room::endpoint_dir();
  ASSERT_TRUE(store::spool::enqueue(dir, "qel-engine-room", "old posture 1"));
  ASSERT_TRUE(store::spool::enqueue(dir, "qel-engine-room", "old posture 2"));
  ::testing::internal::CaptureStderr();
  seat_and_leave();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ENGINE_ROOM_BRIEFING_SWEPT:engine-room: dropped 2 undelivered briefing(s) written for sessions "
                     "that are gone — a posture statement is true of its own session and of nothing else, and this "
                     "session's own briefing follows"),
            std::string::npos)
      << err;
  ASSERT_TRUE(test::wait_until([&] { return presented_->load() == 1; }, 10000ms));
  auto rows = store::spool::list_undelivered(dir);
  ASSERT_TRUE(rows);
  // Two old briefings and one new make three; the sweep drops the two, so only this session's own
  // is left.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].body.starts_with("ENGINE ROOM — session briefing"));
  // Done by hand because the counting presenter delivers nothing; otherwise the briefing would
  // still be parked when the next controller arrives.
  ASSERT_TRUE(store::spool::mark_delivered(dir, std::vector<std::int64_t>{(*rows)[0].id}));

  // Nothing parked: the next controller is seated without a presenter and no new briefing.
  ASSERT_TRUE(test::wait_until(seat_empty, 10000ms));
  seat_and_leave();
  EXPECT_EQ(presented_->load(), 1);
  rows = store::spool::list_undelivered(dir);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  // Something parked: the presenter runs for it.
  ASSERT_TRUE(store::spool::enqueue(dir, "bob", "hello"));
  ASSERT_TRUE(test::wait_until(seat_empty, 10000ms));
  seat_and_leave();
  EXPECT_TRUE(test::wait_until([&] { return presented_->load() == 2; }, 10000ms));
}

TEST_F(EngineRoomTest, TicketsAdmitOnlyTheirSessionBeforeTheyExpire) {
  install();
  auto c = client(30s);
  auto id = host_engine_room(c);
  // This ticket is good for 30 seconds but belongs to a session id 100 higher; the next one names
  // the right session but has no lifetime at all. Each thus fails for one reason only, and both
  // get the same refusal.
  auto for_other = broker::mint_admit_ticket(*broker_, id + 100, "tok", CodeRole::Member, 30000ms);
  auto expired = broker::mint_admit_ticket(*broker_, id, "tok", CodeRole::Member, 0ms);
  for (const auto& t : {for_other, expired}) {
    auto other = client(30s);
    EXPECT_EQ(sub(other, id, AttachIntent::Control, std::nullopt, t).outcome,
              SubscribeOutcome::busy_controlled(std::string(kUnredeemed)));
  }
  // Expired tickets are pruned at the next mint; a taken one is gone.
  auto stale = broker::mint_admit_ticket(*broker_, id, "tok", CodeRole::Member, 0ms);
  auto fresh = broker::mint_admit_ticket(*broker_, id, "tok", CodeRole::Admin, 30000ms);
  // Tickets for the same session and launch token still differ, so one cannot be used in place of
  // the other.
  EXPECT_NE(stale, fresh);
  EXPECT_FALSE(broker::take_admit_ticket(*broker_, stale));
  auto taken = broker::take_admit_ticket(*broker_, fresh);
  // Taking a ticket hands back what was bound to it at minting: session, launch token and role.
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->session_id, id);
  EXPECT_EQ(taken->launch_token, "tok");
  EXPECT_EQ(taken->role, CodeRole::Admin);
  // The take removes the ticket, so the second one finds nothing although most of its 30 seconds
  // are left.
  EXPECT_FALSE(broker::take_admit_ticket(*broker_, fresh));
}

}  // namespace
}  // namespace qel::daemon::testing
