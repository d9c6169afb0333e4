// The registry's shared files: how they are replaced, and the daemon's repair of a
// machine that came back under a new node id.
#include "net/registry/registry_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/fs/fs.hpp"
#include "support/temp_home.hpp"
#include "wire/files/roster_snapshot.hpp"

namespace qel::net::registry {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that comparisons are on exact bytes. A file that cannot be opened reads as an
// empty string.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Rows built here are all Active at epoch 1, so the tests below can differ only by node, label and
// machine id.
Instance row(std::string node, std::optional<std::string> label, std::optional<std::string> machine) {
  Instance i;
  i.node = std::move(node);
  i.status = InstanceStatus::Active;
  i.epoch = 1;
  i.node_label = std::move(label);
  i.machine_id = std::move(machine);
  return i;
}

const std::string kNew(64, 'n'), kOld1(64, '1'), kOld2(64, '2'), kOther(64, 'o');

// A subnet named "heard" and the heard stamps share a stem; written at once from two
// threads (as the brain and the daemon may), neither file ever takes the other's bytes.
TEST(RegistryFiles, FilesOfOneStemNeverShareATemporary) {
  test::TempDir dir;
  ASSERT_TRUE(dir.made());
  const auto subnet = subnet_file(dir.path(), "heard");
  const auto meta = heard_meta_path(dir.path());
  // ASSERT_TRUE returns from the lambda alone, which is why the lambda yields void. A failed write
  // ends that thread's loop and is still recorded against the test.
  auto writer = [](fs::path target, std::string text) {
    // Many rounds make it likely that the two threads are inside write_atomic at the same moment.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(write_atomic(target, text));
  };
  std::thread a(writer, subnet, "subnet bytes"), b(writer, meta, "heard bytes");
  a.join();
  b.join();
  EXPECT_EQ(read_text(subnet), "subnet bytes");
  EXPECT_EQ(read_text(meta), "heard bytes");
  // Counting the entries catches a leftover temporary of whatever name, while the extension check
  // names the culprit.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    ++files;
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
  EXPECT_EQ(files, 2u);
}

TEST(RegistryFiles, NodeSetsParseOnlyAsArraysOfText) {
  // The repeated "b" collapses, since the result is a set.
  EXPECT_EQ(parse_node_set("[\"b\", \"a\", \"b\"]"), (std::set<std::string>{"a", "b"}));
  // An empty array is a valid set with nothing in it, distinct from the missing value that
  // malformed text gives.
  EXPECT_EQ(parse_node_set("[]"), std::set<std::string>{});
  // One wrong element spoils the whole array: "a" is not salvaged from the list that also holds
  // null.
  for (const char* bad : {"", "{}", "[1]", "[\"a\", null]", "\"a\""}) EXPECT_FALSE(parse_node_set(bad)) << bad;
  EXPECT_EQ(*parse_node_set(node_set_text({"x", "y"})), (std::set<std::string>{"x", "y"}));
}

TEST(RegistryFiles, SupersededNodesCarryTheSameLabelAndMachineId) {
  SubnetRegistry reg;
  // kOld2 has a row under both "a" and "b" but must be reported once, and ahead of kOld1 although
  // it sorts after it.
  reg.by_id["a"] = {row(kNew, "box", "m1"), row(kOld2, "box", "m1")};
  reg.by_id["b"] = {row(kOld1, "box", "m1"), row(kOld2, "box", "m1")};
  // Each of these rows misses in one respect: no label, another label, no machine id. An absent
  // value never counts as a match, so kOther stays out.
  reg.by_id["c"] = {row(kOther, std::nullopt, "m1"), row(kOther, "other", "m1"), row(kOther, "box", std::nullopt)};
  // The presenting node itself never counts; the rest in first-seen order.
  EXPECT_EQ(find_superseded(reg, "box", "m1", kNew), (std::vector<std::string>{kOld2, kOld1}));
  EXPECT_TRUE(find_superseded(reg, "box", "m2", kNew).empty());
  // Nor does this node itself, whatever a peer presents.
  EXPECT_EQ(find_superseded(reg, "box", "m1", kNew, kOld2), (std::vector<std::string>{kOld1}));
}

class RekeyRepair : public ::testing::Test {
 protected:
  // The "ops" file holds one case per endpoint: alpha mixes an old id with an unrelated node, beta
  // has an old id alone, and gamma already carries the new id.
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    SubnetRegistry reg;
    reg.by_id["alpha"] = {row(kOld1, "box", "m1"), row(kOther, "far", "m9")};
    reg.by_id["beta"] = {row(kOld2, "box", "m1")};
    reg.by_id["gamma"] = {row(kNew, "box", "m1")};
    ASSERT_TRUE(write_atomic(subnet_file(dir_.path(), "ops"), wire::write_roster_snapshot(reg.snapshot())));
  }
  // Reads the directory again on each call, so the checks see what the repair wrote to disk and
  // not a cached copy.
  std::map<std::string, SubnetRegistry> files() const { return read_rows_dir(dir_.path()); }
  test::TempDir dir_;
  store::RosterStore roster_;
};

