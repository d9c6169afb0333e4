// How large a subnet's registry may grow: the reckoning of its snapshot's size against
// the text written, the room a merge keeps, and the reading of files past the old
// state-file bound and past the snapshot's own.
#include "net/registry/registry_bounds.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "net/registry/registry_files.hpp"
#include "platform/proc/proc.hpp"
#include "support/temp_home.hpp"
#include "wire/files/roster_snapshot.hpp"

namespace qel::net::registry {
namespace {
namespace registry_bounds_test {

using S = InstanceStatus;

const std::string kB(64, 'b');
const std::string kC(64, 'c');

// A row as a node advertises an ordinary endpoint: some 600 bytes in the file.
Instance ordinary(const std::string& node, std::uint64_t epoch) {
  Instance i;
  i.node = node;
  i.status = S::Dormant;
  i.epoch = epoch;
  i.last_active_ms = 1767225600000;
  i.shell_adapters = {"sh"};
  i.node_label = "build-box-eu-west";
  i.machine_id = std::string(32, '7');
  i.endpoint_type = "live_agent";
  i.bound = false;
  i.adapter = "claude";
  i.recent_projects = {"github.com/example-org/payments-service"};
  return i;
}

Instance described(const std::string& node, std::uint64_t epoch, std::size_t letters) {
  Instance i = ordinary(node, epoch);
  i.resources = std::string(letters, 'd');
  return i;
}

std::string id_of(std::size_t n) { return "endpoint-" + std::to_string(100000 + n); }

SubnetRegistry ordinary_registry(std::size_t rows) {
  SubnetRegistry reg;
  for (std::size_t n = 0; n < rows; ++n) reg.by_id[id_of(n)].push_back(ordinary(kB, n + 1));
  return reg;
}

std::size_t written(const SubnetRegistry& reg) { return wire::write_roster_snapshot(reg.snapshot()).size(); }

TEST(SnapshotBounds, TheReckoningIsNeverBelowTheWrittenTextNorFarAboveIt) {
  Instance bare;
  bare.node = kC;
  Instance full = described(kB, 9, 300);
  full.controller_node = kC;
  full.harness_only = true;
  full.controlled = true;
  full.shell_adapters = {"sh", "bash", "zsh", "fish"};
  full.recent_projects = std::vector<std::string>(8, "github.com/example/a-longer-project-name");
  Instance escapes = ordinary(kB, 3);
  escapes.resources = std::string(200, '"') + std::string(200, '\x01') + "\n\t\\";
  Instance wide = ordinary(kB, 4);
  wide.resources = "Grüße aus Köln — 東京の会議室";
  wide.node_label = "łódź";
  Instance broken = ordinary(kB, 5);
  broken.resources = std::string("\xff\xfe ok \xc3", 7);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Instance>> rows;
    std::map<std::string, NodeLabel> labels;
  } cases[] = {
      {"empty", {}, {}},
      {"a bare row", {{"e", bare}}, {}},
      {"every field", {{"e", full}}, {{kB, NodeLabel{"build-box", 3}}}},
      {"escapes six times over", {{"quotes\"and\x02", escapes}}, {{kB, NodeLabel{"\x03\x04", 1}}}},
      {"letters of several bytes", {{"wide", wide}}, {{kB, NodeLabel{"łódź", 1}}}},
      {"bytes that are not UTF-8", {{"broken", broken}}, {}},
      {"two nodes under one id", {{"e", ordinary(kB, 1)}, {"e", ordinary(kC, 1)}}, {}},
  };
  for (const auto& c : cases) {
    SubnetRegistry reg;
    for (const auto& [id, r] : c.rows) reg.by_id[id].push_back(r);
    reg.node_labels = c.labels;
    const auto text = written(reg);
    EXPECT_GE(snapshot_bytes(reg), text) << c.name;
    EXPECT_LE(snapshot_bytes(reg), text + 1024 * (c.rows.size() + 1)) << c.name;
  }
  // An ordinary subnet of 7,500 endpoints passes the old 4 MiB and is reckoned well
  // within the bound.
  const auto reg = ordinary_registry(7500);
  EXPECT_GT(written(reg), std::size_t{4} << 20);
  EXPECT_GE(snapshot_bytes(reg), written(reg));
  EXPECT_LT(snapshot_bytes(reg), kSnapshotMax / 2);
}

TEST(SnapshotBounds, ARowOrLabelPastTheRoomIsRefusedAndWhatIsHeldStays) {
  SubnetRegistry reg = ordinary_registry(3);
  Room room = Room::of(reg, snapshot_bytes(reg) + 2 * row_bytes(ordinary(kC, 1)));
  const auto held = reg;

  // A new row that fits is taken and reckoned.
  EXPECT_EQ(upsert_within(reg, "fits", ordinary(kC, 1), room), Upsert::Added);
  EXPECT_EQ(room.used, snapshot_bytes(reg));
  // One past the room changes nothing, a newer row that grows past it neither.
  const auto before = reg;
  EXPECT_EQ(upsert_within(reg, "too-much", described(kC, 1, 4096), room), Upsert::Refused);
  EXPECT_EQ(upsert_within(reg, id_of(0), described(kB, 50, 4096), room), Upsert::Refused);
  EXPECT_EQ(reg, before);
  EXPECT_EQ(room.refused, 2u);
  // A stale row is stale however full the room, and a label past it is refused.
  EXPECT_EQ(upsert_within(reg, id_of(1), described(kB, 1, 4096), room), Upsert::Stale);
  EXPECT_FALSE(label_fits(reg, kC, NodeLabel{std::string(8192, 'l'), 1}, room));
  EXPECT_EQ(room.refused, 3u);
  // A row that shrinks frees room, which the refused one then fits in.
  EXPECT_EQ(upsert_within(reg, "fits", described(kC, 2, 0), room), Upsert::Replaced);
  Instance smaller = ordinary(kB, 60);
  smaller.recent_projects.clear();
  smaller.machine_id.reset();
  EXPECT_EQ(upsert_within(reg, id_of(2), smaller, room), Upsert::Replaced);
  EXPECT_EQ(room.used, snapshot_bytes(reg));
  EXPECT_TRUE(label_fits(reg, kC, NodeLabel{"c", 1}, room));
  EXPECT_LE(room.used, room.limit);
  EXPECT_EQ(reg.by_id.at(id_of(0)), held.by_id.at(id_of(0)));

  // The same through admission: a row past the room is refused as such, nothing kept.
  Room none{snapshot_bytes(reg), snapshot_bytes(reg)};
  const auto full = reg;
  EXPECT_EQ(admit_instance(reg, "new", ordinary(kC, 1), &none).kind, RowUpdate::Kind::Refused);
  EXPECT_EQ(reg, full);
}

struct Files : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(home_.made()); }
  std::filesystem::path dir() const { return home_.path() / "identity" / "registry"; }
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir());
    std::ofstream(dir() / name, std::ios::binary | std::ios::trunc) << text;
  }
  test::TempHome home_;
};

