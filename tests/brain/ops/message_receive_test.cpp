// The receiving side of a cross-node message on a temporary state home, nothing
// listening and no broker: what reaches the target's spool, and the helper-serve line,
// when the registry does or does not show the sending endpoint as a gateway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "brain/feeds/registry_host.hpp"
#include "brain/ops/message_receive.hpp"
#include "brain/proc/feed_context.hpp"
#include "proto/event.hpp"
#include "store/access/access.hpp"
#include "store/db/spool.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "store/trust/trust_warn.hpp"
#include "store/db/msgid.hpp"
#include "support/lock_holder.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {
namespace message_receive_test {

namespace fs = std::filesystem;
namespace ev = qel::proto::event;
using qel::brain::WanDelivery;
using qel::brain::feeds::MembershipView;
using qel::brain::feeds::RegistryHost;
using qel::wire::Instance;
using qel::wire::RegistryFeedRecord;
using qel::wire::RegistryUpdate;
using qel::wire::WanMessage;

using namespace std::chrono_literals;

const std::string kSelf(64, 'a'), kSender(64, 'b'), kOther(64, 'c');
const std::string kUserMsg = R"(<EVENT type="user-msg" from="ann">what now</EVENT>)";

RegistryFeedRecord known_row(const std::string& endpoint, const std::string& node,
                             std::optional<std::string> type) {
  Instance i;
  i.node = node;
  i.epoch = 1;
  i.endpoint_type = std::move(type);
  return {RegistryUpdate{"ops", endpoint, std::move(i)}};
}

std::string helper_line(const std::string& target, const std::string& reason) {
  return "HELPER_SERVE_FOR: target=" + target + " outcome=declined reason=" + reason + "\n";
}

class WanReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.made());
    // The rows are of a subnet this node holds, or the registry drops them.
    qel::store::SubnetRecord ops;
    ops.name = "ops";
    ops.seed_hex = std::string(40, '1');
    ASSERT_TRUE(qel::store::subnet::save_store({{ops}}));
    auto host = RegistryHost::open(kSelf);
    MembershipView view;
    view.subnets = {"ops"};
    view.roster.record_member("ops", kSender, "b", "m-b", std::nullopt, "1", 1);
    // The sender's feed relays another node's row too, as a peer's feed may.
    const std::vector<RegistryFeedRecord> rows{
        known_row("gw", kSender, "gateway"),
        known_row("gw-elsewhere", kOther, "gateway"),
        known_row("worker-bot", kSender, "worker"),
        known_row("shouty", kSender, "Gateway"),
        known_row("untyped", kSender, std::nullopt),
    };
    ASSERT_EQ(host->ingest_feed(kSender, rows, view).count, rows.size());
    ASSERT_EQ(host->rows_for_endpoint("gw-elsewhere").size(), 1u);
    feed_.registry = host;
    feed_.vunery_dir = qel::store::perch::vunery_dir();
  }

  // A perch with a recorded session and nobody on it: whatever arrives is spooled.
  fs::path perch(const std::string& id) const {
    const auto dir = qel::store::perch::endpoint_dir_in(feed_.vunery_dir, id);
    fs::create_directories(dir);
    auto rec = qel::store::InfoJson::make(id, "1", static_cast<std::uint32_t>(::getpid()), "sess-" + id, "live_agent");
    EXPECT_TRUE(qel::store::info_json::write(dir, rec));
    return dir;
  }

  // The outcome and what the delivery wrote to standard error.
  std::pair<WanDelivery, std::string> deliver(const std::string& target, const std::string& from) {
    WanMessage m{target, from, kUserMsg, "op-" + target, std::nullopt, std::nullopt};
    ::testing::internal::CaptureStderr();
    auto d = qel::brain::deliver_wan_message(m, kSender, feed_.vunery_dir, feed_);
    return {d, ::testing::internal::GetCapturedStderr()};
  }

  std::vector<qel::store::spool::WaitingMessage> spooled(const fs::path& dir) const {
    auto rows = qel::store::spool::list_undelivered(dir);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<qel::store::spool::WaitingMessage>{};
  }

  qel::test::TempHome home_;
  qel::brain::FeedContext feed_;
};

