#include "cli/api/api_now_sections.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/home.hpp"
#include "store/home/perch.hpp"
#include "store/trust/node_key.hpp"
#include "store/trust/roster.hpp"

using namespace qel::cli::api;
using qel::cli::testing::TempHome;

namespace {

NowSignalContext context(std::string turn, std::vector<NowSignalEndpoint> rows) {
  NowSignalContext c;
  c.id = "me";
  c.session = "s";
  c.turn_text = std::move(turn);
  c.endpoints = std::move(rows);
  return c;
}

void member(qel::store::RosterStore& r, std::string key, std::string subnet, std::string label = "") {
  qel::store::RosterEntry e;
  e.pubkey_hex = std::move(key);
  e.subnet = std::move(subnet);
  e.label = std::move(label);
  r.members.push_back(std::move(e));
}

}  // namespace

TEST(NowSignalPeers, MentionWordsSplitOnPunctuationAndLowerAscii) {
  EXPECT_EQ(mention_words("Ask Bob-2, then bob_x! ÉCOLE"),
            (std::set<std::string>{"ask", "bob-2", "then", "bob_x", "École"}));
  EXPECT_TRUE(mention_words(" ,.! ").empty());
}

TEST(NowSignalPeers, MentionsOncePerStatusWithSharedSubnetsAndDescriptionOnce) {
  TempHome home;
  ASSERT_TRUE(qel::store::identity::load_or_mint_node_key());
  const std::string self = *qel::store::identity::own_node_hex();
  const std::string other(64, 'b');
  qel::store::RosterStore roster;
  member(roster, self, "home");
  member(roster, self, "work");
  member(roster, other, "work");
  member(roster, other, "club");
  ASSERT_TRUE(qel::store::roster::save(roster));

  std::string desc;
  for (int i = 0; i < 30; ++i) desc += "word" + std::to_string(i % 10) + (i % 3 ? " " : "\n");
  NowSignalEndpoint bob{"Bob", "Online", "laptop", other, desc, false};
  NowSignalEndpoint me{"me", "Online", "here", "", "", true};
  NowSignalEndpoint bob2{"bob2", "Online", "here", "", "", true};
  SeenSet seen;
  auto lines = endpoint_mentions_section(context("ask BOB, then bob! me too, bob2x", {bob, me, bob2}), seen);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Bob — online on laptop; shared subnets: work; " + collapse_and_clip(desc, 160));
  EXPECT_EQ(collapse_and_clip(desc, 160).size(), 160u + std::string("…").size());
  EXPECT_TRUE(endpoint_mentions_section(context("bob again", {bob}), seen).empty());
  bob.status = "Offline";
  EXPECT_EQ(endpoint_mentions_section(context("bob again", {bob}), seen),
            std::vector<std::string>{"Bob — offline on laptop; shared subnets: work"});
  // A node that shares no subnet gets no shared part.
  NowSignalEndpoint carol{"carol", "Suspended", "far", std::string(64, 'c'), "", false};
  EXPECT_EQ(endpoint_mentions_section(context("carol", {carol}), seen),
            std::vector<std::string>{"carol — suspended on far"});
  EXPECT_TRUE(endpoint_mentions_section(context("", {carol}), seen).empty());
}

TEST(NowSignalPeers, EdgeTransitionsSeedOnTheFirstRun) {
  TempHome home;
  qel::store::RosterStore roster;
  member(roster, std::string(64, 'd'), "work", "desk");
  ASSERT_TRUE(qel::store::roster::save(roster));
  NowSignalEndpoint bob{"bob", "Online", "laptop", "", "", false};
  SeenSet seen;
  EXPECT_TRUE(edge_transitions_section(context("", {bob}), seen).empty());
  EXPECT_TRUE(seen.contains("bob=Online"));
  EXPECT_TRUE(seen.contains("subnet:work:" + std::string(64, 'd')));

  bob.status = "Offline";
  member(roster, "0123456789abcdef", "work");
  ASSERT_TRUE(qel::store::roster::save(roster));
  EXPECT_EQ(edge_transitions_section(context("", {bob}), seen),
            (std::vector<std::string>{"bob is now offline on laptop", "node pubkey 0123456789ab… joined subnet work"}));
  bob.status = "Online";
  EXPECT_TRUE(edge_transitions_section(context("", {bob}), seen).empty());
}

TEST(NowSignalShells, EachShellOncePerStatus) {
  TempHome home;
  home.perch("a");
  const auto shells = qel::store::perch::vunery_dir() / "a" / "shells";
  home.write("vunery/a/shells/sh1/info.json",
             R"({"type":"Shell","owner":"a","adapter_name":"bash","status":"offline"})");
  NowSignalContext ctx;
  ctx.id = "a";
  ctx.session = "s";
  SeenSet seen;
  EXPECT_EQ(shells_section(ctx, seen), std::vector<std::string>{"sh1 (bash) — offline"});
  EXPECT_TRUE(shells_section(ctx, seen).empty());
  EXPECT_TRUE(seen.contains("sh1=offline"));
}
