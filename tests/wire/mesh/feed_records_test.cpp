#include "wire/mesh/feed_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qel::wire {
namespace {

Instance row(std::string node, InstanceStatus status, std::uint64_t epoch) {
  Instance i;
  i.node = std::move(node);
  i.status = status;
  i.epoch = epoch;
  return i;
}

TEST(FeedRecords, WrittenForms) {
  sync::Request tips{"s", {"b", "a"}, {}};
  tips.have_tips["zz"] = "1";
  tips.have_tips["aa"] = "2";
  upd::Status applied{"u", std::nullopt, std::nullopt, 3, std::nullopt};
  upd::Status full{"u", "stable", 4, 3, "applied"};
  Instance bare = row("n1", InstanceStatus::Dormant, 2);
  bare.bound = false;
  Instance rich = row("n2", InstanceStatus::Active, 18446744073709551615ull);
  rich.resources = "r";
  rich.last_active_ms = 5;
  rich.shell_adapters = {"pwsh"};
  rich.node_label = "desk";
  rich.machine_id = "m";
  rich.endpoint_type = "shell:pwsh";
  rich.controller_node = "c";
  rich.harness_only = true;
  rich.adapter = "claude";
  rich.recent_projects = {"p"};
  rich.controlled = true;
  struct Case {
    const char* name;
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {"sync request, nothing asked", SyncRecord{sync::Request{"s", {}, {}}}.to_json(),
       R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{}})"},
      {"sync tips sorted by key, refs in order", SyncRecord{tips}.to_json(),
       R"({"kind":"request","sync_id":"s","refs":["b","a"],"have_tips":{"aa":"2","zz":"1"}})"},
      {"sync deny", SyncRecord{sync::Deny{"s", {}, "no"}}.to_json(),
       R"({"kind":"deny","sync_id":"s","refs":[],"message":"no"})"},
      {"sync chunk", SyncRecord{sync::Chunk{"s", 7, B64::of("hi")}}.to_json(),
       R"({"kind":"chunk","sync_id":"s","offset":7,"data_b64":"aGk="})"},
      {"sync done", SyncRecord{sync::Done{"s", 9, {"r"}}}.to_json(),
       R"({"kind":"done","sync_id":"s","total":9,"refs":["r"]})"},
      {"sync err", SyncRecord{sync::Err{"s", "bad"}}.to_json(),
       R"({"kind":"err","sync_id":"s","message":"bad"})"},
      {"upd status, nothing known", UpdRecord{upd::Status{"u"}}.to_json(),
       R"({"kind":"status","upd_id":"u"})"},
      {"upd status, applied only", UpdRecord{applied}.to_json(),
       R"({"kind":"status","upd_id":"u","applied_version":3})"},
      {"upd status, all", UpdRecord{full}.to_json(),
       R"({"kind":"status","upd_id":"u","channel":"stable","staged_version":4,"applied_version":3,"last_outcome":"applied"})"},
      {"upd query", UpdRecord{upd::Query{"u", 12, "stable"}}.to_json(),
       R"({"kind":"query","upd_id":"u","current_version":12,"channel":"stable"})"},
      {"upd offer keeps the metadata a string",
       UpdRecord{upd::Offer{"u", R"({"v":1})", "ab"}}.to_json(),
       R"({"kind":"offer","upd_id":"u","metadata_json":"{\"v\":1}","signature_hex":"ab"})"},
      {"upd up to date", UpdRecord{upd::UpToDate{"u"}}.to_json(), R"({"kind":"up_to_date","upd_id":"u"})"},
      {"upd fetch artifact", UpdRecord{upd::FetchArtifact{"u", "x86_64-pc-windows-msvc"}}.to_json(),
       R"({"kind":"fetch_artifact","upd_id":"u","platform":"x86_64-pc-windows-msvc"})"},
      {"upd done", UpdRecord{upd::Done{"u", 0}}.to_json(), R"({"kind":"done","upd_id":"u","total":0})"},
      {"bare row keeps bound, drops the rest", instance_to_json(bare),
       R"({"node":"n1","status":"Dormant","epoch":2,"bound":false})"},
      {"full row in field order", instance_to_json(rich),
       R"({"node":"n2","status":"Active","epoch":18446744073709551615,"resources":"r","last_active_ms":5,)"
       R"("shell_adapters":["pwsh"],"node_label":"desk","machine_id":"m","endpoint_type":"shell:pwsh",)"
       R"("bound":true,"controller_node":"c","harness_only":true,"adapter":"claude","recent_projects":["p"],)"
       R"("controlled":true})"},
      {"registry update line",
       ndjson::encode_registry_feed_record(RegistryFeedRecord{RegistryUpdate{"lab", "e1", bare}}),
       "{\"subnet\":\"lab\",\"endpoint_id\":\"e1\",\"instance\":{\"node\":\"n1\",\"status\":\"Dormant\","
       "\"epoch\":2,\"bound\":false}}\n"},
      {"withdrawn row says so last", RegistryFeedRecord{RegistryUpdate{"lab", "e1", bare, true}}.to_json(),
       R"({"subnet":"lab","endpoint_id":"e1","instance":{"node":"n1","status":"Dormant","epoch":2,"bound":false},)"
       R"("withdrawn":true})"},
      {"label update", RegistryFeedRecord{NodeLabelUpdate{"lab", "n1", "desk", 3}}.to_json(),
       R"({"subnet":"lab","node":"n1","label":"desk","epoch":3})"},
      {"label update with the lines its node reads",
       RegistryFeedRecord{NodeLabelUpdate{"lab", "n1", "desk", 3, {"row", "held", "want"}}}.to_json(),
       R"({"subnet":"lab","node":"n1","label":"desk","epoch":3,"reads":["row","held","want"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A label that tells the lines its node reads reads back with them; one written as an
// older build writes it, with none.
TEST(FeedRecords, ALabelReadsBackWithTheLinesItsNodeReadsOrNone) {
  const NodeLabelUpdate told{"lab", "n1", "desk", 3, {"row", "held", "want"}};
  auto back = RegistryFeedRecord::from_json_line(RegistryFeedRecord{told}.to_json());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, RegistryFeedRecord{told});
  auto older = RegistryFeedRecord::from_json_line(R"({"subnet":"lab","node":"n1","label":"desk","epoch":3})");
  ASSERT_TRUE(older) << older.error().text();
  EXPECT_TRUE(std::get<NodeLabelUpdate>(older->v).reads.empty());
}

TEST(FeedRecords, ChunkOfTheLargestSizeRoundTrips) {
  const std::string bytes(65536, '\xff');
  UpdRecord rec{upd::Chunk{"u", 65536, B64::of(bytes)}};
  EXPECT_EQ(std::get<upd::Chunk>(rec.v).data_b64.text.size(), 87384u);
  auto back = UpdRecord::from_json_line(rec.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rec);
  EXPECT_EQ(std::get<upd::Chunk>(back->v).data_b64.decode().value(), bytes);
}

TEST(FeedRecords, UpdAndSyncReadersFollowTheTagAndFieldRules) {
  EXPECT_FALSE(UpdRecord::from_json_line(R"({"kind":"fetch_artifact","upd_id":"u"})"));
  auto st = UpdRecord::from_json_line(R"({"upd_id":"u","channel":null,"kind":"status"})");
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (UpdRecord{upd::Status{"u"}}));
  auto unknown = UpdRecord::from_json_line(R"({"kind":"later","upd_id":"u"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text().find("`query`"), std::string::npos);
  EXPECT_NE(unknown.error().text().find("`err`"), std::string::npos);
  auto req = SyncRecord::from_json_line(R"({"have_tips":{"b":"1","a":"2"},"refs":[],"sync_id":"s","kind":"request"})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->to_json(), R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{"a":"2","b":"1"}})");
}

// Each sync line either reads whole or is refused whole; the stream readers drop a
// refused line and go on.
TEST(FeedRecords, SyncLinesReadOrAreRefusedWhole) {
  struct Case {
    const char* line;
    std::optional<SyncRecord> reads;  // none: refused
    const char* error = "";           // a part of the refusal's text
  };
  const std::vector<Case> cases = {
      {R"({"kind":"done","refs":["main"],"total":10,"sync_id":"p"})", SyncRecord{sync::Done{"p", 10, {"main"}}}},
      {R"(["done","p",10,["main"]])", SyncRecord{sync::Done{"p", 10, {"main"}}}},
      {R"({"kind":"done","sync_id":"p","total":18446744073709551615,"refs":["a","a"]})",
       SyncRecord{sync::Done{"p", UINT64_MAX, {"a", "a"}}}},
      {R"({"kind":"deny","sync_id":"p","refs":[],"message":"m"})", SyncRecord{sync::Deny{"p", {}, "m"}}},
      {R"({"kind":"err","sync_id":"p","message":"m","extra":{"a":1}})", SyncRecord{sync::Err{"p", "m"}}},
      {R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{}})", SyncRecord{sync::Request{"s", {}, {}}}},
      {R"({"kind":"request","sync_id":"s","refs":["x"],"have_tips":{"x":"1","x":"2"}})",
       SyncRecord{sync::Request{"s", {"x"}, {{"x", "2"}}}}},
      {R"({"kind":"chunk","sync_id":"s","offset":0,"data_b64":""})", SyncRecord{sync::Chunk{"s", 0, {""}}}},
      {R"({"kind":"chunk","sync_id":"s","offset":3,"data_b64":"not base64!"})",
       SyncRecord{sync::Chunk{"s", 3, {"not base64!"}}}},
      {R"(["done","p",["main"],10])", std::nullopt},
      {R"(["done","p",10])", std::nullopt, "SyncRecord::Done with 3 elements"},
      {R"(["err","p","m","x"])", std::nullopt, "invalid length 3"},
      {R"({"kind":"deny","sync_id":"p","message":"m"})", std::nullopt, "missing field `refs`"},
      {R"({"kind":"done","sync_id":"p","total":0})", std::nullopt, "missing field `refs`"},
      {R"({"kind":"done","total":0,"refs":[]})", std::nullopt, "missing field `sync_id`"},
      {R"({"kind":"err","sync_id":"p","sync_id":"q","message":"m"})", std::nullopt, "duplicate field `sync_id`"},
      {R"({"kind":"done","sync_id":"p","total":1,"refs":"main"})", std::nullopt},
      {R"({"kind":"done","sync_id":"p","total":1,"refs":null})", std::nullopt},
      {R"({"kind":"deny","sync_id":"p","refs":[1],"message":"m"})", std::nullopt},
      {R"({"kind":"done","sync_id":"p","total":-1,"refs":[]})", std::nullopt},
      {R"({"kind":"done","sync_id":"p","total":1.5,"refs":[]})", std::nullopt},
      {R"({"kind":"request","sync_id":"s","refs":[],"have_tips":[]})", std::nullopt},
      {R"({"kind":"request","sync_id":"s","refs":[],"have_tips":{"x":1}})", std::nullopt},
      {R"({"kind":"chunk","sync_id":"s","offset":-1,"data_b64":""})", std::nullopt},
      {R"({"kind":"chunk","sync_id":"s","offset":1.5,"data_b64":""})", std::nullopt},
      {R"({"kind":"chunk","sync_id":"s","offset":"0","data_b64":""})", std::nullopt},
      {R"({"kind":"chunk","offset":0,"data_b64":""})", std::nullopt, "missing field `sync_id`"},
  };
  for (const auto& c : cases) {
    auto r = SyncRecord::from_json_line(c.line);
    if (c.reads) {
      ASSERT_TRUE(r) << c.line << ": " << r.error().text();
      EXPECT_EQ(*r, *c.reads) << c.line;
      continue;
    }
    ASSERT_FALSE(r) << c.line;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.line << ": " << r.error().text();
  }
}

TEST(RegistryFeedRecord, ShapesAreTriedRowFirst) {
  const std::string inst = R"({"node":"n","status":"Offline","epoch":1})";
  struct Case {
    const char* name;
    std::string line;
    int shape;  // 0 row, 1 label, -1 fails
  };
  const std::vector<Case> cases = {
      {"row", R"({"subnet":"s","endpoint_id":"e","instance":)" + inst + "}", 0},
      {"label", R"({"subnet":"s","node":"n","label":"l","epoch":1})", 1},
      {"both shapes read as a row",
       R"({"subnet":"s","endpoint_id":"e","instance":)" + inst + R"(,"node":"n","label":"l","epoch":1})", 0},
      {"bad instance, no endpoint id, label members",
       R"({"subnet":"s","instance":{"node":1},"node":"n","label":"l","epoch":1})", 1},
      {"subnet alone", R"({"subnet":"s"})", -1},
  };
  for (const auto& c : cases) {
    auto r = RegistryFeedRecord::from_json_line(c.line);
    if (c.shape < 0) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum RegistryFeedRecord");
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(static_cast<int>(r->v.index()), c.shape) << c.name;
  }
  auto again = RegistryFeedRecord::from_json_line(
      RegistryFeedRecord{RegistryUpdate{"s", "e", row("n", InstanceStatus::Suspended, 4)}}.to_json());
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<RegistryUpdate>(again->v).instance, row("n", InstanceStatus::Suspended, 4));
  EXPECT_FALSE(std::get<RegistryUpdate>(again->v).withdrawn);
  auto gone = RegistryFeedRecord::from_json_line(
      RegistryFeedRecord{RegistryUpdate{"s", "e", row("n", InstanceStatus::Offline, 5), true}}.to_json());
  ASSERT_TRUE(gone);
  EXPECT_TRUE(std::get<RegistryUpdate>(gone->v).withdrawn);
}

