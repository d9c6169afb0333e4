// A store file that parses as JSON but does not have its store's shape is damage, like a
// file that does not parse: named, served from the store's fallback, and never written
// over by that store's writers. Members unknown beside known ones stay accepted, and
// only unknown ones too where the store's file form ignores them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hashing.hpp"
#include "store/access/access.hpp"
#include "store/knock/knock_records.hpp"
#include "store/perch/perch.hpp"
#include "store/serving/serving.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/trust/enrollments.hpp"
#include "store/trust/grants.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/rotation.hpp"
#include "store/trust/seals.hpp"
#include "store/trust/subnet.hpp"
#include "store/trust/visibility.hpp"
#include "store/util/store_damage.hpp"
#include "store/util/store_file.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace qel::store;
namespace fs = std::filesystem;
using qel::test::put;
using qel::test::slurp;

std::optional<std::string> listed(std::string_view name) {
  for (auto& d : damaged_stores())
    if (d.store == name) return d.damage;
  return std::nullopt;
}

struct StoreCase {
  const char* store;
  std::function<fs::path()> path;
  std::vector<std::string> wrong;  // besides the texts every store refuses
  std::string accepted;            // a valid record with a member of a later version
  std::function<std::optional<std::string>()> damage;
  std::function<bool()> serves_fallback;
  std::function<bool()> write_refused;  // what a command that changes the store runs
  // Its file form ignores unknown members and reads absent ones as empty: an object of
  // only foreign members is the empty record, not damage.
  bool unknown_ignored = false;
};

std::vector<StoreCase> store_cases() {
  return {
      {"roster", perch::roster_path,
       {R"({"members": {"k": 1}})", R"({"members": [{}]})", R"({"tombstones": [{"pubkey_hex": 1}]})"},
       R"({"members": [], "tombstones": [], "later": {"x": 1}})", [] { return roster::damage(); },
       [] { return roster::load() == RosterStore{}; },
       [] {
         return !roster::modify([](RosterStore& s) {
           s.record_member("lab", std::string(64, 'a'), "box", "m", std::nullopt, "1", 1);
           return true;
         });
       }},
      {"subnet", perch::subnet_store_path, {R"({"subnets": {"lab": 1}})", R"({"subnets": [{"name": "lab"}]})"},
       R"({"subnets": [], "later": true})", [] { return subnet::store_damage(); },
       [] { return subnet::load_store() == SubnetStore{}; },
       [] {
         return !subnet::modify([](SubnetStore& s) -> subnet::Result<bool> {
           if (auto r = subnet::create(s, "lab", std::nullopt); !r) return std::unexpected(r.error());
           return true;
         });
       }},
      {"access", access::store_path, {R"({"version": "two"})", R"({"endpoints": {"ep": 1}})"},
       R"({"version": 2, "later": [1]})", [] { return listed("access"); },
       [] { return !access::load_store() && access::load_store_or_empty().husk.has_value(); },
       [] { return !access::modify([](AccessStore&) -> qel::Result<bool, std::string> { return true; }); }},
      {"visibility", perch::visibility_path, {R"({"default_hide": {"lab": "yes"}})", R"({"overrides": []})"},
       R"({"default_hide": {}, "later": 1})", [] { return visibility::damage(); },
       [] { return visibility::load() == VisibilityStore{}; },
       [] {
         return !visibility::modify([](VisibilityStore& s) {
           visibility::set_sync_subnets(s, "ep", {"lab"});
           return true;
         });
       },
       true},
      {"grants", grants::store_path, {R"({"rows": [{}]})", R"({"rows": {"a": 1}})"},
       R"({"rows": [], "later": null})", [] { return grants::damage(); },
       [] { return grants::load_store() == GrantStore{}; },
       [] {
         GrantStore g;
         g.add("seal", "alice", "n1", std::nullopt);
         return !grants::save_store(g);
       }},
      {"rotation-pending", perch::rotation_pending_path,
       {R"({"subnets": {"lab": true}})", R"({"subnets": {"lab": {"revokees": []}}})"},
       R"({"subnets": {}, "later": 1})", [] { return rotation::damage(); },
       [] { return rotation::load() == RotationPending{}; },
       [] {
         return !rotation::modify([](RotationPending& m) {
           rotation::schedule(m, "lab", {"n"}, 5);
           return true;
         });
       }},
      {"seals", perch::seals_path, {R"({"records": [{}]})", R"({"records": 7})"}, R"({"records": [], "later": 1})",
       [] { return listed("seals"); }, [] { return seal::load_store() == SealStore{}; },
       [] { return !seal::load_store_for_update(); }},
      {"enrollments", perch::enrollments_path, {R"({"records": [{}]})", R"({"records": "none"})"},
       R"({"records": [], "later": 1})", [] { return listed("enrollments"); },
       [] { return enroll::load() == EnrollStore{}; }, [] { return !enroll::load_for_update(); }},
      {"knocks", knock::store_path, {R"({"knocks": 1})", R"({"codes": "x"})"}, R"({"knocks": [], "later": 1})",
       [] { return listed("knocks"); }, [] { return !knock::load_store(); },
       [] { return !knock::modify([](KnockStore&) -> qel::Result<bool, std::string> { return true; }); }, true},
      {"serving", perch::serve_registry_path, {R"({"entries": []})", R"({"schema_version": "1"})"},
       R"({"schema_version": 1, "entries": [], "next_suffix": {}, "name_owners": {}})",
       [] { return listed("serving"); }, [] { return !serving::read_registry_at(perch::serve_registry_path()); },
       [] { return !serving::read_registry_at(perch::serve_registry_path()); }},
      // Which subnets a damaged file held detached is unknown: every one counts as detached.
      {"attachment", perch::attachment_path, {R"({"detached": "lab"})", R"({"detached": [1]})"},
       R"({"detached": ["lab"], "later": 1})", [] { return subnet_detachments::damage(); },
       [] { return subnet_detachments::load() == SubnetDetachments{{}, true}; },
       [] { return !subnet_detachments::save(subnet_detachments::from_names({"lab"})); }, true},
  };
}

