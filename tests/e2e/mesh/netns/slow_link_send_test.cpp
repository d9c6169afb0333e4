// Bodies whose record on the wire is several times their length, sent from A to beta on
// B with A's way out held to a slow rate by a token bucket: each send takes far longer
// than one operation's bound, still ends SENT(WAN), and the message waits in beta's
// spool once, byte for byte; B holds none of the streams afterwards. Fifty such sends at
// once from a machine kept busy by loops on every core lose none of them, and each says
// what became of it.
//
// Makes the namespaces with ip(8) and shapes A's link with tc(8); skipped without the
// rights to.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/mesh/netns/heavy_bodies.hpp"
#include "e2e/mesh/netns/held_on_node.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"
#include "platform/proc/process.hpp"
#include "wire/mesh/cross_node.hpp"

namespace slow_link_send_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;

using qel::e2e::json_document;
using qel::e2e::quotes;

// 999,999 bytes of U+0001: each is six bytes on the wire.
std::string controls() { return std::string(999999, '\x01'); }

// Busy loops on the machine, twice as many as it has cores, ended with the object.
class BusyLoops {
 public:
  BusyLoops() {
    const auto n = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      qel::platform::SpawnOptions o;
      o.program = "sh";
      o.args = {"-c", "while :; do :; done"};
      o.die_with_parent = true;
      o.null_stdio = true;
      auto c = qel::platform::spawn(o);
      if (c) loops_.push_back(std::move(*c));
    }
  }
  ~BusyLoops() {
    for (auto& c : loops_) {
      (void)c.signal(SIGKILL);
      (void)c.wait();
    }
  }
  std::size_t size() const { return loops_.size(); }

 private:
  std::vector<qel::platform::ChildProcess> loops_;
};

class SlowLinkNetns : public qel::e2e::TwoMachinesNetns {
 protected:
  std::string beta() const { return "beta@" + b_.id.substr(0, 12); }

  std::vector<std::string> bodies_on_b() { return qel::e2e::spooled_bodies(b_, "beta"); }
  long copies_on_b(const std::string& body) { return qel::e2e::spooled_copies(b_, "beta", body); }
  long b_streams_from_a() { return qel::e2e::streams_from(b_, a_.id); }

  // Each body sent in turn arrives once; B lets go of every stream afterwards.
  void each_arrives_once(const std::map<std::string, std::string>& bodies) {
    for (const auto& [name, body] : bodies) {
      auto sent = run(a_, {"send", beta()}, body, 280s);
      EXPECT_EQ(sent.code, 0) << name << "\n" << sent.err << said();
      EXPECT_TRUE(has(sent.err, "SENT(WAN):")) << name << "\n" << sent.err;
      EXPECT_EQ(copies_on_b(body), 1) << name << said();
    }
    EXPECT_EQ(bodies_on_b().size(), bodies.size()) << said();
    EXPECT_TRUE(eventually([&] { return b_streams_from_a() == 0; }, 60s, 100ms)) << said();
  }
};

TEST_F(SlowLinkNetns, AtTwoMegabitsEachHeavyBodyArrivesOnce) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  ASSERT_EQ(shape_a("2mbit"), "");
  each_arrives_once({{"1 MiB of quotes", quotes()},
                     {"999,999 bytes of U+0001", controls()},
                     {"a pretty-printed JSON document of 1,000,000 bytes", json_document()}});
}

TEST_F(SlowLinkNetns, AtHalfAMegabitAJsonDocumentArrivesOnce) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  ASSERT_EQ(shape_a("512kbit"), "");
  each_arrives_once({{"a pretty-printed JSON document of 1,000,000 bytes", json_document()}});
}

TEST_F(SlowLinkNetns, AtHalfAMegabitAMebibyteOfQuotesArrivesOnce) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  ASSERT_EQ(shape_a("512kbit"), "");
  each_arrives_once({{"1 MiB of quotes", quotes()}});
}

// How long a whole `qel send` of a heavy body (1 MiB of quotes, about 6.3 MB on the wire)
// and of a plain one of 1,000,000 bytes take, unshaped and then at 2 Mbit/s, in one run:
// kept as the test's properties (ms), for the bench notes; each still arrives once.
TEST_F(SlowLinkNetns, SendTimesOfAHeavyAndAPlainBodyUnshapedAndAtTwoMegabits) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  const std::string plain = "p" + std::string(999998, 'b') + "q";
  std::size_t n = 0;
  auto timed = [&](const std::string& name, std::string body) {
    body.replace(0, 1, std::to_string(n++));
    const auto t0 = std::chrono::steady_clock::now();
    auto sent = run(a_, {"send", beta()}, body, 280s);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_TRUE(has(sent.err, "SENT(WAN):")) << name << "\n" << sent.err << said();
    EXPECT_EQ(copies_on_b(body), 1) << name << said();
    RecordProperty(name + "_ms", std::to_string(ms.count()));
    std::printf("%s: %lld ms\n", name.c_str(), static_cast<long long>(ms.count()));
  };
  timed("unshaped_plain", plain);
  timed("unshaped_heavy", quotes());
  ASSERT_EQ(shape_a("2mbit"), "");
  timed("two_mbit_plain", plain);
  timed("two_mbit_heavy", quotes());
}

// Each send's body told apart from the others by its first bytes.
std::string tagged(std::string body, int i) {
  const auto tag = "#" + std::to_string(i) + " ";
  body.replace(0, tag.size(), tag);
  return body;
}

TEST_F(SlowLinkNetns, FiftyHeavySendsAtOnceOnABusyMachineAllArriveOnce) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  const std::vector<std::string> kinds = {quotes(), controls(), json_document()};
  std::vector<std::string> bodies;
  for (int i = 0; i < 50; ++i) bodies.push_back(tagged(kinds[static_cast<std::size_t>(i) % kinds.size()], i));
  std::vector<qel::e2e::Ran> ends(bodies.size());
  {
    BusyLoops busy;
    ASSERT_GT(busy.size(), 0u);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < bodies.size(); ++i)
      senders.emplace_back([&, i] { ends[i] = run(a_, {"send", beta()}, bodies[i], 280s); });
    for (auto& t : senders) t.join();
  }
  // None is lost, and every verdict is true of B's spool: a send said SENT(WAN), or, when
  // B was too busy to answer within the reply budget, that delivery is not confirmed and
  // it may still arrive; either way its body comes to be there once.
  std::size_t unconfirmed = 0;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const bool sent = ends[i].code == 0 && has(ends[i].err, "SENT(WAN):");
    const bool pending =
        ends[i].code != 0 && has(ends[i].err, "delivery is NOT confirmed: it may still arrive there");
    unconfirmed += pending ? 1 : 0;
    EXPECT_TRUE(sent || pending) << "send " << i << ": " << ends[i].err << ends[i].trouble;
    EXPECT_TRUE(eventually([&] { return copies_on_b(bodies[i]) >= 1; }, 60s, 200ms))
        << "send " << i << " said: " << ends[i].err;
    EXPECT_EQ(copies_on_b(bodies[i]), 1) << "send " << i << " said: " << ends[i].err;
  }
  RecordProperty("not_confirmed", std::to_string(unconfirmed));
  EXPECT_EQ(bodies_on_b().size(), bodies.size());
  EXPECT_TRUE(eventually([&] { return b_streams_from_a() == 0; }, 60s, 100ms)) << said();
}

}  // namespace slow_link_send_test
