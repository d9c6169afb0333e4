// The peer pump's notification push between two real daemons: the subnet's shared
// notices reach the peer's store with their dismissals, node-scoped ones stay home, and
// stale update prompts are dismissed when the pump starts.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/mesh/pump_nodes.hpp"
#include "store/db/notif_store.hpp"

namespace {

using namespace std::chrono_literals;
using qel::e2e::eventually;
namespace ns = qel::store::notif_store;
using qel::store::NotifRow;
using qel::store::NotifScope;

class PumpNotifs : public qel::e2e::TwoNodes {
 protected:
  std::filesystem::path db_path(const Node& n) const { return identity(n) / "notifs.db"; }
  void put(const Node& n, const NotifRow& r) {
    auto db = ns::open_db_at(db_path(n));
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(ns::insert_row(*db, r));
  }
  std::optional<NotifRow> on(const Node& n, const std::string& id) {
    auto db = ns::open_db_at(db_path(n));
    if (!db) return std::nullopt;
    auto r = ns::get(*db, id);
    return r ? *r : std::nullopt;
  }
};

NotifRow row(const std::string& id, std::string from = "qel-subnet", std::string kind = "agent") {
  NotifRow r;
  r.notif_id = id;
  r.subnet = "ops";
  r.kind = std::move(kind);
  r.from_id = std::move(from);
  r.body = "note " + id;
  r.created_ms = 1000;
  return r;
}

TEST_F(PumpNotifs, SharedNoticesReachThePeerAndStaleUpdatePromptsAreDismissed) {
  for (auto* n : {&a_, &b_})
    std::ofstream(n->home / "daemon.json")
        << R"({"relay": "disabled", "registry_pump_period_ms": 1000, "notif_pump_period_ms": 1000})";
  auto shared = row("a:1");
  shared.seen = {"alpha"};
  auto dismissed_on_a = row("both:1");
  dismissed_on_a.dismissed = true;
  auto local = row("a:2");
  local.scope = NotifScope::Node;
  for (const auto& r : {shared, dismissed_on_a, local, row("a:3", "qel-update", "consent")})
    ASSERT_NO_FATAL_FAILURE(put(a_, r));
  // B holds its own, undismissed copy of both:1.
  ASSERT_NO_FATAL_FAILURE(put(b_, row("both:1")));

  ASSERT_NO_FATAL_FAILURE(pair_up());
  // B must list A in ops before it takes A's rows; the pairing proof tells it.
  ASSERT_TRUE(eventually([&] { return roster(b_).find_member("ops", a_.id) != nullptr; }, 30s)) << b_.log();

  ASSERT_TRUE(eventually([&] {
    auto r = on(b_, "a:3");
    return r && r->dismissed && on(b_, "a:1").has_value();
  }, 60s)) << a_.log() << "\n" << b_.log();
  EXPECT_NE(a_.log().find("NOTIF_MIGRATE: auto-dismissed 1 stale qel-update notif(s)"), std::string::npos)
      << a_.log();
  // The row arrives whole; the dismissal A holds spreads to B's copy.
  EXPECT_EQ(*on(b_, "a:1"), shared);
  ASSERT_TRUE(eventually([&] {
    auto r = on(b_, "both:1");
    return r && r->dismissed;
  }, 30s)) << b_.log();
  EXPECT_FALSE(on(b_, "a:2").has_value());
  // What B learned is not taken back on A.
  EXPECT_TRUE(on(a_, "a:3")->dismissed);
}

}  // namespace
