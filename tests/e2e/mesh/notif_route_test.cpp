// Notifications between two real daemons: `qel subnet notify` on A reports where its
// notice went, B's brain surfaces the replicated row to its own live endpoint, an
// endpoint that binds later gets what is still pending, and `qel notif list` and
// `dismiss` show and acknowledge them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "e2e/mesh/pump_nodes.hpp"
#include "platform/clock.hpp"
#include "platform/host.hpp"
#include "proto/text.hpp"
#include "store/db/notif_store.hpp"
#include "store/db/spool.hpp"
#include "store/perch/info_json.hpp"
#include "support/regex.hpp"

namespace {

using namespace std::chrono_literals;
using qel::e2e::eventually;
namespace ns = qel::store::notif_store;

class NotifRoute : public qel::e2e::TwoNodes {
 protected:
  void SetUp() override {
    TwoNodes::SetUp();
    for (auto* n : {&a_, &b_})
      std::ofstream(n->home / "daemon.json")
          << R"({"relay": "disabled", "registry_pump_period_ms": 1000, "notif_pump_period_ms": 1000})";
  }

  std::optional<qel::store::NotifRow> row_on(const Node& n, const std::string& id) {
    auto db = ns::open_db_at(identity(n) / "notifs.db");
    if (!db) return std::nullopt;
    auto r = ns::get(*db, id);
    return r ? *r : std::nullopt;
  }

  // A live endpoint of ops on `n` whose last activity lies ahead of anything else's.
  void live_perch(const Node& n, const std::string& name) {
    auto dir = n.endpoint_dir(name);
    std::filesystem::create_directories(dir);
    auto rec = qel::store::InfoJson::make(name, "2026-01-01T00:00:00Z", static_cast<std::uint32_t>(::getpid()), "",
                                          "live_agent");
    rec.status = "online";
    rec.home_subnet = "ops";
    rec.last_active_ms = qel::platform::clock::now_ms() + 3'600'000;
    ASSERT_TRUE(qel::store::info_json::write(dir, rec));
  }

  std::vector<std::string> notify_events(const Node& n, const std::string& endpoint) {
    auto rows = qel::store::spool::list_undelivered(n.endpoint_dir(endpoint));
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows)
        if (r.body.find("<EVENT type=\"notify\"") == 0) out.push_back(r.body);
    return out;
  }

  qel::e2e::Ran notify(const Node& n, std::vector<std::string> extra, std::optional<std::string> input = {}) {
    std::vector<std::string> args{"subnet", "notify"};
    args.insert(args.end(), extra.begin(), extra.end());
    return qel::e2e::run_child(qel::e2e::qel_options(args, n.env(), qel::e2e::session_vars()),
                               {input.value_or(""), true, true}, 60s);
  }

  static std::string id_of(const std::string& line, const std::string& tag) {
    return qel::test::first_capture(line, tag + "([0-9a-f]{64}:[0-9]+)").value_or("");
  }
};

