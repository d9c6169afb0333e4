// qel send on one node without a daemon: the live mailbox link and the spool.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_home.hpp"
#include "live/link.hpp"
#include "live/live_home.hpp"
#include "store/iolog/iolog.hpp"
#include "store/iolog/last_msg.hpp"
#include "store/perch/perch.hpp"
#include "store/db/msgid.hpp"
#include "store/db/spool.hpp"
#include "proto/event.hpp"
#include "support/temp_home.hpp"

namespace {

using qel::e2e::Ran;

// qel with `args`, `input` on standard input, under the test's QEL_HOME; bounded to 20 s.
Ran qel_send(std::vector<std::string> args, const std::string& input) {
  Ran r = qel::e2e::run_child(
      qel::e2e::qel_options(std::move(args), {}, {"CLICOLOR_FORCE", "FORCE_COLOR", "QEL_SESSION_ID"}),
      {.input = input}, std::chrono::seconds(20));
  if (!r.trouble.empty()) ADD_FAILURE() << r.trouble;
  return r;
}

// qel with `args` and standard input on `fd`, under the test's QEL_HOME; bounded to 20 s.
Ran qel_send_fd(std::vector<std::string> args, int fd) {
  auto o = qel::e2e::qel_options(std::move(args), {}, {"CLICOLOR_FORCE", "FORCE_COLOR", "QEL_SESSION_ID"});
  o.stdin_fd = fd;
  Ran r = qel::e2e::run_child(std::move(o), {}, std::chrono::seconds(20));
  if (!r.trouble.empty()) ADD_FAILURE() << r.trouble;
  return r;
}

}  // namespace

// The body on standard input: read whole however large, and no body at all when the
// read fails or the bytes are not UTF-8.
TEST(SendOneNode, BodyFromStandardInput) {
  qel::test::TempHome home;
  make_perch("inbox", false);
  const auto inbox = qel::store::perch::endpoint_dir("inbox");
  auto taker = qel::store::spool::taker_stamp(qel::store::spool::TakenLeg::HookPoll, {}, {});

  std::string big;
  for (int i = 0; big.size() < 900 * 1024; ++i) big += "part " + std::to_string(i) + " of a long body ";
  big.pop_back();
  auto whole = qel_send({"send", "inbox", "--from", "ops:alice"}, big + "\n");
  EXPECT_EQ(whole.code, 0) << whole.err;
  auto rows = qel::store::spool::drain_inbox(inbox, taker);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].body.ends_with(">" + big + "</EVENT>")) << (*rows)[0].body.size();

  const std::string refused = "EMPTY_MSG: refusing to send empty message to inbox";
  // Bytes that are not UTF-8 are refused as such, not as an empty message.
  auto latin1 = qel_send({"send", "inbox", "--from", "ops:alice"}, "caf\xe9 au lait\n");
  EXPECT_EQ(latin1.code, 1) << latin1.err;
  EXPECT_NE(latin1.err.find("NOT_UTF8:inbox: the message is not UTF-8 text, so it cannot be delivered (nothing was "
                            "sent)"),
            std::string::npos)
      << latin1.err;
  EXPECT_EQ(latin1.err.find(refused), std::string::npos) << latin1.err;

  qel::platform::Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  auto unreadable = qel_send_fd({"send", "inbox", "--from", "ops:alice"}, dir.get());
  EXPECT_EQ(unreadable.code, 1) << unreadable.err;
  EXPECT_NE(unreadable.err.find(refused), std::string::npos) << unreadable.err;

  auto left = qel::store::spool::pending_count(inbox);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0u);
}

TEST(SendOneNode, QueuedWhenNobodyListensThenDrained) {
  qel::test::TempHome home;
  make_perch("inbox", false);
  auto r = qel_send({"send", "inbox", "--from", "ops:alice"}, "  hello there \n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("QUEUED:inbox"), std::string::npos) << r.err;
  auto rows = qel::store::spool::drain_inbox(
      qel::store::perch::endpoint_dir("inbox"),
      qel::store::spool::taker_stamp(qel::store::spool::TakenLeg::HookPoll, {}, {}));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "ops:alice");
  // The short id makes it an EVENT that carries the trimmed body.
  EXPECT_TRUE((*rows)[0].body.starts_with("<EVENT type=\"msg\" from=\"ops:alice\" msg-id=\"")) << (*rows)[0].body;
  EXPECT_TRUE((*rows)[0].body.ends_with(">hello there</EVENT>"));
}

