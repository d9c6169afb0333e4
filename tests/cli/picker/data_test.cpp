// The picker's rows: remote sightings merged per (node, endpoint) across subnets,
// node labels from the first subnet that gives one, local state winning for an
// endpoint that lives here, and the local perch rows read from a state home.
#include <gtest/gtest.h>

#include "cli/picker/picker_actions.hpp"
#include "cli/picker/picker_data.hpp"
#include "cli/commands/endpoint/cmd_endpoint_list.hpp"
#include "cli/route/roster_snap.hpp"
#include "cli/route/visibility_view.hpp"
#include "cli/home.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/util/store_helpers.hpp"
#include "store/context/project_index.hpp"

#include <unistd.h>

#include <map>

namespace qel::cli::picker {
namespace {

const std::string kNodeA(64, 'a');
const std::string kNodeB(64, 'b');

wire::Instance inst(const std::string& node, wire::InstanceStatus status) {
  wire::Instance i;
  i.node = node;
  i.status = status;
  i.adapter = "claude";
  return i;
}

store::SubnetStore subnets(std::vector<std::string> names) {
  store::SubnetStore s;
  for (auto& n : names) {
    store::SubnetRecord r;
    r.name = n;
    s.subnets.push_back(r);
  }
  return s;
}

TEST(PickerData, RemoteSightingsMergePerNodeAndEndpointKeepingTheLivelierOne) {
  SnapshotSet snaps;
  auto& home = snaps["home"];
  home.by_id["web"] = {inst(kNodeA, wire::InstanceStatus::Suspended), inst(kNodeB, wire::InstanceStatus::Active)};
  home.by_id["job"] = {inst(kNodeA, wire::InstanceStatus::Active)};
  home.by_id["job"].front().endpoint_type = "worker";
  home.node_labels[kNodeA] = {"laptop", 1};
  auto& work = snaps["work"];
  auto running = inst(kNodeA, wire::InstanceStatus::Active);
  running.resources = "from work";
  work.by_id["web"] = {running};
  work.node_labels[kNodeA] = {"desk", 1};
  work.node_labels[kNodeB] = {"server", 1};

  const auto store = subnets({"home", "work"});
  const auto labels = node_labels_from(store, snaps);
  EXPECT_EQ(labels.at(kNodeA), "laptop");  // the first subnet in the store wins
  EXPECT_EQ(labels.at(kNodeB), "server");

  auto rows = remote_rows(store, snaps, VisibilityView{}, labels);
  ASSERT_EQ(rows.size(), 2u);  // the worker gives no row; web on two nodes gives two
  const PickerRow& a = rows[0];
  EXPECT_EQ(a.id, "web");
  EXPECT_EQ(a.node_id, kNodeA);
  EXPECT_EQ(a.via_subnets, (std::vector<std::string>{"home", "work"}));
  EXPECT_EQ(a.liveness, Liveness::Online);  // the running sighting replaced the suspended one
  EXPECT_EQ(a.description, "from work");
  EXPECT_EQ(a.group, "laptop (aaaaaaaa\u2026)");  // the group stays that of the first sighting
  EXPECT_EQ(rows[1].node_id, kNodeB);
  EXPECT_EQ(rows[1].via_subnets, (std::vector<std::string>{"home"}));

  // Equal ranks keep the first sighting.
  SnapshotSet same;
  auto first = inst(kNodeA, wire::InstanceStatus::Active);
  first.resources = "first";
  auto second = inst(kNodeA, wire::InstanceStatus::Dormant);
  second.resources = "second";
  same["home"].by_id["x"] = {first};
  same["work"].by_id["x"] = {second};
  auto kept = remote_rows(store, same, VisibilityView{}, {});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].description, "first");
}

// What a node last said of its endpoints does not outlive reaching it: on a node
// nothing here reaches, a suspended endpoint shows offline, under its node; an offline
// sighting beside a running one on another node gives no row of its own.
TEST(PickerData, ANodeNothingHereReachesShowsItsEndpointsOffline) {
  SnapshotSet snaps;
  auto& home = snaps["home"];
  home.by_id["beta"] = {inst(kNodeB, wire::InstanceStatus::Suspended)};
  home.by_id["web"] = {inst(kNodeA, wire::InstanceStatus::Active), inst(kNodeB, wire::InstanceStatus::Active)};
  mark_unreachable(snaps, {kNodeB});
  auto rows = remote_rows(subnets({"home"}), snaps, VisibilityView{}, {});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "beta");
  EXPECT_EQ(rows[0].node_id, kNodeB);
  EXPECT_EQ(rows[0].liveness, Liveness::Offline);
  EXPECT_EQ(rows[1].id, "web");
  EXPECT_EQ(rows[1].node_id, kNodeA);
  EXPECT_EQ(rows[1].liveness, Liveness::Online);
}

TEST(PickerData, LocalStateWinsForARemoteSightingOfAnEndpointThatLivesHere) {
  PickerRow local;
  local.id = "web";
  local.local = true;
  local.liveness = Liveness::Offline;
  local.kind = "ready_agent";
  local.agent_linked = true;
  PickerRow remote;
  remote.id = "web";
  remote.liveness = Liveness::Online;
  remote.adapter = "codex";
  remote.via_subnets = {"home"};
  auto rows = merge_rows({local}, {remote});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].liveness, Liveness::Offline);
  EXPECT_EQ(rows[1].kind, "ready_agent");
  EXPECT_EQ(rows[1].agent_linked, true);
  EXPECT_EQ(rows[1].adapter, "codex");
  EXPECT_FALSE(rows[1].local);
}

