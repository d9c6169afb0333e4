#include "store/serving/name_room.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace sv = qel::store::serving;
using qel::proto::ServedKind;

namespace {

// Served names: those held by an entry, and those in the history alone with the time
// each was let go (0: no time).
struct Name {
  std::string name;
  bool held = false;
  std::uint64_t released_at = 0;
};

sv::ServingRegistry registry_of(const std::vector<Name>& names, sv::ReleasedNames& released) {
  sv::ServingRegistry r;
  int id = 0;
  for (const auto& n : names) {
    const std::string path = "/srv/" + std::to_string(id) + "/" + n.name;
    r.name_owners[n.name] = sv::NameOwner{path, ServedKind::File};
    if (auto b = sv::numbered_base(n.name)) {
      auto& c = r.next_suffix[b->first];
      c = std::max(c, b->second + 1);
    } else {
      r.next_suffix.try_emplace(n.name, 1);
    }
    if (n.held) {
      qel::proto::ServedEntry e;
      e.id = "id-" + std::to_string(id);
      e.path = path;
      e.served_name = n.name;
      r.entries.push_back(e);
    }
    if (n.released_at != 0) released.released_at_ms[n.name] = n.released_at;
    ++id;
  }
  return r;
}

}  // namespace

// Room made a byte at a time shows the order names go in: no time first, then the
// longest unheld; a base only once its numbered names are gone (right after the last of
// them), never while an entry holds one; names that entries hold never. The registry
// stays valid at every step.
TEST(ServingNameRoom, UnheldNamesGoLongestUnheldFirstAndHeldOnesStay) {
  sv::ReleasedNames released;
  auto reg = registry_of(
      {
          {"kept.txt", true},
          {"report.pdf", false, 300},
          {"report~1.pdf", false, 0},
          {"report~2.pdf", true},
          {"untimed.txt"},
          {"notes.txt", false, 50},
          {"notes~1.txt", false, 200},
          {"notes~2.txt", false, 800},
          {"old.txt", false, 100},
          {"new.txt", false, 900},
      },
      released);
  ASSERT_FALSE(sv::validate_registry(reg));
  std::vector<std::vector<std::string>> steps;
  for (;;) {
    auto before = reg.name_owners;
    const std::size_t gone = sv::let_go_for_room(reg, released, sv::registry_text(reg).size() - 1);
    ASSERT_FALSE(sv::validate_registry(reg)) << sv::validate_registry(reg)->text;
    std::vector<std::string> step;
    for (const auto& [name, _] : before)
      if (!reg.name_owners.contains(name)) step.push_back(name);
    ASSERT_EQ(step.size(), gone);
    if (gone == 0) break;
    steps.push_back(step);
  }
  const std::vector<std::vector<std::string>> expected = {
      {"report~1.pdf"}, {"untimed.txt"}, {"old.txt"}, {"notes~1.txt"}, {"notes.txt", "notes~2.txt"}, {"new.txt"}};
  EXPECT_EQ(steps, expected);
  std::vector<std::string> left;
  for (const auto& [name, _] : reg.name_owners) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"kept.txt", "report.pdf", "report~2.pdf"}));
  EXPECT_FALSE(reg.next_suffix.contains("notes.txt"));
  EXPECT_EQ(reg.next_suffix.at("report.pdf"), 3u);
}

// A save notes when each name the turn's entries let go went, lets names go only when
// the text would pass the bound, and writes nothing when the entries fill it.
TEST(ServingNameRoom, ASaveNotesWhatWasLetGoAndMakesRoomOnlyWhenNeeded) {
  qel::test::TempHome home;
  const auto file = home.path() / "serve" / "registry";
  sv::ReleasedNames none;
  auto reg = registry_of({{"a.txt", true}, {"b.txt", true}, {"c.txt", true}}, none);
  const auto held = sv::held_names(reg);
  auto r = sv::save_within(reg, file, {}, 10, 1 << 20);
  ASSERT_TRUE(r && r->saved);
  EXPECT_FALSE(std::filesystem::exists(sv::released_path(file)));

  // a.txt goes at 20, b.txt at 30; nothing needs room, so both names stay.
  reg.entries.erase(reg.entries.begin());
  r = sv::save_within(reg, file, held, 20, 1 << 20);
  ASSERT_TRUE(r && r->saved);
  reg.entries.erase(reg.entries.begin());
  r = sv::save_within(reg, file, {"b.txt", "c.txt"}, 30, 1 << 20);
  ASSERT_TRUE(r && r->saved);
  EXPECT_EQ(r->names_let_go, 0u);
  EXPECT_EQ(sv::read_released(sv::released_path(file)).released_at_ms,
            (std::map<std::string, std::uint64_t>{{"a.txt", 20}, {"b.txt", 30}}));
  ASSERT_TRUE(sv::read_registry_at(file));
  EXPECT_EQ(sv::read_registry_at(file)->name_owners.size(), 3u);

  // One byte short of room: a.txt, let go first, makes it, and b.txt stays.
  reg.name_owners["d.txt"] = sv::NameOwner{"/srv/d.txt", ServedKind::File};
  reg.next_suffix["d.txt"] = 1;
  qel::proto::ServedEntry d;
  d.id = "id-d";
  d.path = "/srv/d.txt";
  d.served_name = "d.txt";
  reg.entries.push_back(d);
  r = sv::save_within(reg, file, {"c.txt"}, 40, sv::registry_text(reg).size() - 1);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(r->saved);
  EXPECT_EQ(r->names_let_go, 1u);
  auto saved = sv::read_registry_at(file);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->name_owners.contains("a.txt"));
  EXPECT_TRUE(saved->name_owners.contains("b.txt"));
  EXPECT_TRUE(saved->name_owners.contains("d.txt"));
  EXPECT_EQ(sv::read_released(sv::released_path(file)).released_at_ms,
            (std::map<std::string, std::uint64_t>{{"b.txt", 30}}));

  // Entries that fill the bound: nothing is written.
  const auto on_disk = qel::test::slurp(file);
  auto full = *saved;
  r = sv::save_within(full, file, sv::held_names(full), 50, 100);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->saved);
  EXPECT_EQ(r->entries, 2u);
  EXPECT_EQ(qel::test::slurp(file), on_disk);
}

// What orders the names is a hint: a file of it that is damaged or of another schema
// reads as no times at all.
TEST(ServingNameRoom, ADamagedOrderReadsAsNoTimes) {
  qel::test::TempHome home;
  const auto file = home.path() / "released";
  for (const std::string text : {"", "{", "[1,2]", R"({"schema_version":2,"released_at_ms":{"a":1}})",
                                 R"({"schema_version":1,"released_at_ms":{"a":"x"}})"}) {
    SCOPED_TRACE(text);
    qel::test::put(file, text);
    EXPECT_TRUE(sv::read_released(file).released_at_ms.empty());
  }
  qel::test::put(file, R"({"schema_version":1,"released_at_ms":{"a":7}})");
  EXPECT_EQ(sv::read_released(file).released_at_ms.at("a"), 7u);
}
