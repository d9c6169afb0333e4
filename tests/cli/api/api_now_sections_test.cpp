#include "cli/api/api_now_sections.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/home.hpp"
#include "store/perch/perch.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/roster.hpp"
#include "store/iolog/dispatchlog.hpp"
#include "cli/api/api_paths.hpp"
#include "store/context/contextstore.hpp"
#include "store/context/monic.hpp"
#include "proto/event.hpp"
#include "store/iolog/iolog.hpp"
#include "support/env.hpp"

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

TEST(NowSignalNotices, AgesInWholeUnits) {
  const std::uint64_t now = 1'000'000'000'000;
  struct Case {
    std::uint64_t ago;
    const char* want;
  };
  const Case cases[] = {{59'900, "just now"},      {60'000, "1m ago"},      {3'600'000, "1h ago"},
                        {119 * 60'000, "1h ago"}, {86'400'000, "1d ago"}, {3 * 86'400'000ull, "3d ago"}};
  for (const auto& c : cases) EXPECT_EQ(age_text(now, now - c.ago), c.want) << c.ago;
  EXPECT_EQ(age_text(now, now + 5000), "just now");
}

TEST(NowSignalNotices, LastMessagesAndDispatchResultsOnce) {
  TempHome home;
  home.perch("me");
  const std::uint64_t at = 1'700'000'000'000;
  home.write("vunery/me/last-msg-out.json", R"({"at_ms":1700000000000,"peer":"bob","excerpt":"hi there","truncated":true})");
  home.write("vunery/me/last-msg-in.json", R"({"at_ms":1700000000000,"excerpt":"yo","truncated":false})");
  auto ctx = context("", {});
  ctx.now_ms = at + 120'000;
  SeenSet seen;
  EXPECT_EQ(last_msgs_section(ctx, seen),
            (std::vector<std::string>{"last sent — 2023-11-14T22:13:20Z (2m ago), bob: hi there…",
                                      "last received — 2023-11-14T22:13:20Z (2m ago), unknown peer: yo"}));
  EXPECT_TRUE(last_msgs_section(ctx, seen).empty());

  using DS = qel::store::DispatchStatus;
  ASSERT_TRUE(qel::store::dispatchlog::append_results(
      qel::store::perch::endpoint_dir("me"),
      {{"me", "bob", DS{DS::Delivered{}}, 5}, {"me", std::nullopt, DS{DS::SealRefused{"SEAL_BARE_MIDTURN"}}, 6},
       {"me", "carol", DS{DS::NotDelivered{3}}, 7}, {"me", "dan", DS{DS::NoPerch{}}, 8}}));
  SeenSet results;
  EXPECT_EQ(dispatch_results_section(ctx, results),
            (std::vector<std::string>{"-> bob: delivered", "-> (seal): seal refused: SEAL_BARE_MIDTURN",
                                      "-> carol: not delivered (exit 3)", "-> dan: no perch — nobody listening"}));
  EXPECT_TRUE(dispatch_results_section(ctx, results).empty());
}

TEST(NowSignalNotices, UpdatesSealBriefAndLanNotice) {
  TempHome home;
  home.perch("me");
  auto ctx = context("", {});
  SeenSet seen;
  EXPECT_EQ(updates_section(ctx, seen), std::vector<std::string>{"qel-core 0.69.0"});
  qel::runtime::manifest::Manifest m;
  m.adapter.name = "claude";
  m.adapter.version = "1.2.0";
  ctx.manifest = &m;
  EXPECT_EQ(updates_section(ctx, seen), std::vector<std::string>{"harness adapter claude 1.2.0"});
  // A shell whose adapter is not registered gives no line.
  home.write("vunery/me/shells/sh1/info.json", R"({"type":"Shell","owner":"me","adapter_name":"bash","status":"offline"})");
  EXPECT_TRUE(updates_section(ctx, seen).empty());

  SeenSet brief;
  auto b = seal_brief_section(ctx, brief);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].size(), 285u);
  EXPECT_TRUE(seal_brief_section(ctx, brief).empty());

  EXPECT_TRUE(lan_exposed_lines(std::nullopt).empty());
  qel::wire::serve::res::LanUp up;
  up.url = "http://192.168.1.5:7070/qel";
  EXPECT_EQ(lan_exposed_lines(up), std::vector<std::string>{
                                       "LAN-EXPOSED: this node is serving its binary at http://192.168.1.5:7070/qel — "
                                       "anyone who can reach that socket may pull it (`qel serve lan --stop` closes it)"});
  up.shas = {{"x86_64-linux", "abc"}, {"arm", "def"}};
  EXPECT_EQ(lan_exposed_lines(up).back(), "sha256 x86_64-linux abc");
}

namespace {

// A home with HOME pointing into it, where mentioned files can be made.
struct PathsHome {
  TempHome home;
  qel::test::EnvGuard env{"HOME"};
  std::filesystem::path user;
  PathsHome() : user(home.path() / "user") {
    std::filesystem::create_directories(user / "docs");
    home.write("user/notes.md", "n");
    env.set("HOME", user.string());
  }
};

void msg_in(const std::string& id, std::optional<std::string> msg_id, const std::string& url) {
  qel::store::IoLogRow row;
  row.kind = "MSG_IN";
  row.msg_id = std::move(msg_id);
  const std::string links = "[{\"name\":\"a.txt\",\"url\":\"" + url + "\",\"bytes\":1}]";
  row.payload = qel::proto::event::msg_event_with_attrs("peer", {{"attachments", links}}, "see attached");
  ASSERT_TRUE(qel::store::iolog::append(qel::store::perch::endpoint_dir(id), row));
}

void other_event(const std::string& id) {
  qel::store::IoLogRow row;
  row.kind = "AGENT_OUTPUT";
  row.payload = "x";
  ASSERT_TRUE(qel::store::iolog::append(qel::store::perch::endpoint_dir(id), row));
}

}  // namespace

