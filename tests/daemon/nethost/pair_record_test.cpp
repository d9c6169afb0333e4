// What a node records after a completed pairing, over a temporary state home: the
// peer's address, the responder's and this node's roster rows, the joined member's
// row, and the capture of the subnet's declared mode with its advisory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/mesh/membership.hpp"
#include "daemon/nethost/pair_record.hpp"
#include "platform/fs/fs.hpp"
#include "proto/identity.hpp"
#include "store/db/notif_store.hpp"
#include "store/identity/peer_addrs.hpp"
#include "store/perch/perch.hpp"
#include "store/access/access.hpp"
#include "store/trust/subnet.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"

namespace {

namespace ph = qel::daemon::pairhost;
namespace ep = qel::net::endpoint;
using qel::store::Mode;
using qel::store::RosterEntry;
using qel::store::RosterStore;
using qel::store::SubnetRecord;
using qel::store::SubnetStore;

// Own id for the tests; it differs from each id that hex() makes below, so this node's rows never
// collide with a peer's.
const std::string kPairSelf(64, 'a');

// Builds an address whose id is one byte repeated, so the fill alone tells peers apart. An empty
// ips list gives a peer that has an id but no transport, the case the recording functions must
// treat differently.
ep::PeerAddr peer(std::uint8_t fill, std::vector<std::string> ips = {"127.0.0.1:4433"}) {
  ep::PeerAddr a;
  a.id.fill(fill);
  for (auto& ip : ips) a.addrs.push_back(ep::PeerAddr::Ip{ip});
  return a;
}
// Lowercase hex of the id peer() builds for the same fill, the form that roster rows and the
// address book are keyed by: 0x22 gives "2222...".
std::string hex(std::uint8_t fill) { return ep::hex_lower(peer(fill).id); }

// Leaves the mode unset unless a test passes one, so a stored record by itself declares nothing.
SubnetRecord subnet(std::string name, std::optional<Mode> mode = std::nullopt) {
  SubnetRecord r;
  r.name = std::move(name);
  r.seed_hex = std::string(40, '1');
  r.mode = mode;
  r.created = "1";
  return r;
}

// Each test gets its own temporary home, so files written by one are not seen by the next. The
// fixed COMPUTERNAME is what the own-row test expects back as its label.
class PairRecord : public ::testing::Test {
 protected:
  qel::test::TempHome home_;
  qel::test::ScopedEnv label_{"COMPUTERNAME", "bench-7"};
};

TEST_F(PairRecord, APeerAddressIsSeededOnlyWhenItHasATransport) {
  ph::seed_peer_address(peer(0x11, {}), hex(0x11));
  // Checks for the file itself, since loading an empty book could not tell a skipped write from a
  // written empty one.
  EXPECT_FALSE(std::filesystem::exists(qel::store::peer_addrs::path()));
  ph::seed_peer_address(peer(0x11), hex(0x11));
  auto book = qel::store::peer_addrs::load_default();
  auto found = qel::store::peer_addrs::find(book, hex(0x11));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, ep::peer_addr_to_json(peer(0x11)));
}

TEST_F(PairRecord, TheRespondersRowGetsItsAddressAndReservedLabelsAreNamed) {
  RosterStore roster;
  // "Docs" and "docs" differ in case on purpose: the reserved label has to be recognised in the
  // mixed-case spelling, and the warning has to print it as the row spells it.
  roster.members = {RosterEntry{hex(0x22), "lab", "Docs", "m2", std::nullopt, "50", 9},
                    RosterEntry{hex(0x33), "lab", "docs", "m3", std::nullopt, "50", 1},
                    RosterEntry{hex(0x44), "ops", "docs", "m4", std::nullopt, "50", 1}};
  // The stamp 60 is later than the row's 50, so the tombstone outranks the row and 0x33 no longer
  // counts as a live member of lab.
  roster.tombstone("lab", hex(0x33), "60");

  ::testing::internal::CaptureStderr();
  ph::note_responder_row(roster, "lab", peer(0x22), 1000);
  auto err = ::testing::internal::GetCapturedStderr();
  // One line: the live member of this subnet; the tombstoned one and the other subnet's are quiet.
  EXPECT_EQ(err, "WEB_NODE_RESERVED: Docs (" + hex(0x22) +
                     ") learned in lab; node-prefix URLs are unavailable until its OS hostname changes (join "
                     "accepted)\n");
  // A responder with a row keeps everything but its address.
  auto* row = roster.find_member("lab", hex(0x22));
  ASSERT_TRUE(row);
  // Comparing the whole row shows that the 1000 passed in does not replace last_seen "50", and
  // that lease 9 survives.
  EXPECT_EQ(*row, (RosterEntry{hex(0x22), "lab", "Docs", "m2", ep::peer_addr_to_json(peer(0x22)), "50", 9}));

  // One without a row gets one with lease 0; one without a transport changes nothing.
  ::testing::internal::CaptureStderr();
  // The new row takes 1000 as its last_seen, and its label stays empty because only an address is
  // known for this peer.
  ph::note_responder_row(roster, "ops", peer(0x55), 1000);
  ph::note_responder_row(roster, "ops", peer(0x66, {}), 1000);
  (void)::testing::internal::GetCapturedStderr();
  row = roster.find_member("ops", hex(0x55));
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (RosterEntry{hex(0x55), "ops", "", "", ep::peer_addr_to_json(peer(0x55)), "1000", 0}));
  EXPECT_FALSE(roster.find_member("ops", hex(0x66)));
}