TEST_F(WanReceive, AUserMessageKeepsItsTypeOnlyFromARowOfTheSenderNodeTypedGateway) {
  struct Case {
    const char* name;
    std::string from;
    bool gateway;
  };
  const std::vector<Case> cases{
      {"the sender node's row, typed gateway", "gw", true},
      {"a gateway row of another node", "gw-elsewhere", false},
      {"the sender node's row of another type", "worker-bot", false},
      {"a type that differs only in case", "shouty", false},
      {"the sender node's row without a type", "untyped", false},
      {"no row for the endpoint", "stranger", false},
      {"no from", "", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string target = "t" + std::to_string(i);
    const auto dir = perch(target);
    auto [outcome, err] = deliver(target, c.from);
    EXPECT_EQ(outcome, WanDelivery::Spooled) << c.name << "\n" << err;
    auto rows = spooled(dir);
    ASSERT_EQ(rows.size(), 1u) << c.name;
    if (c.gateway) {
      EXPECT_EQ(rows[0].body, kUserMsg) << c.name;
      EXPECT_NE(err.find(helper_line(target, "the user's words quoted no absolute path")), std::string::npos)
          << c.name << "\n" << err;
    } else {
      auto e = ev::parse_event(rows[0].body);
      ASSERT_TRUE(e) << c.name << ": " << rows[0].body;
      EXPECT_EQ(e->type, std::optional<std::string>("msg")) << c.name << ": " << rows[0].body;
      EXPECT_EQ(ev::from_attr(*e), std::optional<std::string_view>("ann")) << c.name << ": " << rows[0].body;
      EXPECT_EQ(e->body, "what now") << c.name;
      EXPECT_NE(err.find(helper_line(target, "envelope type is msg, not a user-msg")), std::string::npos)
          << c.name << "\n" << err;
    }
  }
}

// What another node sent is found here by the short id that node drew: the page and
// `msg show` of this node resolve it, a plain message or a user's one handed on as plain.
TEST_F(WanReceive, AMessageFromAnotherNodeResolvesHereByItsShortId) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> id, reply_to;
  };
  const std::vector<Case> cases{
      {"a plain message", R"(<EVENT type="msg" from="ann" msg-id="ABCDEFGH">hello from A</EVENT>)", "ABCDEFGH",
       std::nullopt},
      {"a user's message, answering one",
       R"(<EVENT type="user-msg" from="ann" msg-id="QRSTUVWX" reply-to="ABCDEFGH">hello from A</EVENT>)", "QRSTUVWX",
       "ABCDEFGH"},
      {"an id not of the short-id form", R"(<EVENT type="msg" from="ann" msg-id="abcdefgh">hello from A</EVENT>)",
       std::nullopt, std::nullopt},
  };
  const auto home = feed_.vunery_dir.parent_path();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string target = "r" + std::to_string(i);
    perch(target);
    WanMessage m{target, "ann", c.body, "op-" + target, std::nullopt, std::nullopt};
    ::testing::internal::CaptureStderr();
    auto d = qel::brain::deliver_wan_message(m, kSender, feed_.vunery_dir, feed_);
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(d, WanDelivery::Spooled) << err;
    if (!c.id) {
      auto n = qel::store::msgid::count_rows(home);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 2u) << "only the two ids before";
      continue;
    }
    auto found = qel::store::msgid::resolve(home, *c.id);
    ASSERT_TRUE(found) << found.error().text;
    auto* msg = std::get_if<qel::store::msgid::ResolvedMessage>(&*found);
    ASSERT_NE(msg, nullptr) << qel::store::msgid::display(std::get<qel::store::msgid::MissReport>(*found));
    EXPECT_EQ(msg->owner, target);
    EXPECT_EQ(msg->from_id, qel::brain::shown_sender("ann", kSender));
    EXPECT_EQ(msg->reply_to, c.reply_to);
    EXPECT_EQ(msg->source, "spool");
    auto e = ev::parse_event(msg->body);
    ASSERT_TRUE(e) << msg->body;
    EXPECT_EQ(e->body, "hello from A");
    EXPECT_EQ(e->type, std::optional<std::string>("msg")) << msg->body;
  }
}

