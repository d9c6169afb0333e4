// Notices that reach a member only through another: machines in network namespaces of
// their own, and once all are connected the ways between the writer and some members
// cut both ways (each drops every frame of the other). A member that holds a row
// reaches with it every member connected to it that lacks it: three members, the third
// relays to the one cut off; four, two cut off from the writer, ten small notices and
// one of 1,000,000 bytes, each crossing into a cut-off member once; and the same with a
// cut-off member of an older build (QEL_TEST_OLDER_QEL names it), which is sent rows
// whole. A member cut off beside an older member that lists the notices but reads no
// ask gets them from a member of this build; members of two older builds cut off get
// each notice from the members of this build once. Members that joined on older builds
// with their own binaries: QEL_TEST_OLDER_QEL
// names a build that relays notices as lists but reads none (as 0f5880b4 does), and
// QEL_TEST_OLDER_QEL_2 one that takes rows whole only (as 822ff71e does); each test that
// needs one is skipped, saying so, while it is unset.
//
// Makes the namespaces with ip(8) and the cuts with nft(8); skipped without the rights to.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brain/feeds/peer_rows.hpp"
#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"
#include "platform/clock.hpp"
#include "support/tools.hpp"

namespace relayed_notices_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;

template <class Base>
class Relayed : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (auto* n : this->all())
      std::ofstream(n->home / "daemon.json")
          << R"({"relay": "disabled", "registry_pump_period_ms": 1000, "notif_pump_period_ms": 500})";
  }

  // Whatever a test held still goes on again before the members stop.
  void TearDown() override {
    for (pid_t p : held_still_) ::kill(p, SIGCONT);
    Base::TearDown();
  }
  // `n`'s brain held still: its daemon keeps its connections, and nothing on them is answered.
  void hold_brain_still(const qel::e2e::MeshNode& n) {
    const auto brain = n.brain_pid();
    ASSERT_TRUE(brain) << n.name << this->said_all();
    held_still_.push_back(*brain);
    ASSERT_EQ(::kill(*brain, SIGSTOP), 0) << n.name;
  }
  // How many streams from peers have brought their first bytes to `n`'s broker, once
  // more than `after` have or `wait` passed; none when it does not answer.
  std::optional<std::uint64_t> arrivals(const qel::e2e::MeshNode& n, std::uint64_t after,
                                        std::chrono::milliseconds wait) {
    auto b = qel::client::BrokerClient::connect(n.broker_name(), qel::platform::clock::now_ms());
    if (!b) return std::nullopt;
    auto count = qel::client::net_streams_wait(*b, after, wait);
    return count ? std::optional<std::uint64_t>(*count) : std::nullopt;
  }

  // The connection the latest stream from `peer` that `n`'s broker holds came on.
  std::optional<std::uint64_t> conn_of_latest_from(const qel::e2e::MeshNode& n, const qel::e2e::MeshNode& peer) {
    auto b = qel::client::BrokerClient::connect(n.broker_name(), qel::platform::clock::now_ms());
    if (!b) return std::nullopt;
    auto rows = qel::client::net_streams(*b);
    if (!rows) return std::nullopt;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> latest;  // stream, connection
    for (const auto& r : rows->streams)
      if (r.remote_id_hex == peer.id && (!latest || r.stream_id > latest->first)) latest = {r.stream_id, r.conn_id};
    return latest ? std::optional<std::uint64_t>(latest->second) : std::nullopt;
  }

  // Every member's pump holds a connection to every other that runs this build.
  void all_connected(const std::vector<qel::e2e::MeshNode*>& of) {
    for (auto* n : of)
      for (auto* p : this->all()) {
        if (n == p) continue;
        ASSERT_TRUE(eventually([&] { return this->pump_connected(*n, *p); }, 120s, 250ms))
            << n->name << " to " << p->name << this->said_all();
      }
  }
  // A first notice held by all: every member's whole push is done before the cut.
  void first_notice_held() {
    const auto first = issue({"before the cut"});
    for (auto* n : this->all())
      ASSERT_TRUE(eventually([&] { return holds_all(*n, first); }, 60s, 250ms)) << n->name << this->said_all();
  }
  // nft(8) in machine `i`'s namespace.
  qel::e2e::Ran nft(std::size_t i, std::vector<std::string> args) {
    args.insert(args.begin(), {"netns", "exec", this->ns_.names[i], qel::test::tool("nft")});
    return qel::e2e::ip(std::move(args));
  }
  // Machine `i` counts the bytes that come to it from `from`; empty when done.
  std::string count_from(std::size_t i, const std::vector<std::size_t>& from) {
    std::string macs;
    for (auto j : from) macs += (macs.empty() ? "" : ", ") + this->ns_.hw_address(j);
    for (const auto& s : std::vector<std::vector<std::string>>{
             {"add", "table", "inet", "qel_test_count"},
             {"add", "chain", "inet", "qel_test_count", "in", "{ type filter hook input priority -20 ; }"},
             {"add", "rule", "inet", "qel_test_count", "in", "ether", "saddr", "{ " + macs + " }", "counter"}})
      if (auto r = nft(i, s); r.code != 0) return "nft: " + r.err + r.trouble;
    return "";
  }
  long long counted(std::size_t i) {
    const auto text = nft(i, {"list", "table", "inet", "qel_test_count"}).out;
    const auto at = text.find("bytes ");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 6);
  }
  // The ways between machine `i` and each of `others` cut both ways.
  void cut(std::size_t i, const std::vector<std::size_t>& others) {
    ASSERT_EQ(this->ns_.drop_frames_from(i, others), "") << this->said_all();
    for (auto j : others) ASSERT_EQ(this->ns_.drop_frames_from(j, {i}), "") << this->said_all();
  }

  // The notices A issues, by id.
  std::map<std::string, std::string> issue(const std::vector<std::string>& bodies) {
    std::map<std::string, std::string> out;
    for (const auto& body : bodies) {
      const auto id = this->notify_on_a(body);
      EXPECT_FALSE(id.empty()) << this->said_all();
      out.emplace(id, body);
    }
    return out;
  }
  bool holds_none(const qel::e2e::MeshNode& n, const std::map<std::string, std::string>& notices) {
    const auto on = this->notices_on(n);
    for (const auto& [id, _] : notices)
      if (on.contains(id)) return false;
    return true;
  }
  bool holds_all(const qel::e2e::MeshNode& n, const std::map<std::string, std::string>& notices) {
    const auto on = this->notices_on(n);
    for (const auto& [id, body] : notices) {
      auto row = on.find(id);
      if (row == on.end() || row->second.body != body) return false;
    }
    return true;
  }
  std::string held_by(const qel::e2e::MeshNode& n, const std::map<std::string, std::string>& notices) {
    std::size_t held = 0;
    const auto on = this->notices_on(n);
    for (const auto& [id, _] : notices) held += on.count(id);
    return n.name + " holds " + std::to_string(held) + " of " + std::to_string(notices.size());
  }

  // Ten small notices and one of 1,000,000 bytes.
  static std::vector<std::string> eleven() {
    std::vector<std::string> bodies;
    for (int i = 0; i < 10; ++i) bodies.push_back("small notice " + std::to_string(i));
    std::string large = "large notice ";
    large += std::string(1'000'000 - large.size() - 1, 'q') + "z";
    bodies.push_back(large);
    return bodies;
  }

  std::vector<pid_t> held_still_;
};

