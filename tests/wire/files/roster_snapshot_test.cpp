#include "wire/files/roster_snapshot.hpp"

#include <gtest/gtest.h>

#include "wire/codec_cases.hpp"

namespace qel::wire {
namespace {

TEST(RosterSnapshot, EmptyMapsAreWrittenAsBraces) {
  EXPECT_EQ(write_roster_snapshot({}), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
}

TEST(RosterSnapshot, PrettyFormKeyOrderAndOmissions) {
  RosterSnapshot s;
  Instance bare;
  bare.node = "n1";
  bare.status = InstanceStatus::Dormant;
  bare.epoch = 3;
  bare.bound = false;
  Instance full = bare;
  full.node = "n2";
  full.status = InstanceStatus::Offline;
  full.controlled = true;
  full.shell_adapters = {"pwsh"};
  full.adapter = "claude";
  s.by_id["zeta"] = {bare, full};
  s.by_id["alpha"] = {};
  s.node_labels["n2"] = {"desk \"2\"", 7};
  s.node_labels["n1"] = {"lap", 1};
  EXPECT_EQ(write_roster_snapshot(s),
            "{\n"
            "  \"by_id\": {\n"
            "    \"alpha\": [],\n"
            "    \"zeta\": [\n"
            "      {\n"
            "        \"node\": \"n1\",\n"
            "        \"status\": \"Dormant\",\n"
            "        \"epoch\": 3,\n"
            "        \"bound\": false\n"
            "      },\n"
            "      {\n"
            "        \"node\": \"n2\",\n"
            "        \"status\": \"Offline\",\n"
            "        \"epoch\": 3,\n"
            "        \"shell_adapters\": [\n"
            "          \"pwsh\"\n"
            "        ],\n"
            "        \"bound\": false,\n"
            "        \"adapter\": \"claude\",\n"
            "        \"controlled\": true\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"node_labels\": {\n"
            "    \"n1\": {\n"
            "      \"label\": \"lap\",\n"
            "      \"epoch\": 1\n"
            "    },\n"
            "    \"n2\": {\n"
            "      \"label\": \"desk \\\"2\\\"\",\n"
            "      \"epoch\": 7\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST(Instance, ReadsWhatTheSnapshotWrites) {
  using testing::expect_fails;
  using testing::expect_reads;
  Instance want;
  want.node = "n";
  want.status = InstanceStatus::Active;
  want.epoch = 0;
  expect_reads<Instance>(R"({"node":"n","status":"Active","epoch":0})", want);
  expect_reads<Instance>(R"(["n","Active",0])", want);
  expect_fails<Instance>(R"({"node":"n","status":"active","epoch":0})",
                         "unknown variant `active`, expected one of `Active`, `Dormant`, "
                         "`Suspended`, `Offline`");
  expect_fails<Instance>(R"({"node":"n","status":"Active"})", "missing field `epoch`");
  expect_fails<Instance>(R"({"node":"n","status":"Active","epoch":0,"shell_adapters":null})",
                         "invalid type: null, expected a sequence");
}

TEST(OutcomeText, DebugForms) {
  EXPECT_EQ(outcome_text(ShellLinkOutcome{ShellLinkOutcome::Refused{}}), "Refused");
  EXPECT_EQ(outcome_text(ShellLinkOutcome{ShellLinkOutcome::Ok{"linked"}}), "Ok(\"linked\")");
  EXPECT_EQ(outcome_text(ShellLinkOutcome{ShellLinkOutcome::Failed{"a \"b\"\n\\"}}),
            "Failed(\"a \\\"b\\\"\\n\\\\\")");
  EXPECT_EQ(outcome_text(ShellLinkOutcome{ShellLinkOutcome::BadRequest{""}}), "BadRequest(\"\")");
  EXPECT_EQ(outcome_text(DigestPullOutcome{DigestPullOutcome::Ok{"ep-1", 12}}),
            "Ok { endpoint: \"ep-1\", turns: 12 }");
  EXPECT_EQ(outcome_text(DigestPullOutcome{DigestPullOutcome::NoDigest{"nothing held"}}),
            "NoDigest(\"nothing held\")");
  EXPECT_EQ(outcome_text(DigestPullOutcome{DigestPullOutcome::Refused{}}), "Refused");
  EXPECT_EQ(outcome_text(ServeProbeOutcome{ServeProbeOutcome::Answered{"lab", true}}),
            "Answered { subnet: \"lab\", serving: true }");
  EXPECT_EQ(outcome_text(ServeProbeOutcome{ServeProbeOutcome::BadRequest{"x\ty"}}),
            "BadRequest(\"x\\ty\")");
}

}  // namespace
}  // namespace qel::wire
