/*
 * Runs the access-posture and empower commands in process against a temporary home and checks
 * three things: the exit code, both output streams and the files left on disk. RoomHome lays down
 * the engine-room record, perch and token that the gate looks at, and EmpowerHome adds a subnet
 * with an admin seed, from which codes are computed. Each command goes through run(), and the
 * tests then read the stores back through the same store functions or compare raw file text to
 * prove that a refusal wrote nothing. The expected messages are spelled out here, so a change of
 * wording in a command must be made here too.
 */
#include "cli/api/api_access.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/home.hpp"
#include "net/pairing/ntp.hpp"
#include "net/pairing/totp.hpp"
#include "platform/fs/fs.hpp"
#include "store/context/engine_room.hpp"
#include "store/db/notif_store.hpp"
#include "store/perch/perch.hpp"
#include "store/access/access.hpp"
#include "store/trust/empowerments.hpp"
#include "store/trust/gate_ledger.hpp"
#include "store/trust/subnet.hpp"

using namespace qel::cli::api;
using qel::cli::testing::TempHome;
using qel::store::Mode;
namespace perch = qel::store::perch;
namespace acc = qel::store::access;
namespace fs = std::filesystem;

namespace {

// What one command left behind: its exit code and the text it wrote to each stream.
struct Out {
  int code = 0;
  std::string out;
  std::string err;
};

// Calls `f`, which must return an int, with both streams captured. Calls must not nest: googletest
// allows one capture per stream at a time, and it ends only when the text is fetched.
template <class F>
Out run(F f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = f();
  std::string out = ::testing::internal::GetCapturedStdout();
  // Braced initialisers are evaluated left to right, and fetching stderr here ends the second
  // capture, so the next run() can start its own.
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

// RoomHome writes this same text to the perch's api.token, which is what makes kGood a matching
// proof. It must stay above kGood, which copies it during static initialisation.
const std::string kToken(64, 'a');
const CallerProof kGood{kToken, std::nullopt};

// A node whose engine room is provisioned and perched, its owner alive (this
// process), so a wrong proof is refused instead of re-pinned.
struct RoomHome {
  // As a member it is built before the constructor body runs, so the paths used there already
  // belong to the temporary home.
  TempHome home;
  // The two flags switch off one precondition each: without `provisioned` there is no engine-room
  // record, without `perched` there is neither perch nor token.
  explicit RoomHome(bool provisioned = true, bool perched = true) {
    if (provisioned) {
      qel::store::EngineRoom rec;
      rec.home_subnet = "lab";
      EXPECT_TRUE(qel::store::engine_room::write_to(rec, perch::trust_dir() / "engine-room.json"));
    }
    if (perched) {
      // S1 is the session that the gate cases prove themselves with and that the empowerment tests
      // grant to or look up.
      home.perch("engine-room", ",\"session_id\":\"S1\",\"pid\":" + std::to_string(::getpid()));
      home.write("vunery/engine-room/api.token", kToken);
    }
  }
  std::string read(const fs::path& p) const { return qel::platform::fs::read_file(p).value_or("<none>"); }
  std::string access_text() const { return read(acc::store_path()); }
  // Loading yields a value even when no file exists yet; AccessNodeSurfaceMode saves that value to
  // create the store. Do not use this on a store made unreadable on purpose, because value() needs
  // a successful load.
  qel::store::AccessStore access_store() const { return acc::load_store().value(); }
  // Appends to the stored subnets, so it can be called once per subnet. A failed ASSERT here
  // returns from this helper only; the test itself runs on.
  void subnet(qel::store::SubnetRecord rec) const {
    auto s = qel::store::subnet::load_store();
    s.subnets.push_back(std::move(rec));
    ASSERT_TRUE(qel::store::subnet::save_store(s));
  }
  std::string subnet_text() const { return read(perch::identity_dir() / "subnet.json"); }
};

// A record with no mode, declaration or admin seed. Tests fill in what they need, and the "old"
// subnet below relies on the admin seed being absent.
qel::store::SubnetRecord subnet_named(const std::string& name) {
  qel::store::SubnetRecord r;
  r.name = name;
  r.seed_hex = std::string(40, '1');
  r.created = "0";
  return r;
}

}  // namespace

// Covers each gate outcome together with its refusal line. The rows also pin the order of the
// checks: with no record and a bad token the answer is that the engine room is absent, not that
// the proof failed.
TEST(EngineRoomGate, OutcomesAndTheirLines) {
  struct Case {
    const char* name;
    bool provisioned;
    bool perched;
    const char* caller;
    CallerProof proof;
    // Serves twice: as the value the gate must return and as the input from which the refusal line
    // is printed.
    EngineRoomGate want;
    std::string line;
  };
  const std::string suffix = " Nothing was read or changed.\n";
  const Case cases[] = {
      {"other letter case", true, true, "Engine-Room", kGood, EngineRoomGate::NotEngineRoom,
       "ENGINE_ROOM_ONLY:Engine-Room — this command sets access posture, and only this node's engine room may run "
       "it." + suffix},
      {"no record, wrong token", false, true, "engine-room", CallerProof{"bad", std::nullopt},
       EngineRoomGate::EngineRoomAbsent,
       "ENGINE_ROOM_ABSENT: this node has no engine room yet. It is created by the engine-room ceremony, which is "
       "also the only way to re-home one." + suffix},
      {"no perch", true, false, "engine-room", kGood, EngineRoomGate::NoEndpoint,
       "NO_ENDPOINT:engine-room has no perch to authenticate against — the engine room is not online." + suffix},
      {"wrong session", true, true, "engine-room", CallerProof{std::nullopt, "S2"}, EngineRoomGate::Refused,
       "AUTH_REFUSED:engine-room (need --token or matching --session-id)." + suffix},
      {"token", true, true, "engine-room", kGood, EngineRoomGate::Admitted, ""},
      {"session", true, true, "engine-room", CallerProof{std::nullopt, "S1"}, EngineRoomGate::Admitted, ""},
  };
  for (const auto& c : cases) {
    RoomHome h(c.provisioned, c.perched);
    EXPECT_EQ(engine_room_gate(c.caller, c.proof), c.want) << c.name;
    // The printing function gets the outcome directly, so its text is checked apart from the
    // gate's decision. For Admitted it must print nothing.
    auto r = run([&] {
      refuse_engine_room_gate(c.want, c.caller);
      return 0;
    });
    EXPECT_EQ(r.err, c.line) << c.name;
    // Every refusal of a posture verb is that line, exit 1, and nothing written.
    if (c.want != EngineRoomGate::Admitted) {
      // A fresh home holds no access store, so the mere existence of the file afterwards would
      // show that a refused call wrote something.
      auto v = run([&] { return access_node_mode(c.caller, true, c.proof); });
      EXPECT_EQ(v.code, 1) << c.name;
      EXPECT_EQ(v.err, c.line) << c.name;
      EXPECT_EQ(v.out, "");
      EXPECT_FALSE(fs::exists(acc::store_path())) << c.name;
    }
  }
}

// The second "closed" is the point of the list: unlike the per-surface command, this one has no
// "already current" shortcut and saves again.
TEST(AccessNodeMode, WritesTheDefaultEveryTime) {
  RoomHome h;
  for (const char* mode : {"closed", "closed", "open"}) {
    const bool closed = std::string(mode) == "closed";
    // The same mode again still rewrites the store.
    if (fs::exists(acc::store_path()))
      fs::last_write_time(acc::store_path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    // In the first round there is no file yet; the smallest possible time lets the same
    // greater-than check hold for a newly created one.
    const auto stamp = fs::exists(acc::store_path()) ? fs::last_write_time(acc::store_path())
                                                        : fs::file_time_type::min();
    auto r = run([&] { return access_node_mode("engine-room", closed, kGood); });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, std::string("this node's default posture is now ") + mode + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_GT(fs::last_write_time(acc::store_path()), stamp) << mode;
    EXPECT_EQ(h.access_store().node.modes.all, closed ? Mode::Closed : Mode::Open);
  }
}

// A store that does not parse must not be replaced by a default one, since that would wipe the
// rules it holds. Both node-level commands are held to this.
TEST(AccessNodeMode, UnreadableStoreIsLeftAlone) {
  RoomHome h;
  h.home.write("identity/trust/access.json", "{not json");
  // Taken from the loader itself, so the test checks that the command passes the reason on without
  // fixing the parser's wording.
  const std::string error = acc::load_store().error().text();
  for (int which = 0; which < 2; ++which) {
    auto r = run([&] {
      return which == 0 ? access_node_mode("engine-room", false, kGood)
                        : access_node_surface_mode("engine-room", "MSG", 0, kGood);
    });
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ACCESS_DEGRADED: " + error + "\nACCESS_UNCHANGED: nothing was written\n");
    EXPECT_EQ(h.access_text(), "{not json");
  }
}

// The steps run on one home and build on each other, so their order matters: unsetting MSG is
// "already current" only while nothing has set it.
TEST(AccessNodeSurfaceMode, SetsAndUnsetsOneSurface) {
  RoomHome h;
  // Creates the file first, so that the unchanged-text check of the first step compares real
  // content.
  ASSERT_TRUE(acc::save_store(h.access_store()));
  struct Step {
    const char* surface;
    // 0 sets the surface open, 1 sets it closed, 2 removes the node's own setting.
    int mode;
    const char* out;
    bool writes;
  } steps[] = {
      {"MSG", 2, "already current: this node sets no MSG posture of its own\n", false},
      {"MSG", 1, "this node's MSG posture is now closed; every other surface is unchanged\n", true},
      {"MSG", 1, "already current: this node's MSG posture is closed\n", false},
      {"DISCOVER", 1, "this node's DISCOVER posture is now closed; every other surface is unchanged\n", true},
      {"MSG", 2, "this node no longer sets its own MSG posture — this node's default posture governs it again\n", true},
      {"DISCOVER", 2,
       "this node no longer sets its own DISCOVER posture — DISCOVER is on by default, so it is on again unless a "
       "deny names it\n",
       true},
      {"WEB", 0, "this node's WEB posture is now open; every other surface is unchanged\n", true},
  };
  for (const auto& s : steps) {
    const std::string before = h.access_text();
    auto r = run([&] { return access_node_surface_mode("engine-room", s.surface, s.mode, kGood); });
    EXPECT_EQ(r.code, 0) << s.out;
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err, "");
    if (!s.writes) {
      EXPECT_EQ(h.access_text(), before) << s.out;
    }
  }
  // MSG and DISCOVER were set and then unset, which must erase their keys rather than store a
  // default, so only WEB remains.
  EXPECT_EQ(h.access_store().node.modes.per_surface, (std::map<std::string, Mode>{{"WEB", Mode::Open}}));
}

TEST(AccessNodeSurfaceMode, FoldsHandWrittenKeysAndRefusesUnknownNames) {
  RoomHome h;
  auto s = acc::load_store().value();
  // Two spellings of one surface, as a hand edit could leave them, with opposite modes so that the
  // result shows which one counted.
  s.node.modes.per_surface = {{"msg", Mode::Open}, {"Msg", Mode::Closed}};
  ASSERT_TRUE(acc::save_store(s));
  // The first key in byte order that names MSG is "Msg": closed, so open is a change.
  auto r = run([] { return access_node_surface_mode("engine-room", "MSG", 0, kGood); });
  EXPECT_EQ(r.out, "this node's MSG posture is now open; every other surface is unchanged\n");
  // Setting MSG drops both odd spellings and leaves the single upper-case key; a leftover "Msg"
  // could otherwise still be found by a later lookup.
  EXPECT_EQ(h.access_store().node.modes.per_surface, (std::map<std::string, Mode>{{"MSG", Mode::Open}}));

  // With the store now unreadable, an unknown surface name must still get the vocabulary message,
  // which shows that the name is checked first.
  h.home.write("identity/trust/access.json", "{not json");
  auto u = run([] { return access_node_surface_mode("engine-room", "DICOVER", 0, kGood); });
  EXPECT_EQ(u.code, 1);
  // Refused before the store is read: no degraded lines.
  EXPECT_EQ(u.err,
            "ACCESS_UNKNOWN_SURFACE:DICOVER is not a control surface. The vocabulary is: MSG, RC_VIEW, RC_ATTACH, "
            "DIGEST, WAKE, SUSPEND, SHELL_LINK, DISCOVER, WEB, FORK. Nothing was changed.\n");
}

// Each refusal must leave the subnet store as it was and create no access store.
TEST(AccessRefresh, RefusalsBeforeAnythingChanges) {
  RoomHome h;
  h.subnet(subnet_named("lab"));
  const std::string subnet_before = h.subnet_text();
  struct Case {
    const char* name;
    const char* subnet;
    bool empowered;
    const char* session;
    std::string err;
  } cases[] = {
      {"not empowered", "lab", false, "S1",
       "NOT_EMPOWERED:lab — refreshing a subnet's captured posture needs that subnet's admin code first. Nothing "
       "was changed.\n"},
      {"not a member", "far", true, "S1", "NO_SUBNET:far — this node is not a member. Nothing was changed.\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(perch::home_dir() / "sessions");
    if (c.empowered) {
      // The "far" case is granted an empowerment so that missing membership is the only reason
      // left to refuse it.
      ASSERT_TRUE(qel::store::empowerments::grant(c.session, c.subnet));
    }
    auto r = run([&] { return access_refresh("engine-room", c.subnet, kGood); });
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(acc::store_path())) << c.name;
  }
  // A perch that records no session has nowhere for an empowerment to live.
  h.home.perch("engine-room", ",\"pid\":" + std::to_string(::getpid()));
  auto r = run([] { return access_refresh("engine-room", "lab", kGood); });
  EXPECT_EQ(r.err, "NO_SESSION:engine-room has no session recorded. Nothing was changed.\n");
  EXPECT_EQ(h.subnet_text(), subnet_before);
}

// Three places hold a mode: the subnet record (held), a declaration waiting in that record
// (declared) and this node's fallback in the access store (captured). A declaration that differs
// from the held mode moves into both stores and is cleared: held open, declared closed, captured
// open ends with both closed.
TEST(AccessRefresh, AdoptsOrConfirmsTheSubnetMode) {
  struct Case {
    const char* name;
    std::optional<Mode> held;
    std::optional<Mode> declared;
    std::optional<Mode> captured;
    std::string out;
    std::optional<Mode> captured_after;
    std::optional<Mode> held_after;
    // True only where the declaration equals the held mode: nothing is adopted then, so it is left
    // in place while the fallback alone is brought into line.
    bool declaration_stays;
  } cases[] = {
      {"nothing declared or held", std::nullopt, std::nullopt, std::nullopt,
       "lab declares no control-surface posture — nothing to adopt\n", std::nullopt, std::nullopt, false},
      {"new declaration", Mode::Open, Mode::Closed, Mode::Open,
       "adopted: this node now falls back to closed for lab; the rules you set here are unchanged\n", Mode::Closed,
       Mode::Closed, false},
      {"first declaration, no row", std::nullopt, Mode::Open, std::nullopt,
       "adopted: this node now falls back to open for lab; the rules you set here are unchanged\n", Mode::Open,
       Mode::Open, false},
      {"held, fallback differs", Mode::Closed, Mode::Closed, Mode::Open,
       "already current: lab is closed — this node's fallback now matches it\n", Mode::Closed, Mode::Closed, true},
      {"held and matching", Mode::Open, std::nullopt, Mode::Open, "already current: lab is open\n", Mode::Open,
       Mode::Open, false},
  };
  for (const auto& c : cases) {
    RoomHome h;
    auto rec = subnet_named("lab");
    rec.mode = c.held;
    if (c.declared) rec.declared_seen = qel::store::DeclaredSeen{*c.declared, 5};
    h.subnet(rec);
    if (c.captured) {
      auto s = acc::load_store().value();
      s.captured_subnets.push_back({"lab", qel::store::Modes{c.captured, {}}});
      ASSERT_TRUE(acc::save_store(s));
    }
    ASSERT_TRUE(qel::store::empowerments::grant("S1", "lab"));
    const std::string access_before = h.access_text();
    auto r = run([] { return access_refresh("engine-room", "lab", kGood); });
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // When the fallback does not change, the file must stay identical byte for byte; otherwise
    // only the resulting mode is compared.
    if (c.captured == c.captured_after) EXPECT_EQ(h.access_text(), access_before) << c.name;
    else EXPECT_EQ(acc::captured_subnet_mode(h.access_store(), "lab"), c.captured_after) << c.name;
    // Copied in the same statement because the loaded store is a temporary.
    auto after = *qel::store::subnet::find_record(qel::store::subnet::load_store(), "lab");
    EXPECT_EQ(after.mode, c.held_after) << c.name;
    EXPECT_EQ(after.declared_seen.has_value(), c.declaration_stays) << c.name;
  }
}

// If the fallback cannot be saved, the subnet record must not change either. Were the declaration
// consumed first, a later refresh would find nothing left to adopt.
TEST(AccessRefresh, UnreadableAccessStoreLeavesTheDeclarationPending) {
  RoomHome h;
  auto rec = subnet_named("lab");
  rec.declared_seen = qel::store::DeclaredSeen{Mode::Closed, 5};
  h.subnet(rec);
  ASSERT_TRUE(qel::store::empowerments::grant("S1", "lab"));
  h.home.write("identity/trust/access.json", "{not json");
  const std::string before = h.subnet_text();
  auto r = run([] { return access_refresh("engine-room", "lab", kGood); });
  EXPECT_EQ(r.code, 1);
  // Only the start is compared, as a path and the reason follow it.
  EXPECT_EQ(r.err.rfind("ACCESS_SAVE:lab: access store unreadable at ", 0), 0u) << r.err;
  EXPECT_EQ(h.subnet_text(), before);
}

namespace {

const std::string kAdminHex = "3132333435363738393031323334353637383930";

// RoomHome is built first, so the engine room and session S1 exist before "lab" is stored with its
// admin seed. The same seed is kept here to compute codes the command should accept.
struct EmpowerHome : RoomHome {
  qel::store::Seed seed{};
  EmpowerHome() {
    auto rec = subnet_named("lab");
    rec.admin_seed_hex = kAdminHex;
    subnet(rec);
    seed = *qel::store::subnet::parse_seed_hex(kAdminHex);
    // The ceremony clock says once per process that it runs uncorrected; let it say so here.
    (void)good_code();
  }
  // Computed anew on each call because a TOTP code is valid only for a short time; fetch it right
  // where it is used. It takes the time from the ceremony clock.
  std::string good_code() const { return qel::net::totp::current_code(seed, qel::net::ntp::ceremony_now()); }
  // Changes only the first digit, 9 to 0 and any other up by one, so the code keeps its length and
  // stays all digits: it is refused for its value, not its form.
  std::string wrong_code() const {
    std::string c = good_code();
    c[0] = c[0] == '9' ? '0' : static_cast<char>(c[0] + 1);
    return c;
  }
  fs::path ledger_path() const { return perch::trust_dir() / "engine-room-empower-gate.json"; }
  qel::store::GateLedger ledger() const { return qel::store::engine_room::read_gate_from(ledger_path()); }
  // Writes a count of consecutive failures and the time of the last one, which lets a test step
  // past a back-off window without sleeping.
  void set_ledger(std::uint32_t failures, std::uint64_t last_ms) const {
    ASSERT_TRUE(qel::store::engine_room::write_gate_to({failures, last_ms}, ledger_path()));
  }
  std::vector<qel::store::NotifRow> notices() const {
    auto db = qel::store::notif_store::open_db();
    EXPECT_TRUE(db);
    return qel::store::notif_store::list_all(*db, "lab").value_or(std::vector<qel::store::NotifRow>{});
  }
};

// Wall-clock milliseconds since the epoch, the unit in which the ledger keeps its last failure.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// An earlier session "OLD" holds lab until S1 is empowered, after which its file must be gone: one
// seat at a time holds a subnet.
TEST(Empower, GrantsTheSessionAndRevokesOtherSeats) {
  EmpowerHome h;
  ASSERT_TRUE(qel::store::empowerments::grant("OLD", "lab"));
  h.set_ledger(0, 0);
  // Both rounds may well present the very same code, and the second must succeed like the first.
  // The spaces and newline around it must be ignored.
  for (int i = 0; i < 2; ++i) {
    auto r = run([&] { return empower("engine-room", "lab", "  " + h.good_code() + "\n", kGood); });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "empowered over lab — until this session ends or the controller detaches\n");
    EXPECT_EQ(r.err, "");
  }
  // Two grants leave a single entry, not a duplicate.
  EXPECT_EQ(qel::store::empowerments::load("S1").subnets, std::vector<std::string>{"lab"});
  EXPECT_FALSE(fs::exists(qel::store::empowerments::path_for("OLD")));
  EXPECT_EQ(h.ledger(), qel::store::GateLedger{});
  EXPECT_EQ(h.read(h.ledger_path()), "{\n  \"failures\": 0,\n  \"last_failure_ms\": 0\n}");
  EXPECT_TRUE(h.notices().empty());
}

// Walks the whole back-off: the first failure, an attempt inside the window, failures two to five,
// and the rounding of the time left.
TEST(Empower, WrongCodesBackOffAndEscalate) {
  EmpowerHome h;
  const std::uint64_t before = now_ms();
  auto first = run([&] { return empower("engine-room", "lab", h.wrong_code(), kGood); });
  EXPECT_EQ(first.code, 1);
  EXPECT_EQ(first.err,
            "EMPOWER_REFUSED:lab — that is not this subnet's current admin code (attempt 1). Nothing was changed.\n");
  auto l = h.ledger();
  EXPECT_EQ(l.failures, 1u);
  EXPECT_GE(l.last_failure_ms, before);

  // Inside the window even the right code is turned away and nothing moves.
  auto held = run([&] { return empower("engine-room", "lab", h.good_code(), kGood); });
  EXPECT_EQ(held.code, 1);
  EXPECT_EQ(held.err,
            "EMPOWER_THROTTLED: too many wrong admin codes — try again in 1s. This attempt was not counted against "
            "the limit. Nothing was changed.\n");
  // Neither count nor time may move for a throttled attempt; otherwise repeated tries would keep
  // pushing the end of the window away.
  EXPECT_EQ(h.ledger(), l);
  EXPECT_FALSE(fs::exists(qel::store::empowerments::path_for("S1")));

  // Windows of 2^(n-1) s: with the ledger moved back past them, each wrong code counts.
  for (std::uint32_t n = 1; n <= 4; ++n) {
    // For n = 1 the last failure lies 1010 ms back against a window of 1000 ms, for n = 4 it is
    // 8010 against 8000. The 10 ms put it just outside, so the code is judged instead of
    // throttled.
    h.set_ledger(n, now_ms() - (1000ull << (n - 1)) - 10);
    auto r = run([&] { return empower("engine-room", "lab", h.wrong_code(), kGood); });
    std::string want = "EMPOWER_REFUSED:lab — that is not this subnet's current admin code (attempt " +
                       std::to_string(n + 1) + "). Nothing was changed.\n";
    // Delivering an alarm may add delivery's own lines after the verdict.
    EXPECT_EQ(r.err.substr(0, want.size()), want);
    EXPECT_EQ(h.ledger().failures, n + 1);
    // The fourth wrong code in a row and every later one raise the alarm.
    EXPECT_EQ(h.notices().size(), n + 1 > 3 ? n + 1 - 3 : 0u) << n;
  }
  auto alarms = h.notices();
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[0].body,
            "4 wrong admin codes have been presented for subnet lab at this node's engine room. If that was not you, "
            "someone is guessing them.");
  EXPECT_EQ(alarms[0].from_id, "qel-engine-room");
  EXPECT_EQ(alarms[0].kind, "agent");
  EXPECT_EQ(alarms[0].scope, qel::store::NotifScope::Subnet);
  // With no coalesce key a later alarm does not replace an earlier one, so both rows stay
  // undismissed.
  EXPECT_FALSE(alarms[0].coalesce_key);
  EXPECT_FALSE(alarms[1].dismissed);

