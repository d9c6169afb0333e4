// `qel msg show` over messages that `qel send` queued on this node: the text and JSON
// forms, the reply line, bodies an EVENT carries verbatim or escaped, and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/core/text_pieces.hpp"
#include "e2e/e2e_home.hpp"
#include "live/live_home.hpp"
#include "store/db/msgid.hpp"
#include "store/db/spool.hpp"
#include "store/iolog/iolog.hpp"
#include "store/perch/perch.hpp"
#include "support/temp_home.hpp"

namespace {

using qel::e2e::Ran;

Ran qel_run(std::vector<std::string> args, const std::string& input = "") {
  Ran r = qel::e2e::run_child(
      qel::e2e::qel_options(std::move(args), {}, {"CLICOLOR_FORCE", "FORCE_COLOR", "QEL_SESSION_ID"}),
      {.input = input, .out = true}, std::chrono::seconds(20));
  if (!r.trouble.empty()) ADD_FAILURE() << r.trouble;
  return r;
}

// The msg-id of the newest waiting row of `perch`.
std::string newest_msg_id(const std::string& perch) {
  auto rows = qel::store::spool::list_undelivered(qel::store::perch::endpoint_dir(perch));
  if (!rows || rows->empty()) return {};
  const std::string& body = rows->back().body;
  auto at = body.find("msg-id=\"");
  if (at == std::string::npos) return {};
  at += 8;
  return body.substr(at, body.find('"', at) - at);
}

TEST(MsgShow, TextAndJsonOfAQueuedMessage) {
  qel::test::TempHome home;
  make_perch("inbox", false);
  ASSERT_EQ(qel_run({"send", "inbox", "--from", "ops:alice"}, "hello there").code, 0);
  const std::string first = newest_msg_id("inbox");
  ASSERT_FALSE(first.empty());

  auto text = qel_run({"msg", "show", first});
  ASSERT_EQ(text.code, 0) << text.err;
  const std::string head = first + " from ops:alice to inbox at ";
  EXPECT_TRUE(text.out.starts_with(head)) << text.out;
  EXPECT_NE(text.out.find(" [spool]\n---\nhello there\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("in reply to: "), std::string::npos);

  // A reply, and a body the EVENT writer had to escape: it shows as it was sent.
  ASSERT_EQ(qel_run({"send", "inbox", "--from", "ops:bob", "--reply-to", first}, "line \"one\"\nline <two> & more").code,
            0);
  const std::string second = newest_msg_id("inbox");
  ASSERT_FALSE(second.empty());
  ASSERT_NE(second, first);
  auto reply = qel_run({"msg", "show", second});
  ASSERT_EQ(reply.code, 0) << reply.err;
  EXPECT_TRUE(reply.out.ends_with(" [spool]\nin reply to: " + first + "\n---\nline \"one\"\nline <two> & more\n"))
      << reply.out;

  auto js = qel_run({"msg", "show", second, "--json"});
  ASSERT_EQ(js.code, 0) << js.err;
  EXPECT_TRUE(js.out.ends_with("}\n"));
  auto doc = nlohmann::ordered_json::parse(js.out);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"short_id", "owner", "from", "created_at_ms", "reply_to", "source", "body",
                                            "attachments"}));
  EXPECT_EQ(doc["short_id"], second);
  EXPECT_EQ(doc["owner"], "inbox");
  EXPECT_EQ(doc["from"], "ops:bob");
  EXPECT_EQ(doc["reply_to"], first);
  EXPECT_EQ(doc["source"], "spool");
  EXPECT_TRUE(doc["attachments"].is_array() && doc["attachments"].empty());
  EXPECT_TRUE(doc["created_at_ms"].is_number_integer());
  EXPECT_EQ(doc["body"], "line \"one\"\nline <two> & more");

  auto plain = nlohmann::ordered_json::parse(qel_run({"--json", "msg", "show", first}).out);
  EXPECT_FALSE(plain.contains("reply_to"));
  EXPECT_EQ(plain["body"], "hello there");
}

TEST(MsgShow, RefusesMalformedIdsAndReportsMisses) {
  qel::test::TempHome home;
  make_perch("inbox", false);
  ASSERT_EQ(qel_run({"send", "inbox", "--from", "ops:alice"}, "kept").code, 0);
  const std::string id = newest_msg_id("inbox");
  ASSERT_FALSE(id.empty());
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& bad : {lower, std::string("ABCDEFG"), std::string("ABCDEFG0"), std::string("ABCDEFG1"),
                                std::string("ABCDEFG8"), std::string("ABCDEFG9"), std::string(53, 'A')}) {
    auto r = qel_run({"msg", "show", bad});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_EQ(r.err, "MSG_ID_INVALID: " + bad + " is not a short-ID (base32, no 0/1/8)\n") << bad;
    EXPECT_EQ(r.out, "");
  }
  const std::string absent(52, 'Q');
  auto miss = qel_run({"msg", "show", absent});
  EXPECT_EQ(miss.code, 1);
  EXPECT_TRUE(miss.err.starts_with("MSG_NOT_FOUND: " + absent + " (this node holds no message with that id)\n"))
      << miss.err;
  // Which of the node's records were looked in is the log's to say, not the user's.
  EXPECT_EQ(miss.err.find("MSG_MISS_INDEX"), std::string::npos) << miss.err;
  EXPECT_EQ(miss.out, "");
}


