// What a node withdraws reaches its peer through the registry pushes, whatever ticks
// come between and whatever push fails: two registry hosts, B the one whose endpoints
// go, A the peer that lists them, joined by the push a live seat makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "brain/feeds/registry_host.hpp"
#include "brain/pump/advert_gate.hpp"
#include "brain/pump/lane_jobs.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "support/temp_home.hpp"

namespace {
namespace lane_jobs_test {

using qel::brain::feeds::MembershipView;
using qel::brain::feeds::RegistryHost;
using qel::brain::pump::AdvertGate;
using qel::brain::pump::RegistryTold;
using qel::brain::pump::RegistryView;
using qel::wire::InstanceStatus;

const std::string kA(64, 'a'), kB(64, 'b');

// A host that reaches no file, its stamps from a counter of its own.
std::shared_ptr<RegistryHost> host_of(const std::string& self) {
  auto stamp = std::make_shared<std::uint64_t>(100);
  RegistryHost::Seams seams;
  seams.now_ms = [] { return std::uint64_t{1'000'000}; };
  seams.next_stamp = [stamp]() -> std::optional<std::uint64_t> { return ++*stamp; };
  seams.write = [](const std::filesystem::path&, std::string_view) {};
  seams.membership = [] { return std::shared_ptr<const MembershipView>(); };
  return RegistryHost::detached(self, "box-" + self.substr(0, 1), "m-" + self.substr(0, 1), seams);
}

class WithdrawalCarry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.made());
    qel::store::SubnetRecord lab;
    lab.name = "lab";
    lab.seed_hex = std::string(40, '1');
    ASSERT_TRUE(qel::store::subnet::save_store({{lab}}));
    qel::store::RosterStore roster;
    roster.record_member("lab", kA, "a", "m-a", std::nullopt, "1", 1);
    roster.record_member("lab", kB, "b", "m-b", std::nullopt, "1", 1);
    ASSERT_TRUE(qel::store::roster::save(roster));
    view_.subnets = {"lab"};
    view_.roster = roster;
    lab_ = {lab};
  }

  // B's tick over the endpoints it holds now, as the pump hands it to its seats.
  RegistryView tick(const std::vector<std::string>& names) {
    std::vector<RegistryHost::LocalEndpoint> local;
    for (const auto& n : names) local.push_back({n, InstanceStatus::Dormant, std::nullopt, {}, false});
    RegistryView v{b_->advertise(local, lab_, {}, std::nullopt, {}), AdvertGate::take(kB)};
    qel::brain::pump::split_withdrawals(v);
    return v;
  }

  // One push of `v` to A, told what `told` says A was told: cut (the send fails, nothing
  // arrives) or delivered into A's host. A may discover what `hidden_` does not name.
  bool push(const RegistryView& v, RegistryTold& told, bool cut) {
    const auto discoverable = [&](std::string_view e) { return !hidden_.contains(std::string(e)); };
    auto r = qel::brain::pump::push_registry(
        v, "lab", discoverable, told, [&](std::string_view payload) -> qel::Result<void, qel::platform::IoError> {
          sent_.push_back(std::string(payload));
          if (cut) return std::unexpected(qel::platform::io_error(qel::platform::IoKind::Other, "stream reset"));
          deliver(payload);
          return {};
        });
    return r.has_value();
  }
  // What A was told on a new connection: the rows it was told, no withdrawal taken.
  static RegistryTold anew(const RegistryTold& told) { return {{}, told.rows}; }
  void deliver(std::string_view payload) {
    std::vector<qel::wire::RegistryFeedRecord> batch;
    std::size_t at = 0;
    while (at < payload.size()) {
      const auto end = payload.find('\n', at);
      auto rec = qel::wire::RegistryFeedRecord::from_json_line(payload.substr(at, end - at));
      EXPECT_TRUE(rec) << payload.substr(at, end - at);
      if (rec) batch.push_back(std::move(*rec));
      at = end == std::string_view::npos ? payload.size() : end + 1;
    }
    (void)a_->ingest_feed(kB, batch, view_);
  }
  std::set<std::string> listed_on_a() {
    std::set<std::string> out;
    if (auto snap = a_->subnet_snapshot("lab"))
      for (const auto& [id, rows] : snap->by_id)
        for (const auto& r : rows)
          if (r.node == kB) out.insert(id);
    return out;
  }

  qel::test::TempHome home_;
  MembershipView view_;
  std::vector<qel::store::SubnetRecord> lab_;
  std::shared_ptr<RegistryHost> a_ = host_of(kA), b_ = host_of(kB);
  std::vector<std::string> sent_;
  std::set<std::string> hidden_;
};

