// A message whose record is cut at the sender before all of it went out, over a link
// held to 256 kbit/s (a 1,000,000-byte JSON document takes about a minute there): its
// daemon killed, or its link dropped, mid-record. The command says nothing was delivered,
// never that it may have reached B, and B keeps nothing of it. A command killed
// mid-record leaves B nothing either. An older daemon (QEL_TEST_OLDER_QEL names its build)
// never tells when all of a record went out: one killed mid-record leaves the command
// saying the message may have reached B.
//
// Makes the namespaces with ip(8) and shapes A's link with tc(8); skipped without the
// rights to.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "e2e/mesh/netns/heavy_bodies.hpp"
#include "e2e/mesh/netns/held_on_node.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"
#include "support/files.hpp"

namespace cut_record_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;

using qel::e2e::json_document;

class CutRecordNetns : public qel::e2e::TwoMachinesNetns {
 protected:
  std::string beta() const { return "beta@" + b_.id.substr(0, 12); }

  pid_t a_daemon() const {
    const std::string text = qel::test::slurp(a_.home / "daemon.pid");
    return text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
  }
  // Bytes A's link has sent so far; -1 when it cannot be read.
  long long a_sent_bytes() { return link_bytes(a_, "tx"); }
  // `qel send beta@...` on A with `body` on its standard input, left running.
  std::optional<qel::platform::ChildProcess> start_send(const std::string& body) {
    const auto path = a_.home / "body.txt";
    qel::test::put(path, body);
    auto o = a_.command({"send", beta()});
    qel::platform::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    o.stdin_fd = in.get();
    o.null_stdio = true;
    auto child = qel::platform::spawn(o);
    if (!child) return std::nullopt;
    return std::move(*child);
  }
  std::string link(const char* state) {
    qel::platform::SpawnOptions o;
    o.program = qel::test::tool("ip");
    o.args = {"netns", "exec", ns_.a, qel::test::tool("ip"), "link", "set", "dev", ns_.veths[0], state};
    auto r = qel::e2e::run_child(o, {std::nullopt, true, true}, std::chrono::seconds(20));
    return r.code == 0 ? "" : "ip: " + r.err + r.trouble;
  }
};

TEST_F(CutRecordNetns, ARecordCutAtTheSenderIsSaidNotDeliveredAndBKeepsNothing) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  ASSERT_EQ(shape_a("256kbit"), "");
  struct Road {
    std::string name;
    std::function<void()> cut;
    std::function<void()> after;
  };
  const std::vector<Road> roads{
      {"A's daemon killed mid-record", [&] { ::kill(a_daemon(), SIGKILL); },
       [&] { EXPECT_EQ(run(a_, {"node", "start"}).code, 0) << said(); }},
      {"A's link dropped mid-record", [&] { ASSERT_EQ(link("down"), ""); },
       [&] {
         ASSERT_EQ(link("up"), "");
         ASSERT_EQ(shape_a("256kbit"), "");
       }},
  };
  int tag = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const auto body = json_document(++tag);
    qel::e2e::Ran sent;
    const auto before = a_sent_bytes();
    std::thread sender([&] { sent = run(a_, {"send", beta()}, body, 280s); });
    // A fifth of it went out: far from all of it (a stream of the pump's is no sign).
    const bool writing = eventually([&] { return a_sent_bytes() - before > 400000; }, 120s, 20ms);
    if (writing) road.cut();
    sender.join();
    ASSERT_TRUE(writing) << said();
    EXPECT_NE(sent.code, 0) << sent.err;
    EXPECT_TRUE(has(sent.err, "nothing was delivered")) << sent.err;
    EXPECT_FALSE(has(sent.err, "may have reached")) << sent.err;
    EXPECT_FALSE(has(sent.err, "SENT(WAN)")) << sent.err;
    road.after();
    // B lets go of what it had of the stream and keeps none of it.
    EXPECT_TRUE(eventually([&] { return qel::e2e::streams_from(b_, a_.id) == 0; }, 120s, 100ms)) << said();
    EXPECT_EQ(qel::e2e::spooled_copies(b_, "beta", body), 0) << said();
  }
}