TEST_F(RekeyRepair, OldIdsOfTheMachineAreTombstonedDroppedAndListedForTheBrain) {
  // A request is already waiting for kOther, so the repair has to merge its ids into the file and
  // not overwrite it.
  ASSERT_TRUE(write_atomic(repair_evict_path(dir_.path()), node_set_text({kOther})));
  auto out = repair_rekeyed_machine(roster_, "ops", kNew, "box", "m1", dir_.path());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (RekeyRecord{"box", "m1", kOld1, kNew}));
  EXPECT_EQ(out[1].old_node, kOld2);
  EXPECT_TRUE(roster_.is_tombstoned("ops", kOld1));
  EXPECT_TRUE(roster_.is_tombstoned("ops", kOld2));
  EXPECT_FALSE(roster_.is_tombstoned("ops", kNew));

  // at() throws if the repair removed the file or left it unreadable, which fails the test.
  auto reg = files().at("ops");
  EXPECT_EQ(reg.by_id.count("beta"), 0u);  // left with no row
  ASSERT_EQ(reg.by_id.at("alpha").size(), 1u);
  EXPECT_EQ(reg.by_id.at("alpha")[0].node, kOther);
  EXPECT_EQ(reg.by_id.at("gamma")[0].node, kNew);
  // Joined to what was already asked for.
  EXPECT_EQ(parse_node_set(read_text(repair_evict_path(dir_.path()))),
            (std::set<std::string>{kOld1, kOld2, kOther}));
}

TEST_F(RekeyRepair, NothingChangesWithoutAMatchOrARegistry) {
  const auto before = read_text(subnet_file(dir_.path(), "ops"));
  struct Case {
    const char* subnet;
    const char* label;
    const char* machine;
  };
  // The first two cases differ from the stored rows in machine id and in label. The third matches
  // both but names a subnet that has no file.
  for (const auto& c : {Case{"ops", "box", "m2"}, Case{"ops", "other", "m1"}, Case{"lab", "box", "m1"}}) {
    SCOPED_TRACE(std::string(c.subnet) + "/" + c.label + "/" + c.machine);
    EXPECT_TRUE(repair_rekeyed_machine(roster_, c.subnet, kNew, c.label, c.machine, dir_.path()).empty());
  }
  EXPECT_EQ(read_text(subnet_file(dir_.path(), "ops")), before);
  EXPECT_TRUE(roster_.tombstones.empty());
  // With nothing to evict, not even an empty request is written.
  EXPECT_FALSE(fs::exists(repair_evict_path(dir_.path())));
}

TEST_F(RekeyRepair, AnUnparsableRequestIsReplacedByTheNewIds) {
  // The stream is a temporary, closed at the end of this statement, so the broken text is on disk
  // before the repair reads it.
  std::ofstream(repair_evict_path(dir_.path())) << "{broken";
  (void)repair_rekeyed_machine(roster_, "ops", kNew, "box", "m1", dir_.path());
  // The unreadable text counts as no earlier request and does not stop the repair.
  EXPECT_EQ(parse_node_set(read_text(repair_evict_path(dir_.path()))), (std::set<std::string>{kOld1, kOld2}));
}

}  // namespace
}  // namespace qel::net::registry