TEST_F(NotifRoute, SubnetNoticesRouteToTheOtherNodeAndSurfaceThereOrOnBind) {
  ASSERT_NO_FATAL_FAILURE(pair_up());
  ASSERT_TRUE(eventually([&] { return roster(b_).find_member("ops", a_.id) != nullptr; }, 30s)) << b_.log();

  // Nobody is live anywhere yet: pending, and still pending once B holds it.
  auto pending = notify(a_, {"--from", "ant", "--target", "ops"}, "  first notice\nsecond line\n");
  ASSERT_EQ(pending.code, 0) << pending.err;
  const auto first = id_of(pending.out, "NOTIF_PENDING:");
  ASSERT_FALSE(first.empty()) << pending.out;
  EXPECT_EQ(first.substr(0, 64), a_.id);
  EXPECT_NE(pending.out.find(" (no live endpoint in ops; surfaces at the next boundary)"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return row_on(b_, first).has_value(); }, 60s)) << a_.log() << "\n" << b_.log();
  EXPECT_EQ(row_on(b_, first)->from_id, "ant@" + a_.id);
  EXPECT_EQ(row_on(b_, first)->body, "first notice\nsecond line");

  // An endpoint that binds on B is shown the pending notice.
  auto bound = qel_on(b_, {"api", "bind", "cub", "--set-session-id", "s-cub", "--subnet", "ops"});
  ASSERT_EQ(bound.code, 0) << bound.err;
  EXPECT_NE(bound.err.find("NOTIFS_RESURFACED:cub:1"), std::string::npos) << bound.err;
  const auto shown = notify_events(b_, "cub");
  ASSERT_FALSE(shown.empty());
  EXPECT_NE(shown[0].find("notif_id=\"" + first + "\""), std::string::npos) << shown[0];
  EXPECT_EQ(row_on(b_, first)->seen, std::set<std::string>{"cub"});

  // With a live endpoint on B that A's registry knows, a notice routes there and B's
  // brain surfaces the replicated row to it.
  ASSERT_NO_FATAL_FAILURE(live_perch(b_, "bee"));
  ASSERT_TRUE(a_lists("bee")) << a_.log();
  std::string second;
  ASSERT_TRUE(eventually([&] {
    auto r = notify(a_, {"--from", "ant", "--target", "ops", "for bee"});
    second = id_of(r.out, "NOTIF_ROUTED:");
    if (second.empty()) return false;
    EXPECT_NE(r.out.find(" -> bee@" + b_.id + " (surfaces there via replication)"), std::string::npos) << r.out;
    return true;
  }, 60s, 1s)) << a_.log();
  ASSERT_TRUE(eventually([&] {
    auto r = row_on(b_, second);
    return r && r->seen.contains("bee");
  }, 60s)) << b_.log();
  auto events = notify_events(b_, "bee");
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().find("notif_id=\"" + second + "\""), std::string::npos) << events.back();
}