TEST_F(WanReceive, AGatewaysUserMessageThatNeedsAWarningArrivesUnchangedAfterTheWarning) {
  const auto dir = perch("kappa");
  {
    // A rule about the sender node lets it in: a stranger admitted so is warned about.
    qel::store::AccessStore s;
    qel::store::EndpointAcl acl;
    acl.endpoint = "kappa";
    qel::store::AccessRule rule;
    rule.subject = qel::store::Subject::Node{kSender};
    rule.surfaces = {"MSG"};
    rule.decision = qel::store::RuleDecision::Allow;
    acl.rules.push_back(rule);
    s.endpoints.push_back(acl);
    ASSERT_TRUE(qel::store::access::save_store(s));
  }
  auto [outcome, err] = deliver("kappa", "gw");
  EXPECT_EQ(outcome, WanDelivery::Spooled) << err;
  auto rows = spooled(dir);
  ASSERT_EQ(rows.size(), 2u) << err;
  EXPECT_EQ(rows[0].from_id, "qel-access");
  EXPECT_EQ(rows[0].body, qel::store::trustwarn::warning_text(qel::store::trustwarn::WarnSender::unproven(kSender),
                                                              std::nullopt));
  EXPECT_EQ(rows[1].body, kUserMsg);
  EXPECT_NE(err.find(helper_line("kappa", "the user's words quoted no absolute path")), std::string::npos) << err;
}

TEST_F(WanReceive, TheShownSenderNamesTheSendingNodeOnce) {
  qel::store::RosterStore roster;
  roster.record_member("ops", kSender, "nodeA", "m-a", std::nullopt, "1", 1);
  ASSERT_TRUE(qel::store::roster::save(roster));
  const std::vector<std::pair<std::string, std::string>> cases{
      {"alpha", "alpha@nodeA"},
      // A command line's sender already carries its machine's label.
      {"cli@nodeA", "cli@nodeA"},
      // A claim of another node keeps the node that really sent it beside it.
      {"cli@nodeX", "cli@nodeX@nodeA"},
      {"cli@xnodeA", "cli@xnodeA@nodeA"},
  };
  for (const auto& [from, shown] : cases) EXPECT_EQ(qel::brain::shown_sender(from, kSender), shown) << from;

  const auto dir = perch("lambda");
  WanMessage m{"lambda", "cli@nodeA", R"(<EVENT type="msg" from="cli@nodeA">hi</EVENT>)", "op-l", std::nullopt,
               std::nullopt};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qel::brain::deliver_wan_message(m, kSender, feed_.vunery_dir, feed_), WanDelivery::Spooled);
  (void)::testing::internal::GetCapturedStderr();
  auto rows = spooled(dir);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "cli@nodeA");
  EXPECT_EQ(rows[0].body, m.body);
}

