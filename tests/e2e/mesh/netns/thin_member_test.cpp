// A member behind a thin link stays a member: machines in network namespaces of their
// own, every daemon on its own periods.
//
// - Ten members; only the way into the last, T, held to 24 kbit/s (a burst of 1,600
//   bytes, a queue of 400 ms), and A and F each issue a notice of 300,000 bytes. Until
//   both notices are at T, T lists every member online, and each send from T to A and
//   from A and F to T arrives once: a connection that stands and moves is tried, not
//   refused. Both notices reach T within twice the link's own time for them: the
//   mesh's own traffic (nine members' pings and registry rows, their LAN announcements,
//   the sends) takes about a fifth of the link, and a notice waits up to a notice period
//   before it is pushed.
// - Five members, C's machine label 255 bytes long; only the way into B held to
//   24 kbit/s with a queue of about 4 s. B's daemon starts again: within 60 s A lists
//   B online again, and a send from A reaches beta on B.
//
// Makes the namespaces with ip(8) and shapes links with tc(8); skipped without the
// rights to.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/mesh/netns/held_on_node.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"

namespace thin_member_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
using Clock = std::chrono::steady_clock;

// `count` members of lab: A and B, then as many more, each labelled after its name.
template <int kCount>
class MembersNetns : public qel::e2e::TwoMachinesNetns {
 protected:
  int machines() const override { return kCount; }

  void SetUp() override {
    TwoMachinesNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 2; i < kCount; ++i) {
      auto& n = *more_.emplace_back(std::make_unique<Node>(std::string(1, static_cast<char>('a' + i))));
      prepare(n);  // ended with A and B
      key_.trust_in(n.home);
      n.netns = ns_.names[static_cast<std::size_t>(i)];
      own_run_dir(n);
    }
    for (auto* n : all()) {
      n->label = "lab-" + n->name;
      n->lan_discovery = true;
      std::ofstream(n->home / "daemon.json") << R"({"relay": "disabled"})";
    }
  }

  std::vector<Node*> all() {
    std::vector<Node*> every{&a_, &b_};
    for (auto& n : more_) every.push_back(n.get());
    return every;
  }
  Node& member(int i) { return *all()[static_cast<std::size_t>(i)]; }

  // lab made on A, every other member joined by A's code, and each counting them all.
  void members() {
    ASSERT_NO_FATAL_FAILURE(create_lab());
    for (auto* n : all()) {
      if (n == &a_) continue;
      ASSERT_EQ(run(*n, {"node", "start"}).code, 0) << said_all();
    }
    for (auto* n : all()) {
      if (n == &a_) continue;
      auto joined = join_by_code(*n, a_);
      ASSERT_EQ(joined.code, 0) << n->name << said_all();
      n->id = node_id(*n);
    }
    a_.id = node_id(a_);
    for (auto* n : all())
      ASSERT_TRUE(eventually([&] { return nodes_seen(*n) == kCount; }, 180s, 1s)) << n->name << said_all();
  }

  // Waits until `n` lists `id` on `owner` in lab.
  bool lists(const Node& n, const Node& owner, const std::string& id) {
    return eventually([&] {
      auto j = nlohmann::json::parse(run(n, {"endpoint", "list", "--json"}).out, nullptr, false);
      for (const auto& g : j.is_object() ? j.value("subnets", nlohmann::json::array()) : nlohmann::json::array())
        for (const auto& e : g.value("endpoints", nlohmann::json::array()))
          if (g.value("name", "") == "lab" && e.value("id", "") == id && e.value("node", "") == owner.id) return true;
      return false;
    }, 120s, 1s);
  }

  // The members `n`'s `subnet status lab --nodes` does not call online.
  std::vector<std::string> offline_on(const Node& n) {
    std::vector<std::string> out;
    auto j = nlohmann::json::parse(run(n, {"--json", "subnet", "status", "lab", "--nodes"}).out, nullptr, false);
    for (auto* who : all()) {
      if (who == &n) continue;
      bool online = false;
      for (const auto& g : j.is_object() ? j.value("subnets", nlohmann::json::array()) : nlohmann::json::array())
        for (const auto& e : g.value("nodes", nlohmann::json::array()))
          if (g.value("name", "") == "lab" && e.value("node", "") == who->id) online = e.value("online", false);
      if (!online) out.push_back(who->name);
    }
    return out;
  }

  // A notice of `size` bytes written on `n`, told apart by `tag`; its id.
  std::string notice_on(const Node& n, std::size_t size, const std::string& tag, std::string* body) {
    *body = "notice " + tag + " ";
    *body += std::string(size - body->size() - 1, 'q') + "z";
    return notify_on(n, *body);
  }
  bool holds(const Node& n, const std::string& id, const std::string& body) {
    const auto on = notices_on(n);
    auto row = on.find(id);
    return row != on.end() && row->second.body == body;
  }

  // One send from `from` to `to`'s endpoint `ep`, not started (it is spooled there): it
  // must arrive once. One whose answer came late (the send says so) is counted in
  // `late`; any other word fails the test.
  void send_arrives(Node& from, Node& to, const std::string& ep, const std::string& body, int* late,
                    const std::string& at) {
    auto sent = run(from, {"send", ep + "@" + to.id.substr(0, 12)}, body);
    const auto said = sent.out + sent.err;
    const bool done = sent.code == 0 && has(said, "SENT(WAN):");
    if (!done) {
      ++*late;
      ASSERT_TRUE(has(said, "WAN_PEER_SILENT:") || has(said, "WAN_UNCONFIRMED:"))
          << at << ": " << from.name << " -> " << to.name << ": " << said << said_all();
      ASSERT_TRUE(eventually([&] { return qel::e2e::spooled_copies(to, ep, body) >= 1; }, 120s, 500ms))
          << at << ": " << said << said_all();
    }
    EXPECT_EQ(qel::e2e::spooled_copies(to, ep, body), 1) << at << ": " << from.name << " -> " << to.name;
  }

  std::string said_all() {
    std::string out = said();
    for (auto& n : more_) out += "--- " + n->name + "\n" + n->log();
    return out;
  }

  std::vector<std::unique_ptr<Node>> more_;
};