  // A part of a second left rounds up: just under 2 s shows as 2 s (a floor would say
  // 1), with the most room for the moments the call itself takes before it reads the clock.
  h.set_ledger(2, now_ms() + 1999 - 2000);
  auto wait = run([&] { return empower("engine-room", "lab", h.good_code(), kGood); });
  EXPECT_NE(wait.err.find("try again in 2s."), std::string::npos) << wait.err;
}

// Both callers present the right admin code, so it is their identity or proof that fails, and the
// notice tells the two apart by its subject.
TEST(Empower, ProbesAreNoticedOnceCoalesced) {
  EmpowerHome h;
  struct Case {
    const char* caller;
    CallerProof proof;
    std::string subject;
    std::string verdict;
  } cases[] = {
      {"worker-1", kGood, "'worker-1', which is not this node's engine room,", "ENGINE_ROOM_ONLY:worker-1 "},
      {"engine-room", CallerProof{"wrong", std::nullopt},
       "a caller claiming to be this node's engine room, without its proof,", "AUTH_REFUSED:engine-room "},
  };
  for (const auto& c : cases) {
    auto r = run([&] { return empower(c.caller, "lab", h.good_code(), c.proof); });
    EXPECT_EQ(r.code, 1);
    // The notice is posted (and its delivery may speak) before the verdict, the last line.
    const auto at = r.err.rfind(c.verdict);
    ASSERT_NE(at, std::string::npos) << r.err;
    // The first newline after the verdict must be the last character of the output, so nothing may
    // be printed after it.
    EXPECT_EQ(r.err.find('\n', at), r.err.size() - 1) << r.err;
    auto rows = h.notices();
    ASSERT_FALSE(rows.empty());
    const auto& last = rows.back();
    EXPECT_EQ(last.body, c.subject +
                             " tried to take admin authority over subnet lab at this node's engine room. The attempt "
                             "was refused. If that was not you, an agent on this machine is reaching for governance "
                             "it does not have.");
    EXPECT_EQ(last.scope, qel::store::NotifScope::Node);
    EXPECT_EQ(last.coalesce_key, "qel-core:engine-room-probe");
  }
  // The newer probe replaced the older one.
  auto rows = h.notices();
  // Both rows are kept, oldest first. They share one coalesce key, so the second probe dismisses
  // the first and only one notice stays open.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].dismissed);
  EXPECT_FALSE(rows[1].dismissed);
  // A caller turned away at the gate does not count as a wrong code, so probing cannot lock the
  // real engine room out.
  EXPECT_FALSE(fs::exists(h.ledger_path()));
}