TEST_F(PairRecord, OwnRowsGoIntoEverySubnetWithOneStampAndLease) {
  std::filesystem::create_directories(qel::store::perch::epoch_path().parent_path());
  // The counter starts at 7, below the lease 99 held by the old ops row, so a result of 100 must
  // come from looking at the roster as well as the counter.
  ASSERT_TRUE(qel::platform::fs::write_file(qel::store::perch::epoch_path(), "7\n"));
  RosterStore roster;
  roster.members = {RosterEntry{kPairSelf, "ops", "old", "old", std::nullopt, "1", 99}};
  ph::record_own_rows(roster, SubnetStore{{subnet("lab"), subnet("ops"), subnet("dev")}}, kPairSelf, 1234);
  // Three and not four: the existing ops row is replaced, not joined by a second one.
  ASSERT_EQ(roster.members.size(), 3u);
  for (auto name : {"lab", "ops", "dev"}) {
    auto* r = roster.find_member(name, kPairSelf);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->label, "bench-7");
    EXPECT_EQ(r->last_seen, "1234");
    EXPECT_EQ(r->lease_epoch, 100u);  // past the 99 the old row had: the rows are new
    EXPECT_FALSE(r->address);
  }
  // The counter has moved from 7 to the lease just handed out, so a later stamp does not start
  // again from the old value.
  EXPECT_EQ(qel::daemon::mesh::epoch_counter(), 100u);
}

TEST_F(PairRecord, AJoinedMemberIsRecordedWithLeaseZeroAndReservedLabelsWarn) {
  RosterStore roster;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ph::record_joined_member(roster, "lab", hex(0x22), ph::Intro{"Install", "m2"}, peer(0x22), 77),
            qel::store::UpsertOutcome::Added);
  // No introduction and no transport: the member is still added, with empty label fields and no
  // address, and it adds nothing to the captured stderr.
  EXPECT_EQ(ph::record_joined_member(roster, "lab", hex(0x33), std::nullopt, peer(0x33, {}), 77),
            qel::store::UpsertOutcome::Added);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "WEB_NODE_RESERVED: Install (" + hex(0x22) +
                     ") joined lab; node-prefix URLs are unavailable until its OS hostname changes (join accepted)\n");
  EXPECT_EQ(*roster.find_member("lab", hex(0x22)),
            (RosterEntry{hex(0x22), "lab", "Install", "m2", ep::peer_addr_to_json(peer(0x22)), "77", 0}));
  EXPECT_EQ(*roster.find_member("lab", hex(0x33)), (RosterEntry{hex(0x33), "lab", "", "", std::nullopt, "77", 0}));

  // A row the node already holds stays as it is.
  roster.members[0].lease_epoch = 4;
  // The held row now has lease 4, above the 0 a join record carries. The next call offers another
  // label, another address and the later stamp 77 to 99, yet the roster must compare equal to this
  // copy.
  auto before = roster;
  EXPECT_EQ(ph::record_joined_member(roster, "lab", hex(0x22), ph::Intro{"x", "y"}, peer(0x22, {"127.0.0.1:1"}), 99),
            qel::store::UpsertOutcome::Stale);
  EXPECT_EQ(roster, before);
}