// The older build the variable names; empty when unset.
std::string older_qel(const char* variable) {
  const char* v = std::getenv(variable);
  return v ? v : "";
}

using RelayedThree = Relayed<qel::e2e::ThreeMachinesNetns>;
using RelayedFour = Relayed<qel::e2e::FourMachinesNetns>;
using RelayedFive = Relayed<qel::e2e::FiveMachinesNetns>;

TEST_F(RelayedThree, AMemberCutOffFromTheWriterGetsEveryNoticeFromTheThird) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &b_, &c_}));
  ASSERT_NO_FATAL_FAILURE(all_connected(all()));
  ASSERT_NO_FATAL_FAILURE(first_notice_held());
  ASSERT_NO_FATAL_FAILURE(cut(0, {1}));
  const auto notices = issue({"first after the cut", "second after the cut", "third after the cut"});
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_TRUE(eventually([&] { return holds_all(c_, notices); }, 60s, 250ms)) << held_by(c_, notices) << said_all();
  EXPECT_TRUE(eventually([&] { return holds_all(b_, notices); }, 60s, 250ms)) << held_by(b_, notices) << said_all();
  // The cut held: B's connection to A ends, and it is not made again.
  EXPECT_TRUE(eventually([&] { return !pump_connected(b_, a_); }, 60s, 250ms)) << said_all();
}

TEST_F(RelayedFour, TwoMembersCutOffFromTheWriterGetEachNoticeOnce) {
  ASSERT_NO_FATAL_FAILURE(four_members());
  ASSERT_NO_FATAL_FAILURE(all_connected(all()));
  ASSERT_NO_FATAL_FAILURE(first_notice_held());
  ASSERT_NO_FATAL_FAILURE(cut(0, {2, 3}));
  ASSERT_EQ(count_from(2, {1, 3}), "");
  ASSERT_EQ(count_from(3, {1, 2}), "");
  const auto notices = issue(eleven());
  ASSERT_EQ(notices.size(), 11u);
  for (auto* n : all())
    EXPECT_TRUE(eventually([&] { return holds_all(*n, notices); }, 120s, 250ms)) << held_by(*n, notices) << said_all();
  // The large one crossed into each cut-off member once, from the members it reaches:
  // twice would be 2,000,000 bytes.
  for (std::size_t i : {2u, 3u}) {
    const auto took = counted(i);
    const std::string name = all()[i]->name;
    RecordProperty(name + "_took_bytes", std::to_string(took));
    EXPECT_GT(took, 1'000'000) << name;
    EXPECT_LT(took, 1'600'000) << name << " took in " << took << " bytes from the members it reaches" << said_all();
  }
}