TEST_F(Files, ASnapshotPastTheOldStateFileBoundReadsWholeAndOnePastItsOwnIsSaidOnce) {
  const auto reg = ordinary_registry(7500);
  write("lab.json", wire::write_roster_snapshot(reg.snapshot()));
  ASSERT_GT(std::filesystem::file_size(dir() / "lab.json"), std::size_t{4} << 20);
  // The other file is past the bound, whatever it holds.
  write("big.json", "{" + std::string(kSnapshotMax, ' ') + "}");

  testing::internal::CaptureStderr();
  auto read = read_rows_dir(dir());
  auto again = read_rows_dir(dir());
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_EQ(read.count("lab"), 1u);
  EXPECT_EQ(read.at("lab").by_id, reg.by_id);
  EXPECT_EQ(read.count("big"), 0u);
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(said, too_large_words(dir() / "big.json", kSnapshotMax + 2) + "\n");

  // A command that would grow the full one is told so; the other has room.
  const auto full = first_without_room(dir(), {"lab", "big"}, kNewRowRoom);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->first, "big");
  EXPECT_FALSE(first_without_room(dir(), {"lab", "none"}, kNewRowRoom));
  EXPECT_TRUE(first_without_room(dir(), {"lab"}, kSnapshotMax - snapshot_bytes(reg) + 1));
  EXPECT_FALSE(first_without_room(dir(), {"lab"}, kSnapshotMax - snapshot_bytes(reg)));
}

// What the registry's tick left out reads back as written; a file that is not one reads
// as none, never as a tick that left nothing out.
TEST(TickVerdicts, ReadBackAsWrittenAndAnythingElseIsNone) {
  const TickVerdict none{0, {}, true, platform::proc::boot_id()};
  const TickVerdict some{123456789012345, {{"near-3", "lab", 16776000, 733}, {"n\"4", "ops", 1, 2}}, false,
                         platform::proc::boot_id()};
  for (const auto& v : {none, some}) {
    auto back = parse_verdict(verdict_text(v));
    ASSERT_TRUE(back) << verdict_text(v);
    EXPECT_EQ(*back, v);
  }
  for (const std::string bad : {"", "{}", "[]", R"({"began_ns":1,"left_out":[]})",
                                R"({"began_ns":-1,"complete":true,"left_out":[]})",
                                R"({"began_ns":1,"complete":1,"left_out":[]})",
                                R"({"began_ns":1,"complete":true,"left_out":[{"endpoint":"a","subnet":"b"}]})"})
    EXPECT_FALSE(parse_verdict(bad)) << bad;
  qel::test::TempDir dir("qel-verdict");
  EXPECT_FALSE(read_verdict(dir.path()));
  dir.write(verdict_path(dir.path()).filename(), verdict_text(some));
  EXPECT_EQ(read_verdict(dir.path()), some);
}

// A tick's time is of the steady clock, which begins again at each boot: a verdict of
// another boot, or of a file that does not say its boot, is never taken, however late
// its time reads.
TEST(TickVerdicts, OneOfAnotherBootIsNeverTaken) {
  ASSERT_FALSE(platform::proc::boot_id().empty());
  qel::test::TempDir dir("qel-verdict-boot");
  const std::string late = R"({"began_ns":18446744073709551615,"complete":true,)"
                           R"("left_out":[{"endpoint":"gamma","subnet":"lab","used":16777000,"wanted":1024}])";
  struct Case {
    std::string name, text;
    bool taken;
  };
  for (const auto& c : {Case{"this boot", late + R"(,"boot":")" + platform::proc::boot_id() + R"("})" "\n", true},
                        Case{"another boot", late + R"(,"boot":"8d0b7a52-1f3c-4e2a-9b6d-0c5e4f3a2b10"})" "\n", false},
                        Case{"no boot said", late + "}\n", false},
                        Case{"an empty boot", late + R"(,"boot":""})" "\n", false}}) {
    SCOPED_TRACE(c.name);
    dir.write(verdict_path(dir.path()).filename(), c.text);
    EXPECT_EQ(read_verdict(dir.path()).has_value(), c.taken);
  }
}

}  // namespace registry_bounds_test
}  // namespace
}  // namespace qel::net::registry
