/*
 * Checks how a mesh stream is classified from its first JSON record and how the messages and
 * replies between nodes are written and read. Classification goes by a text "kind" when there is
 * one and otherwise by which members are present. The message tests compare exact output text,
 * then feed lines to from_json_line or to the line decoder. The last test covers the size bound on
 * a first record and the refusal that is sent back as an ordinary reply.
 */
#include "wire/mesh/cross_node.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

#include "wire/mesh/knock_records_wire.hpp"
#include "wire/mesh/notif_row.hpp"

namespace qel::wire {
namespace {

// Unparsable text also yields Unknown, which several rows expect, so the EXPECT is what keeps a
// typo in a row from passing unnoticed.
StreamKind kind_of(std::string_view text) {
  auto v = proto::json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? classify_stream(*v) : StreamKind::Unknown;
}

TEST(ClassifyStream, MarkTableInOrder) {
  struct Case {
    const char* first;
    StreamKind want;
  };
  // A kind of "request" is settled by the other members, and the order of the tests matters when
  // several match: with both sync_id and session_id the stream is Sync. Presence can be enough
  // whatever the value, as with "serve_probe":{}. A kind that is not text, such as 5 or null,
  // counts as absent, and the members decide: target with op_id gives WanMsg, subnet with
  // instance, or with node and label, gives Registry.
  const Case cases[] = {
      {R"({"kind":"row","subnet":"s","instance":{}})", StreamKind::Notif},
      {R"({"kind":"web","path":"/"})", StreamKind::Web},
      {R"({"kind":"serve_for"})", StreamKind::Web},
      {R"({"kind":"fork"})", StreamKind::Fork},
      {R"({"kind":"seal"})", StreamKind::Seal},
      {R"({"kind":"seal_enrollment"})", StreamKind::Seal},
      {R"({"kind":"query"})", StreamKind::Update},
      {R"({"kind":"status_query"})", StreamKind::Update},
      {R"({"kind":"knock"})", StreamKind::Knock},
      {R"({"kind":"redeem"})", StreamKind::Redeem},
      {R"({"kind":"presence"})", StreamKind::Presence},
      {R"({"kind":"knock-answer"})", StreamKind::Answer},
      {R"({"kind":"request","sync_id":1,"session_id":2})", StreamKind::Sync},
      {R"({"kind":"request","session_id":2,"endpoint":"e","event":"x"})", StreamKind::Attach},
      // Rest is tested before ServeProbe.
      {R"({"kind":"request","serve_probe":1,"endpoint":"e","event":"wake"})", StreamKind::Rest},
      {R"({"kind":"request","owner":"o","shell_ref":"s"})", StreamKind::ShellLink},
      {R"({"kind":"request","owner":"o"})", StreamKind::Unknown},
      {R"({"kind":"request","serve_probe":{}})", StreamKind::ServeProbe},
      {R"({"kind":"request","endpoint":"e","digest_pull":{}})", StreamKind::DigestPull},
      {R"({"kind":"request"})", StreamKind::Unknown},
      {R"({"kind":"Request","sync_id":1})", StreamKind::Unknown},
      // A text kind that names nothing is unknown even with the message members.
      {R"({"kind":"x","target":"t","op_id":"o"})", StreamKind::Unknown},
      {R"({"kind":5,"target":"t","op_id":"o"})", StreamKind::WanMsg},
      {R"({"target":"t","from":"f","body":"b","op_id":"o"})", StreamKind::WanMsg},
      {R"({"target":"t"})", StreamKind::Unknown},
      {R"({"subnet":"s","instance":{}})", StreamKind::Registry},
      {R"({"kind":null,"subnet":"s","node":"n","label":"l"})", StreamKind::Registry},
      {R"({"subnet":"s","node":"n"})", StreamKind::Unknown},
      {R"([1,2])", StreamKind::Unknown},
      {R"("knock")", StreamKind::Unknown},
  };
  // Names are compared instead of enum values so that a failure prints readable text.
  for (const auto& c : cases)
    EXPECT_EQ(stream_kind_name(kind_of(c.first)), stream_kind_name(c.want)) << c.first;
}

// Every line a notice push writes, whichever comes first on a page, makes its stream a
// notice stream: the reader's table is the writer's.
TEST(ClassifyStream, EveryLineANoticePushWritesIsANoticeStream) {
  NotifRow row;
  row.notif_id = "ab12:7";
  row.body = "hello";
  // Held appears twice, with and without a second list, because both forms must classify the same
  // way.
  const std::vector<NotifRecord> lines = {
      {notif::Row{row}},
      {notif::Held{{"ab12:7", "ab12:8"}, {"ab12:8"}}},
      {notif::Held{{"ab12:7"}, {}}},
      {notif::Want{{"ab12:7"}}},
  };
  // Collects the variant index of each line tried. Four lines give three indices, and the size
  // check below fails when a new alternative is added to the variant without a line here.
  std::set<std::size_t> seen;
  for (const auto& rec : lines) {
    seen.insert(rec.v.index());
    const auto line = ndjson::encode_notif_record(rec);
    // The encoder ends the line with a line feed, which is cut off before parsing.
    EXPECT_EQ(stream_kind_name(kind_of(line.substr(0, line.size() - 1))), "Notif") << line;
  }
  EXPECT_EQ(seen.size(), std::variant_size_v<NotifRecord::Variant>) << "a kind of notice line is left untried";
  EXPECT_EQ(notif_record_kinds.size(), std::variant_size_v<NotifRecord::Variant>);
  // Each kind must be recognised from its name alone, with no other member in the record.
  for (auto k : notif_record_kinds)
    EXPECT_EQ(stream_kind_name(kind_of(R"({"kind":")" + std::string(k) + R"("})")), "Notif") << k;
}

TEST(ControllerBehind, Texts) {
  // The same number is called seq in the message and floor in the debug text.
  ControllerIrrecoverablyBehind e{42};
  EXPECT_EQ(e.message(),
            "controller fell irrecoverably behind the live ring at seq 42 (dropped frames rolled out of the ring)");
  EXPECT_EQ(e.debug(), "ControllerIrrecoverablyBehind { floor: 42 }");
}

TEST(WanMessage, WritesMembersInOrderAndLeavesOutAbsentOptionals) {
  WanMessage m{"t", "f", "<EVENT type=\"msg\" from=\"f\">hi</EVENT>", "ab:cli:1", {}, {}};
  // The quotes inside body are escaped in the output, and the two empty optionals leave no trace,
  // not even a null.
  EXPECT_EQ(m.to_json(),
            R"({"target":"t","from":"f","body":"<EVENT type=\"msg\" from=\"f\">hi</EVENT>","op_id":"ab:cli:1"})");
  m.sender_proven = "p";
  m.sender_origin = "cli";
  // The line encoder gives the JSON of to_json plus a line feed, while from_json_line below is
  // given the text without one.
  EXPECT_EQ(ndjson::encode_wan_message(m),
            R"({"target":"t","from":"f","body":"<EVENT type=\"msg\" from=\"f\">hi</EVENT>","op_id":"ab:cli:1","sender_proven":"p","sender_origin":"cli"})"
            "\n");
  auto back = WanMessage::from_json_line(m.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_EQ(ndjson::encode_wan_reply(WanReply{"delivered"}), "{\"outcome\":\"delivered\"}\n");
}

