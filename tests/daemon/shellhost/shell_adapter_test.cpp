// The bash shell adapter shipped with the project loads and validates, resolves from
// a registry, and declares what the shell binary understands.
#include <gtest/gtest.h>

#include "runtime/launch/shell_adapters.hpp"
#include "platform/fs/fs.hpp"
#include "runtime/manifest/manifest_load.hpp"
#include "runtime/manifest/manifest_validate.hpp"
#include "daemon/shell_test_fixture.hpp"

namespace qel::daemon::testing {
namespace {

using runtime::manifest::AdapterKind;
using runtime::manifest::CommandReceipt;

TEST(BashAdapter, ManifestLoadsAndValidates) {
  auto text = platform::fs::read_file(repo_adapters_dir() / "bash" / "manifest.toml");
  ASSERT_TRUE(text);
  auto m = runtime::manifest::load_manifest(*text);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->adapter.name, "bash");
  EXPECT_EQ(m->adapter.kind, AdapterKind::Shell);
  ASSERT_TRUE(m->shell);
  EXPECT_EQ(m->shell->command_receipt, CommandReceipt::Stdin);
  EXPECT_EQ(m->shell->spawn, "bash {adapter_dir}/qel-shell.sh {perch_dir}");
  EXPECT_EQ(m->shell->spawn.find("{link_token}"), std::string::npos);
  EXPECT_EQ(m->shell->capabilities.count("run"), 1u);
  EXPECT_EQ(m->shell->capabilities.at("run").args, std::vector<std::string>{"cmd"});
  EXPECT_TRUE(platform::fs::is_regular_file_no_follow(repo_adapters_dir() / "bash" / "qel-shell.sh"));
}

class AdapterRegistryTest : public ShellHomeTest {};

TEST_F(AdapterRegistryTest, SpecsResolveActiveAdaptersOnly) {
  auto root = store::perch::adapters_dir();
  EXPECT_EQ(runtime::adapters::resolve_adapter_spec(root, "bash").error().text, "adapter not registered: bash");
  register_adapter("bash", repo_adapters_dir() / "bash");
  auto r = runtime::adapters::resolve_adapter_spec(root, "bash");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->dir(), (repo_adapters_dir() / "bash").string());
  EXPECT_FALSE(runtime::adapters::resolve_adapter_spec(root, "bash:fast"));
  EXPECT_EQ(runtime::adapters::resolve_adapter_spec(root, "../x").error().text, "adapter not registered: ../x");

  register_adapter("gone", dir_ / "missing", true);
  EXPECT_EQ(runtime::adapters::resolve_adapter_spec(root, "gone").error().text.rfind(
                "adapter 'gone' is registered as a pointer but its manifest is not present yet at ", 0),
            0u);
  register_adapter("off", repo_adapters_dir() / "bash", true, false);
  EXPECT_EQ(runtime::adapters::resolve_adapter_spec(root, "off").error().text, "adapter not registered: off");

  std::filesystem::create_directories(root / "junk");
  ASSERT_TRUE(platform::fs::write_file(root / "junk" / "record.toml", "name = 1"));
  EXPECT_EQ(runtime::adapters::resolve_adapter_spec(root, "junk").error().text, "corrupt adapter record: junk");

  auto all = runtime::adapters::load_all_adapters(root);
  ASSERT_EQ(all.size(), 1u);  // gone does not load, off is inactive, junk is corrupt
  EXPECT_EQ(all[0].record.name, "bash");
  EXPECT_TRUE(runtime::adapters::select_adapter_spec(all, "bash"));
  EXPECT_EQ(runtime::adapters::select_adapter_spec(all, "nope").error().text, "adapter not registered: nope");
}

}  // namespace
}  // namespace qel::daemon::testing
