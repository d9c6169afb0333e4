// A new member and the members that joined before it, the first joiner among them, list
// each other's endpoints as soon as it has joined: three real daemons on loopback (relay disabled, one
// runtime directory), A holding lab, B joining it, then C. The registry period is long
// (two minutes), so a listing that waited for C's next period would come only after it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/mesh/pair_nodes.hpp"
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

struct Node : qel::e2e::DaemonNode {
  using DaemonNode::DaemonNode;
  bool lists(const std::string& key) const {
    return qel::store::roster::read_at(identity() / "roster.json").find_member("lab", key) != nullptr;
  }
};

class JoinListing : public qel::e2e::DaemonsTest {
 protected:
  JoinListing() : DaemonsTest("qel-joinlist") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_homes({&a_, &b_, &c_}, R"({"relay": "disabled", "registry_pump_period_ms": 120000})"));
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
  // Each daemon names its machine apart: three rows of one machine under one name
  // would read as one machine that took new keys.
  std::map<std::string, std::string> named_env(const Node& n) const {
    auto env = env_of(n);
    env["COMPUTERNAME"] = "box-" + n.name;
    return env;
  }
  void start(Node& n) {
    ASSERT_NO_FATAL_FAILURE(spawn_daemon(n, named_env(n)));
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

  // The endpoints `n`'s `qel subnet status` counts in lab.
  long endpoints(const Node& n) {
    auto r = qel::e2e::run_child(qel::e2e::qel_options({"--json", "subnet", "status", "lab"}, named_env(n),
                                                       qel::e2e::session_vars()),
                                 {std::nullopt, true, true}, 60s);
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_object()) return -1;
    for (const auto& g : j.value("subnets", nlohmann::json::array()))
      if (g.value("name", "") == "lab") return g.value("endpoint_count", -1L);
    return -1;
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

}  // namespace join_listing_test
}  // namespace
