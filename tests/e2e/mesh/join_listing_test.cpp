// A new member and the members that joined before it, the first joiner among them, list
// each other's endpoints as soon as it has joined, and an endpoint made, started, stopped
// or removed on one node shows so on the others: real daemons on loopback (relay
// disabled, one runtime directory), A holding lab, B joining it, then C. The registry
// period is long (two minutes), so a listing that waited for the next period would
// come only after it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/mesh/pair_nodes.hpp"
#include "net/registry/registry_files.hpp"
#include "platform/clock.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "support/broker_kinds.hpp"
#include "wire/local/msg_net.hpp"
#include "wire/local/msg_pair.hpp"

namespace {
namespace join_listing_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace msg = qel::wire::msg;
namespace json = qel::proto::json;
using qel::client::BrokerClient;
using qel::e2e::eventually;
using qel::e2e::slurp;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kFill = 0x3c;

struct Node : qel::e2e::MeshNode {
  using MeshNode::MeshNode;
  bool lists(const std::string& key) const {
    return qel::store::roster::read_at(identity() / "roster.json").find_member("lab", key) != nullptr;
  }
};

class JoinListing : public ::testing::Test, protected qel::e2e::MeshDaemons {
 protected:
  JoinListing()
      : MeshDaemons({.tag = "qel-joinlist", .daemon_json = R"({"relay": "disabled", "registry_pump_period_ms": 120000})"}) {}

  void SetUp() override {
    ASSERT_TRUE(made());
    prepare({&a_, &b_, &c_});
    for (auto* n : {&a_, &b_, &c_}) {
      // An endpoint of the node's own (a perch as a session leaves it), named after it.
      const auto perch = n->home / "vunery" / ("ep-" + n->name);
      fs::create_directories(perch);
      std::ofstream(perch / "info.json") << R"({"id":"ep-)" << n->name << R"(","status":"online","pid":)"
                                         << ::getpid() << "}";
      std::ofstream(perch / "ready");
    }
    ASSERT_TRUE(qel::store::subnet::save_store_at(a_.identity() / "subnet.json",
                                                  {{qel::e2e::subnet_with_seed("lab", kFill)}}));
  }

  void TearDown() override { end_all(); }

  // Each daemon names its machine apart: three rows of one machine under one name
  // would read as one machine that took new keys. The stand-in harness's sessions run
  // `qel` by name.
  std::map<std::string, std::string> env_of(const Node& n) const {
    return {{"QEL_HOME", n.home.string()},
            {"XDG_RUNTIME_DIR", n.run.string()},
            {"QEL_NTP_SERVER", "off"},
            {"COMPUTERNAME", "box-" + n.name},
            {"PATH", qel::e2e::path_with_qel_first()}};
  }

  void start(Node& n) {
    ASSERT_NO_FATAL_FAILURE(spawn_daemon(n, env_of(n)));
    await_network(n);
  }

  // `n` joins lab through A's address; the code may roll over once on the way.
  void join(const Node& n) {
    for (int tries = 0; tries < 2; ++tries) {
      auto b = BrokerClient::cold_start_pump(n.broker_name(), qel::platform::clock::now_ms(), 10s, true);
      ASSERT_TRUE(b) << b.error().text;
      nlohmann::ordered_json p{{"subnet", "lab"}, {"code", qel::e2e::code_of(kFill)}, {"responder_addr", a_.addr.get()}};
      ASSERT_TRUE(qel::test::send<msg::PairJoinReq>(*b, json::JsonValue(std::move(p))));
      const auto deadline = Clock::now() + 120s;
      for (;;) {
        auto f = b->read_frame(qel::client::Instant(deadline));
        ASSERT_TRUE(f) << n.name << ": no answer to the join\n" << n.log();
        if (f->kind == msg::ErrorEvent::kind) FAIL() << f->payload.get().dump();
        if (f->kind != msg::PairJoinReply::kind) continue;
        auto r = qel::wire::read_msg<msg::PairJoinReply>(f->payload);
        ASSERT_TRUE(r);
        if (r->ok) return;
        break;  // a code that rolled over: once more
      }
    }
    FAIL() << n.name << " could not join lab";
  }

  qel::e2e::Ran qel(const Node& n, std::vector<std::string> args) {
    auto o = qel::e2e::qel_options(std::move(args), env_of(n), qel::e2e::session_vars());
    o.cwd = n.home.string();
    return qel::e2e::run_child(o, {std::nullopt, true, true}, 60s);
  }

