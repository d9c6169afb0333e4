// The rules that keep the address book, the node's own lease and the advertisement
// gate consistent with the roster and the access rules, on a temporary state home.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "brain/feeds/registry_host.hpp"
#include "brain/pump/advert_gate.hpp"
#include "brain/pump/failed_addrs.hpp"
#include "brain/pump/pump.hpp"
#include "platform/fs/fs.hpp"
#include "store/perch/perch.hpp"
#include "store/access/access.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "support/temp_home.hpp"

namespace {
namespace address_book_test {

namespace pump = qel::brain::pump;
using qel::proto::json::JsonValue;
using qel::store::RosterEntry;

const std::string kSelf(64, 'a'), kPeer(64, 'b'), kOther(64, 'c');

JsonValue addr(const std::string& id, const std::string& ip) {
  return JsonValue(nlohmann::ordered_json{{"id", id}, {"addrs", {{{"Ip", ip}}}}});
}
RosterEntry member(const std::string& node, std::optional<JsonValue> a, std::uint64_t lease = 1) {
  return RosterEntry{node, "ops", "l", "m", std::move(a), "1", lease};
}

TEST(AddressBook, TheRosterFillsGapsButATrustedCachedRowWins) {
  qel::store::PeerAddrStore book;
  auto lock = pump::failed_addr_lock();
  // Own rows and rows whose address names another node never reach the book.
  EXPECT_FALSE(pump::reconcile_from_roster(book, kSelf, {member(kSelf, addr(kSelf, "127.0.0.1:1")),
                                                          member(kPeer, addr(kOther, "127.0.0.1:2")),
                                                          member(kOther, std::nullopt)}));
  EXPECT_TRUE(book.addrs.empty());

  EXPECT_TRUE(pump::reconcile_from_roster(book, kSelf, {member(kPeer, addr(kPeer, "127.0.0.1:3"))}));
  // A consistent cached row stays when the roster offers another address.
  EXPECT_FALSE(pump::reconcile_from_roster(book, kSelf, {member(kPeer, addr(kPeer, "127.0.0.1:4"))}));
  EXPECT_EQ(book.addrs.at(kPeer), addr(kPeer, "127.0.0.1:3"));

  // Once suspect, the roster's address replaces it, unless that address failed lately.
  book.suspect.insert(kPeer);
  lock.unlock();
  pump::note_failed_addr(kPeer, addr(kPeer, "127.0.0.1:4"));
  lock.lock();
  EXPECT_FALSE(pump::reconcile_from_roster(book, kSelf, {member(kPeer, addr(kPeer, "127.0.0.1:4"))}));
  EXPECT_TRUE(pump::reconcile_from_roster(book, kSelf, {member(kPeer, addr(kPeer, "127.0.0.1:5"))}));
  EXPECT_EQ(book.addrs.at(kPeer), addr(kPeer, "127.0.0.1:5"));
  EXPECT_FALSE(book.suspect.count(kPeer));
  lock.unlock();
  pump::forget_failed_addrs_of_peer(kPeer);
}

// A peer restarted on a new port: the dial to its old address fails after it has dialled
// us from the new one, and that late failure must not hide the address that worked.
TEST(AddressBook, OnlyAFailureOfTheHeldAddressWhileUnconnectedMakesItSuspect) {
  const auto held = addr(kPeer, "10.0.0.2:4000"), stale = addr(kPeer, "10.0.0.2:3000");
  qel::store::PeerAddrStore book;
  book.addrs[kPeer] = held;
  struct Case {
    const char* what;
    std::optional<JsonValue> failed;
    bool connected, suspect;
  } cases[] = {
      {"the held address failed", held, false, true},
      {"the held address failed, written another way",
       JsonValue(nlohmann::ordered_json{{"addrs", {{{"Ip", "10.0.0.2:4000"}}}}, {"id", kPeer}}), false, true},
      {"an older address failed", stale, false, false},
      {"the held address failed, but the peer reached us", held, true, false},
      {"a failure naming no address", std::nullopt, false, true},
      {"a failure naming no address while connected", std::nullopt, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pump::failure_marks_suspect(book, kPeer, c.failed, c.connected), c.suspect) << c.what;
  // With no row at all, a failure still marks the key (the book's own rule keeps it harmless).
  EXPECT_TRUE(pump::failure_marks_suspect({}, kPeer, stale, false));
}

TEST(LeaseHeal, TheEpochJumpsPastALeaseThatOurOwnRowsCarry) {
  qel::test::TempHome home;
  auto write_epoch = [](std::uint64_t v) {
    std::filesystem::create_directories(qel::store::perch::epoch_path().parent_path());
    std::ofstream(qel::store::perch::epoch_path()) << v;
  };
  auto host = qel::brain::feeds::RegistryHost::open(kSelf);
  qel::store::RosterStore roster;
  roster.members = {member(kSelf, std::nullopt, 7), member(kPeer, std::nullopt, 40)};
  write_epoch(5);
  EXPECT_EQ(host->fast_forward_self(roster), 8u);
  EXPECT_EQ(*qel::platform::fs::read_file(qel::store::perch::epoch_path()), "8");
  write_epoch(9);
  EXPECT_EQ(host->fast_forward_self(roster), 9u);
  EXPECT_EQ(*qel::platform::fs::read_file(qel::store::perch::epoch_path()), "9");
}

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    qel::store::SubnetRecord s;
    s.name = "ops";
    s.seed_hex = std::string(40, '1');
    ASSERT_TRUE(qel::store::subnet::save_store({{s}}));
    qel::store::RosterStore r;
    r.members = {member(kPeer, std::nullopt), member(kOther, std::nullopt)};
    ASSERT_TRUE(qel::store::roster::save(r));
  }
  qel::test::TempHome home_;
};

TEST_F(Gate, DiscoverRulesDecideWhatEachPeerIsToldAndAnUnreadableStoreTellsNobody) {
  ASSERT_TRUE(qel::store::access::modify([](qel::store::AccessStore& a) -> qel::Result<bool, std::string> {
    qel::store::AccessRule deny;
    deny.subject = qel::store::Subject::Node{kOther};
    deny.surfaces = {"DISCOVER"};
    deny.decision = qel::store::RuleDecision::Deny;
    qel::store::access::acl_entry(a, "secret").rules.push_back(deny);
    return true;
  }));
  auto g = pump::AdvertGate::take(kSelf);
  EXPECT_TRUE(g.allows_discover("secret", kPeer));
  EXPECT_FALSE(g.allows_discover("secret", kOther));
  EXPECT_TRUE(g.allows_discover("open", kOther));
  // The engine room is never advertised while it is offline.
  EXPECT_FALSE(g.allows_discover("engine-room", kPeer));
  EXPECT_TRUE(g.allows_discover("engine-room-like", kPeer));

  std::ofstream(qel::store::access::store_path()) << "{ not json";
  auto degraded = pump::AdvertGate::take(kSelf);
  EXPECT_FALSE(degraded.allows_discover("open", kPeer));
  EXPECT_TRUE(degraded.allows_discover("open", kSelf));
}

}  // namespace address_book_test
}  // namespace
