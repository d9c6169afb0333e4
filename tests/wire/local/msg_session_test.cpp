#include "wire/local/msg_session.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "wire/msg_test_util.hpp"

namespace qel::wire::msg {
namespace {

using testing::FailCase;
using testing::fails_with;
using testing::reads_as;
using testing::round_trip;
using testing::write_text;

TEST(SessionRecords, WriteInDeclarationOrderAndReadBack) {
  round_trip(KillReq{7}, R"({"session_id":7})");

  SpawnReq spawn{"sh", {"-l"}, 24, 80, "ep1", "/w", {{"B", "2"}, {"A", "1"}}, std::vector<std::string>{"tr", "-x"},
                 "claude", "/opt/a"};
  round_trip(spawn,
             R"({"program":"sh","args":["-l"],"rows":24,"cols":80,"endpoint":"ep1","cwd":"/w",)"
             R"("env":{"A":"1","B":"2"},"translation_binary":["tr","-x"],"adapter":"claude","install_dir":"/opt/a"})");
  // Empty env and adapter, and absent optionals, are left out.
  round_trip(SpawnReq{"sh", {}, 1, 2, "", {}, {}, {}, "", {}},
             R"({"program":"sh","args":[],"rows":1,"cols":2,"endpoint":""})");

  round_trip(Spawned{3, 99}, R"({"session_id":3,"pid":99})");
  round_trip(Spawned{3, std::nullopt}, R"({"session_id":3,"pid":null})");
  round_trip(SpawnConflict{"ep", 4}, R"({"endpoint":"ep","session_id":4})");

  round_trip(InputReq{1, B64::of("hi"), 5, Minter::Rc, false},
             R"({"session_id":1,"data_b64":"aGk=","op_id":5,"minter":"rc","ack":false})");
  round_trip(InputReq{1, B64::of(""), {}, {}, true}, R"({"session_id":1,"data_b64":"","ack":true})");
  round_trip(AppliedEvent{1, 2, true}, R"({"session_id":1,"op_id":2,"applied_now":true})");
  round_trip(ResizeReq{1, 65535, 0}, R"({"session_id":1,"rows":65535,"cols":0})");
  round_trip(SizeEvent{1, 3, 4}, R"({"session_id":1,"rows":3,"cols":4})");

  round_trip(SubscribeReq{1, std::numeric_limits<std::uint64_t>::max(), AttachIntent::Take, "me", 9, "tk", true},
             R"({"session_id":1,"from_seq":18446744073709551615,"intent":"take","by":"me","gen":9,)"
             R"("code":"tk","seal_ceremony":true})");
  round_trip(SubscribeReq{1, 0, AttachIntent::Viewer, {}, 0, {}, false},
             R"({"session_id":1,"from_seq":0,"intent":"viewer","gen":0})");

  round_trip(UnsubscribeReq{1, {}}, R"({"session_id":1})");
  round_trip(UnsubscribeReq{1, 8}, R"({"session_id":1,"gen":8})");
  round_trip(OutputEvent{1, 2, B64::of("x"), false}, R"({"session_id":1,"seq":2,"data_b64":"eA=="})");
  round_trip(OutputEvent{1, 2, B64::of("x"), true}, R"({"session_id":1,"seq":2,"data_b64":"eA==","sync":true})");
  round_trip(ExitEvent{1, -1}, R"({"session_id":1,"code":-1})");
  round_trip(ExitEvent{1, std::nullopt}, R"({"session_id":1,"code":null})");
  round_trip(DisplacedEvent{1, "bob"}, R"({"session_id":1,"by":"bob"})");
  round_trip(ViewerEvictedEvent{6}, R"({"session_id":6})");
  round_trip(ErrorEvent{"no such session 4"}, R"({"message":"no such session 4"})");

  round_trip(SessionInfo{5, "", 0, {}, {}, "", 0},
             R"({"session_id":5,"endpoint":"","resume_seq":0,"controller_by":null,"spawned_ms_ago":0})");
  round_trip(SessionInfo{5, "ep", 7, "me", 12, "ad", 30},
             R"({"session_id":5,"endpoint":"ep","resume_seq":7,"controller_by":"me","pid":12,"adapter":"ad",)"
             R"("spawned_ms_ago":30})");
  round_trip(SessionsReply{{}, {}}, R"({"sessions":[]})");
  round_trip(SessionsReply{{SessionInfo{1, "a", 0, {}, {}, "", 0}}, {"engine-room"}},
             R"({"sessions":[{"session_id":1,"endpoint":"a","resume_seq":0,"controller_by":null,)"
             R"("spawned_ms_ago":0}],"bringing_up":["engine-room"]})");

  round_trip(TeardownReq{}, R"({"session_id":null,"endpoint":null})");
  round_trip(TeardownReq{3, "ep"}, R"({"session_id":3,"endpoint":"ep"})");
  round_trip(BringUpReq{"engine-room", {}}, R"({"endpoint":"engine-room"})");
  round_trip(BringUpReq{"engine-room", "c0de"}, R"({"endpoint":"engine-room","code":"c0de"})");
  round_trip(BroughtUpReply{"refused", "no", 0, {}}, R"({"outcome":"refused","detail":"no","session_id":0})");
  round_trip(BroughtUpReply{"admitted", "the engine room is up.", 4, "t"},
             R"({"outcome":"admitted","detail":"the engine room is up.","session_id":4,"admit":"t"})");
  round_trip(EndpointInputReq{"ep", B64::of("ab"), false}, R"({"endpoint":"ep","data_b64":"YWI=","native":false})");
}

TEST(SessionRecords, AbsentKeysTakeTheirDefaults) {
  reads_as(R"({"program":"p","rows":1,"cols":2})", SpawnReq{"p", {}, 1, 2, "", {}, {}, {}, "", {}});
  reads_as(R"({"program":"p","rows":1,"cols":2,"translation_binary":null,"cwd":null})",
           SpawnReq{"p", {}, 1, 2, "", {}, {}, {}, "", {}});
  // Key order in the text does not matter; unknown keys of any type are passed over.
  reads_as(R"({"cols":2,"x":{"a":[1]},"rows":1,"y":null,"program":"p","z":[]})",
           SpawnReq{"p", {}, 1, 2, "", {}, {}, {}, "", {}});
  reads_as(R"({"session_id":1,"data_b64":"aGk="})", InputReq{1, B64{"aGk="}, {}, {}, true});
  reads_as(R"({"session_id":1,"data_b64":"","op_id":null,"minter":null})", InputReq{1, B64{}, {}, {}, true});
  reads_as(R"({"session_id":1,"from_seq":2})", SubscribeReq{1, 2, AttachIntent::Control, {}, 0, {}, false});
  reads_as(R"({"session_id":1,"from_seq":2,"intent":{"viewer":null}})",
           SubscribeReq{1, 2, AttachIntent::Viewer, {}, 0, {}, false});
  reads_as(R"({"session_id":1,"gen":null})", UnsubscribeReq{1, {}});
  reads_as(R"({"session_id":5})", SessionInfo{5, "", 0, {}, {}, "", 0});
  reads_as(R"({})", SessionsReply{});
  reads_as(R"([])", SessionsReply{});
  reads_as(R"({})", TeardownReq{});
  reads_as(R"([])", TeardownReq{});
  reads_as(R"({"session_id":7})", SpawnConflict{"", 7});
  reads_as(R"({"outcome":"refused"})", BroughtUpReply{"refused", "", 0, {}});
  reads_as(R"(["refused"])", BroughtUpReply{"refused", "", 0, {}});
  reads_as(R"({"outcome":"refused","admit":null})", BroughtUpReply{"refused", "", 0, {}});
  reads_as(R"({"session_id":1,"seq":2,"data_b64":""})", OutputEvent{1, 2, B64{}, false});
  reads_as(R"({"session_id":1,"code":null})", ExitEvent{1, {}});
  reads_as(R"({"session_id":1,"pid":null,"extra":1})", Spawned{1, {}});
  reads_as(R"({"endpoint":"e","data_b64":""})", EndpointInputReq{"e", B64{}, false});
}

TEST(SessionRecords, ArrayForm) {
  reads_as(R"([7])", KillReq{7});
  reads_as(R"(["p",[],1,2])", SpawnReq{"p", {}, 1, 2, "", {}, {}, {}, "", {}});
  reads_as(R"([3])", Spawned{3, {}});
  reads_as(R"([3,null])", Spawned{3, {}});
  reads_as(R"([1,"aGk=",null,"cli"])", InputReq{1, B64{"aGk="}, {}, Minter::Cli, true});
  reads_as(R"([1,2])", AppliedEvent{1, 2, false});
  reads_as(R"([1,2,"viewer",null,3])", SubscribeReq{1, 2, AttachIntent::Viewer, {}, 3, {}, false});
  reads_as(R"([5,"ep"])", SessionInfo{5, "ep", 0, {}, {}, "", 0});
  reads_as(R"([[[1]],["a"]])", SessionsReply{{SessionInfo{1, "", 0, {}, {}, "", 0}}, {"a"}});
  fails_with<KillReq>({{R"([])", "invalid length 0, expected struct KillReq with 1 element"}});
  fails_with<Spawned>({{R"([])", "invalid length 0, expected struct Spawned with 2 elements"}});
  fails_with<SizeEvent>({{R"([1,2])", "invalid length 2, expected struct SizeEvent with 3 elements"}});
  fails_with<SpawnConflict>({{R"(["ep"])", "invalid length 1, expected struct SpawnConflict with 2 elements"}});
  fails_with<ViewerEvictedEvent>(
      {{R"([])", "invalid length 0, expected struct ViewerEvictedEvent with 1 element"}});
  fails_with<ErrorEvent>({{R"([])", "invalid length 0, expected struct ErrorEvent with 1 element"}});
}

TEST(SessionRecords, RefusedValues) {
  fails_with<KillReq>({
      {"null", "invalid type: null, expected struct KillReq"},
      {R"("7")", "invalid type: string \"7\", expected struct KillReq"},
      {R"({})", "missing field `session_id`"},
      {R"({"session_id":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"session_id":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"session_id":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"session_id":null})", "invalid type: null, expected u64"},
  });
  reads_as(R"({"session_id":18446744073709551615})", KillReq{std::numeric_limits<std::uint64_t>::max()});
  fails_with<ResizeReq>({
      {R"({})", "missing field `session_id`"},
      {R"({"session_id":1,"rows":65536,"cols":1})", "invalid value: integer `65536`, expected u16"},
  });
  fails_with<SpawnReq>({
      {R"({"Program":"p","rows":1,"cols":2})", "missing field `program`"},
      {R"({"program":"p","rows":70000,"cols":2})", "invalid value: integer `70000`, expected u16"},
      {R"({"program":"p","rows":1,"cols":2,"endpoint":null})", "invalid type: null, expected a string"},
      {R"({"program":"p","rows":1,"cols":2,"env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"program":"p","rows":1,"cols":2,"args":"x"})", "invalid type: string \"x\", expected a sequence"},
  });
  fails_with<InputReq>({
      {R"({"session_id":1,"data_b64":"","ack":null})", "invalid type: null, expected a boolean"},
      {R"({"session_id":1,"data_b64":"","ack":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"session_id":1,"data_b64":"","minter":"Shell"})",
       "unknown variant `Shell`, expected one of `legacy`, `cli`, `pump`, `rc`, `shell`, `wake`"},
  });
  fails_with<SubscribeReq>({
      {R"({"session_id":1,"from_seq":0,"intent":null})", "invalid type: null, expected string or map"},
      {R"({"session_id":1,"from_seq":0,"gen":null})", "invalid type: null, expected u64"},
      {R"({"session_id":1,"from_seq":0,"intent":"Viewer"})",
       "unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"},
      {R"({"session_id":1,"from_seq":0,"intent":{"viewer":null,"take":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"session_id":1,"from_seq":0,"seal_ceremony":null})", "invalid type: null, expected a boolean"},
  });
  fails_with<SessionsReply>({
      {R"({"sessions":null})", "invalid type: null, expected a sequence"},
      {R"({"sessions":[{"endpoint":"a"}]})", "missing field `session_id`"},
      {R"({"bringing_up":[1]})", "invalid type: integer `1`, expected a string"},
  });
  fails_with<BroughtUpReply>({{R"({"outcome":"refused","detail":null})", "invalid type: null, expected a string"}});
  fails_with<ExitEvent>({
      {R"({"session_id":1,"code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"session_id":1,"code":1.5})", "invalid type: floating point `1.5`, expected i32"},
  });
  reads_as(R"({"session_id":1,"code":-2147483648})", ExitEvent{1, std::numeric_limits<std::int32_t>::min()});
  fails_with<OutputEvent>({{R"({"session_id":1,"seq":2,"data_b64":"","sync":null})",
                            "invalid type: null, expected a boolean"}});
}