TEST(SubnetRegistrySnapshot, ReadingRules) {
  const std::string r1 = R"({"node":"n1","status":"Active","epoch":1})";
  const std::string r2 = R"({"node":"n2","status":"Offline","epoch":2})";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
    std::size_t ids = 0, labels = 0;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", true, 0, 0},
      {"labels only", R"({"node_labels":{"n1":{"label":"desk","epoch":1}}})", true, 0, 1},
      {"id with no rows", R"({"by_id":{"e":[]}})", true, 1, 0},
      {"two nodes for one id", R"({"by_id":{"e":[)" + r1 + "," + r2 + "]}}", true, 1, 0},
      {"unknown top-level member skipped", R"({"version":3,"by_id":{},"node_labels":{}})", true, 0, 0},
      {"pretty and trailing white space", "{\n  \"by_id\": {}\n}\n\n", true, 0, 0},
      {"array form", "[{}]", true, 0, 0},
      {"row without epoch", R"({"by_id":{"e":[{"node":"n","status":"Active"}]}})", false},
      {"by_id given as an array", R"({"by_id":[]})", false},
      {"by_id twice", R"({"by_id":{},"by_id":{}})", false},
      {"text after the object", "{} {}", false},
  };
  for (const auto& c : cases) {
    auto r = read_subnet_registry(c.text);
    ASSERT_EQ(static_cast<bool>(r), c.reads) << c.name << (r ? "" : ": " + r.error().text());
    if (!r) continue;
    EXPECT_EQ(r->by_id.size(), c.ids) << c.name;
    EXPECT_EQ(r->node_labels.size(), c.labels) << c.name;
  }
  auto two = read_subnet_registry(R"({"by_id":{"e":[)" + r1 + "," + r2 + "]}}");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->by_id["e"].size(), 2u);
  EXPECT_EQ(two->by_id["e"][0].node, "n1");
  EXPECT_EQ(two->by_id["e"][1].node, "n2");

  auto repeated = read_subnet_registry(R"({"by_id":{"e":[)" + r1 + R"(],"e":[)" + r2 + "]}}");
  ASSERT_TRUE(repeated);
  ASSERT_EQ(repeated->by_id["e"].size(), 1u);
  EXPECT_EQ(repeated->by_id["e"][0].node, "n2");  // the later member wins

  // What the registry host writes reads back the same.
  RosterSnapshot snap;
  snap.by_id["e"] = {row("n1", InstanceStatus::Active, 1), row("n2", InstanceStatus::Offline, 2)};
  snap.node_labels["n1"] = NodeLabel{"desk", 3};
  auto back = read_subnet_registry(write_roster_snapshot(snap));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, snap);
}

