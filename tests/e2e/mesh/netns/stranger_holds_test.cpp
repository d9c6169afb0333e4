// No stranger holds a member: machines in network namespaces of their own, A and B
// members of lab, and a host that is no member on three more addresses of the network.
// The host opens more handshakes on A than A has seats (96, a ClientHello of a real
// dial each, its Retry answered), then sends each an Initial PING of its own every 4 s
// (a fresh packet number each) and never its Handshake flight; a seat A let go dials
// afresh. It keeps on for 5 minutes (QEL_STRANGER_HOLD_S sets the hold). B restarts
// meanwhile: within 60 s A and B are connected again and a send each way goes, and the
// sends go again each time the host has opened its seats afresh, for as long as it keeps
// on. A says so in its log once, not per packet.
//
// Makes the namespaces with ip(8); skipped without the rights to.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/mesh/netns/machines_netns.hpp"
#include "support/stranger.hpp"

namespace stranger_holds_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
using Clock = std::chrono::steady_clock;

class StrangerBesideTwoNetns : public qel::e2e::TwoMachinesNetns {
 protected:
  int machines() const override { return 5; }

  // A's QUIC socket on the link, "10.77.0.1:<port>".
  std::string a_socket() {
    auto addr = a_on_link();
    if (!addr) return "";
    for (const auto& t : addr->get().value("addrs", nlohmann::ordered_json::array()))
      if (t.contains("Ip")) return t["Ip"].get<std::string>();
    return "";
  }

  // One send from `from` to `ep` on `to`: its words when it did not say SENT(WAN).
  std::string send_fails(const Node& from, const Node& to, const std::string& ep, const std::string& body) {
    auto sent = run(from, {"send", ep + "@" + to.id.substr(0, 12)}, body);
    const auto words = sent.out + sent.err;
    return sent.code == 0 && has(words, "SENT(WAN):") ? "" : words.empty() ? "exit " + std::to_string(sent.code) : words;
  }

  static std::chrono::seconds hold() {
    const char* s = std::getenv("QEL_STRANGER_HOLD_S");
    return std::chrono::seconds(s ? std::atoi(s) : 300);
  }
};

TEST_F(StrangerBesideTwoNetns, AMemberRestartedWhileAStrangerHoldsTheOthersHandshakesIsBackWithinAMinute) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  ASSERT_EQ(run(a_, {"endpoint", "create", "alpha"}).code, 0) << said();
  const auto target = a_socket();
  ASSERT_FALSE(target.empty()) << said();

  qel::test::Stranger::Options o;
  o.target = target;
  for (std::size_t i = 2; i < 5; ++i) o.from.push_back({ns_.names[i], "10.77.0." + std::to_string(i + 1)});
  o.seats = 96;
  qel::test::Stranger stranger(o);
  ASSERT_TRUE(stranger.ok()) << "the stranger's sockets could not be made";
  const auto began = Clock::now();
  // It holds what it can of A's handshakes: A turns callers away.
  ASSERT_TRUE(eventually([&] { return has(a_.log(), "QUIC_ADMISSION_ON:"); }, 60s, 500ms)) << said();
  std::printf("the stranger's handshakes A answered: %zu\n", stranger.answered());

  ASSERT_EQ(run(b_, {"node", "stop"}).code, 0) << said();
  ASSERT_TRUE(eventually([&] { return b_row(a_).starts_with("offline"); }, 90s, 500ms)) << said();
  ASSERT_EQ(run(b_, {"node", "start"}).code, 0) << said();
  const auto t0 = Clock::now();
  std::string row;
  const bool back = eventually([&] { return (row = b_row(a_)).starts_with("online"); }, 60s, 500ms);
  ASSERT_TRUE(back) << "A lists B as '" << row << "' while the stranger keeps on" << said();
  // A send each way, all within the minute.
  std::string a_to_b, b_to_a;
  ASSERT_TRUE(eventually([&] {
    a_to_b = send_fails(a_, b_, "beta", "A to B after B's restart");
    b_to_a = a_to_b.empty() ? send_fails(b_, a_, "alpha", "B to A after B's restart") : "not tried";
    return a_to_b.empty() && b_to_a.empty();
  }, std::chrono::duration_cast<std::chrono::milliseconds>(60s - (Clock::now() - t0)), 1s))
      << "A to B: " << a_to_b << "\nB to A: " << b_to_a << said();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0);
  RecordProperty("back_and_sent_s", std::to_string(took.count()));
  if (std::getenv("QEL_STRANGER_SAY")) std::printf("--- A\n%s--- B\n%s", a_.log().c_str(), b_.log().c_str());

  // For as long as the host keeps on, the sends go: a round each time it has opened as
  // many handshakes afresh as it has seats, and pinged what A held of them meanwhile.
  // The last round goes once the hold is over, the host still on.
  int rounds = 0;
  const auto pings_before = stranger.pings();
  for (;;) {
    const auto tag = " " + std::to_string(rounds++);
    EXPECT_EQ(send_fails(a_, b_, "beta", "A to B" + tag), "") << said();
    EXPECT_EQ(send_fails(b_, a_, "alpha", "B to A" + tag), "") << said();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hold() - (Clock::now() - began));
    if (HasFailure() || left <= 0ms) break;
    const auto dials = stranger.dials(), pings = stranger.pings();
    (void)eventually([&] {
      return (stranger.dials() >= dials + static_cast<std::uint64_t>(o.seats) && stranger.pings() > pings) ||
             Clock::now() - began >= hold();
    }, left + 1s, 250ms);
  }
  EXPECT_GT(stranger.pings(), pings_before) << "the host kept on";
  std::printf("the stranger dialled %llu times and sent %llu Initial PINGs\n",
              static_cast<unsigned long long>(stranger.dials()), static_cast<unsigned long long>(stranger.pings()));
  std::printf("back and a send each way %lld s after B's restart; %d rounds of sends in a hold of %lld s\n",
              static_cast<long long>(took.count()), rounds, static_cast<long long>(hold().count()));
  stranger.stop();
  // Said once when it began, not per packet: a line for each time it engaged at most.
  const auto log = a_.log();
  std::size_t on = 0;
  for (auto at = log.find("QUIC_ADMISSION_ON:"); at != std::string::npos; at = log.find("QUIC_ADMISSION_ON:", at + 1))
    ++on;
  EXPECT_GE(on, 1u);
  EXPECT_LE(on, 3u) << log;
}

}  // namespace stranger_holds_test