// A queued message is in its sender's journal when the send returns, with the short id
// the spooled row carries, whether or not the target's record says it is online.
TEST(SendOneNode, AQueuedMessageIsInTheSendersJournal) {
  qel::test::TempHome home;
  make_perch("alice", false);
  for (std::string status : {"online", "offline"}) {
    SCOPED_TRACE(status);
    const std::string target = "to-" + status;
    make_perch(target, false, status);
    auto r = qel_send({"send", target, "--from", "alice"}, "note for " + status + "\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("QUEUED:" + target), std::string::npos) << r.err;
    auto rows = qel::store::spool::list_undelivered(qel::store::perch::endpoint_dir(target));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    auto page = qel::store::iolog::read_rows(qel::store::perch::endpoint_dir("alice"), 0);
    ASSERT_FALSE(page.rows.empty());
    const auto& line = page.rows.back().first;
    EXPECT_EQ(line.kind, "MSG_OUT");
    EXPECT_EQ(line.peer, std::optional<std::string>(target));
    EXPECT_EQ(line.payload, (*rows)[0].body);
    ASSERT_TRUE(line.msg_id);
    EXPECT_NE((*rows)[0].body.find("msg-id=\"" + *line.msg_id + "\""), std::string::npos) << (*rows)[0].body;
  }
}

// A sender with no perch here (a name of no endpoint of this node, or one that is no
// endpoint id at all) begins none: the copy of what it sent is kept in the command
// line's own log, with the short id the message carries.
TEST(SendOneNode, ASenderWithNoPerchHereKeepsItsCopyInTheCommandLinesLog) {
  qel::test::TempHome home;
  make_perch("inbox", false);
  for (std::string from : {"ghost", "ops:alice"}) {
    SCOPED_TRACE(from);
    auto r = qel_send({"send", "inbox", "--from", from}, "from " + from + "\n");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("IO_SINK_WARN"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(qel::store::perch::vunery_dir() / from));
    auto page = qel::store::iolog::read_rows(qel::store::msgid::command_line_sent_dir(qel::store::perch::home_dir()), 0);
    ASSERT_FALSE(page.rows.empty());
    const auto& line = page.rows.back().first;
    EXPECT_EQ(line.kind, "MSG_OUT");
    EXPECT_EQ(line.peer, std::optional<std::string>("inbox"));
    ASSERT_TRUE(line.msg_id);
    EXPECT_EQ(line.payload, "<EVENT type=\"msg\" from=\"" + from + "\" msg-id=\"" + *line.msg_id + "\">from " + from +
                                "</EVENT>");
  }
}

// The sender's journal row goes through the one io-event writer: a long message's row
// is cut at the log's limit and says so, and the sender's last sent message is noted.
TEST(SendOneNode, TheSendersJournalRowIsCutAtTheLogLimitAndItsLastMessageIsNoted) {
  qel::test::TempHome home;
  make_perch("alice", false);
  make_perch("inbox", false);
  std::string words;
  for (int i = 0; i < 4000; ++i) words += "word" + std::to_string(i) + " ";
  auto r = qel_send({"send", "inbox", "--from", "alice"}, words);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("IO_SINK_WARN"), std::string::npos) << r.err;
  auto rows = qel::store::spool::list_undelivered(qel::store::perch::endpoint_dir("inbox"));
  ASSERT_TRUE(rows && rows->size() == 1u);
  ASSERT_GT((*rows)[0].body.size(), 16384u);

  const auto alice = qel::store::perch::endpoint_dir("alice");
  auto page = qel::store::iolog::read_rows(alice, 0);
  ASSERT_FALSE(page.rows.empty());
  const auto& line = page.rows.back().first;
  EXPECT_EQ(line.kind, "MSG_OUT");
  EXPECT_TRUE(line.truncated);
  EXPECT_EQ(line.payload, (*rows)[0].body.substr(0, 16384));
  ASSERT_TRUE(line.msg_id);

  auto last = qel::store::last_msg::read(alice, false);
  ASSERT_TRUE(last) << "no last-msg-out.json";
  EXPECT_EQ(last->peer, std::optional<std::string>("inbox"));
  EXPECT_EQ(last->excerpt, "word0 word1 word2 word3 word4 word5 word6 word7 word8 word9");
  EXPECT_TRUE(last->truncated);
  EXPECT_EQ(last->at_ms, line.at_ms);
}

