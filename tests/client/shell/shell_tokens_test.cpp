// Link tokens, link tags, token matching and the shell listing text.
#include <gtest/gtest.h>

#include "client/shell/shell_instances.hpp"
#include "platform/fs/fs.hpp"
#include "daemon/shell_test_fixture.hpp"

namespace qel::daemon::testing {
namespace {

using namespace qel::client;

class ShellTokensTest : public ShellHomeTest {};

TEST_F(ShellTokensTest, MintedTokensAreFreshLowerHex) {
  auto a = shellhost::mint_link_token(), b = shellhost::mint_link_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST_F(ShellTokensTest, TagsVerifyOnlyAsExactlyThirtyTwoHexBytes) {
  auto key = shelllink::link_key("0123456789abcdef0123456789abcdef");
  auto tag = shelllink::link_tag(key, "record");
  std::string upper = tag;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string tag;
    bool ok;
  };
  std::vector<Case> cases = {{tag, true},
                             {upper, true},
                             {tag.substr(0, 63), false},
                             {tag + "0", false},
                             {tag.substr(0, 62), false},
                             {tag + "00", false},
                             {"g" + tag.substr(1), false},
                             {"", false}};
  for (auto& c : cases) EXPECT_EQ(shelllink::verify_link_tag(key, "record", c.tag), c.ok) << c.tag;
  EXPECT_FALSE(client::shelllink::verify_link_tag(key, "other", tag));
  EXPECT_FALSE(client::shelllink::verify_link_tag(client::shelllink::link_key("x"), "record", tag));
}

TEST_F(ShellTokensTest, TokensMatchTheirInstanceOnly) {
  make_owner("alice");
  make_owner("bob");
  auto a = make_shell("alice", "bash");
  auto b = make_shell("bob", "bash");
  ASSERT_EQ(a, b);  // the same id under two owners
  ASSERT_TRUE(platform::fs::write_file(shell_dir("alice", a) / "link.token", "aaaa\n"));
  ASSERT_TRUE(platform::fs::write_file(shell_dir("bob", b) / "link.token", "bbbb"));
  ASSERT_TRUE(platform::fs::write_file(shell_dir("bob", b) / "link.token.retired", "cccc"));

  auto found = shellhost::find_shell_by_link_token(vunery_, "aaaa");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::pair<std::string, std::string>{"alice", a}));
  EXPECT_EQ(shellhost::find_shell_by_link_token(vunery_, "bbbb")->first, "bob");
  EXPECT_FALSE(client::shellhost::find_shell_by_link_token(vunery_, "cccc"));
  ASSERT_TRUE(platform::fs::write_file(shell_dir("bob", b) / "link.token", ""));
  EXPECT_FALSE(client::shellhost::find_shell_by_link_token(vunery_, ""));

  auto bound = shellhost::bind_online_by_link_token(vunery_, "aaaa");
  ASSERT_TRUE(bound);
  EXPECT_EQ(store::shellinfo::read_info(shell_dir("alice", a))->status, "online");
  EXPECT_FALSE(client::shellhost::bind_online_by_link_token(vunery_, "zzzz"));
}

TEST_F(ShellTokensTest, ParkedTokensAreOwnerOnly) {
  auto dir = shell_dir("alice", "s");
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(client::shellhost::park_link_token(dir, "t1"));
  ASSERT_TRUE(client::shellhost::park_link_token(dir, "t2"));
  EXPECT_EQ(*platform::fs::read_file(dir / "link.token"), "t2");
  EXPECT_EQ(std::filesystem::status(dir / "link.token").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // No temporary is left beside it.
  std::size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(ShellTokensTest, ResolvingNeedsAnActiveShellAdapter) {
  make_owner("alice");
  auto id = make_shell("alice", "ghost");
  auto r = shelllink::resolve_shell(vunery_, "alice", id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "adapter ghost is not registered/active");
  EXPECT_EQ(shelllink::resolve_shell(vunery_, "alice", "nope").error().text(), "no such instance for that owner");

  register_manifest("harn", "[adapter]\nname = \"harn\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n", false);
  auto h = make_shell("alice", "harn");
  EXPECT_EQ(shelllink::resolve_shell(vunery_, "alice", h).error().text(), "adapter harn is not registered/active");

  register_manifest("ok", shell_manifest("ok", "spawn = \"sh\"\n"));
  register_adapter("off", dir_ / "src" / "ok", true, false);
  auto o = make_shell("alice", "off");
  EXPECT_FALSE(client::shelllink::resolve_shell(vunery_, "alice", o));
  auto k = make_shell("alice", "ok", "main");
  auto good = shelllink::resolve_shell(vunery_, "alice", "main");
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->shell_id, k);
  EXPECT_EQ(good->shell.spawn, "sh");
}

TEST_F(ShellTokensTest, ListingText) {
  register_manifest("sub", shell_manifest("sub", "spawn = \"sh\"\nbroadcast = \"subnet\"\n"));
  register_manifest("near", shell_manifest("near", "spawn = \"sh\"\nbroadcast = \"same-node\"\n"));
  register_manifest("quiet", shell_manifest("quiet", "spawn = \"sh\"\nbroadcast = \"none\"\n"));
  auto loaded = runtime::adapters::load_all_adapters(store::perch::adapters_dir());
  ASSERT_EQ(loaded.size(), 3u);

  EXPECT_FALSE(client::shellhost::shell_context_text(vunery_, "alice", {}, {}, "self"));

  make_owner("alice");
  auto s0 = make_shell("alice", "sub");
  auto s1 = make_shell("alice", "near", "main");
  auto d = shell_dir("alice", s1);
  auto info = *store::shellinfo::read_info(d);
  info.status = "online";
  ASSERT_TRUE(store::shellinfo::write_info(d, info));
  // Online on record, but its recorded binary is long gone.
  ASSERT_TRUE(platform::fs::write_file(d / "shell.launch.json", R"({"pid":4000000,"launched_ms":1})"));

  std::vector<client::shellhost::PeerRow> rows = {{"self", false, {"mine"}},
                                          {"ffffffff00", false, {"sub", "wsl", "cmd"}},
                                          {"eeeeeeee00", true, {"offl"}},
                                          {"aaaaaaaa00", false, {"wsl"}}};
  auto text = shellhost::shell_context_text(vunery_, "alice", loaded, rows, "self");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "shell context for alice:\n"
            "your shell instances (drive: qel shell cmd <ref> <op> …):\n"
            "  main → " + s1 + " (near), offline\n"
            "  " + s0 + " (sub), offline\n"
            "instantiable shell adapters on this node (qel shell spawn <adapter>):\n"
            "  near (broadcast=same-node)\n"
            "  sub (broadcast=subnet)\n"
            "shell adapters on other subnet nodes (discovery only — cross-node spawn is deferred):\n"
            "  cmd (on node ffffffff…)\n"
            "  wsl (on node aaaaaaaa…)\n"
            "  wsl (on node ffffffff…)");
}

}  // namespace
}  // namespace qel::daemon::testing