// These refusals come before the code is looked at, so the fixed "000000" is never judged, counted
// or reported in a notice.
TEST(Empower, RefusalsThatTouchNoLedger) {
  struct Case {
    const char* name;
    bool provisioned;
    const char* subnet;
    std::string err;
  } cases[] = {
      {"no engine room", false, "lab",
       "ENGINE_ROOM_ABSENT: this node has no engine room yet. It is created by the engine-room ceremony, which is "
       "also the only way to re-home one. Nothing was read or changed.\n"},
      {"not a member", true, "far",
       "NO_SUBNET:far — this node is not a member of that subnet, so there is no admin key here to verify against. "
       "Nothing was changed.\n"},
      {"no admin seed", true, "old",
       "NO_ADMIN_KEY:old was created before subnets had an admin key, so it has no admin authority to grant. "
       "Re-minting the subnet is the only way to give it one. Nothing was changed.\n"},
  };
  for (const auto& c : cases) {
    RoomHome h(c.provisioned);
    // "old" keeps no admin seed while "lab" gets one, so the lab row can fail only because the
    // engine room is absent.
    auto rec = subnet_named("old");
    h.subnet(rec);
    auto lab = subnet_named("lab");
    lab.admin_seed_hex = kAdminHex;
    h.subnet(lab);
    auto r = run([&] { return empower("engine-room", c.subnet, "000000", kGood); });
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(perch::trust_dir() / "engine-room-empower-gate.json")) << c.name;
    EXPECT_FALSE(fs::exists(perch::notifs_db_path())) << c.name;
  }
}

// Clearing the failures depends on the code being right, not on the grant going through: the
// command fails for want of a session, yet the count returns to zero.
TEST(Empower, RightCodeWithoutASessionStillClearsTheLedger) {
  EmpowerHome h;
  h.home.perch("engine-room", ",\"pid\":" + std::to_string(::getpid()));
  // Three failures would mean a window of 4 s, but the last one is dated 1 ms after the epoch, so
  // the attempt is not throttled.
  h.set_ledger(3, 1);
  auto r = run([&] { return empower("engine-room", "lab", h.good_code(), kGood); });
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "NO_SESSION:engine-room has no session recorded, and an empowerment lasts exactly one session — there is "
            "nothing for it to live in. Nothing was changed.\n");
  EXPECT_EQ(h.ledger(), qel::store::GateLedger{});
}