// A listener here took the message and answered, but this node died before it passed the
// answer on: the sender's next copy is known as taken, recorded as seen, and goes nowhere.
TEST_F(WanReceive, ACopyOfAMessageAListenerAlreadyTookIsADuplicate) {
  qel::store::RosterStore roster;
  roster.record_member("ops", kSender, "nodeA", "m-a", std::nullopt, "1", 1);
  ASSERT_TRUE(qel::store::roster::save(roster));
  const auto dir = perch("nu");
  const std::string body = R"(<EVENT type="msg" from="cli@nodeA" msg-id="K7M2Q">once</EVENT>)";
  WanMessage m{"nu", "cli@nodeA", body, "op-nu", std::nullopt, std::nullopt};
  ASSERT_TRUE(qel::store::spool::record_live_taken(dir, qel::brain::shown_sender(m.from, kSender), body));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qel::brain::deliver_wan_message(m, kSender, feed_.vunery_dir, feed_), WanDelivery::Duplicate);
  EXPECT_EQ(qel::brain::deliver_wan_message(m, kSender, feed_.vunery_dir, feed_), WanDelivery::Duplicate);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(spooled(dir).empty());
  // Another message of the same text under another id is its own.
  WanMessage other{"nu", "cli@nodeA", R"(<EVENT type="msg" from="cli@nodeA" msg-id="K7M2R">once</EVENT>)", "op-nu2",
                   std::nullopt, std::nullopt};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qel::brain::deliver_wan_message(other, kSender, feed_.vunery_dir, feed_), WanDelivery::Spooled);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(spooled(dir).size(), 1u);
}

// An endpoint that is here but whose spool takes nothing is answered "no_perch" with
// why: its write lock held by a stopped process, or any other failure of the store. A
// plain "no_perch" says nothing more.
TEST_F(WanReceive, ASpoolThatTakesNothingIsAnsweredNoPerchWithWhy) {
  const auto broken = perch("broken");
  fs::create_directories(broken / "spool.db");  // no store can be opened there
  auto [failed, failed_err] = deliver("broken", "ann");
  EXPECT_EQ(failed, WanDelivery::StoreFailed) << failed_err;
  EXPECT_EQ(qel::brain::wan_reply_of(failed).to_json(), R"({"outcome":"no_perch","detail":"store_failed"})");

  const auto held = perch("held");
  ASSERT_TRUE(qel::store::spool::enqueue(held, "s", "before"));
  std::optional<SQLite::Database> db;
  qel::test::LockHolder holder(
      [&] {
        db.emplace((held / "spool.db").string(), SQLite::OPEN_READWRITE);
        db->exec("BEGIN IMMEDIATE");
        db->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('holder', 'mine', 0)");
        return true;
      },
      [&] { db->exec("COMMIT"); }, qel::test::LockHolder::Keeps::Stopped);
  ASSERT_TRUE(holder.holding());
  auto [stopped, stopped_err] = deliver("held", "ann");
  EXPECT_EQ(stopped, WanDelivery::StoreHeld) << stopped_err;
  EXPECT_EQ(qel::brain::wan_reply_of(stopped).to_json(), R"({"outcome":"no_perch","detail":"store_held_stopped"})");
  const int st = holder.release();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  auto [none, none_err] = deliver("nobody-here", "ann");
  EXPECT_EQ(none, WanDelivery::NoPerch) << none_err;
  EXPECT_EQ(qel::brain::wan_reply_of(none).to_json(), R"({"outcome":"no_perch"})");
}

// The lines of one stream arrive one after another from one sender; each is admitted
// by the rules as they stand when it arrives, as it would be on a stream of its own.
TEST_F(WanReceive, EachMessageFromOneSenderIsAdmittedByTheRulesInForceWhenItArrives) {
  const auto dir = perch("mu");
  auto rule = [](qel::store::RuleDecision d) {
    qel::store::AccessStore s;
    qel::store::EndpointAcl acl;
    acl.endpoint = "mu";
    qel::store::AccessRule r;
    r.subject = qel::store::Subject::Node{kSender};
    r.surfaces = {"MSG"};
    r.decision = d;
    acl.rules.push_back(r);
    s.endpoints.push_back(acl);
    return qel::store::access::save_store(s);
  };
  struct Step {
    qel::store::RuleDecision decision;
    WanDelivery outcome;
  };
  using D = qel::store::RuleDecision;
  const std::vector<Step> steps{{D::Allow, WanDelivery::Spooled},
                                {D::Deny, WanDelivery::Refused},
                                {D::Deny, WanDelivery::Refused},
                                {D::Allow, WanDelivery::Spooled}};
  std::size_t admitted = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(rule(steps[i].decision));
    const std::string body = R"(<EVENT type="msg" from="cli">line )" + std::to_string(i) + "</EVENT>";
    WanMessage m{"mu", "cli", body, "op-mu-" + std::to_string(i), std::nullopt, std::nullopt};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qel::brain::deliver_wan_message(m, kSender, feed_.vunery_dir, feed_), steps[i].outcome) << "line " << i;
    (void)::testing::internal::GetCapturedStderr();
    if (steps[i].outcome == WanDelivery::Spooled) ++admitted;
    auto rows = spooled(dir);
    // A refused line leaves nothing behind, not even its warning.
    std::size_t messages = 0;
    for (const auto& r : rows)
      if (r.from_id != "qel-access") ++messages;
    EXPECT_EQ(messages, admitted) << "line " << i;
  }
}

