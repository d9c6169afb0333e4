#include "wire/files/daemon_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "wire/files/daemon_records.hpp"

namespace qel::wire {
namespace {

std::string fault(std::string_view text) {
  auto r = read_daemon_config_file(text);
  return r ? std::string("(read)") : r.error().message;
}

TEST(DaemonConfigFile, ReadsEveryKeyAndSkipsUnknownOnes) {
  auto r = read_daemon_config_file(R"({
    "pulse_period_ms": 1500, "protection_window_ms": 1, "crash_grace_ms": 2, "full_auto_update": true,
    "relay": "disabled", "peer_pump": false, "registry_pump_period_ms": 3, "registry_evict_after_ms": 4,
    "notif_pump_period_ms": 5, "sync_pull_period_ms": 6, "update_check_period_ms": 7,
    "auto_suspend_after_ms": 8, "resources_blurb": "gpu", "detached_subnets": ["b", "a", "a"],
    "worker_reap_ttl_secs": 9, "startup_endpoints": [{"id": "e", "adapter": "sh"}, ["f", "claude", "/w"]],
    "docs_port": 65535, "lan_bootstrap_port": 0, "later_key": {"deep": [1, {"x": null}]}
  })");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->pulse_period_ms, 1500u);
  EXPECT_EQ(r->relay, "disabled");
  EXPECT_EQ(r->peer_pump, false);
  EXPECT_EQ(r->detached_subnets, (std::vector<std::string>{"b", "a", "a"}));
  ASSERT_TRUE(r->startup_endpoints);
  EXPECT_EQ(r->startup_endpoints->at(0), (StartupEndpoint{"e", "sh", {}}));
  EXPECT_EQ(r->startup_endpoints->at(1), (StartupEndpoint{"f", "claude", "/w"}));
  EXPECT_EQ(r->docs_port, 65535);
  EXPECT_EQ(r->lan_bootstrap_port, 0);
}

TEST(DaemonConfigFile, NullIsAbsentAndShortArraysLeaveTheRestNone) {
  auto nulls = read_daemon_config_file(R"({"peer_pump":null,"pulse_period_ms":null,"worker_reap_ttl_secs":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, DaemonConfigFile{});
  auto one = read_daemon_config_file("[1000]");
  ASSERT_TRUE(one);
  DaemonConfigFile want;
  want.pulse_period_ms = 1000;
  EXPECT_EQ(*one, want);
  EXPECT_EQ(*read_daemon_config_file("{}"), DaemonConfigFile{});
}

TEST(DaemonConfigFile, Faults) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"docs_port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"peer_pump":false,"peer_pump":true})", "duplicate field `peer_pump`"},
      {R"({"peer_pump":null,"peer_pump":true})", "duplicate field `peer_pump`"},
      {R"({"pulse_period_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"pulse_period_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"relay":5})", "invalid type: integer `5`, expected a string"},
      {R"({"startup_endpoints":[{"id":"e"}]})", "missing field `adapter`"},
      {R"({"startup_endpoints":[{"adapter":"a"}]})", "missing field `id`"},
      {R"({"startup_endpoints":[["e"]]})", "invalid length 1, expected struct StartupEndpoint with 3 elements"},
      {R"({"startup_endpoints":[[]]})", "invalid length 0, expected struct StartupEndpoint with 3 elements"},
      {R"({} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"("x")", "invalid type: string \"x\", expected struct DaemonConfigFile"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.message) << c.text;
}

