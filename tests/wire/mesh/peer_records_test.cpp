#include "wire/mesh/peer_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::wire {
namespace {

struct Written {
  const char* name;
  std::string got;
  std::string want;
};

TEST(PeerRecords, WrittenFormsKeepDeclarationOrderAndOmissions) {
  ShellLinkRequest no_args{"owner", "sh1", "relink", {}, "op-1"};
  ForkRecord claimed = ForkRecord::new_fork("fork-1", "src", "dst", "lab");
  claimed.requester_node_claimed = "abc";
  const std::vector<Written> cases = {
      {"rest request", RestRecord{RestRequest{"e1", "wake", "op-1"}}.to_json(),
       R"({"kind":"request","endpoint":"e1","event":"wake","op_id":"op-1"})"},
      {"rest reply with empty detail", RestRecord{RestReply{"no_edge", ""}}.to_json(),
       R"({"kind":"reply","outcome":"no_edge","detail":""})"},
      {"shell-link request, args as []", ShellLinkRecord{no_args}.to_json(),
       R"({"kind":"request","owner":"owner","shell_ref":"sh1","action":"relink","args":[],"op_id":"op-1"})"},
      {"shell-link request with args",
       ShellLinkRecord{ShellLinkRequest{"o", "s", "cmd", {"ls", "-l"}, "op"}}.to_json(),
       R"({"kind":"request","owner":"o","shell_ref":"s","action":"cmd","args":["ls","-l"],"op_id":"op"})"},
      {"shell-link reply", ShellLinkRecord{ShellLinkReply{"ok", "done"}}.to_json(),
       R"({"kind":"reply","outcome":"ok","detail":"done"})"},
      {"fork request from the constructor",
       ForkRecord::new_fork("fork-1", "src", "dst", "lab").to_json(),
       R"({"kind":"fork","op_id":"fork-1","source":"src","new_id":"dst","subnet":"lab"})"},
      {"fork request with a claimed node", claimed.to_json(),
       R"({"kind":"fork","op_id":"fork-1","source":"src","new_id":"dst","subnet":"lab","requester_node_claimed":"abc"})"},
      {"forked reply line", ndjson::encode_fork_reply(ForkReply{"forked", std::nullopt}),
       "{\"outcome\":\"forked\"}\n"},
      {"fork reply with detail",
       ForkReply{"no_subnet", "this node does not hold subnet 'x'"}.to_json(),
       R"({"outcome":"no_subnet","detail":"this node does not hold subnet 'x'"})"},
      {"presence probe", net::presence_probe_record("p1", "me", "you").to_json(),
       R"({"kind":"presence","id":"p1","asker":"me","target":"you"})"},
      {"presence reply", PresenceReply{std::string(net::presence_text(PresenceState::Busy))}.to_json(),
       R"({"presence":"busy"})"},
      {"bare knock has four members", net::knock_record("k", "me", "you", {}, false, false).to_json(),
       R"({"kind":"knock","id":"k","knocker":"me","target":"you"})"},
      {"full knock", net::knock_record("k", "me", "you", {"MSG"}, true, true).to_json(),
       R"({"kind":"knock","id":"k","knocker":"me","target":"you","surfaces":["MSG"],"mutual":true,"as_user":true})"},
      {"approved answer", net::answer_record("k", "you", true).to_json(),
       R"({"kind":"knock-answer","id":"k","answerer":"you","outcome":"approved"})"},
      {"denied answer", net::answer_record("k", "you", false).to_json(),
       R"({"kind":"knock-answer","id":"k","answerer":"you","outcome":"denied"})"},
      {"redeem writes code before redeemer", net::redeem_record("r", "C0DE", "me", false).to_json(),
       R"({"kind":"redeem","id":"r","code":"C0DE","redeemer":"me"})"},
      {"refused reply", net::refused_reply().to_json(), R"({"outcome":"refused"})"},
      {"redeemed reply", net::redeemed_reply("you", {"MSG", "WAKE"}, true, true).to_json(),
       R"({"outcome":"redeemed","target":"you","granted":["MSG","WAKE"],"admit_node":true,"reverse_requested":true})"},
      {"redeemed reply, flags off", net::redeemed_reply("you", {}, false, false).to_json(),
       R"({"outcome":"redeemed","target":"you"})"},
      {"outcome reply line", ndjson::encode_outcome_reply("applied"), "{\"outcome\":\"applied\"}\n"},
      {"a line feed is escaped", RestRecord{RestReply{"fail", "a\nb"}}.to_json(),
       R"({"kind":"reply","outcome":"fail","detail":"a\nb"})"},
      {"rest line", ndjson::encode_rest_record(RestRecord{RestRequest{"e", "suspend", "o"}}),
       "{\"kind\":\"request\",\"endpoint\":\"e\",\"event\":\"suspend\",\"op_id\":\"o\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(PeerRecords, PresenceTexts) {
  EXPECT_EQ(net::presence_text(PresenceState::Listening), "listening");
  EXPECT_EQ(net::presence_text(PresenceState::Busy), "busy");
  EXPECT_EQ(net::presence_text(PresenceState::Offline), "offline");
  EXPECT_EQ(net::presence_text(PresenceState::Unknown), "unknown");
}

TEST(RestRecord, ReadsObjectAndArrayFormsByTheTagRules) {
  const RestRecord req{RestRequest{"e1", "wake", "op-1"}};
  const RestRecord rep{RestReply{"edge", "Dormant->Active"}};
  struct Case {
    const char* name;
    const char* line;
    std::optional<RestRecord> want;  // none: must fail
  };
  const std::vector<Case> cases = {
      {"kind first", R"({"kind":"request","endpoint":"e1","event":"wake","op_id":"op-1"})", req},
      {"kind last", R"({"endpoint":"e1","event":"wake","op_id":"op-1","kind":"request"})", req},
      {"white space and a carriage return after",
       "{ \"kind\" : \"reply\", \"outcome\":\"edge\",\"detail\":\"Dormant->Active\" }\r", rep},
      {"extra member ignored",
       R"({"kind":"request","endpoint":"e1","event":"wake","op_id":"op-1","x":{"y":[1]}})", req},
      {"reply ignores the request's members",
       R"({"kind":"reply","endpoint":"e1","outcome":"edge","detail":"Dormant->Active"})", rep},
      {"array form reply", R"(["reply","edge","Dormant->Active"])", rep},
      {"array form request", R"(["request","e1","wake","op-1"])", req},
      {"array form with a surplus element", R"(["reply","edge","x","y"])", std::nullopt},
      {"array form short", R"(["reply","edge"])", std::nullopt},
      {"missing op_id", R"({"kind":"request","endpoint":"e1","event":"wake"})", std::nullopt},
      {"reply without detail", R"({"kind":"reply","outcome":"no_edge"})", std::nullopt},
      {"tag in another case", R"({"kind":"Request","endpoint":"e1","event":"wake","op_id":"o"})",
       std::nullopt},
      {"kind twice",
       R"({"kind":"request","kind":"request","endpoint":"e1","event":"wake","op_id":"o"})",
       std::nullopt},
      {"no kind", R"({"endpoint":"e1","event":"wake","op_id":"o"})", std::nullopt},
      {"kind not a string", R"({"kind":1,"endpoint":"e1","event":"wake","op_id":"o"})", std::nullopt},
      {"a string, not an object", R"("request")", std::nullopt},
      {"field repeated",
       R"({"kind":"request","endpoint":"a","endpoint":"b","event":"wake","op_id":"o"})",
       std::nullopt},
      {"trailing junk", R"({"kind":"reply","outcome":"edge","detail":""} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = RestRecord::from_json_line(c.line);
    if (c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name;
    }
  }
  EXPECT_NE(RestRecord::from_json_line(R"({"kind":"nope"})").error().text().find("`request` or `reply`"),
            std::string::npos);
}

TEST(ShellLinkRecord, ArgsMustBeTextsAndRoundTrip) {
  const std::vector<ShellLinkRecord> recs = {
      ShellLinkRecord{ShellLinkRequest{"o", "s", "relink", {}, "op"}},
      ShellLinkRecord{ShellLinkRequest{"o", "s", "drive", {"keys", "a \"b\"", "\u00e9"}, "op"}},
      ShellLinkRecord{ShellLinkReply{"needs_approval", "ask"}},
  };
  for (const auto& rec : recs) {
    auto back = ShellLinkRecord::from_json_line(rec.to_json());
    ASSERT_TRUE(back) << rec.to_json();
    EXPECT_EQ(*back, rec);
  }
  EXPECT_FALSE(ShellLinkRecord::from_json_line(
      R"({"kind":"request","owner":"o","shell_ref":"s","action":"cmd","args":["a",1],"op_id":"op"})"));
  EXPECT_FALSE(ShellLinkRecord::from_json_line(
      R"({"kind":"request","owner":"o","shell_ref":"s","action":"cmd","op_id":"op"})"));
}

TEST(ForkAndPresenceRecords, ReadBackAndTakeNullAsAbsent) {
  auto fr = ForkRecord::from_json_line(
      R"({"subnet":"lab","new_id":"d","source":"s","op_id":"f","kind":"fork","requester_node_claimed":null})");
  ASSERT_TRUE(fr) << fr.error().text();
  EXPECT_EQ(*fr, ForkRecord::new_fork("f", "s", "d", "lab"));
  EXPECT_EQ(fr->to_json(), R"({"kind":"fork","op_id":"f","source":"s","new_id":"d","subnet":"lab"})");
  EXPECT_FALSE(ForkRecord::from_json_line(R"({"kind":"fork","op_id":"f","source":"s","subnet":"lab"})"));

  auto rep = ForkReply::from_json_line(R"({"detail":null,"outcome":"forked"})");
  ASSERT_TRUE(rep);
  EXPECT_EQ(*rep, (ForkReply{"forked", std::nullopt}));

  auto pr = PresenceRecord::from_json_line(
      R"({"kind":"presence","id":"p","asker":"a","asker_node_claimed":null,"target":"t"})");
  ASSERT_TRUE(pr);
  EXPECT_EQ(*pr, net::presence_probe_record("p", "a", "t"));
  EXPECT_FALSE(PresenceReply::from_json_line(R"({"presence":"busy","presence":"busy"})"));
}

TEST(PeerRecordDecoders, DropBadLinesKeepThePartialTail) {
  ndjson::ForkReplyDecoder dec;
  auto a = dec.decode("{\"outcome\":\"taken\",\"detail\":\"x\"}\n{\"nope\":1}\n{\"outc");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], (ForkReply{"taken", "x"}));
  EXPECT_EQ(dec.pending(), "{\"outc");
  auto b = dec.decode("ome\":\"forked\"}\n");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].outcome, "forked");

