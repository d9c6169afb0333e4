/*
 * Checks the rules by which a subnet's registry accepts, ages, selects and saves its rows. Most
 * tests fill a SubnetRegistry through the update functions, then compare both the returned verdict
 * and the state left behind, since a refused update must also leave the rows untouched. Epochs
 * decide between two versions of one node's row or label, while the ageing pass works from clock
 * values passed in as arguments, so no test waits. Selection and rest targets are tables of cases
 * over plain rows. The last test sends a registry through a snapshot file and back.
 */
#include "net/registry/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_home.hpp"

namespace qel::net::registry {
namespace {

using S = InstanceStatus;

// Fields not set here keep their defaults, so comparing two such rows also shows that no other
// field was changed.
Instance row(std::string node, S status, std::uint64_t epoch, std::optional<std::string> label = {}) {
  Instance i;
  i.node = std::move(node);
  i.status = status;
  i.epoch = epoch;
  i.node_label = std::move(label);
  return i;
}

const std::string kOwn(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

TEST(SubnetRegistry, RowUpdatesByStampAndOwner) {
  using K = RowUpdate::Kind;
  SubnetRegistry reg;
  EXPECT_EQ(admit_instance(reg, "e", row(kB, S::Active, 5)).kind, K::Added);

  // An equal epoch is stale even when the content differs: the first row seen at an epoch stays.
  Instance same_epoch = row(kB, S::Offline, 5);
  same_epoch.adapter = "x";
  EXPECT_EQ(admit_instance(reg, "e", same_epoch).kind, K::Stale);
  EXPECT_EQ(admit_instance(reg, "e", row(kB, S::Dormant, 4)).kind, K::Stale);
  // Compares the whole row, so neither the status nor the adapter of the refused rows leaked in.
  EXPECT_EQ(reg.by_id["e"].front(), row(kB, S::Active, 5));

  // Epoch 6 beats 5, and the stored row is replaced entirely, not merged field by field.
  Instance newer = row(kB, S::Suspended, 6);
  newer.adapter = "claude";
  newer.bound = false;
  EXPECT_EQ(admit_instance(reg, "e", newer).kind, K::Replaced);
  EXPECT_EQ(reg.by_id["e"], std::vector<Instance>{newer});

  // Another node may not take the id, whatever its epoch.
  auto conflict = admit_instance(reg, "e", row(kC, S::Active, 99));
  // The verdict names the nodes that already hold the id, which is what the collision message is
  // built from.
  EXPECT_EQ(conflict, (RowUpdate{K::Conflict, "e", {kB}}));
  EXPECT_EQ(reg.by_id["e"], std::vector<Instance>{newer});

  // upsert alone keeps one row per node, in the order first added.
  EXPECT_EQ(upsert_instance(reg, "e", row(kC, S::Active, 1)), Upsert::Added);
  EXPECT_EQ(upsert_instance(reg, "e", row(kOwn, S::Active, 1)), Upsert::Added);
  // Only upsert could give "e" several nodes. A fourth one coming through admit is refused and
  // told of all three, and the row count further down stays at 3.
  auto three = admit_instance(reg, "e", row("d", S::Active, 1));
  EXPECT_EQ(three.other_nodes, (std::vector<std::string>{kB, kC, kOwn}));
  EXPECT_EQ((RowUpdate{K::Conflict, "e", {"n1", "n2"}}).collision_text(),
            "endpoint id 'e' already exists in this subnet on node(s): n1, n2");
  ASSERT_EQ(instances_of(reg, "e").size(), 3u);
  EXPECT_TRUE(instances_of(reg, "missing").empty());
}

TEST(SubnetRegistry, HiddenRowsAreNotStored) {
  store::VisibilityStore vis;
  // An override is kept per endpoint id and then per subnet; true hides the row, false shows it.
  vis.overrides["secret"]["lab"] = true;
  vis.overrides["shown"]["lab"] = false;
  SubnetRegistry reg;
  using K = RowUpdate::Kind;
  // The bool argument is the subnet's default. Here it says visible, but the override for "secret"
  // wins.
  EXPECT_EQ(accept_row(reg, vis, "lab", false, "secret", row(kB, S::Active, 1)).kind, K::Hidden);
  // With no override for "other", the hidden default applies.
  EXPECT_EQ(accept_row(reg, vis, "lab", true, "other", row(kB, S::Active, 1)).kind, K::Hidden);
  EXPECT_EQ(accept_row(reg, vis, "lab", true, "shown", row(kB, S::Active, 1)).kind, K::Added);
  // The override for "secret" covers "lab" only, so in "ops" the default decides and the row is
  // stored.
  EXPECT_EQ(accept_row(reg, vis, "ops", false, "secret", row(kB, S::Active, 1)).kind, K::Added);
  EXPECT_FALSE(reg.by_id.contains("other"));
  EXPECT_TRUE(reg.by_id.contains("shown"));
}

TEST(SubnetRegistry, LabelsByEpoch) {
  SubnetRegistry reg;
  EXPECT_EQ(apply_label_update(reg, kB, "desk", 2), LabelUpdate::Added);
  // Labels follow the same rule as rows: an equal epoch does not replace, so "desk" at 2 survives
  // "laptop" at 2.
  EXPECT_EQ(apply_label_update(reg, kB, "laptop", 2), LabelUpdate::Stale);
  EXPECT_EQ(apply_label_update(reg, kB, "laptop", 1), LabelUpdate::Stale);
  EXPECT_EQ(reg.node_labels[kB], (NodeLabel{"desk", 2}));
  EXPECT_EQ(apply_label_update(reg, kB, "laptop", 3), LabelUpdate::Updated);
  EXPECT_EQ(reg.node_labels[kB], (NodeLabel{"laptop", 3}));
}

TEST(SubnetRegistry, PresenceCountsAnyRowNotOffline) {
  SubnetRegistry reg;
  upsert_instance(reg, "a", row(kB, S::Offline, 1));
  // kB is offline under "a" but dormant under "b", and one row that is not offline is enough to
  // make the node present.
  upsert_instance(reg, "b", row(kB, S::Dormant, 1));
  upsert_instance(reg, "c", row(kC, S::Offline, 1));
  EXPECT_EQ(node_presence(reg), (std::map<std::string, bool>{{kB, true}, {kC, false}}));
}

TEST(SubnetRegistry, AgeingTimesOfflineRowsFromTheFirstPassThatSeesThem) {
  // Times and limit share one unit, and a row goes only when its age is strictly above the limit.
  const std::uint64_t limit = 1000;
  SubnetRegistry reg;
  upsert_instance(reg, "e", row(kB, S::Offline, 1));
  upsert_instance(reg, "mine", row(kOwn, S::Offline, 1));
  upsert_instance(reg, "live", row(kC, S::Active, 1));

  EXPECT_EQ(evict_aged_offline(reg, 10'000, limit, kOwn), 0u);  // timer starts
  EXPECT_EQ(evict_aged_offline(reg, 11'000, limit, kOwn), 0u);  // age equals the limit
  // Only "e" is being timed: the own node's offline row and the live row never get a timer.
  EXPECT_EQ(reg.offline_since.size(), 1u);
  // 11001 - 10000 = 1001, the first age above 1000.
  EXPECT_EQ(evict_aged_offline(reg, 11'001, limit, kOwn), 1u);
  EXPECT_FALSE(reg.by_id.contains("e"));  // its last row went: the id goes
  EXPECT_TRUE(reg.offline_since.empty());
  // The own node's row is never evicted, nor a live one.
  EXPECT_EQ(evict_aged_offline(reg, 99'000'000, limit, kOwn), 0u);
  EXPECT_TRUE(reg.by_id.contains("mine"));
  EXPECT_TRUE(reg.by_id.contains("live"));

  // Offline, seen Active, Offline again: timed afresh from the second sighting.
  upsert_instance(reg, "flip", row(kB, S::Offline, 1));
  // Starts a timer at 20000 for the offline row.
  EXPECT_EQ(evict_aged_offline(reg, 20'000, limit, kOwn), 0u);
  upsert_instance(reg, "flip", row(kB, S::Active, 2));
  // The pass that sees the row Active drops its timer. Without that, the old start would still
  // count once the row went offline again.
  EXPECT_EQ(evict_aged_offline(reg, 20'500, limit, kOwn), 0u);
  EXPECT_TRUE(reg.offline_since.empty());
  upsert_instance(reg, "flip", row(kB, S::Offline, 3));
  // Measured from 20000 the age would be 1200 and the row would go. The timer starts at 21200
  // instead.
  EXPECT_EQ(evict_aged_offline(reg, 21'200, limit, kOwn), 0u);
  // 22100 - 21200 = 900, still within the limit.
  EXPECT_EQ(evict_aged_offline(reg, 22'100, limit, kOwn), 0u);
  EXPECT_EQ(evict_aged_offline(reg, 22'201, limit, kOwn), 1u);

  // A clock that runs backwards ages nothing; one id keeps its other rows.
  upsert_instance(reg, "two", row(kB, S::Offline, 1));
  upsert_instance(reg, "two", row(kC, S::Active, 1));
  EXPECT_EQ(evict_aged_offline(reg, 50'000, limit, kOwn), 0u);
  // The clock is now 10000 before the timer's start. A plain unsigned subtraction would wrap to a
  // huge age and evict the row at once.
  EXPECT_EQ(evict_aged_offline(reg, 40'000, limit, kOwn), 0u);
  // 1001 after the start at 50000, so kB's row goes while kC's live row keeps the id alive.
  EXPECT_EQ(evict_aged_offline(reg, 51'001, limit, kOwn), 1u);
  ASSERT_EQ(instances_of(reg, "two").size(), 1u);
  EXPECT_EQ(instances_of(reg, "two")[0].node, kC);
}

TEST(SubnetRegistry, PickInstance) {
  const std::string ab12 = "ab12" + std::string(60, '0');
  const std::string ab13 = "ab13" + std::string(60, '0');
  // The second row's label spells the first row's id prefix, so one selector can hit two rows by
  // different routes.
  const std::vector<Instance> rows = {row(ab12, S::Active, 1), row(ab13, S::Active, 1, "AB12"),
                                      row(kC, S::Active, 1, "desk")};
  struct Case {
    const char* name;
    std::optional<std::string> selector;
    std::string preferred;
    Pick want;
  };
  // An ambiguous selector is answered with ids cut to eight characters, whereas ambiguity without
  // a selector lists the full ids. In the last case the preferred kB has no row, so the preference
  // cannot settle it.
  const std::vector<Case> cases = {
      {"upper-case hex prefix also matches a label", "AB12", "",
       Ambiguous{"AB12", {"ab120000", "ab130000"}}},
      {"label, case folded", "DESK", "", Found{rows[2]}},
      {"unique prefix", "ab13", "", Found{rows[1]}},
      {"no match", "zz", "", NotFound{}},
      {"empty selector matches nothing", "", "", NotFound{}},
      {"preferred node first", std::nullopt, kC, Found{rows[2]}},
      {"several, no preference", std::nullopt, kB, Ambiguous{std::nullopt, {ab12, ab13, kC}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_instance(rows, c.selector, c.preferred), c.want) << c.name;
  // A single row is taken without a selector even though the preferred node is a different one.
  const std::vector<Instance> one = {row(kB, S::Active, 1)};
  EXPECT_EQ(pick_instance(one, std::nullopt, kC), (Pick{Found{one[0]}}));
  EXPECT_EQ(pick_instance({}, std::nullopt, kC), (Pick{NotFound{}}));
}

TEST(SubnetRegistry, RestTarget) {
  using K = RestTarget::Kind;
  using Rows = std::vector<std::pair<std::string, S>>;
  struct Case {
    const char* name;
    Rows rows;
    bool search_on;
    S target;
    RestTarget want;
  };
  // Offline rows are never candidates: "b" is ignored in the second wake case. With the search on,
  // rows already in the target state are passed over while another can still move, so the
  // suspended "a" gives way to "b". Already is the answer only when none is left to move.
  const std::vector<Case> cases = {
      {"only offline rows", {{"a", S::Offline}}, true, S::Suspended, {K::NoLiveRow, {}}},
      {"no rows", {}, false, S::Active, {K::NoLiveRow, {}}},
      {"wake: already active", {{"a", S::Active}, {"b", S::Dormant}}, false, S::Active,
       {K::Already, {"a"}}},
      {"wake: one to move", {{"a", S::Dormant}, {"b", S::Offline}}, false, S::Active, {K::One, {"a"}}},
      {"suspend searches past the suspended", {{"a", S::Suspended}, {"b", S::Active}}, true,
       S::Suspended, {K::One, {"b"}}},
      {"suspend: several", {{"a", S::Active}, {"b", S::Dormant}}, true, S::Suspended,
       {K::Several, {"a", "b"}}},
      {"suspend: all there", {{"a", S::Suspended}, {"b", S::Suspended}}, true, S::Suspended,
       {K::Already, {"a", "b"}}},
  };
  // The order of the ids in the result matters too, as the whole RestTarget is compared.
  for (const auto& c : cases) EXPECT_EQ(rest_target(c.rows, c.search_on, c.target), c.want) << c.name;
}

TEST(SubnetRegistry, ShortNames) {
  EXPECT_EQ(short_id("abcde"), "abcde");
  EXPECT_EQ(short_id(kB), "bbbbbbbb");
  // Nine two-byte characters are cut to eight characters, which is 16 bytes. Cutting at eight
  // bytes would leave only four of them.
  EXPECT_EQ(short_id("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
  EXPECT_EQ(display_name(kB, std::nullopt), "bbbbbbbb\u2026");
  // A label of blanks alone counts as no label.
  EXPECT_EQ(display_name(kB, "  "), "bbbbbbbb\u2026");
  // A label with text is shown as given, its own spaces included, hence the two spaces before the
  // bracket.
  EXPECT_EQ(display_name(kB, " desk "), " desk  (bbbbbbbb\u2026)");
  EXPECT_TRUE(node_matches(kB, std::nullopt, "BBB"));
  // An empty selector would be a prefix of every id, so it has to be refused explicitly.
  EXPECT_FALSE(node_matches(kB, std::nullopt, ""));
  EXPECT_TRUE(node_matches(kB, "D\u00c9sk", "d\u00c9SK"));
  EXPECT_FALSE(node_matches(kB, "D\u00c9sk", "d\u00e9sk"));  // only ASCII letters fold
  // Labels must match in full; only the node id may be matched by prefix.
  EXPECT_FALSE(node_matches(kB, "desk", "des"));
}

TEST(SubnetRegistry, SnapshotsRoundTripThroughTheRowsDirectory) {
  test::TempDir dir("qel-reg");
  SubnetRegistry reg;
  upsert_instance(reg, "e", row(kB, S::Active, 1, "desk"));
  apply_label_update(reg, kB, "desk", 1);
  reg.offline_since[{"e", kB}] = 5;  // memory only
  // The file's stem becomes the subnet's name when the directory is read.
  dir.write("lab.json", wire::write_roster_snapshot(reg.snapshot()));
  // Broken JSON is skipped and does not spoil the reading of "lab"; the text file below is passed
  // over as well.
  dir.write("broken.json", "{\"by_id\":");
  dir.write("notes.txt", "{}");
  auto all = read_rows_dir(dir.path());
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(all.contains("lab"));
  EXPECT_EQ(all["lab"].by_id, reg.by_id);
  EXPECT_EQ(all["lab"].node_labels, reg.node_labels);
  EXPECT_TRUE(all["lab"].offline_since.empty());
  // A directory that does not exist reads as no subnets, not as an error.
  EXPECT_TRUE(read_rows_dir(dir.path() / "missing").empty());
  // The absent label and machine id are left out of the text, not written as null.
  EXPECT_EQ(instance_json(row(kB, S::Offline, 2)),
            R"({"node":")" + kB + R"(","status":"Offline","epoch":2,"bound":true})");
}

}  // namespace
}  // namespace qel::net::registry