TEST(MentionedPaths, OnlyExistingOnesOnceEachAndAtMostFive) {
  PathsHome h;
  const std::string u = h.user.string();
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"read ~/notes.md and (" + u + "/notes.md).", {u + "/notes.md"}},
      {"missing " + u + "/gone.md but " + u + "/docs is there", {u + "/docs"}},
      {"`" + u + "/docs`, " + u + "/notes.md; ~/docs", {u + "/docs", u + "/notes.md"}},
      {"relative/notes.md and ~ alone", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : local_mentioned_paths(c.text)) got.push_back(p.string());
    EXPECT_EQ(got, c.want) << c.text;
  }
  // The sixth path is never looked at, even when the first five do not exist.
  std::string six;
  for (int i = 0; i < 5; ++i) six += "/nowhere/" + std::to_string(i) + " ";
  EXPECT_TRUE(local_mentioned_paths(six + u + "/notes.md").empty());
  // Without HOME (and USERPROFILE) a "~/" path is dropped.
  h.env.unset("HOME");
  qel::test::EnvGuard profile{"USERPROFILE"};
  profile.unset("USERPROFILE");
  EXPECT_TRUE(local_mentioned_paths("~/notes.md").empty());
}

TEST(NowSignalFileAccess, AttachmentsFetchesAndLocalPathsOncePerSession) {
  PathsHome h;
  h.home.perch("me");
  msg_in("me", "m1", "http://n/a");
  msg_in("me", "m2", "http://n/a");       // the same URL in another message: its own line
  msg_in("me", std::nullopt, "http://n/b");  // no message id: ignored
  h.home.write("vunery/me/helper-fetch.jsonl",
               "{\"msg_id\":\"m3\",\"path\":\"/srv/x\",\"url\":\"http://n/x\",\"at_ms\":5}\n"
               "not json\n"
               "{\"msg_id\":\"m3\",\"path\":\"/srv/y\",\"url\":\"http://n/y\"}\n");
  NowSignalContext ctx = context("", {});
  ctx.user_input = "look at ~/notes.md and " + h.user.string() + "/notes.md";
  ctx.agent_output = h.user.string() + "/docs";  // the agent's words are not searched
  SeenSet seen;
  EXPECT_EQ(file_access_helper_section(ctx, seen),
            (std::vector<std::string>{"qel fetch http://n/a", "qel fetch http://n/a", "qel fetch http://n/x",
                                      h.user.string() + "/notes.md is on this node and readable directly"}));
  EXPECT_TRUE(file_access_helper_section(ctx, seen).empty());
  EXPECT_TRUE(seen.contains("m1=http://n/a"));
  EXPECT_TRUE(seen.contains("m3=/srv/x"));
  EXPECT_TRUE(seen.contains("local=" + h.user.string() + "/notes.md"));

  // An attachment followed by 32 newer events is out of reach.
  h.home.perch("old");
  msg_in("old", "m9", "http://n/old");
  for (int i = 0; i < 32; ++i) other_event("old");
  ctx.id = "old";
  ctx.user_input.clear();
  SeenSet fresh;
  EXPECT_TRUE(file_access_helper_section(ctx, fresh).empty());
}

TEST(NowSignalMonics, RecalledOncePerSessionAndKind) {
  TempHome home;
  home.perch("a");
  auto store = qel::store::contextstore::open();
  ASSERT_TRUE(store) << store.error().text;
  using qel::store::Trigger;
  using qel::store::TriggerKind;
  ASSERT_TRUE(qel::store::monic::write_monic(*store, "a", "deploys",
                                             {Trigger{TriggerKind::UserInput, "DEPLOY", false},
                                              Trigger{TriggerKind::AgentOutput, "deploy", false}},
                                             "Fridays   are\nfrozen", 1, qel::store::MonicOrigin::Manual));
  ASSERT_TRUE(qel::store::monic::write_monic(*store, "a", "bob", {Trigger{TriggerKind::Sender, "bob", false}},
                                             "not a turn trigger", 1, qel::store::MonicOrigin::Manual));
  NowSignalContext ctx;
  ctx.id = "a";
  ctx.session = "s";
  SeenSet seen;
  EXPECT_TRUE(monics_section(ctx, seen).empty());  // nothing said: nothing recalled

  ctx.user_input = "can we deploy today?";
  EXPECT_EQ(monics_section(ctx, seen), std::vector<std::string>{"deploys (user-input): Fridays are frozen"});
  EXPECT_TRUE(monics_section(ctx, seen).empty());
  // The agent saying it next is the other kind, told once too.
  ctx.user_input.clear();
  ctx.agent_output = "I will deploy";
  EXPECT_EQ(monics_section(ctx, seen), std::vector<std::string>{"deploys (agent-output): Fridays are frozen"});
  EXPECT_TRUE(seen.contains("deploys:agent-output"));
}