TEST(PickerData, LocalRowsFromPerchesAndTheAdapterChangeUnderTheLock) {
  testing::TempHome home;
  home.perch("alpha", ",\"adapter\":\"claude\",\"resources\":\"notes\",\"viewer_count\":2,\"controlled\":true");
  home.perch("helper", ",\"adapter\":\"claude\"");
  home.write("vunery/helper/info.json", "{\"id\":\"helper\",\"started\":\"0\",\"state\":\"worker\",\"pid\":0,"
                                        "\"session_id\":\"\"}");
  const auto dir = store::perch::endpoint_dir("alpha");
  store::SessionEntry one;
  one.ts = "2025-01-02T15:04:05Z";
  one.session_id = "s-one";
  one.cwd = "/src/api";
  store::SessionEntry two;
  two.ts = "2025-01-03T15:04:05Z";
  two.session_id = "s-two";
  two.adapter = "codex";
  ASSERT_TRUE(store::sessions_log::append(dir, one));
  ASSERT_TRUE(store::sessions_log::append(dir, two));
  auto rows = load_picker_data();
  ASSERT_EQ(rows.size(), 1u);  // the worker perch gives no row
  const PickerRow& r = rows[0];
  EXPECT_EQ(r.id, "alpha");
  EXPECT_EQ(r.group, "local");
  EXPECT_EQ(r.node_label, "LOCAL");
  EXPECT_EQ(r.adapter, "claude");
  EXPECT_EQ(r.description, "notes");
  EXPECT_EQ(r.viewers, 2u);
  EXPECT_TRUE(r.held);
  EXPECT_EQ(r.liveness, Liveness::Offline);
  ASSERT_EQ(r.sessions.size(), 2u);  // newest first
  EXPECT_EQ(r.sessions[0].session_id, "s-two");
  EXPECT_EQ(r.sessions[0].adapter, "codex");
  EXPECT_EQ(r.sessions[1].summary, "api");

  ASSERT_TRUE(set_endpoint_adapter("alpha", "codex:fast"));
  EXPECT_EQ(store::info_json::read(store::perch::endpoint_dir("alpha"))->adapter, "codex:fast");
  auto missing = set_endpoint_adapter("ghost", "codex");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "info.json absent or unreadable");
  // No registered adapter: launchers take the base name "qel".
  EXPECT_EQ(launcher_name(shortcut_basename("codex"), "alpha"), "qel-alpha.sh");
}

// A local row's projects: every project the index names for the endpoint; for one the
// index does not list yet, the project of the directory its record names (from the
// index's directory table when it has the directory); a directory in the state home is
// none.
TEST(PickerData, LocalRowsTakeEveryIndexedProjectOrTheRecordedDirectorysOne) {
  testing::TempHome home;
  const auto work = home.path().parent_path() / ("qel-picker-work-" + std::to_string(::getpid()));
  const auto known = work / "known";
  std::filesystem::create_directories(work / "fresh-project");
  std::filesystem::create_directories(known);
  auto cwd = [](const std::filesystem::path& p) { return ",\"cwd\":\"" + p.string() + "\""; };
  home.perch("indexed", cwd(work / "fresh-project"));
  home.perch("fresh", cwd(work / "fresh-project"));
  home.perch("cached", cwd(known));
  home.perch("inside", cwd(home.path() / "vunery"));
  home.perch("gone", cwd(work / "no-such-dir"));
  home.perch("nowhere");
  store::ProjectIndex index;
  store::EndpointProject e;
  e.project_id = "api";
  e.display = "api";
  e.refs = {{"api", "/src/api", "api", std::string("session-cwd")}, {"web", "/src/web", "web", std::string("origin-cwd")}};
  index.endpoints["indexed"] = e;
  index.cwds[store::normalize_slashes(known)] = store::CwdProject{"known-id", "Known"};
  ASSERT_TRUE(store::project_index::save(store::project_index::path(), index));

  std::map<std::string, std::vector<ProjectEntry>> got;
  for (const auto& r : load_picker_data()) {
    got[r.id] = r.projects;
    std::vector<std::string> keys;
    for (const auto& p : r.projects) keys.push_back(p.key);
    EXPECT_EQ(r.project_keys, keys) << r.id;
  }
  using V = std::vector<ProjectEntry>;
  EXPECT_EQ(got["indexed"], (V{{"api", "/src/api", "api"}, {"web", "/src/web", "web"}}));
  EXPECT_EQ(got["fresh"], (V{{"fresh-project", (work / "fresh-project").string(), "fresh-project"}}));
  EXPECT_EQ(got["cached"], (V{{"known-id", known.string(), "Known"}}));
  for (const char* id : {"inside", "gone", "nowhere"}) EXPECT_TRUE(got[id].empty()) << id;
  std::filesystem::remove_all(work);
}

}  // namespace
}  // namespace qel::cli::picker