// D, cut off from the writer A and from C, hears of the notices only from B, whose push
// lists them, and asks B for them; B's brain then holds still, its daemon keeping the
// connection, so the ask is never answered. Once the way to C is open again C lists them
// too, and D asks C once its ask of B passed its bound: it gets them while B stays
// connected on the same connection, rather than waiting on B for as long as that
// connection stands.
TEST_F(RelayedFour, AnAskOfAListerThatNeverAnswersIsAskedOfAnotherWithinItsBound) {
  // B pushes notices every 20 s, and nothing else unless it has news: what D asks of it
  // would come on B's next push, long after the one that lists the notices to D.
  std::ofstream(b_.home / "daemon.json")
      << R"({"relay": "disabled", "registry_pump_period_ms": 3600000, "sync_pull_period_ms": 3600000,)"
         R"( "notif_pump_period_ms": 20000})";
  ASSERT_NO_FATAL_FAILURE(four_members());
  ASSERT_NO_FATAL_FAILURE(all_connected(all()));
  // A first notice of B's own, held by all: B's push to D has nothing left to tell.
  const auto first = notify_on(b_, "before the cut");
  ASSERT_FALSE(first.empty()) << said_all();
  for (auto* n : all())
    ASSERT_TRUE(eventually([&] { return notices_on(*n).contains(first); }, 90s, 250ms)) << n->name << said_all();
  ASSERT_NO_FATAL_FAILURE(cut(3, {0, 2}));
  for (auto* p : {&a_, &c_})
    ASSERT_TRUE(eventually([&] { return !pump_connected(d_, *p) && !pump_connected(*p, d_); }, 120s, 250ms))
        << p->name << said_all();

  // Only B reaches D now, and B sends it a stream only when it has something to tell:
  // the next that comes is B's push listing the notices (B took them from their writer,
  // which sends them to each member it reaches). D asks B for what it lists, and B's
  // brain holds still before its next push.
  const auto before = arrivals(d_, 0, 0ms);
  ASSERT_TRUE(before) << said_all();
  const auto notices = issue({"first to be asked for", "second to be asked for", "third to be asked for"});
  ASSERT_EQ(notices.size(), 3u);
  std::optional<std::uint64_t> came;
  ASSERT_TRUE(eventually([&] { return (came = arrivals(d_, *before, 5000ms)) && *came > *before; }, 120s, 0ms))
      << said_all();
  ASSERT_NO_FATAL_FAILURE(hold_brain_still(b_));
  // What D sends B from now on waits at B's broker, on the connection that stands.
  std::optional<std::uint64_t> conn;
  ASSERT_TRUE(eventually([&] { return (conn = conn_of_latest_from(b_, d_)).has_value(); }, 60s, 100ms))
      << said_all();
  ASSERT_TRUE(holds_none(d_, notices)) << held_by(d_, notices) << said_all();

  ASSERT_EQ(ns_.drop_frames_from(3, {0}), "") << said_all();
  ASSERT_EQ(ns_.drop_frames_from(2, {}), "") << said_all();
  ASSERT_TRUE(eventually([&] { return pump_connected(d_, c_); }, 180s, 250ms)) << said_all();
  // Within the ask's bound (B never answered, so its least) and two of C's rounds more.
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(qel::brain::notif::kAskBoundMin) + 120s;
  EXPECT_TRUE(eventually([&] { return holds_all(d_, notices); }, bound, 250ms)) << held_by(d_, notices) << said_all();
  // It was the bound, not B going: D's pump holds B connected still, on the connection
  // that stood as B's brain stopped.
  EXPECT_TRUE(pump_connected(d_, b_)) << said_all();
  EXPECT_EQ(conn_of_latest_from(b_, d_), conn) << said_all();
}