// A "no_perch" may say why: the detail is written only when there is one, reads back,
// and a reply without it (an older peer's) reads with none.
TEST(WanReply, TheDetailIsWrittenOnlyWhenThereIsOne) {
  const WanReply held{"no_perch", "store_held_stopped"};
  EXPECT_EQ(held.to_json(), R"({"outcome":"no_perch","detail":"store_held_stopped"})");
  auto back = WanReply::from_json_line(held.to_json());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, held);
  // An explicit null detail reads the same as a missing one.
  for (const char* line : {R"({"outcome":"no_perch"})", R"({"outcome":"no_perch","detail":null})"}) {
    auto plain = WanReply::from_json_line(line);
    ASSERT_TRUE(plain) << line;
    EXPECT_EQ(*plain, WanReply{"no_perch"}) << line;
  }
  // A reader of the one-member form, as a peer of an earlier build reads this reply,
  // skips the detail.
  auto one_member = KnockReply::from_json_line(held.to_json());
  ASSERT_TRUE(one_member) << one_member.error().text();
  EXPECT_EQ(one_member->outcome, "no_perch");
}

TEST(WanMessage, ReadingRules) {
  // Members may come in any order, unknown ones are skipped with their nested content, and a space
  // and carriage return after the object are tolerated. A kind of 7 is just another unknown member
  // here.
  auto r = WanMessage::from_json_line(
      R"({"kind":7,"op_id":"o","body":"b","extra":{"a":[1,{"b":null}]},"from":"f","target":"t","sender_proven":null})"
      " \r");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (WanMessage{"t", "f", "b", "o", {}, {}}));
  // Writing the message again restores the fixed member order and drops what was skipped.
  EXPECT_EQ(r->to_json(), R"({"target":"t","from":"f","body":"b","op_id":"o"})");

  struct Fail {
    const char* line;
    const char* starts;
  };
  // The second row lacks both target and op_id, and the error names target, the first in member
  // order. A repeated member is an error even though the JSON itself would parse; the last value
  // does not silently win.
  const Fail fails[] = {
      {R"({"target":"t","from":"f","op_id":"o"})", "missing field `body`"},
      {R"({"from":"f","body":"b"})", "missing field `target`"},
      {R"({"target":"t","target":"u","from":"f","body":"b","op_id":"o"})", "duplicate field `target`"},
      {R"({"target":"t","from":"f","body":"b","op_id":"o"} x)", "trailing characters"},
      {R"({"target":1,"from":"f","body":"b","op_id":"o"})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& f : fails) {
    auto e = WanMessage::from_json_line(f.line);
    ASSERT_FALSE(e) << f.line;
    // Only the start is compared, so a row does not fix any text that may follow, such as a
    // position.
    EXPECT_TRUE(e.error().message.starts_with(f.starts)) << f.line << " -> " << e.error().text();
  }
  auto dup = WanReply::from_json_line(R"({"outcome":"delivered","outcome":"spooled"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `outcome`");
  auto arr = WanMessage::from_json_line(R"(["t","f","b"])");
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().message, "invalid length 3, expected struct WanMessage with 6 elements");
  // Four elements are enough because the two sender members are optional, though the error for
  // three speaks of the full 6.
  auto arr4 = WanMessage::from_json_line(R"(["t","f","b","o"])");
  ASSERT_TRUE(arr4) << arr4.error().text();
}

