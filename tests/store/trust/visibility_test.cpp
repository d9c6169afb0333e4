// Which endpoints each subnet sees and where their context syncs, and the detached
// subnets of attachment.json, on a temporary state home.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/json_codec.hpp"
#include "store/perch/perch.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/trust/visibility.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace qel::store;

// An override for the endpoint in that very subnet decides first; without one, a true default_hide
// or a true hide_new hides it. Syncing needs a visible endpoint whose sync entry lists the subnet.
// For example "shown" has a false override in "lab", so it shows and syncs there although both
// other flags say hide, while in "ops" its default_hide takes over.
TEST(Visibility, RulesOfHiddenAndSynced) {
  VisibilityStore v;
  v.default_hide["quiet"] = true;
  v.default_hide["loud"] = false;
  v.overrides["shown"]["lab"] = false;
  v.overrides["gone"]["lab"] = true;
  v.default_hide["shown"] = true;
  // "gone" and "quiet" get a matching sync entry too, so their expected lack of syncing can come
  // only from being hidden.
  for (auto id : {"shown", "gone", "loud", "quiet", "bare"}) v.sync_subnets[id] = {"lab"};
  v.sync_subnets.erase("bare");
  v.sync_subnets["other"] = {"ops"};
  struct Case {
    const char* endpoint;
    const char* subnet;
    bool hide_new;
    bool hidden;
    bool synced;
  };
  // "loud" is stored as false in default_hide, yet hide_new still hides it: a stored false is no
  // exemption, only an override is.
  const Case cases[] = {
      {"nobody", "lab", false, false, false},  // shown, but no sync entry
      {"nobody", "lab", true, true, false},
      {"shown", "lab", true, false, true},     // a shown override beats hide-new and default_hide
      {"shown", "ops", false, true, false},    // no override there: default_hide applies
      {"gone", "lab", false, true, false},
      {"loud", "lab", true, true, false},
      {"loud", "lab", false, false, true},
      {"quiet", "lab", false, true, false},
      {"other", "lab", false, false, false},   // the entry lacks the subnet
      {"other", "ops", false, false, true},
      {"other", "OPS", false, false, false},   // compared byte for byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + " in " + c.subnet);
    EXPECT_EQ(visibility::is_hidden(v, c.endpoint, c.subnet, c.hide_new), c.hidden);
    EXPECT_EQ(visibility::syncs_to(v, c.endpoint, c.subnet, c.hide_new), c.synced);
  }
}

// Forgetting removes the endpoint from all three maps and tells whether anything was removed, so a
// second call for the same name gives false.
TEST(Visibility, ForgetEndpointAndFileForm) {
  qel::test::TempHome home("qel-vis");
  VisibilityStore v;
  v.default_hide["a"] = true;
  v.overrides["a"]["lab"] = false;
  v.sync_subnets["a"] = {"lab"};
  v.sync_subnets["b"] = {"lab"};
  // The copy proves that forgetting an unknown name leaves every map as it was.
  const VisibilityStore before = v;
  EXPECT_FALSE(visibility::forget_endpoint(v, "nobody"));
  EXPECT_EQ(v, before);
  EXPECT_TRUE(visibility::forget_endpoint(v, "a"));
  EXPECT_TRUE(v.default_hide.empty() && v.overrides.empty());
  EXPECT_EQ(v.sync_subnets.size(), 1u);
  EXPECT_FALSE(visibility::forget_endpoint(v, "a"));

  // Two maps are absent and one key is unknown. Loading takes the absent maps as empty; saving
  // then writes all three and drops "extra".
  home.write("identity/visibility.json", R"({"overrides":{"e":{"lab":true}},"extra":1})");
  auto read = visibility::load();
  EXPECT_TRUE(read.default_hide.empty() && read.sync_subnets.empty());
  EXPECT_EQ(visibility::override_for(read, "e", "lab"), true);
  ASSERT_TRUE(visibility::save(read));
  EXPECT_EQ(qel::test::slurp(perch::visibility_path()),
            "{\n  \"default_hide\": {},\n  \"overrides\": {\n    \"e\": {\n      \"lab\": true\n    }\n  },\n"
            "  \"sync_subnets\": {}\n}");
  // An array where a map belongs makes the whole file read as the default store.
  home.write("identity/visibility.json", R"({"default_hide":[]})");
  EXPECT_EQ(visibility::load(), VisibilityStore{});
}

// The names given to from_names are the detached ones, so filtering takes "b" out of the vector in
// place.
TEST(Attachment, FilterKeepsOrderAndTheRecordIsNamed) {
  auto store = attachment::from_names({"b"});
  std::vector<SubnetRecord> records(3);
  records[0].name = "a";
  records[1].name = "b";
  records[2].name = "c";
  attachment::filter_attached(store, records);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "a");
  EXPECT_EQ(records[1].name, "c");
  EXPECT_FALSE(attachment::set_detached(store, "a", false));  // attaching one never detached

  // A number is refused, while an empty array passes as a record whose list is left empty.
  auto bad = qel::proto::json::parse_record<AttachmentStore>("3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: integer `3`, expected struct AttachmentStore");
  auto twice = qel::proto::json::parse_record<AttachmentStore>("[]");
  EXPECT_TRUE(twice && twice->detached.empty());
}

}  // namespace