class TenMembersNetns : public MembersNetns<10> {};

TEST_F(TenMembersNetns, AMemberBehind24KbitListsEveryMemberOnlineAndTakesTwoLargeNotices) {
  ASSERT_NO_FATAL_FAILURE(members());
  auto& t = member(9);
  auto& f = member(5);
  ASSERT_EQ(run(a_, {"endpoint", "create", "alpha"}).code, 0) << said_all();
  ASSERT_EQ(run(t, {"endpoint", "create", "tau"}).code, 0) << said_all();
  for (auto* n : {&t, &f}) ASSERT_TRUE(lists(*n, a_, "alpha")) << n->name << said_all();
  ASSERT_TRUE(lists(a_, t, "tau")) << said_all();
  ASSERT_TRUE(lists(f, t, "tau")) << said_all();

  ASSERT_EQ(shape_into(t, "24kbit", "1600"), "") << said_all();
  constexpr std::size_t kNotice = 300'000;
  std::string body_a, body_f;
  const auto id_a = notice_on(a_, kNotice, "from A", &body_a);
  const auto id_f = notice_on(f, kNotice, "from F", &body_f);
  ASSERT_FALSE(id_a.empty() || id_f.empty()) << said_all();
  const auto t0 = Clock::now();
  // The link's own time for the two notices.
  const auto own = std::chrono::milliseconds(static_cast<long long>(2.0 * kNotice * 8.0 / 24.0));
  const auto until = t0 + own * 2;
  int checks = 0, late = 0;
  bool got_a = false, got_f = false;
  while (!(got_a && got_f) && Clock::now() < until) {
    const auto at = "at " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count()) + " s";
    const auto offline = offline_on(t);
    std::string names;
    for (const auto& n : offline) names += " " + n;
    ASSERT_TRUE(offline.empty()) << at << " T calls offline:" << names << said_all();
    const auto tag = " check " + std::to_string(checks);
    ASSERT_NO_FATAL_FAILURE(send_arrives(t, a_, "alpha", "from T" + tag, &late, at));
    ASSERT_NO_FATAL_FAILURE(send_arrives(checks % 2 ? f : a_, t, "tau", "to T" + tag, &late, at));
    ++checks;
    // The next check once both notices are in, or after a while: a person's sends, not a
    // flood of the test's own into the link it measures.
    (void)eventually([&] {
      got_a = got_a || holds(t, id_a, body_a);
      got_f = got_f || holds(t, id_f, body_f);
      return got_a && got_f;
    }, 5s, 500ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0);
  RecordProperty("checks", std::to_string(checks));
  RecordProperty("sends_late", std::to_string(late));
  RecordProperty("notices_s", std::to_string(took.count()));
  RecordProperty("own_s", std::to_string(own.count() / 1000));
  std::printf("%d checks, %d sends late; %s at T after %lld s (the link's own time %lld s)\n", checks, late,
              got_a && got_f ? "both notices" : "not both notices", static_cast<long long>(took.count()),
              static_cast<long long>(own.count() / 1000));
  EXPECT_GT(checks, 0);
  EXPECT_TRUE(got_a && got_f) << "A's notice " << (got_a ? "came" : "did not come") << ", F's "
                              << (got_f ? "came" : "did not come") << said_all();
}

class FiveMembersNetns : public MembersNetns<5> {};

TEST_F(FiveMembersNetns, AMemberRestartedBehind24KbitBesideALongLabelIsBackWithinAMinute) {
  // The longest label a machine joins under, on C.
  member(2).label = "lab-c-" + std::string(255 - 6, 'l');
  ASSERT_NO_FATAL_FAILURE(members());
  ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said_all();
  ASSERT_TRUE(lists(a_, b_, "beta")) << said_all();
  // A queue of about 4 s: 12 kB at 3 kB/s.
  ASSERT_EQ(qdisc_on(b_, "replace", {"root", "tbf", "rate", "24kbit", "burst", "1600", "limit", "12000"}, false), "")
      << said_all();
  ASSERT_EQ(run(b_, {"node", "stop"}).code, 0) << said_all();
  ASSERT_TRUE(eventually([&] { return b_row(a_).starts_with("offline"); }, 90s, 500ms)) << said_all();
  ASSERT_EQ(run(b_, {"node", "start"}).code, 0) << said_all();
  const auto t0 = Clock::now();
  std::string row;
  const bool back = eventually([&] { return (row = b_row(a_)).starts_with("online"); }, 60s, 500ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  RecordProperty("back_ms", std::to_string(took.count()));
  ASSERT_TRUE(back) << "A lists B as '" << row << "'" << said_all();
  auto sent = run(a_, {"send", "beta@" + b_.id.substr(0, 12)}, "after B's restart");
  EXPECT_TRUE(sent.code == 0 && has(sent.out + sent.err, "SENT(WAN):")) << sent.out << sent.err << said_all();
  EXPECT_TRUE(eventually([&] { return qel::e2e::spooled_copies(b_, "beta", "after B's restart") == 1; }, 60s, 500ms))
      << said_all();
}

}  // namespace thin_member_test