TEST(WanMessage, LineReaderDropsBadLinesAndKeepsTheTail) {
  ndjson::WanReplyDecoder dec;
  // One chunk holds a good line, one that is not JSON, one with a repeated member and the start of
  // a fourth. The two bad lines are dropped without stopping the decoder, so a single reply comes
  // out.
  auto got = dec.decode("{\"outcome\":\"spooled\"}\nnot json\n{\"outcome\":\"dup\",\"outcome\":\"x\"}\n{\"outc");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].outcome, "spooled");
  EXPECT_EQ(dec.pending(), "{\"outc");
  // Completes the kept tail to {"outcome":"refused"}. If the decoder lost it, this chunk would be
  // a bad line of its own and yield nothing.
  got = dec.decode("ome\":\"refused\"}\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].outcome, "refused");
}

// A first record is judged by its first line alone; the refusal a receiver answers with
// reads as a reply of the outcome "too_large" with its bound, as an older sender reads it too.
TEST(FirstRecord, PastTheBoundIsTooLargeAndTheRefusalReadsAsAReply) {
  // The line field is the length of the first line without its line feed, and after is whatever
  // follows it.
  struct Case {
    std::string name;
    std::size_t line;
    std::string after;
    bool refused;
  } cases[] = {
      {"at the bound", kFirstRecordMax, "\n", false},
      {"at the bound, more lines after", kFirstRecordMax, "\n" + std::string(1000, 'r'), false},
      {"past the bound", kFirstRecordMax + 1, "\n", true},
      {"past the bound, no line feed", kFirstRecordMax + 1, "", true},
  };
  for (const auto& c : cases) {
    // The line feed and the 1000 bytes after it do not count towards the bound. A line already
    // past the bound is refused before its line feed has arrived, so a reader need not go on
    // buffering to find the end.
    auto why = first_record_too_large(std::string(c.line, 'x') + c.after);
    EXPECT_EQ(why.has_value(), c.refused) << c.name;
    if (why) {
      EXPECT_NE(why->find("too large"), std::string::npos) << *why;
    }
  }
  static_assert(kFirstRecordMax >= 6 * kMessageBodyMax, "a body escaped at its longest fits");
  const auto refusal = encode_too_large_refusal(kFirstRecordMax);
  ASSERT_TRUE(refusal.ends_with("\n"));
  auto read = WanReply::from_json_line(refusal.substr(0, refusal.size() - 1));
  ASSERT_TRUE(read) << refusal;
  EXPECT_EQ(read->outcome, wan_outcome::too_large);
  // The bound travels as decimal text in detail, so a sender can learn the limit from the reply.
  EXPECT_EQ(read->detail, std::to_string(kFirstRecordMax));
}

}  // namespace
}  // namespace qel::wire
