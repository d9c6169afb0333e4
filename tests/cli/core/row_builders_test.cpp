#include <gtest/gtest.h>

#include "cli/core/row_builders.hpp"
#include "cli/home.hpp"
#include "proto/json.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli {
namespace {

PerchRow perch(std::string id, std::string type, bool alive = false, bool unbound = false) {
  PerchRow p;
  p.id = std::move(id);
  p.endpoint_type = std::move(type);
  p.alive = alive;
  p.unbound = unbound;
  return p;
}

std::vector<std::string> ids(const std::vector<PerchRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(RowBuilders, WorkerRowsShowOnlyWhenAskedForAndOnlyAnExactType) {
  const std::vector<PerchRow> rows = {perch("a", "live_agent"), perch("w", "worker"), perch("W", "Worker"),
                                      perch("x", "")};
  EXPECT_EQ(ids(skip_worker_rows(rows, false)), (std::vector<std::string>{"a", "W", "x"}));
  EXPECT_EQ(ids(skip_worker_rows(rows, true)), (std::vector<std::string>{"a", "w", "W", "x"}));
  EXPECT_EQ(find_row_by_id(rows, "W")->endpoint_type, "Worker");
  EXPECT_FALSE(find_row_by_id(rows, "w ").has_value());
}

TEST(RowBuilders, RosterRowsTakeTheOverrideAndTheFirstRecentProject) {
  auto row = [](std::string id, wire::InstanceStatus s, std::optional<std::string> type,
                std::vector<std::string> projects) {
    EndpointRow r;
    r.id = std::move(id);
    r.instance.node = "n1";
    r.instance.status = s;
    r.instance.endpoint_type = std::move(type);
    r.instance.recent_projects = std::move(projects);
    return r;
  };
  using S = wire::InstanceStatus;
  const std::vector<EndpointRow> rows = {row("a", S::Dormant, std::nullopt, {"p1", "p2"}),
                                         row("b", S::Suspended, "worker", {}), row("c", S::Active, "live_agent", {})};
  const std::map<std::string, S, std::less<>> override{{"c", S::Offline}};
  auto got = roster_endpoint_rows(rows, false, override);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(proto::json::to_compact(to_json(got[0])),
            R"({"id":"a","node":"n1","node_label":null,"status":"Dormant","resources":null,"project":"p1"})");
  EXPECT_EQ(got[1].id, "c");
  EXPECT_EQ(got[1].status, "Offline");
  EXPECT_FALSE(got[1].project.has_value());
  auto all = roster_endpoint_rows(rows, true, {});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].status, "Suspended");
  EXPECT_EQ(all[2].status, "Active");
}

TEST(RowBuilders, SubnetSummariesCountDistinctNodesAndSnapshotEndpoints) {
  store::SubnetStore subnets;
  for (const char* n : {"home", "lab"}) {
    store::SubnetRecord r;
    r.name = n;
    subnets.subnets.push_back(r);
  }
  subnets.subnets[1].mode = store::Mode::Closed;
  // A node without its own key, no roster rows and no snapshot: one node, no endpoints.
  auto bare = subnet_summaries(subnets, {}, {}, {}, "", std::nullopt);
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0], (SubnetSummary{"home", std::nullopt, 1, 0, std::nullopt}));
  EXPECT_EQ(bare[1].mode, store::Mode::Closed);
  EXPECT_TRUE(subnet_summaries(subnets, {}, {}, {}, "", std::string("nowhere")).empty());

  store::RosterStore roster;
  roster.members.push_back({"self", "lab", "", "", std::nullopt, "1", 1});
  roster.members.push_back({"peer", "lab", "", "", std::nullopt, "1", 1});
  roster.members.push_back({"gone", "lab", "", "", std::nullopt, "1", 1});
  roster.members.push_back({"other", "home", "", "", std::nullopt, "1", 1});
  roster.tombstones.push_back({"gone", "lab", "2"});
  SnapshotSet snaps;
  wire::Instance on_peer;
  on_peer.node = "peer";
  wire::Instance on_far;
  on_far.node = "far";
  snaps["lab"].by_id["x"] = {on_peer, on_far};
  snaps["lab"].by_id["y"] = {on_peer};
  store::AccessStore access;
  store::Modes modes;
  modes.all = store::Mode::Closed;
  access.captured_subnets.push_back({"lab", modes});
  auto lab = subnet_summaries(subnets, access, roster, snaps, "self", std::string("lab"));
  ASSERT_EQ(lab.size(), 1u);
  EXPECT_EQ(lab[0].node_count, 3u);  // self, peer, far; the tombstoned member left out
  EXPECT_EQ(lab[0].endpoint_count, 2u);
  EXPECT_TRUE(lab[0].modes_text.has_value());
}

