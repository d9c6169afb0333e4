// A message the listener took is never delivered again. The sender may miss the
// listener's answer (its wait ran out, or the listener died after handing the message
// on) and spool its copy; that copy is then kept out of the backlog, in whichever order
// the copy and the listener's record come. A listener that dies before it has handed
// a message on still loses nothing, and a text without a msg-id is never mistaken for
// another of the same text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/deliver.hpp"
#include "live/link.hpp"
#include "live/live_home.hpp"
#include "live/perch.hpp"
#include "platform/fd.hpp"
#include "proto/event.hpp"
#include "store/db/registry.hpp"
#include "store/db/spool.hpp"
#include "store/perch/perch.hpp"
#include "support/wait.hpp"

using namespace qel::live;
using namespace std::chrono_literals;
namespace spool = qel::store::spool;
namespace perch = qel::store::perch;

namespace {

constexpr const char* kId = "alpha";
constexpr const char* kSender = "ops:bob@n1";

std::string with_msg_id(const std::string& id, const std::string& body) {
  return qel::proto::event::write_event("msg", {{"from", kSender}, {"msg-id", id}}, body);
}

// Every message the endpoint's backlog still holds, as a ready perch brought up now
// (and one drain after it) hands them on.
std::vector<std::string> backlog_bodies() {
  make_perch(kId, false, "offline");
  std::vector<std::string> out;
  auto up = perch_bringup(kId, std::nullopt);
  EXPECT_TRUE(up) << up.error();
  if (!up) return out;
  for (auto& [sender, body] : up->take_backlog()) out.push_back(body);
  for (auto& [sender, body] : drain_backlog(*up)) out.push_back(body);
  confirm_backlog(*up);
  return out;
}

std::size_t waiting_rows() {
  auto rows = spool::list_undelivered(perch::endpoint_dir(kId));
  EXPECT_TRUE(rows);
  return rows ? rows->size() : 0;
}

// The sender's copy goes to the spool once its push came back untaken: before the
// listener's record is made, or after it.
enum class CopySpooled { BeforeTheRecord, AfterTheRecord };

TEST(TakenOnce, ACopySpooledByASenderThatMissedTheAnswerIsNotDeliveredAgain) {
  for (auto when : {CopySpooled::BeforeTheRecord, CopySpooled::AfterTheRecord}) {
    SCOPED_TRACE(when == CopySpooled::BeforeTheRecord ? "spooled before the record" : "spooled after the record");
    qel::test::TempHome home;
    const auto root = perch::vunery_dir();
    const auto dir = perch::endpoint_dir(kId);
    const std::string text = with_msg_id("AAAABBBB", "the one message");
    auto l = bind_perch_listener(kId, 30000);
    ASSERT_TRUE(l) << l.error();

    std::atomic<bool> push_done{false}, spooled{false}, served{false};
    bool pushed = true;
    std::thread sender([&] {
      // What local delivery does: the push, then the spool when it was not taken.
      pushed = push_frame(kId, kSender, text, root);
      push_done = true;
      if (when == CopySpooled::AfterTheRecord) (void)qel::test::wait_until([&] { return served.load(); }, 30s);
      EXPECT_TRUE(spool::enqueue(dir, kSender, text));
      spooled = true;
    });
    std::vector<std::string> handed;
    // The listener hands the message on, but is slower than the sender's wait.
    auto f = serve_perch(*l, [&](const Frame& fr) {
      handed.push_back(fr.body);
      auto& gate = when == CopySpooled::BeforeTheRecord ? spooled : push_done;
      return qel::test::wait_until([&] { return gate.load(); }, 30s);
    });
    served = true;
    sender.join();
    l->close();
    ASSERT_TRUE(f);
    EXPECT_FALSE(pushed) << "the sender heard the answer; nothing was tried";
    EXPECT_EQ(handed, std::vector<std::string>{text});
    EXPECT_EQ(backlog_bodies(), std::vector<std::string>{});
    EXPECT_EQ(waiting_rows(), 0u);
  }
}

// A listener reduced to what it does before it dies: it reads the frame, perhaps hands
// it on and records it, and is gone before it answers (its socket closes unanswered).
class DyingListener {
 public:
  explicit DyingListener(std::function<void(const Frame&)> before_death) {
    sock_ = qel::platform::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ok_ = sock_ && ::bind(sock_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          ::listen(sock_.get(), 8) == 0 && ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
          qel::store::registry::register_address(kId, "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)),
                                                 perch::vunery_dir())
              .has_value();
    if (!ok_) return;
    thread_ = std::thread([this, before_death = std::move(before_death)] {
      pollfd pfd{sock_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 30000) != 1) return;
      qel::platform::Fd conn(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      if (auto f = read_frame(conn.get())) before_death(*f);
    });
  }
  ~DyingListener() {
    if (thread_.joinable()) thread_.join();
    (void)qel::store::registry::remove(kId, perch::vunery_dir());
  }
  bool ok() const { return ok_; }

 private:
  qel::platform::Fd sock_;
  std::thread thread_;
  bool ok_ = false;
};

TEST(TakenOnce, AListenerThatDiesAroundItsAnswerLeavesEachMessageExactlyOnce) {
  struct Case {
    const char* name;
    bool handed_on;  // written out and recorded before it died
    std::string text;
  };
  const std::vector<Case> cases = {
      {"dies after the hand-on and the record", true, with_msg_id("CCCCDDDD", "taken, then the listener died")},
      {"dies before the hand-on", false, with_msg_id("EEEEFFFF", "never taken")},
      {"dies before the hand-on, a text without a msg-id", false, "plain words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qel::test::TempHome home;
    make_perch(kId, true);
    std::vector<std::string> handed;
    DeliverOutcome out;
    {
      DyingListener l([&](const Frame& f) {
        if (!c.handed_on) return;
        handed.push_back(f.body);
        ASSERT_TRUE(spool::record_live_taken(perch::endpoint_dir(kId), f.sender, f.body));
      });
      ASSERT_TRUE(l.ok());
      out = deliver_local(kId, kSender, c.text, perch::vunery_dir(), "default", false);
    }
    // The sender never heard the answer: its verdict is the spool's.
    EXPECT_EQ(out, DeliverOutcome::Spooled);
    auto backlog = backlog_bodies();
    handed.insert(handed.end(), backlog.begin(), backlog.end());
    EXPECT_EQ(handed, std::vector<std::string>{c.text});
    EXPECT_EQ(waiting_rows(), 0u);
  }
}

// Only a msg-id makes two messages of one text two: a text without one that a listener
// took never keeps the next of the same words out of the backlog.
TEST(TakenOnce, TheSameWordsWithoutAMsgIdAreDeliveredEachTime) {
  qel::test::TempHome home;
  const auto root = perch::vunery_dir();
  EXPECT_FALSE(spool::live_take_key(kSender, "ok"));
  EXPECT_TRUE(spool::live_take_key(kSender, with_msg_id("GGGGHHHH", "ok")));
  {
    auto l = bind_perch_listener(kId, 30000);
    ASSERT_TRUE(l) << l.error();
    bool pushed = false;
    std::thread sender([&] { pushed = push_frame(kId, kSender, "ok", root); });
    auto f = serve_perch(*l, [](const Frame&) { return true; });
    sender.join();
    ASSERT_TRUE(f);
    EXPECT_TRUE(pushed);
  }
  // The listener is gone; the same words again wait in the spool.
  make_perch(kId, false, "offline");
  EXPECT_EQ(deliver_local(kId, kSender, "ok", root, "default", false), DeliverOutcome::Spooled);
  EXPECT_EQ(backlog_bodies(), std::vector<std::string>{"ok"});
}

}  // namespace