TEST(DaemonConfigFile, WriterOrderAndIndent) {
  DaemonConfigFile f;
  f.pulse_period_ms = 5000;
  f.relay = "n0";
  f.detached_subnets = std::vector<std::string>{};
  f.startup_endpoints = std::vector<StartupEndpoint>{{"e", "sh", {}}};
  EXPECT_EQ(write_daemon_config_file(f),
            "{\n"
            "  \"pulse_period_ms\": 5000,\n"
            "  \"relay\": \"n0\",\n"
            "  \"detached_subnets\": [],\n"
            "  \"startup_endpoints\": [\n"
            "    {\n"
            "      \"id\": \"e\",\n"
            "      \"adapter\": \"sh\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(daemon_config_field_for_key("pulse_period_ms"), 0u);
  EXPECT_EQ(daemon_config_field_for_key("lan_bootstrap_port"), 17u);
  EXPECT_FALSE(daemon_config_field_for_key("Pulse_period_ms"));
}

TEST(PumpHealth, ReadsPartialRecordsAndWritesOnlyWhatIsSet) {
  auto r = read_pump_health(R"({"live_peers":2,"failing":{"n1":"timeout"},"from_a_later_writer":[1]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->live_peers, 2u);
  EXPECT_EQ(r->failing.at("n1"), "timeout");
  EXPECT_EQ(write_pump_health(PumpHealth{}), R"({"peers_total":0,"live_peers":0})");
  PumpHealth h;
  h.peers_total = 3;
  h.targets = {"a"};
  h.node_offline_at_ms = 0;
  EXPECT_EQ(write_pump_health(h), R"({"peers_total":3,"live_peers":0,"targets":["a"],"node_offline_at_ms":0})");
  // The sets are written ascending and once each, as a reader looks them up.
  h.connected = {"n2", "n1", "n2"};
  h.targets = {"b", "a"};
  EXPECT_EQ(write_pump_health(h),
            R"({"peers_total":3,"live_peers":0,"connected":["n1","n2"],"targets":["a","b"],"node_offline_at_ms":0})");
  EXPECT_EQ(pump_health_field_index("node_offline_at_ms"), 10u);
  EXPECT_EQ(pump_health_field_index("failing"), 7u);
  EXPECT_FALSE(pump_health_field_index("Failing"));
  EXPECT_FALSE(read_pump_health(R"({"peers_total":-1})"));
}


TEST(PumpHealth, SetsMapsDefaultsAndRefusals) {
  struct Case {
    std::string text;
    std::string fail;  // "" when it reads
  };
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"last_dial_ok_ms":null})", ""},
      {R"({"peers_total":null})", "invalid type: null, expected u64"},
      {R"({"peers_total":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"peers_total":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"targets":["a"],"targets":["b"]})", "duplicate field `targets`"},
      {R"({"last_dial_ok_ms":null,"last_dial_ok_ms":5})", "duplicate field `last_dial_ok_ms`"},
      {R"({"unknown":{"x":[1,null]},"connected":[]})", ""},
      {R"([3,2])", ""},
      {R"([3,2,[],null,null,null,null,{},[],[],null,{"n1":5}])", ""},
      {R"([3,2,[],null,null,null,null,{},[],[],null,{},1])", "trailing characters"},
      {R"("health")", "invalid type: string \"health\", expected struct PumpHealth"},
  };
  for (const auto& c : cases) {
    auto r = read_pump_health(c.text);
    EXPECT_EQ(r ? std::string() : r.error().message, c.fail) << c.text;
    if (r) {
      EXPECT_EQ(read_pump_health(write_pump_health(*r)).value(), *r) << c.text;
    }
  }
  EXPECT_EQ(read_pump_health("{}").value(), PumpHealth{});
  auto arr = read_pump_health("[3,2]").value();
  EXPECT_EQ(arr.peers_total, 3u);
  EXPECT_EQ(arr.live_peers, 2u);
  PumpHealth three_two;
  three_two.peers_total = 3;
  three_two.live_peers = 2;
  EXPECT_EQ(arr, three_two);

  auto sets = read_pump_health(R"({"connected":["m","a","m"],"failing":{"p":"first","p":"later","b":"x"}})").value();
  EXPECT_EQ(std::vector<std::string>(sets.connected.begin(), sets.connected.end()),
            (std::vector<std::string>{"a", "m"}));
  EXPECT_EQ(sets.failing.size(), 2u);
  EXPECT_EQ(sets.failing.at("p"), "later");
  EXPECT_EQ(sets.failing.begin()->first, "b");
}

}  // namespace
}  // namespace qel::wire