TEST(SessionRecords, SubscribedReplyCarriesItsOutcomeFlattened) {
  round_trip(SubscribedReply{1, SubscribeOutcome::controller(), {}}, R"({"session_id":1,"role":"controller"})");
  round_trip(SubscribedReply{1, SubscribeOutcome::busy_controlled("bob"), "taking its controls."},
             R"({"session_id":1,"role":"busy_controlled","by":"bob","note":"taking its controls."})");
  round_trip(SubscribedReply{2, SubscribeOutcome::took_control(), {}}, R"({"session_id":2,"role":"took_control"})");

  reads_as(R"({"session_id":1,"role":"viewer"})", SubscribedReply{1, SubscribeOutcome::viewer(), {}});
  reads_as(R"({"role":1,"session_id":1})", SubscribedReply{1, SubscribeOutcome::viewer(), {}});
  // `by` is read only for busy_controlled.
  reads_as(R"({"session_id":1,"role":"controller","by":5})", SubscribedReply{1, SubscribeOutcome::controller(), {}});
  reads_as(R"({"session_id":1,"role":"viewer","note":null})", SubscribedReply{1, SubscribeOutcome::viewer(), {}});

  fails_with<SubscribedReply>({
      {R"([1,"viewer"])", "invalid type: sequence, expected struct SubscribedReply"},
      {R"(null)", "invalid type: null, expected struct SubscribedReply"},
      {R"({"session_id":1})", "missing field `role`"},
      {R"({"role":"viewer"})", "missing field `session_id`"},
      {R"({"role":"nope"})", "missing field `session_id`"},
      {R"({"session_id":1,"role":"busy_controlled"})", "missing field `by`"},
      {R"({"session_id":1,"role":"busy_controlled","by":1})", "invalid type: integer `1`, expected a string"},
      {R"({"session_id":1,"role":"Viewer"})",
       "unknown variant `Viewer`, expected one of `controller`, `viewer`, `busy_controlled`, `took_control`"},
      {R"({"session_id":1,"role":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"session_id":1,"role":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"session_id":1,"role":"viewer","note":1})", "invalid type: integer `1`, expected a string"},
  });
}

