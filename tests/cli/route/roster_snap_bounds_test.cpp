// The command line's reading of registry snapshots as large as the registry host
// writes them, and its words for one past that.
#include <gtest/gtest.h>

#include <string>

#include "cli/home.hpp"
#include "cli/route/roster_snap.hpp"
#include "cli/route/visibility_view.hpp"
#include "net/registry/registry_bounds.hpp"
#include "wire/files/roster_snapshot.hpp"

namespace qel::cli {
namespace {
namespace roster_snap_bounds_test {

using testing::TempHome;

const std::string kB(64, 'b');

wire::RosterSnapshot ordinary_subnet(std::size_t endpoints) {
  wire::RosterSnapshot snap;
  for (std::size_t n = 0; n < endpoints; ++n) {
    wire::Instance i;
    i.node = kB;
    i.status = wire::InstanceStatus::Dormant;
    i.epoch = n + 1;
    i.last_active_ms = 1767225600000;
    i.shell_adapters = {"sh"};
    i.node_label = "build-box-eu-west";
    i.machine_id = std::string(32, '7');
    i.endpoint_type = "live_agent";
    i.adapter = "claude";
    i.recent_projects = {"github.com/example-org/payments-service"};
    snap.by_id["endpoint-" + std::to_string(100000 + n)].push_back(std::move(i));
  }
  snap.node_labels[kB] = wire::NodeLabel{"build-box", 1};
  return snap;
}

TEST(SnapshotBounds, SevenThousandFiveHundredEndpointsAreListedAndOnePastTheBoundIsSaid) {
  TempHome home;
  const auto lab = ordinary_subnet(7500);
  home.write("identity/registry/lab.json", wire::write_roster_snapshot(lab));
  ASSERT_GT(std::filesystem::file_size(snapshot_dir() / "lab.json"), std::size_t{4} << 20);
  home.write("identity/registry/huge.json", "{" + std::string(net::registry::kSnapshotMax, ' ') + "}");

  ::testing::internal::CaptureStderr();
  auto set = read_roster_snapshots(snapshot_dir());
  auto again = read_roster_snapshots(snapshot_dir());
  const std::string said = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(set.count("lab"), 1u);
  EXPECT_EQ(set.at("lab"), lab);
  EXPECT_EQ(set.count("huge"), 0u);
  EXPECT_EQ(again.size(), 1u);
  // Said in words once, naming the file, its size and the bound, not a silent gap.
  EXPECT_EQ(said, net::registry::too_large_words(snapshot_dir() / "huge.json", net::registry::kSnapshotMax + 2) +
                      "\n");
  EXPECT_NE(said.find("huge.json is 16777218 bytes, past the 16777216 bytes"), std::string::npos) << said;

  // The last endpoint of the large one resolves as the first does.
  VisibilityView view;
  for (const char* id : {"endpoint-100000", "endpoint-107499"}) {
    auto r = resolve_from_snapshots(set, *proto::addr::parse_address(id), std::string(64, 'f'), view);
    ASSERT_TRUE(std::holds_alternative<SnapFound>(r)) << id;
    EXPECT_EQ(std::get<SnapFound>(r).subnet, "lab");
  }
}

}  // namespace roster_snap_bounds_test
}  // namespace
}  // namespace qel::cli
