// Reading the drive, tunnel, seed, service and digest pipes' records.
#include <gtest/gtest.h>

#include "wire/codec_cases.hpp"
#include "wire/local/msg_digest.hpp"
#include "wire/local/msg_drive.hpp"
#include "wire/local/msg_seedmap.hpp"
#include "wire/local/msg_service.hpp"
#include "wire/local/msg_tunnel.hpp"

namespace qel::wire::msg {
namespace {

using namespace qel::wire::testing;

// The structs read from an object by member name or from an array by position. The two forms treat
// a left-out member differently: a Seed object may omit its third member, but an array must hold
// that place with null so that the later elements keep their positions.
TEST(DriveTunnelSeed, ReadingTable) {
  // The number in an "invalid length" text is the position of the first required element that was
  // not found, or the whole count when there are too many. In [1,"s","9"] the "9" is taken for the
  // third element of Seed, nothing is left for position 3, and the error says length 3.
  run_cases({
      {fail_text<DriveResult>, "{}", ""},
      {fail_text<DriveResult>, "[]", ""},
      {fail_text<DriveResult>, "[null,null,null]", ""},
      {fail_text<DriveResult>, "[null,null,null,null]", "invalid length 4, expected fewer elements in array"},
      {fail_text<DriveWriteReq>, R"({"owner":"o","shell_id":"s","token":"t"})", "missing field `frame`"},
      {fail_text<ShellLaunchAck>, "[false]", ""},
      {fail_text<ShellLaunchAck>, "[]", "invalid length 0, expected struct ShellLaunchAck with 2 elements"},
      {fail_text<ShellLaunchAck>, R"({"reason":"r"})", "missing field `accepted`"},
      {fail_text<ShellLaunchResult>, R"({"pid":4294967295})", ""},
      {fail_text<ShellLaunchResult>, R"({"pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {fail_text<ShellLaunchResult>, R"({"pid":-1})", "invalid value: integer `-1`, expected u32"},
      {fail_text<TunnelEnsured>, R"({"streams":[5,6]})", ""},
      {fail_text<TunnelEnsured>, R"({"streams":[5]})", "invalid length 1, expected a tuple of size 2"},
      {fail_text<TunnelEnsured>, R"({"streams":[5,6,7]})", "invalid length 3, expected fewer elements in array"},
      {fail_text<TunnelEnsured>, R"({"streams":5})", "invalid type: integer `5`, expected a tuple of size 2"},
      {fail_text<TunnelEnsured>, R"({"streams":null})", ""},
      {fail_text<TunnelSendReq>, R"({"stream_id":3,"data_b64":"","finish":null})", "invalid type: null, expected a boolean"},
      {fail_text<TunnelRecvResult>, R"([""])", ""},
      {fail_text<TunnelResolveReq>, R"(["o","s","Shell","t"])", ""},
      {fail_text<TunnelResolveReq>, R"(["o","s","shell","t"])", "unknown variant `shell`, expected `Owner` or `Shell`"},
      {fail_text<TunnelResolveReq>, R"(["o","s","Shell"])", "invalid length 3, expected struct TunnelResolveReq with 4 elements"},
      {fail_text<TunnelResult>, R"({"stream_id":null})", ""},
      {fail_text<Seed>, R"({"parent_pid":1,"session_id":"s","created":"9"})", ""},
      {fail_text<Seed>, R"([1,"s",null,"9"])", ""},
      {fail_text<Seed>, R"([1,"s","9"])", "invalid length 3, expected struct Seed with 4 elements"},
      {fail_text<TakeReq>, R"({"parent_pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {fail_text<SeedResult>, R"({"seed":null})", ""},
      {fail_text<SeedResult>, "[]", ""},
  });
  // Two of three elements are given. The null in first place and the missing third both end as an
  // empty optional.
  expect_reads<DriveResult>(R"([null,"a"])", {{}, "a", {}});
  expect_reads<ShellLaunchAck>("[false]", {false, {}});
  // The pair takes exactly two numbers: one and three are both refused above, while null for the
  // whole member leaves it empty.
  expect_reads<TunnelEnsured>(R"({"streams":[5,6]})", {StreamPair{5, 6}, {}});
  // An absent finish reads as false, yet an explicit null is refused above: the default covers
  // absence, not null.
  expect_reads<TunnelSendReq>(R"([3,""])", {3, B64{""}, false});
  // Variant names match by exact case, so "Shell" reads here and "shell" is an unknown variant
  // above.
  expect_reads<TunnelResolveReq>(R"(["o","s","Shell","t"])", {"o", "s", TunnelEnd::Shell, "t"});
  expect_reads<Seed>(R"([1,"s",null,"9"])", {1, "s", {}, "9"});
  // A nested struct may come in array form even when the struct around it is an object.
  expect_reads<SeedResult>(R"({"seed":[1,"s","/c","9"]})", {Seed{1, "s", "/c", "9"}});
}

TEST(ServiceDigest, ReadingTable) {
  // Elements with a default are passed over when the array ends early, so the reported length can
  // exceed the real one. For ServiceStatus ["o"], position 1 may be absent, position 2 is the
  // first required one without a value, and the error says length 2 although one element was
  // given.
  run_cases({
      {fail_text<AdapterServiceStatusReq>, R"({"only":null})", ""},
      {fail_text<AdapterServiceStatusReq>, "[]", ""},
      {fail_text<AdapterServiceStatusReport>, R"({"services":null})", "invalid type: null, expected a sequence"},
      {fail_text<AdapterServiceReconciled>, "{}", ""},
      {fail_text<ServiceStatus>, R"({"option":"o","supervised":true})", "missing field `held`"},
      {fail_text<ServiceStatus>, R"(["o",null,true,false])", ""},
      {fail_text<ServiceStatus>, R"(["o","boot",true])", "invalid length 3, expected struct ServiceStatus with 7 elements"},
      {fail_text<ServiceStatus>, R"(["o"])", "invalid length 2, expected struct ServiceStatus with 7 elements"},
      {fail_text<ServiceStatus>, R"({"option":"o","supervised":true,"held":false,"latch":null})",
       "invalid type: null, expected string or map"},
      {fail_text<OptionOutcome>, R"({"option":"o","outcome":null})", "invalid type: null, expected string or map"},
      {fail_text<DigestReq>, R"({"id":"e","over":null})", "invalid type: null, expected struct DigestOverride"},
      {fail_text<DigestOverride>, R"({"window_turns":-1})", "invalid value: integer `-1`, expected u64"},
      {fail_text<DigestResult>, "[]", ""},
      {fail_text<Turn>, R"([null,[],null])", ""},
      {fail_text<Turn>, R"([null,[]])", "invalid length 2, expected struct Turn with 4 elements"},
      {fail_text<DigestEntry>, R"({"Agent":["t"]})", "invalid type: sequence, expected struct variant"},
      {fail_text<DigestEntry>, R"("Agent")", "invalid type: unit variant, expected struct variant"},
      {fail_text<DigestEntry>, R"({"Agent":{"text":"a"},"Context":{}})", "invalid value: map, expected map with a single key"},
      {fail_text<DigestEntry>, R"({"Nope":{}})", "unknown variant `Nope`, expected one of `Agent`, `ToolSprint`, `Boundary`, `Context`"},
      {fail_text<DigestEntry>, R"({"ToolSprint":{}})", "missing field `tools`"},
  });
  // Four of seven elements are enough: held, at position 3, is the last required one, and a latch
  // that is not given reads as None.
  expect_reads<ServiceStatus>(R"(["o",null,true,false])",
                              {"o", {}, true, false, ServiceLatch::None, {}, {}});
  // A latch name this reader does not know becomes Unrecognized and does not fail the record, so a
  // newer name does not cost the whole status. A null latch is still an error, as the table shows.
  expect_reads<ServiceStatus>(R"({"option":"o","supervised":true,"held":false,"latch":"melted"})",
                              {"o", {}, true, false, ServiceLatch::Unrecognized, {}, {}});
  // An outcome may be a plain string or a map with one key. An unknown name in map form also gives
  // Unrecognized, and its content is dropped.
  expect_reads<OptionOutcome>(R"({"option":"o","outcome":{"stalled":null}})",
                              {"o", ServiceOutcome::Unrecognized, {}});
  expect_reads<OptionOutcome>(R"(["o","started"])", {"o", ServiceOutcome::Started, {}});
  // The override may be left out, but null in its place is refused above because a struct is
  // expected there.
  expect_reads<DigestReq>(R"(["e"])", {"e", 0, {}});
  // The null only holds the first place, so that 200 lands in the second member.
  expect_reads<DigestOverride>("[null,200]", {{}, 200, {}});
  // An object may leave out the nullable members, while the array [null,[]] fails at length 2
  // because its third place must be filled, if only with null.
  expect_reads<Turn>(R"({"entries":[]})", {{}, {}, {}, false});
  // An entry is a map whose single key names the variant and whose value is an object of members.
  // A bare "Agent", an array body and a second key are each refused above.
  expect_reads<DigestEntry>(R"({"Agent":{"text":"a"}})", {DigestEntry::Agent{"a", {}, {}}});
  // Each tool is itself read by position, here from the pair ["n","a"].
  expect_reads<DigestEntry>(R"({"ToolSprint":{"tools":[["n","a"]]}})",
                            {DigestEntry::ToolSprint{{ToolUse{"n", "a"}}, {}, {}}});
}

}  // namespace
}  // namespace qel::wire::msg