TEST(SessionRecords, EventBuildersWrapTheirRecords) {
  struct Case {
    Envelope env;
    const char* kind;
    const char* payload;
  };
  const Case cases[] = {
      {size_event(1, 24, 80), "size", R"({"session_id":1,"rows":24,"cols":80})"},
      {output_event(1, 9, "ab"), "output", R"({"session_id":1,"seq":9,"data_b64":"YWI="})"},
      {output_sync_event(1, 9, ""), "output", R"({"session_id":1,"seq":9,"data_b64":"","sync":true})"},
      {applied_event(1, 2, false), "applied", R"({"session_id":1,"op_id":2,"applied_now":false})"},
      {viewer_evicted_event(3), "viewer_evicted", R"({"session_id":3})"},
      {displaced_event(3, "a\xff"
                          "b"),
       "displaced", "{\"session_id\":3,\"by\":\"a\xef\xbf\xbd"
                    "b\"}"},
      {subscribed_reply(4, SubscribeOutcome::viewer(), std::nullopt), "subscribed",
       R"({"session_id":4,"role":"viewer"})"},
      {error_event("bad kill payload: missing field `session_id`"), "error",
       R"({"message":"bad kill payload: missing field `session_id`"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.env.protocol_version, 1u);
    EXPECT_EQ(c.env.kind, c.kind);
    EXPECT_EQ(proto::json::to_compact(c.env.payload), c.payload) << c.kind;
  }
}

}  // namespace
}  // namespace qel::wire::msg

namespace qel::wire::msg {
namespace {

TEST(SessionRecords, SubscribedReplyFromText) {
  auto dup = parse_msg<SubscribedReply>(R"({"session_id":1,"role":"viewer","role":"viewer"})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "duplicate field `role` at line 1 column 38");
  auto cut = parse_msg<SubscribedReply>(R"({"session_id":1,"role":"vie)");
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().text().starts_with("EOF while parsing a string")) << cut.error().text();
  auto ok = parse_msg<SubscribedReply>(R"( {"session_id":1,"role":"busy_controlled","by":"x"} )");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, (SubscribedReply{1, SubscribeOutcome::busy_controlled("x"), {}}));
}

}  // namespace
}  // namespace qel::wire::msg