TEST(RowBuilders, HiddenInAnySubnetAsksEachSubnetInTurn) {
  VisibilityView view;
  view.local_names.emplace(std::set<std::string, std::less<>>{"a", "b"});
  view.hide_new = {{"home", false}, {"lab", true}};
  view.visibility.overrides["b"]["lab"] = false;
  view.visibility.overrides["remote"]["home"] = true;
  EXPECT_TRUE(is_hidden_in_any_subnet(view, "a"));   // lab hides new endpoints
  EXPECT_FALSE(is_hidden_in_any_subnet(view, "b"));  // shown there by its override
  EXPECT_TRUE(is_hidden_in_any_subnet(view, "remote"));
  EXPECT_FALSE(is_hidden_in_any_subnet(view, "stranger"));  // not held here, no override
  view.hide_new.clear();
  EXPECT_FALSE(is_hidden_in_any_subnet(view, "a"));
}

TEST(RowBuilders, LocalJsonRowsReadActivityHostErrorAndProject) {
  testing::TempHome home;
  home.perch("idle", ",\"status\":\"online\",\"host_error\":\"no adapter\"");
  home.write("vunery/idle/.idle", "");
  home.perch("busy", ",\"status\":\"online\"");
  home.perch("loose", ",\"status\":\"unbound\"");
  home.perch("w", ",\"status\":\"online\"");
  store::ProjectIndex index;
  index.endpoints["busy"].project_id = "proj-1";
  index.endpoints["busy"].display = "Proj";
  std::vector<PerchRow> rows = {perch("busy", "live_agent", true), perch("idle", "live_agent", true),
                                perch("loose", "live_agent", false, true), perch("w", "worker", true),
                                perch("unread", "corrupt")};
  auto got = local_endpoint_json_rows(rows, false, index);
  std::vector<std::string> compact;
  for (const auto& r : got) compact.push_back(proto::json::to_compact(to_json(r)));
  EXPECT_EQ(compact,
            (std::vector<std::string>{
                R"({"id":"busy","state":"live_agent","address":null,"ready":false,"alive":true,"unbound":false,"project":"proj-1","activity":"busy"})",
                R"({"id":"idle","state":"live_agent","address":null,"ready":false,"alive":true,"unbound":false,"activity":"idle","host_error":"no adapter"})",
                R"({"id":"loose","state":"live_agent","address":null,"ready":false,"alive":false,"unbound":true})",
                R"({"id":"unread","state":"corrupt","address":null,"ready":false,"alive":false,"unbound":false,"activity":"busy"})",
            }));
  EXPECT_EQ(local_endpoint_json_rows(rows, true, index).size(), 5u);
  auto table = local_table_rows(rows, false, index);
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].project->project_id, "proj-1");
}

TEST(RowBuilders, RemoteRowsTakeTheNameThisNodeGivesTheirProject) {
  store::ProjectIndex index;
  index.endpoints["alpha"].project_id = "github.com/acme/work-a";
  index.endpoints["alpha"].display = "work-A";
  index.endpoints["alpha"].refs.push_back({"github.com/acme/lib", "/src/lib", "lib", std::nullopt});
  index.cwds["/src/work-b"] = {"github.com/acme/work-b", "work-B"};
  struct Case {
    std::vector<std::string> recent;
    std::optional<std::string> display;
  };
  const Case cases[] = {
      {{"github.com/acme/work-a"}, "work-A"},                // an endpoint's own project here
      {{"github.com/acme/lib", "github.com/acme/work-a"}, "lib"},  // only the first recent project counts
      {{"github.com/acme/work-b"}, "work-B"},                // a directory this node knows
      {{"github.com/other/x"}, "github.com/other/x"},        // unknown here: the id
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EndpointRow r;
    r.id = "beta";
    r.instance.node = "n2";
    r.instance.recent_projects = c.recent;
    auto row = remote_list_row(r);
    name_known_project(row, index);
    ASSERT_EQ(row.project.has_value(), c.display.has_value()) << ::testing::PrintToString(c.recent);
    if (!c.display) continue;
    EXPECT_EQ(row.project->display, *c.display);
    EXPECT_EQ(row.project->project_id, c.recent.front());
  }
  // Listed beside this node's own endpoint of the same project, both get one label.
  EndpointRow remote;
  remote.id = "beta";
  remote.instance.recent_projects = {"github.com/acme/work-a"};
  auto beta = remote_list_row(remote);
  name_known_project(beta, index);
  auto alpha = local_list_row(perch("alpha", "live_agent", true), std::nullopt, first_project(index, "alpha"));
  EXPECT_EQ(project_labels({alpha, beta}), (std::vector<std::optional<std::string>>{"work-A", "work-A"}));
}

}  // namespace
}  // namespace qel::cli
