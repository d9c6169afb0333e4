// A message to a member behind a thin link, beside the other members' pushes to it: four
// machines in network namespaces, one notice of the notice bound held by all four, and
// B's link held to 256 kbit/s both ways. B's daemon starts again with its notices gone,
// so that A, C and D each push it the whole set anew; while those pushes are on their
// way A sends beta on B a pretty-printed JSON document of 1,000,000 bytes and then 1 MiB
// of quotes (about 6.3 MB on the wire). Each arrives once, its send saying SENT(WAN), or
// that the peer was silent and then arriving; the whole set reaches B too. How long each
// send took, the bytes B's link took in (and A's sent) meanwhile and the link's own time
// for them are kept as the test's properties, for the bench notes.
//
// Makes the namespaces with ip(8) and shapes B's link with tc(8); skipped without the
// rights to.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "client/notif/notif_post.hpp"
#include "e2e/mesh/netns/heavy_bodies.hpp"
#include "e2e/mesh/netns/held_on_node.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"

namespace thin_link_members_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;

using qel::e2e::json_document;
using qel::e2e::quotes;

class ThinLinkMembersNetns : public qel::e2e::FourMachinesNetns {
 protected:
  void SetUp() override {
    FourMachinesNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (auto* n : all())
      std::ofstream(n->home / "daemon.json")
          << R"({"relay": "disabled", "registry_pump_period_ms": 1000, "notif_pump_period_ms": 500})";
  }

  std::string beta() const { return "beta@" + b_.id.substr(0, 12); }

  bool holds_notice(const Node& n) {
    const auto on = notices_on(n);
    auto row = on.find(notice_id_);
    return row != on.end() && row->second.body == notice_;
  }

  // One send from A to beta, timed: it arrives once, saying SENT(WAN), or that B was
  // silent and then arriving. Its time, the bytes B's link took in meanwhile and the
  // link's own time for them are kept as properties named after `name`.
  void send_arrives_once(const std::string& name, const std::string& body) {
    const auto before = link_bytes(b_, "rx"), a_before = link_bytes(a_, "tx");
    const auto t0 = std::chrono::steady_clock::now();
    auto sent = run(a_, {"send", beta()}, body, 600s);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    const auto carried = link_bytes(b_, "rx") - before, a_sent = link_bytes(a_, "tx") - a_before;
    const bool done = sent.code == 0 && has(sent.err, "SENT(WAN):");
    const bool silent = has(sent.err, "WAN_PEER_SILENT:");
    EXPECT_TRUE(done || silent) << name << "\n" << sent.err << sent.trouble << said_all();
    if (silent) {
      EXPECT_TRUE(eventually([&] { return qel::e2e::spooled_copies(b_, "beta", body) >= 1; }, 120s, 250ms))
          << name;
    }
    EXPECT_EQ(qel::e2e::spooled_copies(b_, "beta", body), 1) << name << said_all();
    const double link_ms = static_cast<double>(carried) * 8.0 / 256.0;
    RecordProperty(name + "_ms", std::to_string(ms.count()));
    RecordProperty(name + "_b_link_bytes", std::to_string(carried));
    RecordProperty(name + "_link_ms", std::to_string(static_cast<long long>(link_ms)));
    RecordProperty(name + "_a_link_bytes", std::to_string(a_sent));
    std::printf("%s: %s, %lld ms, B's link took in %lld bytes meanwhile, A's sent %lld (link time %.0f ms, ratio %.2f)\n",
                name.c_str(), sent.err.substr(0, sent.err.find(':')).c_str(), static_cast<long long>(ms.count()), carried,
                a_sent, link_ms, static_cast<double>(ms.count()) / link_ms);
  }

  std::string notice_, notice_id_;
};

TEST_F(ThinLinkMembersNetns, MessagesToAMemberBehind256KbitArriveBesideTheOtherMembersPushes) {
  ASSERT_NO_FATAL_FAILURE(four_members());
  ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said_all();
  ASSERT_TRUE(lists(a_, b_, "beta")) << said_all();
  notice_ = "notice at the bound ";
  notice_ += std::string(qel::client::notif::kNoticeBodyMax - notice_.size() - 1, 'q') + "z";
  notice_id_ = notify_on_a(notice_);
  ASSERT_FALSE(notice_id_.empty()) << said_all();
  for (auto* n : all()) ASSERT_TRUE(eventually([&] { return holds_notice(*n); }, 180s, 250ms)) << n->name << said_all();

  ASSERT_EQ(shape(b_, "256kbit"), "") << said_all();
  ASSERT_NO_FATAL_FAILURE(restart_afresh(b_, {&a_, &c_, &d_}));
  // The pushes are on their way: C's and D's streams are arriving at B, and none of the
  // whole set has reached it yet.
  ASSERT_TRUE(eventually([&] {
    return qel::e2e::streams_from(b_, c_.id) > 0 && qel::e2e::streams_from(b_, d_.id) > 0;
  }, 120s, 100ms)) << said_all();
  ASSERT_FALSE(holds_notice(b_)) << said_all();

  send_arrives_once("json_document", json_document());
  send_arrives_once("quotes", quotes());
  EXPECT_EQ(qel::e2e::spooled_bodies(b_, "beta").size(), 2u) << said_all();
  // The whole set reached B too.
  EXPECT_TRUE(eventually([&] { return holds_notice(b_); }, 300s, 500ms)) << said_all();
}

}  // namespace thin_link_members_test