TEST(InstanceRecord, ReadingDefaultsAndRefusals) {
  Instance three = row("n", InstanceStatus::Active, 0);
  struct Case {
    const char* name;
    std::string text;
    std::optional<Instance> want;
    std::string error;  // a part of the refusal's text
  };
  Instance unbound = three;
  unbound.bound = false;
  const std::vector<Case> cases = {
      {"three fields: bound, no flags, no lists", R"({"node":"n","status":"Active","epoch":0})", three, ""},
      {"bound false kept", R"({"bound":false,"epoch":0,"status":"Active","node":"n"})", unbound, ""},
      {"null optional is absent", R"({"node":"n","status":"Active","epoch":0,"resources":null})", three, ""},
      {"unknown member skipped whatever it holds",
       R"({"node":"n","x":{"y":[1,{"z":null}]},"status":"Active","epoch":0})", three, ""},
      {"array form, short tail defaulted", R"(["n","Active",0])", three, ""},
      {"null list refused", R"({"node":"n","status":"Active","epoch":0,"shell_adapters":null})", std::nullopt,
       "invalid type: null"},
      {"status spelled in lower case", R"({"node":"n","status":"active","epoch":0})", std::nullopt,
       "unknown variant `active`, expected one of `Active`, `Dormant`, `Suspended`, `Offline`"},
      {"negative epoch", R"({"node":"n","status":"Active","epoch":-1})", std::nullopt, "invalid value"},
      {"fractional epoch", R"({"node":"n","status":"Active","epoch":1.5})", std::nullopt, "invalid type"},
      {"epoch as text", R"({"node":"n","status":"Active","epoch":"1"})", std::nullopt, "invalid type"},
      {"same key twice", R"({"node":"n","node":"n","status":"Active","epoch":0})", std::nullopt,
       "duplicate field `node`"},
      {"missing node first", R"({"epoch":0})", std::nullopt, "missing field `node`"},
      {"array form too short", R"(["n","Active"])", std::nullopt,
       "invalid length 2, expected struct Instance with 15 elements"},
      {"array form too long",
       R"(["n","Active",0,null,null,[],null,null,null,true,null,false,null,[],false,1])", std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    auto r = instance_from_json(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.name;
      EXPECT_EQ(*instance_from_json(instance_to_json(*r)), *r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
    }
  }
  EXPECT_EQ(instance_field_index("node"), 0u);
  EXPECT_EQ(instance_field_index("bound"), 9u);
  EXPECT_EQ(instance_field_index("controlled"), 14u);
  EXPECT_EQ(instance_field_index("Node"), std::nullopt);
  EXPECT_EQ(instance_field_index("kind"), std::nullopt);

  auto label = read_subnet_registry(R"({"node_labels":{"n":{"label":"desk"}}})");
  ASSERT_FALSE(label);
  EXPECT_NE(label.error().text().find("missing field `epoch`"), std::string::npos);
}

}  // namespace
}  // namespace qel::wire