// --user-msg keeps its type from the person's own command line and from an endpoint of
// the gateway kind; from an agent's endpoint it goes as a plain msg, with the warning.
TEST(SendOneNode, AUserMessageKeepsItsTypeFromAGatewayAndIsRestampedFromAnAgent) {
  qel::test::TempHome home;
  make_perch("inbox", false);
  auto endpoint_of_kind = [](const std::string& id, const std::string& kind) {
    const auto dir = qel::store::perch::endpoint_dir(id);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "info.json") << R"({"id":")" << id << R"(","started":"0","state":")" << kind
                                     << R"(","pid":)" << ::getpid() << R"(,"session_id":"s-)" << id << R"("})";
  };
  endpoint_of_kind("gw", "gateway");
  endpoint_of_kind("bot", "live_agent");
  const std::string restamp = "USER_MSG_RESTAMP:inbox: sender is not a user-backed origin — delivered as plain msg";
  struct Case {
    std::optional<std::string> session;
    std::string type;
  };
  for (const Case& c : {Case{std::nullopt, "user-msg"}, Case{"gw", "user-msg"}, Case{"bot", "msg"}}) {
    SCOPED_TRACE(c.session.value_or("the user's own command line"));
    std::map<std::string, std::string> env;
    std::vector<std::string> remove{"CLICOLOR_FORCE", "FORCE_COLOR", "QEL_SESSION_ID", "VUN_SESSION_ID",
                                    "QEL_ENDPOINT_ID"};
    if (c.session) env["QEL_AGENT_ID"] = *c.session;
    else remove.push_back("QEL_AGENT_ID");
    Ran r = qel::e2e::run_child(qel::e2e::qel_options({"send", "inbox", "--user-msg"}, env, remove),
                                {.input = "look at this", .out = true}, std::chrono::seconds(20));
    ASSERT_EQ(r.code, 0) << r.err << r.trouble;
    EXPECT_EQ((r.out + r.err).find(restamp) != std::string::npos, c.type == "msg") << r.out << r.err;
    auto rows = qel::store::spool::drain_inbox(qel::store::perch::endpoint_dir("inbox"),
                                               qel::store::spool::taker_stamp(qel::store::spool::TakenLeg::HookPoll,
                                                                              {}, {}));
    ASSERT_TRUE(rows && rows->size() == 1u);
    auto e = qel::proto::event::parse_event((*rows)[0].body);
    ASSERT_TRUE(e) << (*rows)[0].body;
    EXPECT_EQ(e->type, std::optional<std::string>(c.type)) << (*rows)[0].body;
    EXPECT_EQ(e->body, "look at this");
  }
}

TEST(SendOneNode, LiveListenerGetsTheFrame) {
  qel::test::TempHome home;
  make_perch("agent", true);
  auto l = qel::live::bind_perch_listener("agent", 5000);
  ASSERT_TRUE(l) << l.error();
  std::optional<qel::live::Frame> got;
  std::thread t([&] { got = qel::live::serve_perch(*l); });
  auto r = qel_send({"send", "agent", "--from", "ops:bob"}, "ping");
  t.join();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("SENT:agent"), std::string::npos) << r.err;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sender, "ops:bob");
  EXPECT_TRUE(got->body.ends_with(">ping</EVENT>")) << got->body;
}

