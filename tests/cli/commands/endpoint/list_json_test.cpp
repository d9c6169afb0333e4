// `qel --json endpoint list` as one document built from the listing's row records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/home.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli {
namespace {

class EndpointListJson : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID"}) ::unsetenv(v);
    store::SubnetStore s;
    store::SubnetRecord r;
    r.name = "lab";
    r.seed_hex = std::string(40, 'a');
    s.subnets.push_back(r);
    ASSERT_TRUE(store::subnet::save_store(s));
    const std::string far(64, 'f');
    home_.write("identity/registry/lab.json",
                "{\"by_id\":{"
                "\"mine\":[{\"node\":\"" + far + "\",\"status\":\"Dormant\",\"epoch\":1}],"
                "\"theirs\":[{\"node\":\"" + far + "\",\"status\":\"Suspended\",\"epoch\":1,"
                "\"recent_projects\":[\"p9\",\"p8\"]}],"
                "\"helper\":[{\"node\":\"" + far + "\",\"status\":\"Active\",\"epoch\":1,\"endpoint_type\":\"worker\"}]"
                "}}");
    home_.perch("mine", ",\"status\":\"online\"");
    home_.write("vunery/mine/.idle", "");
    home_.perch("zloose", ",\"status\":\"unbound\"");
    home_.write("vunery/w1/info.json",
                "{\"id\":\"w1\",\"started\":\"0\",\"state\":\"worker\",\"pid\":0,\"session_id\":\"\",\"status\":\"online\"}");
  }
  void TearDown() override {
    for (const char* v : {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID"}) ::unsetenv(v);
  }
  testing::TempHome home_;
};

std::vector<std::string> ids(const nlohmann::json& arr) {
  std::vector<std::string> out;
  for (const auto& e : arr) out.push_back(e["id"]);
  return out;
}

TEST_F(EndpointListJson, RowsComeSortedWithTheirRecordsMembersAndWorkersOnlyOnRequest) {
  auto r = testing::run_captured({"--json", "endpoint", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_TRUE(doc["self"].is_null());
  EXPECT_EQ(ids(doc["local"]), (std::vector<std::string>{"mine", "zloose"}));
  EXPECT_EQ(doc["local"][0]["activity"], "idle");
  EXPECT_FALSE(doc["local"][1].contains("activity"));  // unbound: no activity
  ASSERT_EQ(doc["subnets"].size(), 1u);
  const auto& lab = doc["subnets"][0];
  EXPECT_EQ(lab["name"], "lab");
  EXPECT_EQ(ids(lab["endpoints"]), (std::vector<std::string>{"mine", "theirs"}));
  // This node's own perch speaks for itself over the snapshot's last word.
  EXPECT_EQ(lab["endpoints"][0]["status"], "Active");
  EXPECT_EQ(lab["endpoints"][1]["status"], "Suspended");
  EXPECT_EQ(lab["endpoints"][1]["project"], "p9");
  EXPECT_TRUE(lab["endpoints"][1]["node_label"].is_null());
  EXPECT_FALSE(lab["endpoints"][1].contains("endpoint_type"));

  auto all = testing::run_captured({"--json", "endpoint", "list", "--workers"});
  ASSERT_EQ(all.code, 0) << all.err;
  auto wdoc = nlohmann::json::parse(all.out);
  EXPECT_EQ(ids(wdoc["local"]), (std::vector<std::string>{"mine", "w1", "zloose"}));
  EXPECT_EQ(ids(wdoc["subnets"][0]["endpoints"]), (std::vector<std::string>{"helper", "mine", "theirs"}));
}

TEST_F(EndpointListJson, TheCallersOwnEndpointFillsSelf) {
  ::setenv("QEL_AGENT_ID", "zloose", 1);
  auto r = testing::run_captured({"--json", "endpoint", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  const auto& self = doc["self"];
  EXPECT_EQ(self["id"], "zloose");
  EXPECT_EQ(self["status"], "live_agent");
  EXPECT_EQ(self["unbound"], true);
  EXPECT_TRUE(self["description"].is_null());
  EXPECT_FALSE(self.contains("translation_fault"));
}

}  // namespace
}  // namespace qel::cli
