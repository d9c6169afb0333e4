/*
 * Pins the JSON text that to_json gives for the command line's records. Tests fill a record,
 * convert it, print it with to_pretty or to_compact and compare the string, because member order
 * and the choice between null and a left-out member are both part of what is checked. That choice
 * is made per member, so two absent values in one record can be treated differently. json_array
 * applies the same conversion to a list of records.
 */
#include <gtest/gtest.h>

#include "cli/core/json_records.hpp"
#include "proto/json.hpp"

namespace qel::cli {
namespace {

std::string pretty(const proto::json::JsonValue& v) { return proto::json::to_pretty(v); }

// Unset status, ready, alive, description and psyche_host_error stay as null members, while
// translation_fault and drop_dir appear only once set. The description is left unset in the second
// half, so its null is checked beside set values too.
TEST(JsonRecords, SelfEndpointNullsAbsentDescriptionButOmitsAbsentFaults) {
  SelfEndpointJson s;
  s.id = "a";
  EXPECT_EQ(pretty(to_json(s)),
            "{\n"
            "  \"id\": \"a\",\n"
            "  \"status\": null,\n"
            "  \"ready\": null,\n"
            "  \"alive\": null,\n"
            "  \"unbound\": false,\n"
            "  \"description\": null,\n"
            "  \"psyche_host_error\": null\n"
            "}");
  s.status = "live_agent";
  s.ready = true;
  // An optional holding false must print as false and only an empty one as null, so testing its
  // truth instead of its presence would fail here.
  s.alive = false;
  s.translation_fault = "t";
  s.drop_dir = "/d";
  EXPECT_EQ(pretty(to_json(s)),
            "{\n"
            "  \"id\": \"a\",\n"
            "  \"status\": \"live_agent\",\n"
            "  \"ready\": true,\n"
            "  \"alive\": false,\n"
            "  \"unbound\": false,\n"
            "  \"description\": null,\n"
            "  \"psyche_host_error\": null,\n"
            "  \"translation_fault\": \"t\",\n"
            "  \"drop_dir\": \"/d\"\n"
            "}");
}

TEST(JsonRecords, MonicTriggersNullWhenUnreadableAndEmptyListWhenNone) {
  // An empty optional and an optional holding an empty list are told apart: the first gives null
  // for triggers, the second, used further down, gives [].
  MonicJson unreadable{"m1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true};
  EXPECT_EQ(pretty(to_json(unreadable)),
            "{\n"
            "  \"id\": \"m1\",\n"
            "  \"triggers\": null,\n"
            "  \"text\": null,\n"
            "  \"origin\": null,\n"
            "  \"set_ms\": null,\n"
            "  \"unreadable\": true\n"
            "}");
  MonicJson empty{"m2", std::vector<store::Trigger>{}, "note", "written here", 7, false};
  EXPECT_EQ(pretty(to_json(empty)),
            "{\n"
            "  \"id\": \"m2\",\n"
            "  \"triggers\": [],\n"
            "  \"text\": \"note\",\n"
            "  \"origin\": \"written here\",\n"
            "  \"set_ms\": 7,\n"
            "  \"unreadable\": false\n"
            "}");
  MonicJson one = empty;
  one.triggers = std::vector<store::Trigger>{store::Trigger{}};
  auto text = pretty(to_json(one));
  // Only the opening of the list is compared, so this test does not fix the members of a Trigger.
  // The four spaces show that a list element is nested one level deeper than its key.
  EXPECT_NE(text.find("  \"triggers\": [\n    {\n"), std::string::npos) << text;
}

TEST(JsonRecords, SubnetStatusWithoutPendingDeclarationAndNestedNodes) {
  SubnetStatusJson s;
  s.name = "home";
  s.node_count = 2;
  s.endpoint_count = 3;
  s.nodes.push_back({"ab12", std::nullopt, 1, 2, true});
  s.declared_mode = "closed";
  // With no pending mode, both pending members are left out instead of being written as null,
  // unlike the node's absent label.
  EXPECT_EQ(pretty(to_json(s)),
            "{\n"
            "  \"name\": \"home\",\n"
            "  \"node_count\": 2,\n"
            "  \"endpoint_count\": 3,\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"node\": \"ab12\",\n"
            "      \"label\": null,\n"
            "      \"active\": 1,\n"
            "      \"total\": 2,\n"
            "      \"online\": true\n"
            "    }\n"
            "  ],\n"
            "  \"declared_mode\": \"closed\"\n"
            "}");
  // The same record is reused: an emptied node list prints as [] and keeps its place, and the two
  // pending members follow declared_mode.
  s.nodes.clear();
  s.pending_declared_mode = "open";
  s.pending_seen_ms = 42;
  EXPECT_EQ(pretty(to_json(s)),
            "{\n"
            "  \"name\": \"home\",\n"
            "  \"node_count\": 2,\n"
            "  \"endpoint_count\": 3,\n"
            "  \"nodes\": [],\n"
            "  \"declared_mode\": \"closed\",\n"
            "  \"pending_declared_mode\": \"open\",\n"
            "  \"pending_seen_ms\": 42\n"
            "}");
}

// Each record's members in order, absent optionals as the record's rule says.
TEST(JsonRecords, MemberOrderAndAbsentMembersOfEveryRecord) {
  struct Case {
    const char* name;
    proto::json::JsonValue value;
    const char* compact;
  };
  // Local and roster endpoints appear twice, bare and full, since some of their members vanish
  // when unset. A bare local endpoint writes address as null but leaves out project, activity,
  // host_error and drop_dir; a bare roster endpoint writes node_label and resources as null but
  // leaves out endpoint_type and project. The service row's three empty optionals leave no trace
  // in its text.
  const Case cases[] = {
      {"grant", to_json(store::GrantRow{"send", "a", "n1", std::nullopt}),
       R"({"capability":"send","agent":"a","node":"n1","qualifier":null})"},
      {"grant qualified", to_json(store::GrantRow{"send", "a", "n1", "b"}),
       R"({"capability":"send","agent":"a","node":"n1","qualifier":"b"})"},
      {"notif", to_json(NotifJson{"x1", "home", "note", "fresh", "a", "hello"}),
       R"({"notif_id":"x1","subnet":"home","kind":"note","state":"fresh","from_id":"a","head":"hello"})"},
      {"shell", to_json(ShellJson{"s1", std::nullopt, "bash", "online"}),
       R"({"id":"s1","alias":null,"adapter":"bash","status":"online"})"},
      {"adapter", to_json(AdapterJson{"claude", "Harness", "Copy", std::nullopt, "/src", true}),
       R"({"name":"claude","kind":"Harness","mode":"Copy","version":null,"source_dir":"/src","active":true})"},
      {"hint", to_json(AdapterHintJson{{"deploy", "ship"}, "t", false}),
       R"({"keywords":["deploy","ship"],"text":"t","regex":false})"},
      {"service", to_json(wire::msg::ServiceStatus{"web", std::nullopt, true, false, wire::msg::ServiceLatch::GaveUp,
                                                   std::nullopt, std::nullopt}),
       R"({"option":"web","supervised":true,"held":false,"latch":"gave_up"})"},
      {"node subnet", to_json(NodeSubnetCountJson{"home", 1, 0}), R"({"name":"home","nodes":1,"endpoints":0})"},
      {"local", to_json(LocalEndpointJson{"a", "live_agent", std::nullopt, true, false, false, {}, {}, {}, {}}),
       R"({"id":"a","state":"live_agent","address":null,"ready":true,"alive":false,"unbound":false})"},
      {"local full",
       to_json(LocalEndpointJson{"a", "live_agent", "a@n", true, true, false, "p", "idle", "boom", "/d"}),
       R"({"id":"a","state":"live_agent","address":"a@n","ready":true,"alive":true,"unbound":false,"project":"p","activity":"idle","host_error":"boom","drop_dir":"/d"})"},
      {"roster", to_json(RosterEndpointJson{"b", "n2", std::nullopt, "Dormant", std::nullopt, {}, {}}),
       R"({"id":"b","node":"n2","node_label":null,"status":"Dormant","resources":null})"},
      {"roster full", to_json(RosterEndpointJson{"b", "n2", "box", "Active", "r", "worker", "p"}),
       R"({"id":"b","node":"n2","node_label":"box","status":"Active","resources":"r","endpoint_type":"worker","project":"p"})"},
      {"roster subnet", to_json(RosterSubnetJson{"home", {}}), R"({"name":"home","endpoints":[]})"},
      {"unlisted", to_json(UnlistedEndpointJson{"c", std::nullopt, "knock", "UNLISTED", "e", std::nullopt}),
       R"({"id":"c","node":null,"provenance":"knock","state":"UNLISTED","evidence":"e","presence":null})"},
      {"access", to_json(AccessTargetJson{"a", true, {"chat"}, {}}),
       R"({"endpoint":"a","locked":true,"open_by_surface_default":["chat"],"entities":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(proto::json::to_compact(c.value), c.compact) << c.name;
}

TEST(JsonRecords, StringsEscapeControlsAndKeepUnicode) {
  auto v = to_json(NotifJson{"q\"\\", "\b\t\n\f\r", "\x01\x1f", "é—", "", ""});
  EXPECT_EQ(proto::json::to_compact(v),
            "{\"notif_id\":\"q\\\"\\\\\",\"subnet\":\"\\b\\t\\n\\f\\r\",\"kind\":\"\\u0001\\u001f\","
            "\"state\":\"é—\",\"from_id\":\"\",\"head\":\"\"}");
}

TEST(JsonRecords, ArraysKeepTheCommandsOrder) {
  // The input is out of name order, so sorting inside json_array would show. An empty list prints
  // as [] with no line break, even in the pretty form.
  std::vector<NodeSubnetCountJson> rows{{"z", 1, 0}, {"a", 2, 5}};
  EXPECT_EQ(proto::json::to_compact(json_array(rows)),
            R"([{"name":"z","nodes":1,"endpoints":0},{"name":"a","nodes":2,"endpoints":5}])");
  EXPECT_EQ(pretty(json_array(std::vector<NodeSubnetCountJson>{})), "[]");
}

}  // namespace
}  // namespace qel::cli