TEST_F(NotifRoute, ListingAndDismissalOnTheCommandLine) {
  ASSERT_NO_FATAL_FAILURE(pair_up());
  ASSERT_TRUE(eventually([&] { return roster(b_).find_member("ops", a_.id) != nullptr; }, 30s)) << b_.log();

  // Refusals come before anything is stored.
  struct Refusal {
    std::vector<std::string> args;
    std::string input;
    std::string line;
  };
  for (const auto& r : std::vector<Refusal>{
           // A person's own terminal speaks for the engine room, which anchors no subnet yet.
           {{"hello"}, "", "NO_ANCHOR_SUBNET: the issuer has no anchor subnet — pass --target <subnet>"},
           {{"--from", "ant", "--target", "nowhere", "hello"}, "", "NO_SUBNET:nowhere — this node is not a member"},
           {{"--from", "ant", "hello"}, "", "NO_ANCHOR_SUBNET: the issuer has no anchor subnet — pass --target <subnet>"},
           {{"--from", "ant", "--target", "ops"}, " \n\t\n", "EMPTY_BODY: nothing to notify"},
       }) {
    auto ran = notify(a_, r.args, r.input);
    EXPECT_EQ(ran.code, 1) << r.line;
    EXPECT_EQ(ran.err, r.line + "\n");
  }
  auto list = qel_on(a_, {"notif", "list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "");
  EXPECT_EQ(list.err, "NOTIFS:0\n");

  auto posted = notify(a_, {"--from", "ant", "--target", "ops", "line one\r\nline two"});
  const auto id = id_of(posted.out, "NOTIF_PENDING:");
  ASSERT_FALSE(id.empty()) << posted.out << posted.err;
  list = qel_on(a_, {"notif", "list"});
  // The sender's node goes by the listings' name: both nodes here share this machine's
  // label, so the short key stands beside it.
  const auto label = qel::platform::host::machine_label();
  ASSERT_TRUE(label);
  const auto a_named = std::string(qel::proto::text::trim(*label)) + " (" + a_.id.substr(0, 8) + "\u2026)";
  EXPECT_EQ(list.out, id + "\tops\tfresh\tant@" + a_named + "\tline one\n");
  EXPECT_EQ(list.err, "NOTIFS:1\n");

  // B receives it, shows it and dismisses it; the dismissal travels back to A.
  ASSERT_TRUE(eventually([&] { return row_on(b_, id).has_value(); }, 60s)) << a_.log() << "\n" << b_.log();
  auto dismissed = qel_on(b_, {"notif", "dismiss", id});
  EXPECT_EQ(dismissed.code, 0) << dismissed.err;
  EXPECT_EQ(dismissed.out, "DISMISSED:" + id + "\n");
  auto again = qel_on(b_, {"notif", "dismiss", id});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "UNKNOWN_OR_DISMISSED:" + id + "\n");

  auto json = qel_on(b_, {"notif", "list", "--subnet", "ops", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  auto j = nlohmann::ordered_json::parse(json.out);
  ASSERT_EQ(j["notifs"].size(), 1u);
  EXPECT_EQ(j["notifs"][0].dump(), nlohmann::ordered_json({{"notif_id", id},
                                                           {"subnet", "ops"},
                                                           {"kind", "agent"},
                                                           {"state", "dismissed"},
                                                           {"from_id", "ant@" + a_.id},
                                                           {"head", "line one"}})
                                       .dump());
  ASSERT_TRUE(eventually([&] {
    auto r = row_on(a_, id);
    return r && r->dismissed;
  }, 60s)) << a_.log() << "\n" << b_.log();

  // Without --target the issuer's anchor subnet is used, when this node holds it.
  for (const auto& [name, anchor] : {std::pair{"homed", "ops"}, std::pair{"exile", "gone"}}) {
    auto dir = a_.endpoint_dir(name);
    std::filesystem::create_directories(dir);
    auto rec = qel::store::InfoJson::make(name, "2026-01-01T00:00:00Z", 1, "", "live_agent");
    rec.status = "offline";
    rec.home_subnet = anchor;
    ASSERT_TRUE(qel::store::info_json::write(dir, rec));
  }
  auto anchored = notify(a_, {"--from", "homed", "by anchor"});
  EXPECT_EQ(anchored.code, 0) << anchored.err;
  EXPECT_FALSE(id_of(anchored.out, "NOTIF_PENDING:").empty()) << anchored.out;
  auto exiled = notify(a_, {"--from", "exile", "by anchor"});
  EXPECT_EQ(exiled.code, 1);
  EXPECT_EQ(exiled.err,
            "ANCHOR_NOT_MEMBER:gone — the issuer's anchor subnet is not held on this node; pass --target <subnet>\n");
}

// Eight `subnet notify` at once on one node, round after round: each is stored under a
// number of its own and the peer comes to hold every one.
TEST_F(NotifRoute, NoticesPostedAtTheSameMomentAreEachStoredAndReachThePeer) {
  ASSERT_NO_FATAL_FAILURE(pair_up());
  ASSERT_TRUE(eventually([&] { return roster(b_).find_member("ops", a_.id) != nullptr; }, 30s)) << b_.log();
  constexpr int kAtOnce = 8, kRounds = 6;
  std::map<std::string, std::string> posted;  // id -> body
  for (int round = 0; round < kRounds; ++round) {
    std::vector<qel::e2e::Ran> ran(kAtOnce);
    std::latch start(kAtOnce);
    std::vector<std::thread> posters;
    for (int i = 0; i < kAtOnce; ++i)
      posters.emplace_back([&, i] {
        const auto body = "round " + std::to_string(round) + " notice " + std::to_string(i);
        start.arrive_and_wait();
        ran[i] = notify(a_, {"--from", "ant" + std::to_string(i), "--target", "ops", body});
      });
    for (auto& t : posters) t.join();
    for (int i = 0; i < kAtOnce; ++i) {
      ASSERT_EQ(ran[i].code, 0) << "round " << round << ": " << ran[i].err;
      EXPECT_EQ(ran[i].err.find("UNIQUE"), std::string::npos) << ran[i].err;
      const auto id = id_of(ran[i].out, "NOTIF_PENDING:");
      ASSERT_FALSE(id.empty()) << ran[i].out;
      EXPECT_TRUE(posted.emplace(id, "round " + std::to_string(round) + " notice " + std::to_string(i)).second)
          << id << " was given twice";
    }
  }
  for (const auto& [id, body] : posted) {
    auto r = row_on(a_, id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->body, body);
  }
  const auto b_holds_all = [&] {
    for (const auto& [id, body] : posted)
      if (auto r = row_on(b_, id); !r || r->body != body) return false;
    return true;
  };
  EXPECT_TRUE(eventually(b_holds_all, 120s)) << a_.log() << "\n" << b_.log();
}

// Who was shown a notice on a node, and when, stays there: a peer holding the notice is
// not sent it again because a local endpoint was shown it, either way.
TEST_F(NotifRoute, ANoticeShownToALocalEndpointIsNotSentAgainToAPeerThatHoldsIt) {
  ASSERT_NO_FATAL_FAILURE(pair_up());
  ASSERT_TRUE(eventually([&] { return roster(b_).find_member("ops", a_.id) != nullptr; }, 30s)) << b_.log();
  ASSERT_TRUE(eventually([&] { return roster(a_).find_member("ops", b_.id) != nullptr; }, 30s)) << a_.log();
  auto posted = notify(a_, {"--from", "ant", "--target", "ops", "shown on both sides"});
  const auto first = id_of(posted.out, "NOTIF_PENDING:");
  ASSERT_FALSE(first.empty()) << posted.out << posted.err;
  ASSERT_TRUE(eventually([&] { return row_on(b_, first).has_value(); }, 60s)) << a_.log() << "\n" << b_.log();

  // Shown on each node to an endpoint of its own; then a later notice from each, which
  // travels behind anything the showing would have sent.
  struct Side {
    const Node* node;
    const Node* peer;
    std::string endpoint;
  };
  const Side sides[] = {{&a_, &b_, "ant"}, {&b_, &a_, "cub"}};
  for (const auto& side : sides) {
    auto bound = qel_on(*side.node, {"api", "bind", side.endpoint, "--set-session-id", "s-" + side.endpoint,
                                     "--subnet", "ops"});
    ASSERT_EQ(bound.code, 0) << bound.err;
    EXPECT_NE(bound.err.find("NOTIFS_RESURFACED:" + side.endpoint + ":"), std::string::npos) << bound.err;
    EXPECT_EQ(row_on(*side.node, first)->seen, std::set<std::string>{side.endpoint});
    auto later = notify(*side.node, {"--from", side.endpoint, "--target", "ops", "after " + side.endpoint});
    ASSERT_EQ(later.code, 0) << later.err;
    const auto marker = qel::test::first_capture(later.out, "NOTIF[A-Z_]*:([0-9a-f]{64}:[0-9]+)").value_or("");
    ASSERT_FALSE(marker.empty()) << later.out;
    ASSERT_TRUE(eventually([&] { return row_on(*side.peer, marker).has_value(); }, 60s))
        << a_.log() << "\n" << b_.log();
  }
  auto on_a = row_on(a_, first), on_b = row_on(b_, first);
  ASSERT_TRUE(on_a && on_b);
  EXPECT_EQ(on_a->seen, std::set<std::string>{"ant"});
  EXPECT_EQ(on_b->seen, std::set<std::string>{"cub"});
  EXPECT_GT(on_a->last_surfaced_ms, 0);
  EXPECT_GT(on_b->last_surfaced_ms, 0);
}

}  // namespace