TEST_F(RelayedFour, AMemberOfAnOlderBuildCutOffFromTheWriterGetsEveryNoticeWhole) {
  const char* older = std::getenv("QEL_TEST_OLDER_QEL");
  if (!older || !*older) GTEST_SKIP() << "QEL_TEST_OLDER_QEL names no older build of qel";
  ASSERT_NO_FATAL_FAILURE(four_members());
  ASSERT_EQ(run(c_, {"node", "stop"}).code, 0) << said_all();
  c_.program = older;
  ASSERT_EQ(run(c_, {"node", "start"}).code, 0) << said_all();
  c_.program.clear();
  // C's pump is of its build: the others' say they reach it.
  ASSERT_NO_FATAL_FAILURE(all_connected({&a_, &b_, &d_}));
  ASSERT_NO_FATAL_FAILURE(first_notice_held());
  ASSERT_NO_FATAL_FAILURE(cut(0, {2, 3}));
  const auto notices = issue(eleven());
  ASSERT_EQ(notices.size(), 11u);
  for (auto* n : all())
    EXPECT_TRUE(eventually([&] { return holds_all(*n, notices); }, 120s, 250ms)) << held_by(*n, notices) << said_all();
}

// A member cut off from the writer, beside a member of this build and one of an older
// build that both hold the notices: the older one lists them but never answers an ask,
// so the cut-off member gets them from the member of this build and does not wait on
// the older one for good. On the mesh's own periods, as a subnet runs.
TEST_F(RelayedFour, AMemberCutOffFromTheWriterGetsEveryNoticeBesideAnOlderMemberThatListsThem) {
  const auto older = older_qel("QEL_TEST_OLDER_QEL");
  if (older.empty()) GTEST_SKIP() << "QEL_TEST_OLDER_QEL names no older build of qel";
  for (auto* n : all()) std::ofstream(n->home / "daemon.json") << R"({"relay": "disabled"})";
  ASSERT_NO_FATAL_FAILURE(two_members());
  c_.program = older;
  ASSERT_NO_FATAL_FAILURE(joins_by_code_of(c_, a_, {&a_, &b_}, 3));
  ASSERT_NO_FATAL_FAILURE(joins_by_code_of(d_, a_, {&a_, &b_, &d_}, 4));
  ASSERT_NO_FATAL_FAILURE(all_connected({&a_, &b_, &d_}));
  ASSERT_NO_FATAL_FAILURE(first_notice_held());
  ASSERT_NO_FATAL_FAILURE(cut(0, {3}));
  const auto notices = issue(eleven());
  ASSERT_EQ(notices.size(), 11u);
  for (auto* n : {&b_, &c_})
    ASSERT_TRUE(eventually([&] { return holds_all(*n, notices); }, 60s, 250ms)) << held_by(*n, notices) << said_all();
  EXPECT_TRUE(eventually([&] { return holds_all(d_, notices); }, 60s, 250ms)) << held_by(d_, notices) << said_all();
}

// Two members that joined on older builds with their own binaries (C and D), cut off
// from the writer beside two members of this build (B and E): each gets every notice,
// and the large one crosses from the members of this build into each once (twice,
// from both, would be 2,000,000 bytes), whatever the older members pass between them.
TEST_F(RelayedFive, MembersOfOlderBuildsCutOffFromTheWriterGetEveryNoticeOnce) {
  const auto older = older_qel("QEL_TEST_OLDER_QEL"), oldest = older_qel("QEL_TEST_OLDER_QEL_2");
  if (older.empty() || oldest.empty())
    GTEST_SKIP() << "QEL_TEST_OLDER_QEL and QEL_TEST_OLDER_QEL_2 do not both name an older build of qel";
  ASSERT_NO_FATAL_FAILURE(two_members());
  c_.program = older;
  ASSERT_NO_FATAL_FAILURE(joins_by_code_of(c_, a_, {&a_, &b_}, 3));
  d_.program = oldest;
  ASSERT_NO_FATAL_FAILURE(joins_by_code_of(d_, a_, {&a_, &b_}, 4));
  ASSERT_NO_FATAL_FAILURE(joins_by_code_of(e_, a_, {&a_, &b_, &e_}, 5));
  ASSERT_NO_FATAL_FAILURE(all_connected({&a_, &b_, &e_}));
  ASSERT_NO_FATAL_FAILURE(first_notice_held());
  ASSERT_NO_FATAL_FAILURE(cut(0, {2, 3}));
  ASSERT_EQ(count_from(2, {1, 4}), "");
  ASSERT_EQ(count_from(3, {1, 4}), "");
  const auto notices = issue(eleven());
  ASSERT_EQ(notices.size(), 11u);
  for (auto* n : all())
    EXPECT_TRUE(eventually([&] { return holds_all(*n, notices); }, 60s, 250ms)) << held_by(*n, notices) << said_all();
  for (std::size_t i : {2u, 3u}) {
    const auto took = counted(i);
    const std::string name = all()[i]->name;
    RecordProperty(name + "_took_bytes_from_this_build", std::to_string(took));
    EXPECT_LT(took, 1'600'000) << name << " took in " << took << " bytes from B and E" << said_all();
  }
}

}  // namespace relayed_notices_test