// Standard error goes to a file while this lives, so that a line written on another
// thread can be waited for.
class StderrToFile {
 public:
  explicit StderrToFile(fs::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::close(fd);
    }
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string text() const {
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

TEST_F(WanReceive, AGatewaysQuotedPathIsAskedForAfterTheDeliveryReturns) {
  perch("nu");
  WanMessage m{"nu", "gw", R"(<EVENT type="user-msg" from="ann">see /srv/notes.txt please</EVENT>)", "op-nu",
               std::nullopt, std::nullopt};
  StderrToFile err(home_.path() / "stderr.txt");
  EXPECT_EQ(qel::brain::deliver_wan_message(m, kSender, feed_.vunery_dir, feed_), WanDelivery::Spooled);
  // No daemon here to carry the request: the ask comes back unanswered.
  const std::string asked = "HELPER_SERVE_FOR: path=/srv/notes.txt outcome=unanswered reason=";
  EXPECT_TRUE(qel::test::wait_until([&] { return err.text().find(asked) != std::string::npos; }, 30s)) << err.text();
}

}  // namespace message_receive_test
}  // namespace

namespace {
namespace message_receive_test {

// The warning follows how the admitting rule came to be: a rule an approved knock wrote
// is the decision about its sender, a hand rule or a redeemed code's is not.
TEST_F(WanReceive, ARuleAnApprovedKnockWroteBringsNoWarning) {
  using P = qel::store::RuleProvenance;
  using qel::store::Subject;
  struct Case {
    std::string target;
    Subject subject;
    P provenance;
    std::optional<std::string> proven;
    bool warned;
  };
  const Case cases[] = {
      {"hand-node", Subject::Node{kSender}, P::Manual, std::nullopt, true},
      {"knock-node", Subject::Node{kSender}, P::KnockApprove, std::nullopt, false},
      {"knock-node-proven", Subject::Node{kSender}, P::KnockApprove, "zed", false},
      {"hand-sender", Subject::SenderEndpoint{"zed"}, P::Manual, "zed", true},
      {"knock-sender", Subject::SenderEndpoint{"zed"}, P::KnockApprove, "zed", false},
      {"code-sender", Subject::SenderEndpoint{"zed"}, P::CodeRedeem, "zed", true},
  };
  qel::store::AccessStore s;
  for (const auto& c : cases) {
    qel::store::EndpointAcl acl;
    acl.endpoint = c.target;
    acl.rules.push_back({c.subject, {"MSG"}, qel::store::RuleOrigin::Any, c.provenance, qel::store::RuleDecision::Allow});
    s.endpoints.push_back(acl);
  }
  ASSERT_TRUE(qel::store::access::save_store(s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto dir = perch(c.target);
    WanMessage m{c.target, "zed", "words for " + c.target, "op-" + c.target, c.proven, std::nullopt};
    ::testing::internal::CaptureStderr();
    const auto d = qel::brain::deliver_wan_message(m, kSender, feed_.vunery_dir, feed_);
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(d, WanDelivery::Spooled) << err;
    bool warned = false;
    for (const auto& row : spooled(dir))
      warned = warned || row.from_id == "qel-access" || row.body.find("trust-warning=") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << err;
  }
}

}  // namespace message_receive_test
}  // namespace
