// What one member lists of another agrees with itself and with what happened there: two
// state homes of this machine on loopback, A and B of the README's walkthrough.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "e2e/mesh/two_machines.hpp"

namespace listings_agree_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;

class ListingsAgree : public qel::e2e::TwoMachines {
 protected:
  // The status `n`'s `endpoint list --json` gives `id` on `owner` in lab; "" when unlisted.
  std::string status_of(const Node& n, const Node& owner, const std::string& id) {
    auto j = nlohmann::json::parse(run(n, {"endpoint", "list", "--json"}).out, nullptr, false);
    if (!j.is_object()) return "";
    for (const auto& g : j.value("subnets", nlohmann::json::array()))
      for (const auto& e : g.value("endpoints", nlohmann::json::array()))
        if (g.value("name", "") == "lab" && e.value("id", "") == id && e.value("node", "") == owner.id)
          return e.value("status", "");
    return "";
  }
  // Whether `n` lists `id` on `owner` as running (Active or at rest).
  bool lists_running(const Node& n, const Node& owner, const std::string& id) {
    const auto s = status_of(n, owner, id);
    return s == "Active" || s == "Dormant";
  }
  // Whether `n`'s `subnet status lab --nodes` calls `who` online; none when unlisted.
  std::optional<bool> online_in_nodes(const Node& n, const Node& who) {
    auto j = nlohmann::json::parse(run(n, {"--json", "subnet", "status", "lab", "--nodes"}).out, nullptr, false);
    for (const auto& g : j.is_object() ? j.value("subnets", nlohmann::json::array()) : nlohmann::json::array())
      for (const auto& e : g.value("nodes", nlohmann::json::array()))
        if (g.value("name", "") == "lab" && e.value("node", "") == who.id) return e.value("online", false);
    return std::nullopt;
  }
};

// A purges a running endpoint; once B has heard of it, B lists it no more, rather than
// keeping it as OFFLINE until its rows age out.
TEST_F(ListingsAgree, APurgedEndpointLeavesTheOtherMembersListing) {
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_NO_FATAL_FAILURE(join_lab());
  ASSERT_EQ(run(a_, {"endpoint", "create", "s1"}).code, 0) << said();
  ASSERT_EQ(run(a_, {"endpoint", "start", "s1"}).code, 0) << said();
  ASSERT_TRUE(eventually([&] { return lists_running(b_, a_, "s1"); }, 60s, 250ms)) << said();

  const auto purged = run(a_, {"endpoint", "purge", "s1", "--yes", "--force"});
  ASSERT_EQ(purged.code, 0) << said();
  std::string seen;
  ASSERT_TRUE(eventually([&] {
    seen = status_of(b_, a_, "s1");
    return seen.empty() || seen == "Offline";
  }, 60s, 250ms)) << said();
  EXPECT_EQ(seen, "") << said();
  EXPECT_FALSE(has(run(b_, {"endpoint", "list", "--show-all"}).out, "s1")) << said();
}

// A restarts while B is stopped: before A has heard from B in this run, the node listing
// and the endpoint listing say the same of B, and neither calls B's endpoint online.
TEST_F(ListingsAgree, ANodeListedOfflineHasItsEndpointsListedOffline) {
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_NO_FATAL_FAILURE(join_lab());
  ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said();
  ASSERT_EQ(run(b_, {"endpoint", "start", "beta"}).code, 0) << said();
  ASSERT_TRUE(eventually([&] { return lists_running(a_, b_, "beta"); }, 60s, 250ms)) << said();

  ASSERT_EQ(run(a_, {"node", "stop"}).code, 0) << said();
  ASSERT_EQ(run(b_, {"node", "stop", "--force"}).code, 0) << said();
  ASSERT_EQ(run(a_, {"node", "start"}).code, 0) << said();

  const auto listed = status_of(a_, b_, "beta");
  const auto node = online_in_nodes(a_, b_);
  ASSERT_TRUE(node.has_value()) << said();
  EXPECT_FALSE(*node) << said();
  EXPECT_EQ(listed, "Offline") << said();
}

}  // namespace listings_agree_test
