#include <gtest/gtest.h>

#include <string>

#include "store/access/surfaces.hpp"

namespace {

using namespace qel::store::access;

TEST(ControlSurfaces, TypedNamesFoldOnlyAsciiLetters) {
  struct Case {
    std::string typed;
    std::optional<std::string> canonical;
  };
  const Case cases[] = {
      {"msg", "MSG"},           {"MSG", "MSG"},
      {"rc_attach", "RC_ATTACH"}, {"Shell_Link", "SHELL_LINK"},
      {"web", "WEB"},           {" MSG", std::nullopt},
      {"MSG ", std::nullopt},   {"RC-ATTACH", std::nullopt},
      {"", std::nullopt},       {"XFER", std::nullopt},
      {"xfer", std::nullopt},   {"M\xC5\x9AG", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(canonical_surface_name(c.typed), c.canonical);
    if (!c.canonical) {
      EXPECT_FALSE(surface_default_open(c.typed));
      EXPECT_FALSE(surface_binds_sender(c.typed));
    }
  }
}

TEST(ControlSurfaces, OnlyDiscoverAndWebAreOpenByDefaultAndOnlyMsgBindsTheSender) {
  for (auto& s : CONTROL_SURFACES) {
    std::string lower(s.name);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool open = s.name == "DISCOVER" || s.name == "WEB";
    EXPECT_EQ(surface_default_open(s.name), open) << s.name;
    EXPECT_EQ(surface_default_open(lower), open) << lower;
    EXPECT_EQ(surface_binds_sender(lower), s.name == "MSG") << lower;
  }
}

TEST(ControlSurfaces, RetiredXferIsFoundButIsNoSurface) {
  auto r = retired_surface("xFeR");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "XFER");
  EXPECT_TRUE(r->reason.starts_with("file transfer \xE2\x80\x94 retired with the WAN transfer"));
  EXPECT_FALSE(retired_surface("MSG"));
  EXPECT_FALSE(retired_surface("XFER "));
}

TEST(ControlSurfaces, HelpBlockListsEverySurfaceInTableOrder) {
  const std::string help = control_surfaces_help();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < help.size()) {
    auto nl = help.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "every line ends in a line feed";
    lines.push_back(help.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Control surfaces:");
  EXPECT_EQ(lines[1], "  MSG \xE2\x80\x94 direct messages (a grant binds the single sender)");
  EXPECT_EQ(lines[8],
            "  DISCOVER \xE2\x80\x94 being found: resolve, advertise, and the resources blurb (a "
            "grant admits the whole machine)");
  EXPECT_EQ(lines[10],
            "  FORK \xE2\x80\x94 forking this endpoint, mind and all (a grant admits the whole "
            "machine)");
  for (std::size_t i = 0; i < CONTROL_SURFACES.size(); ++i)
    EXPECT_TRUE(lines[i + 1].starts_with("  " + std::string(CONTROL_SURFACES[i].name) + " "));
  EXPECT_EQ(render_surface_table({}), "");
}

}  // namespace
