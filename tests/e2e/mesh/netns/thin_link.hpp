// Four members in network namespaces, a notice of the notice bound written on each of A,
// C and D and held by all four, and beta made on B and listed on A: what a thin link to
// B carries beside the other members' pushes of their notices, once B's daemon starts
// again with its notices gone (each writer sends its own whole; the others list it).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "client/notif/notif_post.hpp"
#include "e2e/mesh/netns/held_on_node.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"

namespace qel::e2e {

class ThinLinkNetns : public FourMachinesNetns {
 protected:
  void SetUp() override {
    FourMachinesNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (auto* n : all())
      std::ofstream(n->home / "daemon.json")
          << R"({"relay": "disabled", "registry_pump_period_ms": 1000, "notif_pump_period_ms": 500})";
  }

  std::string beta() const { return "beta@" + b_.id.substr(0, 12); }

  // Whether `n` holds every one of the notices.
  bool holds_notice(const Node& n) {
    const auto on = notices_on(n);
    for (const auto& [id, body] : notices_) {
      auto row = on.find(id);
      if (row == on.end() || row->second.body != body) return false;
    }
    return true;
  }

  // The four members, beta on B listed on A, and a notice at the bound from each of A, C
  // and D held by all.
  void notice_held_by_all() {
    ASSERT_NO_FATAL_FAILURE(four_members());
    ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said_all();
    ASSERT_TRUE(lists(a_, b_, "beta")) << said_all();
    for (const auto* writer : {&a_, &c_, &d_}) {
      std::string body = "notice at the bound from " + writer->name + " ";
      body += std::string(client::notif::kNoticeBodyMax - body.size() - 1, 'q') + "z";
      const auto id = notify_on(*writer, body);
      ASSERT_FALSE(id.empty()) << said_all();
      notices_.emplace(id, std::move(body));
    }
    for (auto* n : all()) ASSERT_TRUE(eventually([&] { return holds_notice(*n); }, 180s, 250ms)) << n->name << said_all();
  }

  // One send from A to beta, timed: it arrives once, saying SENT(WAN), or that B was
  // silent and then arriving. Its time, the bytes B's link took in meanwhile and the
  // link's own time for them at `kbit` kbit/s are kept as properties named after `name`.
  void send_arrives_once(const std::string& name, const std::string& body, double kbit = 256) {
    const auto before = link_bytes(b_, "rx"), a_before = link_bytes(a_, "tx");
    const auto t0 = std::chrono::steady_clock::now();
    auto sent = run(a_, {"send", beta()}, body, std::chrono::seconds(600));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    const auto carried = link_bytes(b_, "rx") - before, a_sent = link_bytes(a_, "tx") - a_before;
    const bool done = sent.code == 0 && has(sent.err, "SENT(WAN):");
    const bool silent = has(sent.err, "WAN_PEER_SILENT:");
    EXPECT_TRUE(done || silent) << name << "\n" << sent.err << sent.trouble << said_all();
    if (silent) {
      EXPECT_TRUE(eventually([&] { return spooled_copies(b_, "beta", body) >= 1; }, std::chrono::seconds(120),
                             std::chrono::milliseconds(250)))
          << name;
    }
    EXPECT_EQ(spooled_copies(b_, "beta", body), 1) << name << said_all();
    const double link_ms = static_cast<double>(carried) * 8.0 / kbit;
    RecordProperty(name + "_ms", std::to_string(ms.count()));
    RecordProperty(name + "_b_link_bytes", std::to_string(carried));
    RecordProperty(name + "_link_ms", std::to_string(static_cast<long long>(link_ms)));
    RecordProperty(name + "_a_link_bytes", std::to_string(a_sent));
    std::printf("%s: %s, %lld ms, B's link took in %lld bytes meanwhile, A's sent %lld (link time %.0f ms, ratio %.2f)\n",
                name.c_str(), sent.err.substr(0, sent.err.find(':')).c_str(), static_cast<long long>(ms.count()), carried,
                a_sent, link_ms, static_cast<double>(ms.count()) / link_ms);
  }

  std::map<std::string, std::string> notices_;  // id -> body
};

}  // namespace qel::e2e
