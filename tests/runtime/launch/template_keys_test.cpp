// The placeholder scan and the substitution keys a role may use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/launch/template_keys.hpp"

namespace {

using namespace qel::runtime;
using Keys = std::vector<std::string>;

TEST(TemplatePlaceholders, ScanRules) {
  EXPECT_EQ(template_placeholders("run {id} --dir {adapter_dir} {id}"), (Keys{"id", "adapter_dir", "id"}));
  EXPECT_EQ(template_placeholders("{}{x}"), (Keys{"", "x"}));
  EXPECT_EQ(template_placeholders("{{id}}"), (Keys{"{id"}));
  EXPECT_EQ(template_placeholders("} plain {a} tail {open"), (Keys{"a"}));
  EXPECT_EQ(template_placeholders("{ spaced key }"), (Keys{" spaced key "}));
  EXPECT_TRUE(template_placeholders("no braces").empty());

  EXPECT_TRUE(has_unterminated_placeholder("run {id"));
  EXPECT_TRUE(has_unterminated_placeholder("{a} {"));
  EXPECT_FALSE(has_unterminated_placeholder("run }"));
  EXPECT_FALSE(has_unterminated_placeholder("{a}{b}"));
  EXPECT_FALSE(has_unterminated_placeholder(""));
}

TEST(SubstitutionKeys, PerRole) {
  for (const char* k : {"id", "node", "subnet", "session_id", "parent_pid", "link_token", "agent_type", "adapter_dir",
                        "adapter_name", "session_name", "parent_session_id", "psyche_context_file", "source"}) {
    EXPECT_TRUE(is_known_key(k)) << k;
    EXPECT_TRUE(is_fillable_key("self", k)) << k;
    EXPECT_TRUE(is_fillable_env_key(k)) << k;
  }
  for (const char* k : {"notif_id", "notif_from", "notif_subnet", "notif_body"}) {
    EXPECT_FALSE(is_known_key(k)) << k;
    EXPECT_TRUE(is_fillable_key("notif", k)) << k;
    EXPECT_FALSE(is_fillable_key("self", k)) << k;
    EXPECT_FALSE(is_fillable_env_key(k)) << k;
  }
  EXPECT_FALSE(is_fillable_key("Notif", "notif_id"));
  EXPECT_FALSE(is_known_key("ID"));
  EXPECT_FALSE(is_known_key(" id"));
  EXPECT_FALSE(is_known_key(""));
}

}  // namespace