TEST_F(PairRecord, TheDeclaredModeIsCapturedOnceAndADifferentCaptureRaisesAnAdvisory) {
  // The rule behind the table: an existing capture wins, otherwise the declared mode is captured,
  // otherwise nothing is. An advisory needs both values set and different, so Open declared over a
  // captured Closed stays Closed and raises one.
  struct Case {
    std::optional<Mode> declared, captured;
    std::optional<Mode> after;  // captured afterwards
    bool advisory;
  };
  // All nine pairings of unset, Open and Closed for the two inputs.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false}, {std::nullopt, Mode::Open, Mode::Open, false},
      {std::nullopt, Mode::Closed, Mode::Closed, false}, {Mode::Open, std::nullopt, Mode::Open, false},
      {Mode::Open, Mode::Open, Mode::Open, false},       {Mode::Open, Mode::Closed, Mode::Closed, true},
      {Mode::Closed, std::nullopt, Mode::Closed, false}, {Mode::Closed, Mode::Open, Mode::Open, true},
      {Mode::Closed, Mode::Closed, Mode::Closed, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The cases share one temporary home, so captures and notifications from earlier rounds
    // remain; a fresh name per round keeps the lookups below from finding them.
    auto name = "s" + std::to_string(n++);
    ASSERT_TRUE(qel::store::subnet::save_store(SubnetStore{{subnet(name)}}));
    if (c.captured) {
      ASSERT_TRUE(qel::store::access::modify([&](qel::store::AccessStore& s) -> qel::Result<bool, std::string> {
        qel::store::CapturedSubnetModes row;
        row.subnet = name;
        row.modes.all = *c.captured;
        s.captured_subnets.push_back(row);
        return true;
      }));
    }
    // Takes no store object, so the results are checked by loading each store again from the home.
    ph::apply_subnet_declaration(name, c.declared, kPairSelf);

    auto access = qel::store::access::load_store();
    ASSERT_TRUE(access);
    EXPECT_EQ(qel::store::access::captured_subnet_mode(*access, name), c.after) << name;
    auto rec = *qel::store::subnet::find_record(qel::store::subnet::load_store(), name);
    // The declaration is remembered even when it loses to an earlier capture, and an absent one
    // leaves no trace.
    if (c.declared) {
      ASSERT_TRUE(rec.declared_seen) << name;
      EXPECT_EQ(rec.declared_seen->mode, *c.declared);
    } else {
      EXPECT_FALSE(rec.declared_seen) << name;
    }
    auto db = qel::store::notif_store::open_db();
    ASSERT_TRUE(db);
    auto active = qel::store::notif_store::list_active(*db, name);
    ASSERT_TRUE(active);
    // A fatal assertion, because the checks below index the first entry.
    ASSERT_EQ(active->size(), c.advisory ? 1u : 0u) << name;
    if (c.advisory) {
      EXPECT_EQ((*active)[0].kind, "agent");
      EXPECT_EQ((*active)[0].from_id, "qel-subnet");
      // Declared comes first and captured second; swapping them would describe the conflict the
      // wrong way round.
      EXPECT_EQ((*active)[0].body, ph::mode_advisory(name, *c.declared, *c.captured));
    }
  }
}

TEST_F(PairRecord, AnUnreadableAccessStoreIsNotedAndLeftAlone) {
  ASSERT_TRUE(qel::store::subnet::save_store(SubnetStore{{subnet("lab")}}));
  auto path = qel::store::access::store_path();
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(qel::platform::fs::write_file(path, "{not json"));
  ::testing::internal::CaptureStderr();
  // Declares Closed while the message below reports OPEN, which shows that the declared mode does
  // not take effect when it cannot be captured.
  ph::apply_subnet_declaration("lab", Mode::Closed, kPairSelf);
  auto err = ::testing::internal::GetCapturedStderr();
  // Only the fixed parts of the message are matched, leaving the reason between them free to
  // change.
  EXPECT_NE(err.find("(joined, but the subnet's control-surface mode was not captured — "), std::string::npos) << err;
  EXPECT_NE(err.find("this node falls back to OPEN for 'lab'"), std::string::npos) << err;
  // The same bytes must still be there: the unparsable file is not replaced by a fresh store.
  EXPECT_EQ(*qel::platform::fs::read_file(path), "{not json");
}

}  // namespace