// The short-id index is opened on the delivery's thread when it is there already, else
// the assignment makes it: every queued message's id is in the index either way, and an
// index that does not open leaves the message queued without an id, with the warning.
TEST(SendOneNode, EveryQueuedIdIsInTheIndexOpenedAheadOrNot) {
  qel::test::TempHome home;
  make_perch("inbox", false);
  const auto inbox = qel::store::perch::endpoint_dir("inbox");
  const auto index = qel::store::msgid::index_path(qel::store::perch::home_dir());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(std::filesystem::exists(index), i > 0);
    auto r = qel_send({"send", "inbox", "--from", "ops:alice"}, "note " + std::to_string(i));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("MSG_ID_WARN"), std::string::npos) << r.err;
  }
  auto rows = qel::store::spool::list_undelivered(inbox);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& row : *rows) {
    auto ev = qel::proto::event::parse_event(row.body);
    ASSERT_TRUE(ev) << row.body;
    auto id = qel::proto::event::attr(*ev, "msg-id");
    ASSERT_TRUE(id) << row.body;
    auto found = qel::store::msgid::lookup(qel::store::perch::home_dir(), *id);
    ASSERT_TRUE(found && *found) << row.body;
    EXPECT_EQ((*found)->owner, "inbox");
  }

  std::filesystem::remove(index);
  std::ofstream(index) << "this index is no database, though long enough to be read as one";
  auto r = qel_send({"send", "inbox", "--from", "ops:alice"}, "third");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("MSG_ID_WARN:inbox: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(delivered without a short-ID)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("QUEUED:inbox"), std::string::npos) << r.err;
  rows = qel::store::spool::list_undelivered(inbox);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->back().body, "third");
}

TEST(SendOneNode, RefusalsAndWindows) {
  qel::test::TempHome home;
  make_perch("t", true);
  auto empty = qel_send({"send", "t"}, " \n\t ");
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.err.find("EMPTY_MSG: refusing to send empty message to t"), std::string::npos) << empty.err;

  auto absent = qel_send({"send", "ghost", "--active-only"}, "x");
  EXPECT_EQ(absent.code, 1);
  EXPECT_NE(absent.err.find("NO_PERCH:ghost is not listening (active-only stays local-only)"), std::string::npos)
      << absent.err;

  // A live endpoint still takes an active-only message through its spool.
  auto deferred = qel_send({"send", "t", "--active-only"}, "later");
  EXPECT_EQ(deferred.code, 0) << deferred.err;
  EXPECT_NE(deferred.err.find("DEFERRED:t"), std::string::npos) << deferred.err;
  auto n = qel::store::spool::pending_count(qel::store::perch::endpoint_dir("t"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);

  auto big = qel_send({"send", "t"}, std::string(qel::live::kMaxBodyBytes + 1, 'a'));
  EXPECT_EQ(big.code, 1);
  EXPECT_NE(big.err.find("TOO_LARGE:t"), std::string::npos) << big.err;
}

// A perch that is not live (no ready marker): its registry lookup and spool open run
// beside the rest of the send, and every outcome still reads as it did.
TEST(SendOneNode, PerchThatIsNotLiveKeepsEveryOutcome) {
  namespace fs = std::filesystem;
  qel::test::TempHome home;
  const auto vunery = qel::store::perch::vunery_dir();

  make_perch("listening", false);
  auto l = qel::live::bind_perch_listener("listening", 200);
  ASSERT_TRUE(l) << l.error();
  std::optional<qel::live::Frame> got;
  std::thread t([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!got && std::chrono::steady_clock::now() < until) got = qel::live::serve_perch(*l);
  });
  auto pushed = qel_send({"send", "listening", "--from", "ops:bob"}, "ping");
  t.join();
  EXPECT_EQ(pushed.code, 0) << pushed.err;
  EXPECT_NE(pushed.err.find("SENT:listening"), std::string::npos) << pushed.err;
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->body.ends_with(">ping</EVENT>")) << got->body;

  // The registry cannot be read: the message goes to the spool.
  fs::remove_all(vunery / ".registry");
  fs::create_directories(vunery / ".registry");
  make_perch("parked", false);
  auto queued = qel_send({"send", "parked", "--from", "ops:bob"}, "later");
  EXPECT_EQ(queued.code, 0) << queued.err;
  EXPECT_NE(queued.err.find("QUEUED:parked"), std::string::npos) << queued.err;
  auto n = qel::store::spool::pending_count(qel::store::perch::endpoint_dir("parked"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);

  // The spool cannot be written: said so, and not reported queued.
  make_perch("stuck", false);
  fs::create_directories(qel::store::perch::spool_db_path("stuck"));
  auto failed = qel_send({"send", "stuck", "--from", "ops:bob"}, "lost?");
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("SPOOL_FAIL:stuck: the message could not be stored (nothing was spooled)"),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(failed.err.find("QUEUED"), std::string::npos) << failed.err;
}
