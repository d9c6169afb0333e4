#include <stdlib.h>

#include <gtest/gtest.h>

#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/core/dispatch.hpp"
#include "cli/home.hpp"
#include "store/identity/node_key.hpp"
#include "store/perch/info_json.hpp"

namespace qel::cli {
namespace {

TEST(CommandHelpers, TextsOfNodesSurfacesAndSeals) {
  const std::string id = "0123456789abcdef" + std::string(48, '0');
  EXPECT_EQ(node_display_from(std::string("vm"), id), "vm (01234567\u2026)");
  EXPECT_EQ(node_display_from(std::nullopt, id), "01234567\u2026");
  EXPECT_EQ(node_display_from(std::string("vm"), std::nullopt), "this node");
  EXPECT_EQ(surfaces_text({"MSG", "WEB"}), "MSG, WEB");
  EXPECT_EQ(surfaces_text({}), "every surface");
  EXPECT_EQ(with_seal_suffix("SENT:bob", std::nullopt), "SENT:bob");
  EXPECT_EQ(with_seal_suffix("SENT:bob", std::string("s-1")), "SENT:bob seal=s-1");
}

TEST(CommandHelpers, DisplayAndReadPathsNeverMintTheNodeKey) {
  testing::TempHome home;
  ::unsetenv("COMPUTERNAME");
  home.perch("a");
  EXPECT_FALSE(try_self_node_id_hex());
  EXPECT_EQ(self_node_id_hex(), "");
  EXPECT_EQ(self_node_display(), "this node");
  // Status views, the endpoint report and an access grant's effect question all read
  // the node's identity; none of them may create it.
  const std::vector<std::vector<std::string>> reads = {
      {"qel", "subnet", "status"},
      {"qel", "node", "status"},
      {"qel", "api", "endpoint-info", "a"},
      {"qel", "endpoint", "access", "allow", "b", "--endpoint", "a", "--surfaces", "MSG"},
  };
  for (const auto& args : reads) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    (void)run_cli(args);
    const auto out = ::testing::internal::GetCapturedStdout();
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(std::filesystem::exists(home.path() / "identity/node.key")) << args[1] << " " << args[2] << "\n"
                                                                               << out << err;
  }
  ASSERT_TRUE(store::identity::load_or_mint_node_key());
  auto id = self_node_id_hex();
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(try_self_node_id_hex(), id);
  EXPECT_NE(self_node_display().find(id.substr(0, 8) + "\u2026"), std::string::npos);
}

TEST(CommandHelpers, PerchEndpointTypeReadsOnlyAReadableRecord) {
  testing::TempHome home;
  home.perch("a");
  home.write("vunery/b/info.json", "{broken");
  EXPECT_EQ(perch_endpoint_type("a"), proto::EndpointType{proto::EndpointType::Kind::LiveAgent});
  EXPECT_FALSE(perch_endpoint_type("b"));
  EXPECT_FALSE(perch_endpoint_type("missing"));
  EXPECT_FALSE(perch_endpoint_type(""));
}

TEST(CommandHelpers, CommuneDropDirNeedsAnAdapterAndABase) {
  testing::TempHome home;
  home.write("src/h/manifest.toml",
             "[adapter]\nname = \"h\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
             "[session]\ncommune_dir = \"drop\"\n[session.self]\ncommand = \"x\"\n");
  home.write("adapters/h/record.toml", "name = \"h\"\nkind = \"harness\"\nmode = \"pointer\"\nsource_dir = \"" +
                                           (home.path() / "src/h").string() +
                                           "\"\nregistered_at_ms = 1\nactive = true\n");
  auto rec = store::InfoJson::make("a", "0", 0, "", "live_agent");
  EXPECT_FALSE(commune_drop_dir(std::nullopt));
  EXPECT_FALSE(commune_drop_dir(rec));
  rec.adapter = "h";
  EXPECT_FALSE(commune_drop_dir(rec));  // relative, no cwd
  rec.cwd = "/w";
  EXPECT_EQ(commune_drop_dir(rec), "/w/drop");
}

}  // namespace
}  // namespace qel::cli