// One io-log row carrying `msg_id`, as a delivery or a send records it.
void log_row(const std::string& perch, const std::string& kind, const std::string& peer, const std::string& msg_id,
             const std::string& payload, std::uint64_t at_ms) {
  qel::store::IoLogRow row;
  row.at_ms = at_ms;
  row.kind = kind;
  row.peer = peer;
  row.msg_id = msg_id;
  row.payload = payload;
  ASSERT_TRUE(qel::store::iolog::append(qel::store::perch::endpoint_dir(perch), row));
}

// Ids that another node assigned, and ids this node assigned to messages it sent away:
// the index leads to neither copy, and a message whose text went away says where.
TEST(MsgShow, CopiesTheIndexDoesNotLeadToAndMessagesSentAway) {
  qel::test::TempHome home;
  make_perch("tty", false);
  make_perch("alpha", false);
  const std::string taken = "ABCDEFGH";
  log_row("tty", "MSG_IN", "cli@nodeA", taken,
          R"(<EVENT type="msg" from="cli@nodeA" msg-id="ABCDEFGH" reply-to="QRSTUVWX">typed across</EVENT>)",
          1700000000123);
  auto typed = qel_run({"msg", "show", taken});
  EXPECT_EQ(typed.code, 0) << typed.err;
  EXPECT_EQ(typed.out, "ABCDEFGH from cli@nodeA to tty at " + qel::cli::time_text(1700000000123) + " [io-log]\nin reply to: QRSTUVWX\n---\n"
                       "typed across\n");

  // A spooled arrival: the spool keeps whole seconds.
  const std::string held = "JKLMNOPQ";
  make_perch("delta", false);
  ASSERT_TRUE(qel::store::spool::enqueue(qel::store::perch::endpoint_dir("delta"), "cli@nodeA",
                                         R"(<EVENT type="msg" from="cli@nodeA" msg-id="JKLMNOPQ">waiting</EVENT>)"));
  auto js = qel_run({"msg", "show", held, "--json"});
  ASSERT_EQ(js.code, 0) << js.err;
  auto doc = nlohmann::ordered_json::parse(js.out);
  EXPECT_EQ(doc["owner"], "delta");
  EXPECT_EQ(doc["from"], "cli@nodeA");
  EXPECT_EQ(doc["source"], "spool");
  EXPECT_EQ(doc["body"], "waiting");
  EXPECT_EQ(doc["created_at_ms"].get<std::int64_t>() % 1000, 0);
  EXPECT_GT(doc["created_at_ms"].get<std::int64_t>(), 1700000000000);

  // Sent from an endpoint here to one on another node: its own journal holds the copy.
  const auto home_dir = qel::store::perch::home_dir();
  auto away = qel::store::msgid::assign(home_dir, "beta@nodeB", "alpha", "sent away", 1700000000456, std::nullopt);
  ASSERT_TRUE(away) << away.error().text;
  log_row("alpha", "MSG_OUT", "beta@nodeB", *away,
          R"(<EVENT type="msg" from="alpha" msg-id=")" + *away + R"(">sent away</EVENT>)", 1700000000999);
  auto copy = qel_run({"msg", "show", *away});
  EXPECT_EQ(copy.code, 0) << copy.err;
  EXPECT_EQ(copy.out, *away + " from alpha to beta@nodeB at " + qel::cli::time_text(1700000000456) + " [io-log]\n---\nsent away\n");

  // Sent from the bare command line: nothing here holds the text.
  auto gone = qel::store::msgid::assign(home_dir, "beta@nodeB", "cli@nodeA", "gone", 1700000000789, std::nullopt);
  ASSERT_TRUE(gone) << gone.error().text;
  auto miss = qel_run({"msg", "show", *gone});
  EXPECT_EQ(miss.code, 1);
  EXPECT_EQ(miss.out, "");
  EXPECT_EQ(miss.err, "MSG_NOT_FOUND: " + *gone + " (this node holds no message with that id)\nMSG_SENT_ELSEWHERE: " +
                          *gone + " was sent from this node to beta@nodeB, whose perch is not on this node; its text "
                                  "is kept where it was delivered \u2014 `qel msg show " + *gone + "` there shows it\n");
}

}  // namespace
