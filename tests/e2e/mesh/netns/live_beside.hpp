// Three members in network namespaces, "delta" made on A and listed on B and C, and
// the checks of what keeps the mesh live beside notices: whether B lists delta and A
// online, and whether each send from B to delta says SENT and arrives once.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "e2e/mesh/netns/held_on_node.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"

namespace qel::e2e {

class LiveBesideNoticesNetns : public ThreeMachinesNetns {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override {
    ThreeMachinesNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    configure({});
  }
  // Every daemon's config; `evict_after`: how long a member keeps a silent node's rows.
  void configure(std::optional<std::chrono::milliseconds> evict_after) {
    for (auto* n : all()) {
      std::ofstream out(n->home / "daemon.json");
      out << R"({"relay": "disabled")";
      if (evict_after) out << R"(, "registry_evict_after_ms": )" << evict_after->count();
      out << "}";
    }
  }

  // lab with A, B and C; "delta" made on A and listed on B and C.
  void three_members_and_delta() {
    ASSERT_NO_FATAL_FAILURE(two_members());
    ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &b_, &c_}));
    ASSERT_EQ(run(a_, {"endpoint", "create", "delta", "--subnet", "lab"}).code, 0) << said_all();
    ASSERT_TRUE(lists(b_, a_, "delta")) << said_all();
    ASSERT_TRUE(lists(c_, a_, "delta")) << said_all();
  }

  // `count` notices of `bytes` each written on `n`; their ids.
  std::map<std::string, std::string> large_notices(const Node& n, int count, std::size_t bytes = 1'000'000) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < count; ++i) {
      std::string body = "large notice " + std::to_string(i) + " ";
      body += std::string(bytes - body.size() - 1, 'q') + "z";
      const auto before = notices_on(n);
      auto r = run(n, {"subnet", "notify", "--target", "lab", "--from", "tester"}, body);
      EXPECT_EQ(r.code, 0) << r.err;
      for (const auto& [id, row] : notices_on(n))
        if (!before.count(id) && row.body == body) out.emplace(id, body);
    }
    EXPECT_EQ(out.size(), static_cast<std::size_t>(count)) << said_all();
    return out;
  }
  std::size_t held_of(const Node& n, const std::map<std::string, std::string>& sent) {
    const auto on = notices_on(n);
    std::size_t k = 0;
    for (const auto& [id, body] : sent)
      if (auto row = on.find(id); row != on.end() && row->second.body == body) ++k;
    return k;
  }

  // Whether `n`'s `subnet status lab --nodes` calls `who` online.
  bool online_on(const Node& n, const Node& who) {
    auto j = nlohmann::json::parse(run(n, {"--json", "subnet", "status", "lab", "--nodes"}).out, nullptr, false);
    for (const auto& g : j.is_object() ? j.value("subnets", nlohmann::json::array()) : nlohmann::json::array())
      for (const auto& e : g.value("nodes", nlohmann::json::array()))
        if (g.value("name", "") == "lab" && e.value("node", "") == who.id) return e.value("online", false);
    return false;
  }
  // The status `n`'s endpoint listing gives "delta" on A: empty when it lists none.
  std::string delta_status_on(const Node& n) {
    auto j = nlohmann::json::parse(run(n, {"endpoint", "list", "--json"}).out, nullptr, false);
    for (const auto& g : j.is_object() ? j.value("subnets", nlohmann::json::array()) : nlohmann::json::array())
      for (const auto& e : g.value("endpoints", nlohmann::json::array()))
        if (g.value("name", "") == "lab" && e.value("id", "") == "delta" && e.value("node", "") == a_.id)
          return e.value("status", "?");
    return "";
  }
  std::string delta() const { return "delta@" + a_.id.substr(0, 12); }

  // Until `until` after `t0`, one check after another: B lists delta live (and A
  // online, with `online`), and a send from B to delta says SENT(WAN) and is there once.
  // A send whose answer came past its reply budget (WAN_PEER_SILENT) must then be there
  // once, and is a failure unless `silent_ok`. A check that fails otherwise ends the
  // test; `beside` is told the time of each that passed. The sends that were silent are
  // counted in the test's properties. With `enough`, the checks end once it holds.
  void b_reaches_delta(Clock::time_point t0, std::chrono::seconds until, bool online, bool silent_ok,
                       const std::function<void(std::chrono::seconds)>& beside,
                       const std::function<bool()>& enough = {}) {
    int checks = 0, silent = 0;
    while (Clock::now() < t0 + until && !(enough && checks > 0 && enough())) {
      const auto at = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0);
      const auto status = delta_status_on(b_);
      ASSERT_TRUE(!status.empty() && status != "Offline")
          << "at " << at.count() << " s B lists delta as '" << status << "'" << said_all();
      if (online) {
        ASSERT_TRUE(online_on(b_, a_)) << "at " << at.count() << " s B calls A offline" << said_all();
      }
      const auto body = "check " + std::to_string(checks) + " from B";
      auto sent = run(b_, {"send", delta()}, body);
      const auto said = sent.out + sent.err;
      if (has(said, "WAN_PEER_SILENT:")) {
        ++silent;
        if (!silent_ok) ADD_FAILURE() << "at " << at.count() << " s: " << said;
        ASSERT_TRUE(eventually([&] { return spooled_copies(a_, "delta", body) >= 1; }, 60s, 500ms))
            << "at " << at.count() << " s: " << said << said_all();
      } else {
        ASSERT_TRUE(sent.code == 0 && has(said, "SENT(WAN):")) << "at " << at.count() << " s: " << said << said_all();
      }
      EXPECT_EQ(spooled_copies(a_, "delta", body), 1) << "at " << at.count() << " s";
      beside(at);
      ++checks;
    }
    EXPECT_GT(checks, 0);
    if (!silent_ok) {
      EXPECT_EQ(silent, 0) << said_all();
    }
    RecordProperty("sends", std::to_string(checks));
    RecordProperty("sends_silent", std::to_string(silent));
    std::printf("%d sends from B to delta, %d of them silent and then there\n", checks, silent);
  }
};

}  // namespace qel::e2e