// The command that asked for the message killed mid-record, its daemon still up: B keeps
// nothing of it (what its sender left is cut, not sent on for it).
TEST_F(CutRecordNetns, ASendWhoseCommandIsKilledMidRecordLeavesBNothing) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  ASSERT_EQ(shape_a("256kbit"), "");
  const auto body = json_document(7);
  const auto before = a_sent_bytes();
  auto sender = start_send(body);
  ASSERT_TRUE(sender) << said();
  // A fifth of it went out: far from all of it.
  const bool writing = eventually([&] { return a_sent_bytes() - before > 400000; }, 120s, 20ms);
  (void)sender->signal(SIGKILL);
  (void)sender->wait();
  ASSERT_TRUE(writing) << said();
  EXPECT_TRUE(eventually([&] { return qel::e2e::streams_from(b_, a_.id) == 0; }, 150s, 100ms)) << said();
  EXPECT_EQ(qel::e2e::spooled_copies(b_, "beta", body), 0) << said();
}

// A's daemon of an older build, which never tells when all of a record went out, killed
// mid-record: the command cannot tell how far the record went, so it says the message may
// have reached B, never that nothing was delivered. (B keeps nothing of this one.)
TEST_F(CutRecordNetns, AnOlderDaemonKilledMidRecordIsSaidToHaveMaybeDeliveredIt) {
  const char* older = std::getenv("QEL_TEST_OLDER_QEL");
  if (!older || !*older) GTEST_SKIP() << "QEL_TEST_OLDER_QEL names no older build of qel";
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  ASSERT_EQ(run(a_, {"node", "stop"}).code, 0) << said();
  a_.program = older;
  ASSERT_EQ(run(a_, {"node", "start"}).code, 0) << said();
  a_.program.clear();
  ASSERT_TRUE(a_sees("beta")) << said();
  ASSERT_EQ(shape_a("256kbit"), "");
  const auto body = json_document(9);
  const auto before = a_sent_bytes();
  qel::e2e::Ran sent;
  std::thread sender([&] { sent = run(a_, {"send", beta()}, body, 280s); });
  const bool writing = eventually([&] { return a_sent_bytes() - before > 400000; }, 120s, 20ms);
  if (writing) ::kill(a_daemon(), SIGKILL);
  sender.join();
  ASSERT_TRUE(writing) << said();
  EXPECT_NE(sent.code, 0) << sent.err;
  EXPECT_TRUE(has(sent.err, "may have reached")) << sent.err;
  EXPECT_FALSE(has(sent.err, "nothing was delivered")) << sent.err;
  EXPECT_FALSE(has(sent.err, "SENT(WAN)")) << sent.err;
  EXPECT_TRUE(eventually([&] { return qel::e2e::streams_from(b_, a_.id) == 0; }, 150s, 100ms)) << said();
  EXPECT_EQ(qel::e2e::spooled_copies(b_, "beta", body), 0) << said();
}

// The same document sent whole: it arrives once, SENT(WAN). How long the send took against
// the link's own time for what went out on it (bytes on the wire over the rate) is kept
// as the test's properties, for the bench notes.
TEST_F(CutRecordNetns, AtAQuarterMegabitAJsonDocumentArrivesOnce) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  ASSERT_EQ(shape_a("256kbit"), "");
  const auto body = json_document(0);
  const auto before = a_sent_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  auto sent = run(a_, {"send", beta()}, body, 280s);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  const auto wire = a_sent_bytes() - before;
  EXPECT_EQ(sent.code, 0) << sent.err << said();
  EXPECT_TRUE(has(sent.err, "SENT(WAN):")) << sent.err;
  EXPECT_EQ(qel::e2e::spooled_copies(b_, "beta", body), 1) << said();
  const double link_ms = static_cast<double>(wire) * 8.0 / 256.0;
  RecordProperty("send_ms", std::to_string(ms.count()));
  RecordProperty("wire_bytes", std::to_string(wire));
  std::printf("send %lld ms, %lld bytes on the wire, link time %.0f ms, ratio %.2f\n",
              static_cast<long long>(ms.count()), wire, link_ms, static_cast<double>(ms.count()) / link_ms);
}

}  // namespace cut_record_test
