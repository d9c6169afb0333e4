// Two nodes that carry the same label (both named after a host called "vm"): an address
// that names the node by that label is refused as ambiguous, offering by its short key
// only the node that holds the endpoint, never the asking one that does not; that short
// key reaches it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e/mesh/mesh_daemons.hpp"

namespace {

using namespace std::chrono_literals;
using qel::e2e::MeshPair;

TEST(SharedLabel, ALabelTwoNodesShareNamesNeither) {
  MeshPair n;
  ASSERT_TRUE(n.a.home.has_parent_path());
  n.a.label = n.b.label = "vm";
  // A's snapshot of ops: beta on B, and both nodes labelled vm.
  qel::wire::RosterSnapshot snap;
  qel::wire::Instance row;
  row.node = n.b.id;
  row.epoch = 1;
  row.node_label = "vm";
  snap.by_id["beta"].push_back(row);
  snap.node_labels[n.a.id] = qel::wire::NodeLabel{"vm", 1};
  snap.node_labels[n.b.id] = qel::wire::NodeLabel{"vm", 1};
  std::filesystem::create_directories(n.a.home / "identity" / "registry");
  std::ofstream(n.a.home / "identity" / "registry" / "ops.json") << qel::wire::write_roster_snapshot(snap);
  std::string why;
  ASSERT_TRUE(n.start(&why)) << why;
  n.perch_on_b("beta");

  const std::string sa = n.a.id.substr(0, 8), sb = n.b.id.substr(0, 8);
  auto r = n.send_from_a({"beta@vm", "--from", "alpha"}, "which one?\n");
  EXPECT_NE(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("AMBIGUOUS:beta@vm \u2014 '@vm' matches several nodes \u2014 pick one: beta@" + sb + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("beta@" + sa), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("SENT"), std::string::npos) << r.err;

  auto by_key = n.send_from_a({"beta@" + sb, "--from", "alpha"}, "this one\n");
  EXPECT_EQ(by_key.code, 0) << by_key.err << "\nB:\n" << n.b.log();
  // The verdict names the node as the listing does: the label, with its key beside it.
  EXPECT_NE(by_key.err.find("SENT(WAN):beta@vm (" + sb + "\u2026) (spooled)\n"), std::string::npos) << by_key.err;
}

}  // namespace