// What comes between B's purge of p1 and p2 and the push that reaches A: A lists
// neither once that push went, and a push after it names them no more.
TEST_F(WithdrawalCarry, AWithdrawalReachesThePeerWhateverTicksComeBetweenAndWhateverPushFails) {
  struct Case {
    const char* what;
    int ticks_between;  // ticks after the purges, each replacing the last before its send
    int cut;            // pushes cut before the one that goes
  };
  for (const auto& c : {Case{"the next tick's push", 0, 0}, Case{"its tick replaced twice before its send", 2, 0},
                        Case{"its push cut", 0, 1}, Case{"pushes cut over ticks that replaced each other", 3, 3}}) {
    SCOPED_TRACE(c.what);
    a_ = host_of(kA);
    b_ = host_of(kB);
    hidden_.clear();
    RegistryTold taken;
    ASSERT_TRUE(push(tick({"keep", "p1", "p2"}), taken, false));
    ASSERT_EQ(listed_on_a(), (std::set<std::string>{"keep", "p1", "p2"}));
    // Purged one after another, a tick after each; the rules that let A discover them go
    // with them.
    hidden_ = {"p1", "p2"};
    auto v = tick({"keep", "p2"});
    v = tick({"keep"});
    for (int n = 0; n < c.ticks_between; ++n) v = tick({"keep"});
    for (int n = 0; n < c.cut; ++n) {
      EXPECT_FALSE(push(v, taken, true));
      v = tick({"keep"});
    }
    EXPECT_EQ(listed_on_a(), (std::set<std::string>{"keep", "p1", "p2"}));
    ASSERT_TRUE(push(v, taken, false));
    EXPECT_EQ(listed_on_a(), (std::set<std::string>{"keep"}));
    EXPECT_NE(sent_.back().find("\"p1\""), std::string::npos);
    EXPECT_NE(sent_.back().find("\"p2\""), std::string::npos);
    // Taken on this connection: told no more on it, told again on a new one.
    ASSERT_TRUE(push(tick({"keep"}), taken, false));
    EXPECT_EQ(sent_.back().find("\"p1\""), std::string::npos) << sent_.back();
    auto fresh = anew(taken);
    ASSERT_TRUE(push(tick({"keep"}), fresh, false));
    EXPECT_NE(sent_.back().find("\"p1\""), std::string::npos);
    EXPECT_EQ(listed_on_a(), (std::set<std::string>{"keep"}));
  }
}

// A push of an advertisement from before the purge that reaches A after the withdrawal
// (two streams of B's read at once) lists nothing again; the endpoint made anew does.
TEST_F(WithdrawalCarry, AnOlderRowArrivingAfterTheWithdrawalIsRefusedAndANewerOneTaken) {
  RegistryTold early, late;
  const auto before = tick({"keep", "p1"});
  const auto after = tick({"keep"});
  ASSERT_TRUE(push(after, late, false));
  ASSERT_TRUE(push(before, early, false));
  EXPECT_EQ(listed_on_a(), (std::set<std::string>{"keep"}));
  // Made again on B: its withdrawal is carried no more, and its new row is listed.
  const auto again = tick({"keep", "p1"});
  EXPECT_TRUE(again.withdrawals.empty());
  ASSERT_TRUE(push(again, late, false));
  EXPECT_EQ(listed_on_a(), (std::set<std::string>{"keep", "p1"}));
}

// An endpoint A may not discover is never named to it, made or withdrawn.
TEST_F(WithdrawalCarry, AWithdrawalIsNotNamedToAPeerNeverToldTheRow) {
  hidden_ = {"secret"};
  RegistryTold told;
  ASSERT_TRUE(push(tick({"keep", "secret"}), told, false));
  ASSERT_TRUE(push(tick({"keep"}), told, false));
  auto fresh = anew(told);
  ASSERT_TRUE(push(tick({"keep"}), fresh, false));
  for (const auto& payload : sent_) EXPECT_EQ(payload.find("secret"), std::string::npos) << payload;
  EXPECT_EQ(listed_on_a(), (std::set<std::string>{"keep"}));
}

}  // namespace lane_jobs_test
}  // namespace