// What no store takes: a top-level value of the wrong kind.
const std::vector<std::string> kEveryStoreRefuses = {"[1, 2, 3]", "\"roster\"", "42", "null", "true"};
// An object of foreign members: damage, except to a store whose file form ignores them.
const std::string kForeignOnly = R"({"unexpected": [1, 2, 3]})";

TEST(StoreShape, WrongShapeIsDamageServedFromTheFallbackAndKeptByteForByte) {
  for (const auto& c : store_cases()) {
    std::vector<std::string> texts = kEveryStoreRefuses;
    texts.insert(texts.end(), c.wrong.begin(), c.wrong.end());
    if (!c.unknown_ignored) texts.push_back(kForeignOnly);
    for (const auto& text : texts) {
      SCOPED_TRACE(std::string(c.store) + ": " + text);
      qel::test::TempHome home;
      const fs::path file = put(c.path(), text);
      const std::string before = qel::crypto::hashing::sha256_hex(slurp(file));
      auto damage = c.damage();
      if (!damage) {
        ADD_FAILURE() << "not taken as damage";
        continue;
      }
      EXPECT_NE(damage->find(file.string()), std::string::npos) << *damage;
      EXPECT_TRUE(listed(c.store) || c.store == std::string("roster") || c.store == std::string("subnet"))
          << "every damaged store is listed where node status and the daemon's log read it";
      EXPECT_TRUE(c.serves_fallback());
      EXPECT_TRUE(c.write_refused());
      EXPECT_EQ(qel::crypto::hashing::sha256_hex(slurp(file)), before);
    }
  }
}

TEST(StoreShape, LaterMembersBesideKnownOnesAndTheEmptyRecordStayAccepted) {
  for (const auto& c : store_cases()) {
    std::vector<std::string> texts = {c.accepted, std::string("{}"), std::string(" {\n} ")};
    if (c.unknown_ignored) texts.push_back(kForeignOnly);
    for (const auto& text : texts) {
      SCOPED_TRACE(std::string(c.store) + ": " + text);
      qel::test::TempHome home;
      // The registry's records refuse unknown keys and require their members.
      if (c.store == std::string("serving") && text != c.accepted) continue;
      put(c.path(), text);
      EXPECT_EQ(c.damage(), std::nullopt);
      EXPECT_TRUE(damaged_stores().empty());
    }
  }
}

TEST(StoreShape, OnlyTopLevelMembersDecide) {
  const std::vector<std::string_view> known = {"members", "tombstones"};
  struct Row {
    const char* text;
    bool foreign;
  } rows[] = {
      {R"({"members": []})", false},
      {R"({"x": 1, "tombstones": []})", false},
      {R"({"x": {"members": []}})", true},  // a known name inside a foreign value
      {R"({"x": "\"members\": [", "y": [{"a": "}"}]})", true},
      {R"({"memb\u0065rs": []})", false},  // an escaped key may spell a member
      {"{}", false},
      {"  {  }  ", false},
      {R"([{"x": 1}])", false},  // the array form is the reader's to judge
      {R"({"a": 1, "b": true, "c": null, "d": -2.5e3})", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto why = foreign_record_members(r.text, known, "RosterStore");
    EXPECT_EQ(why.has_value(), r.foreign);
    if (why) {
      EXPECT_TRUE(why->starts_with("holds no member of struct RosterStore (found `")) << *why;
    }
  }
}

}  // namespace