  // The endpoints `n`'s `qel subnet status` counts in lab.
  long endpoints(const Node& n) {
    auto j = nlohmann::json::parse(qel(n, {"--json", "subnet", "status", "lab"}).out, nullptr, false);
    if (!j.is_object()) return -1;
    for (const auto& g : j.value("subnets", nlohmann::json::array()))
      if (g.value("name", "") == "lab") return g.value("endpoint_count", -1L);
    return -1;
  }

  // The status of `of`'s row of `endpoint` in `n`'s registry of lab; empty when it has none.
  static std::string status(const Node& n, const std::string& endpoint, const Node& of) {
    auto j = nlohmann::json::parse(slurp(qel::net::registry::subnet_file(n.identity() / "registry", "lab")), nullptr,
                                   false);
    if (!j.is_object() || !j.contains("by_id") || !j["by_id"].is_object()) return {};
    for (const auto& row : j["by_id"].value(endpoint, nlohmann::json::array()))
      if (row.is_object() && row.value("node", "") == of.id) return row.value("status", "");
    return {};
  }

  Node a_{"a"}, b_{"b"}, c_{"c"};
};

TEST_F(JoinListing, TheFirstJoinerAndTheNewMemberListEachOthersEndpointsWithinHalfAPeriod) {
  for (auto* n : {&a_, &b_, &c_}) start(*n);
  join(b_);
  ASSERT_TRUE(eventually([&] { return endpoints(b_) == 2 && endpoints(a_) == 2; }, 60s))
      << "b counts " << endpoints(b_) << ", a " << endpoints(a_) << "\n" << b_.log();

  const auto joined = Clock::now();
  join(c_);
  // Half the period: C dials the members it was told of as soon as it holds the subnet.
  EXPECT_TRUE(eventually([&] { return b_.lists(c_.id) && endpoints(b_) == 3; }, 60s))
      << "b lists c: " << b_.lists(c_.id) << ", counts " << endpoints(b_) << " endpoints\n" << c_.log();
  EXPECT_TRUE(eventually([&] { return endpoints(c_) == 3 && endpoints(a_) == 3; }, 60s))
      << "c counts " << endpoints(c_) << ", a " << endpoints(a_);
  std::cout << "[ figure ] from C's join until every node lists every endpoint: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - joined).count() << " ms\n";
}

// Each change to an endpoint of B is advertised when it is made: A's rows show it long
// before B's next period (two minutes) would have told it.
TEST_F(JoinListing, AnEndpointMadeStartedStoppedAndRemovedOnOneNodeShowsOnTheOtherWithinAPeriod) {
  for (auto* n : {&a_, &b_}) start(*n);
  join(b_);
  ASSERT_TRUE(eventually([&] { return endpoints(a_) == 2; }, 60s)) << "a counts " << endpoints(a_) << "\n" << b_.log();
  auto added = qel(b_, {"adapter", "add", (fs::path(QEL_TEST_FIXTURES) / "standin").string()});
  ASSERT_EQ(added.code, 0) << added.out << added.err;

  struct Step {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> shows;  // A's row of each of B's endpoints then
  };
  const Step steps[] = {
      {{"endpoint", "create", "late"}, {{"late", "Dormant"}}},
      {{"endpoint", "start", "late"}, {{"late", "Active"}}},
      {{"endpoint", "stop", "late"}, {{"late", "Suspended"}}},
      // A name that is gone leaves A's rows (no row: "").
      {{"endpoint", "rename", "late", "later"}, {{"late", ""}, {"later", "Suspended"}}},
      {{"endpoint", "purge", "later", "--yes"}, {{"later", ""}}},
  };
  for (const auto& s : steps) {
    const auto t0 = Clock::now();
    auto r = qel(b_, s.args);
    ASSERT_EQ(r.code, 0) << s.args[1] << ": " << r.out << r.err;
    // An endpoint made and never started is one no session holds: B's liveness pass,
    // every few seconds, takes it for a dead harness and suspends it, and on a loaded
    // machine that pass may come before A has heard of it at all.
    const auto shows = [&](const std::string& id, const std::string& want) {
      const auto now = status(a_, id, b_);
      return now == want || (want == "Dormant" && now == "Suspended" && b_.judged_dead(id) > 0);
    };
    const auto shown = [&] {
      return std::all_of(s.shows.begin(), s.shows.end(), [&](const auto& e) { return shows(e.first, e.second); });
    };
    EXPECT_TRUE(eventually(shown, 60s)) << "after " << s.args[1] << " a's row of " << s.shows.back().first
                                        << " says '" << status(a_, s.shows.back().first, b_) << "'\n"
                                        << b_.log();
    std::cout << "[ figure ] from `endpoint " << s.args[1] << "` on b until a's rows say so: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() << " ms\n";
  }
}

}  // namespace join_listing_test
}  // namespace
