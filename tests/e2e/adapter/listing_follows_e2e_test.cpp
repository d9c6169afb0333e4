// What a running node lists follows its endpoints as they are: a purged endpoint leaves
// the subnet rows of the listing, and one made while the daemon runs is listed under its
// project, also after a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/adapter/adapter_home.hpp"
#include "support/regex.hpp"

namespace {

namespace fs = std::filesystem;
using qel::e2e::eventually;
using qel::e2e::slurp;

class ListingFollows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.t.made());
    auto added = h_.qel({"adapter", "add", (fs::path(QEL_TEST_FIXTURES) / "standin").string()});
    ASSERT_EQ(added.code, 0) << added.err;
    ASSERT_NO_FATAL_FAILURE(h_.hold_subnet("lab"));
    auto started = h_.qel({"node", "start"});
    ASSERT_EQ(started.code, 0) << started.err;
  }
  void TearDown() override { (void)h_.qel({"node", "stop", "--force"}); }

  nlohmann::json listed() const {
    auto r = h_.qel({"--json", "endpoint", "list"});
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    return doc.is_discarded() ? nlohmann::json::object() : doc;
  }
  // The subnet rows `--json endpoint list` gives for the id.
  static std::size_t subnet_rows(const nlohmann::json& doc, const std::string& id) {
    std::size_t n = 0;
    if (doc.contains("subnets"))
      for (const auto& g : doc["subnets"])
        for (const auto& e : g.value("endpoints", nlohmann::json::array()))
          if (e.value("id", "") == id) ++n;
    return n;
  }
  static std::string local_project(const nlohmann::json& doc, const std::string& id) {
    if (doc.contains("local"))
      for (const auto& e : doc["local"])
        if (e.value("id", "") == id) return e.value("project", "-");
    return "(absent)";
  }
  std::string snapshot() const { return slurp(h_.t.home / "identity" / "registry" / "lab.json"); }
  std::string log() const { return slurp(h_.t.home / "logs" / "daemon.stderr.log"); }
  // The brain's word that its snapshots no longer hold the row.
  bool brain_dropped(const std::string& id) const {
    return log().find("REGISTRY_ROW_DROPPED:lab:" + id + ":") != std::string::npos;
  }

  qel::e2e::AdapterHome h_{"qel-follows"};
};

TEST_F(ListingFollows, APurgedEndpointLeavesTheSubnetRows) {
  ASSERT_EQ(h_.qel({"endpoint", "create", "kappa"}).code, 0);
  ASSERT_EQ(h_.qel({"endpoint", "create", "iota"}).code, 0);
  ASSERT_TRUE(eventually([&] {
    const auto doc = listed();
    return subnet_rows(doc, "kappa") == 1 && subnet_rows(doc, "iota") == 1;
  })) << listed().dump() << snapshot();

  auto purged = h_.qel({"endpoint", "purge", "kappa", "--yes"});
  ASSERT_EQ(purged.code, 0) << purged.err;
  ASSERT_TRUE(eventually([&] { return brain_dropped("kappa"); })) << log();
  const auto doc = listed();
  EXPECT_EQ(subnet_rows(doc, "kappa"), 0u) << doc.dump();
  EXPECT_EQ(subnet_rows(doc, "iota"), 1u) << doc.dump();
  EXPECT_EQ(snapshot().find("\"kappa\""), std::string::npos) << snapshot();

  // With no daemon to tick, the purge itself takes the row out, and a brain that starts
  // again reads nothing of either.
  ASSERT_NO_FATAL_FAILURE(h_.force_stop());
  ASSERT_EQ(subnet_rows(listed(), "iota"), 1u) << listed().dump();
  purged = h_.qel({"endpoint", "purge", "iota", "--yes"});
  ASSERT_EQ(purged.code, 0) << purged.err;
  EXPECT_EQ(subnet_rows(listed(), "iota"), 0u) << listed().dump();
  EXPECT_EQ(snapshot().find("\"iota\""), std::string::npos) << snapshot();
  ASSERT_EQ(h_.qel({"endpoint", "create", "mu"}).code, 0);
  ASSERT_EQ(h_.qel({"node", "start"}).code, 0);
  ASSERT_TRUE(eventually([&] { return subnet_rows(listed(), "mu") == 1; })) << listed().dump();
  EXPECT_EQ(subnet_rows(listed(), "kappa") + subnet_rows(listed(), "iota"), 0u) << listed().dump();
}

TEST_F(ListingFollows, AnEndpointMadeWhileTheDaemonRunsIsListedUnderItsProject) {
  ASSERT_EQ(h_.qel({"endpoint", "create", "kappa"}).code, 0);
  std::string project;
  EXPECT_TRUE(eventually([&] { return (project = local_project(listed(), "kappa")) == "work"; }))
      << project << "\n" << listed().dump();
  auto text = h_.qel({"endpoint", "list"});
  EXPECT_TRUE(qel::test::contains_match(text.out, "kappa +work/ ")) << text.out;
  // A restart keeps it, and an endpoint made between the daemon's runs is found too.
  ASSERT_NO_FATAL_FAILURE(h_.force_stop());
  ASSERT_EQ(h_.qel({"endpoint", "create", "lambda"}).code, 0);
  ASSERT_EQ(h_.qel({"node", "start"}).code, 0);
  EXPECT_TRUE(eventually([&] {
    const auto doc = listed();
    return local_project(doc, "kappa") == "work" && local_project(doc, "lambda") == "work";
  })) << listed().dump();
  // The index's time is a time, not a number of milliseconds.
  auto status = h_.qel({"node", "status"});
  const auto said = status.out + status.err;
  EXPECT_NE(said.find("project index: "), std::string::npos) << said;
  EXPECT_EQ(said.find("epoch-ms"), std::string::npos) << said;
}

}  // namespace