  ndjson::RestRecordDecoder rest;
  auto r = rest.decode(ndjson::encode_rest_record(RestRecord{RestReply{"edge", "Active->Suspended"}}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(std::get<RestReply>(r[0].v).detail, "Active->Suspended");
}

}  // namespace
}  // namespace qel::wire

namespace qel::wire {
namespace {

TEST(DigestPullAndServeProbeRecords, WriteInOrderReadBackAndNameBothTagsOnAnUnknownOne) {
  const std::vector<Written> written = {
      {"digest pull without a window", DigestPullRecord{DigestPullRequest{"ep", true, std::nullopt, "op-1"}}.to_json(),
       R"({"kind":"request","endpoint":"ep","digest_pull":true,"op_id":"op-1"})"},
      {"digest pull with a window", DigestPullRecord{DigestPullRequest{"ep", true, 12, "op-2"}}.to_json(),
       R"({"kind":"request","endpoint":"ep","digest_pull":true,"window_turns":12,"op_id":"op-2"})"},
      {"no digest reply", ndjson::encode_digest_pull_record(DigestPullRecord{DigestPullReply{"no_digest", ""}}),
       "{\"kind\":\"reply\",\"outcome\":\"no_digest\",\"payload\":\"\"}\n"},
      {"serve probe", ServeProbeRecord{ServeProbeRequest{"ops"}}.to_json(), R"({"kind":"request","serve_probe":"ops"})"},
      {"serve probe reply", ndjson::encode_serve_probe_record(ServeProbeRecord{ServeProbeReply{true}}),
       "{\"kind\":\"reply\",\"serving\":true}\n"},
  };
  for (const auto& w : written) EXPECT_EQ(w.got, w.want) << w.name;

  // The tag may stand anywhere; an "ok" payload is JSON carried as text.
  auto pulled = DigestPullRecord::from_json_line(R"({"outcome":"ok","payload":"{\"version\":3}","kind":"reply"})");
  ASSERT_TRUE(pulled) << pulled.error().text();
  EXPECT_EQ(*pulled, (DigestPullRecord{DigestPullReply{"ok", "{\"version\":3}"}}));
  auto req = DigestPullRecord::from_json_line(R"({"kind":"request","endpoint":"e","digest_pull":true,"op_id":"o"})");
  ASSERT_TRUE(req);
  EXPECT_EQ(std::get<DigestPullRequest>(req->v).window_turns, std::nullopt);
  EXPECT_FALSE(DigestPullRecord::from_json_line(R"({"kind":"request","endpoint":"e","op_id":"o"})"));
  EXPECT_FALSE(ServeProbeRecord::from_json_line(R"({"kind":"reply","serving":"yes"})"));
  for (auto* line : {R"({"kind":"probe","serve_probe":"s"})"}) {
    auto bad = ServeProbeRecord::from_json_line(line);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text().find("`request` or `reply`"), std::string::npos) << bad.error().text();
    EXPECT_NE(DigestPullRecord::from_json_line(line).error().text().find("`request` or `reply`"), std::string::npos);
  }
}

}  // namespace
}  // namespace qel::wire
