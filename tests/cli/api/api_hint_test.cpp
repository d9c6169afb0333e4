#include "cli/api/api_hint.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/api/api_now_sections.hpp"
#include "cli/api/api_now_signal.hpp"
#include "cli/home.hpp"
#include "platform/fs/fs.hpp"
#include "store/perch/perch.hpp"

using namespace qel::cli::api;
using qel::cli::testing::TempHome;
namespace mf = qel::runtime::manifest;

namespace {

mf::Manifest with_hints(std::vector<mf::Hint> hints) {
  mf::Manifest m;
  m.adapter.name = "claude";
  m.hints = std::move(hints);
  return m;
}

}  // namespace

TEST(KeywordHints, IdIsStableAndChangesWithTheHint) {
  mf::Hint h{{"deploy", "ship it"}, "Use the release script", false};
  EXPECT_EQ(hint_id(h), "0c4aac34b0b4bee7");
  auto edited = h;
  edited.text += ".";
  auto regex = h;
  regex.regex = true;
  auto reordered = h;
  std::swap(reordered.keywords[0], reordered.keywords[1]);
  for (const auto& other : {edited, regex, reordered}) EXPECT_NE(hint_id(other), hint_id(h));
}

TEST(KeywordHints, FirstUnseenMatchWinsOncePerSession) {
  TempHome home;
  mf::Hint first{{"deploy"}, "first text", false};
  mf::Hint second{{"DEPLOY", "release"}, "second text", false};
  auto m = with_hints({first, second});

  EXPECT_EQ(keyword_hint(m, "s:1", "Time to Deploy now"),
            std::optional<std::string>("keyword hint for QEL adapter claude: \"deploy\"-->first text"));
  EXPECT_EQ(keyword_hint(m, "s:1", "Time to Deploy now"),
            std::optional<std::string>("keyword hint for QEL adapter claude: \"DEPLOY\"-->second text"));
  EXPECT_EQ(keyword_hint(m, "s:1", "Time to Deploy now"), std::nullopt);
  const auto a = hint_id(first), b = hint_id(second);
  EXPECT_EQ(qel::platform::fs::read_file(home.path() / "sessions" / "s_1" / "hints-seen").value_or(""),
            a < b ? a + "\n" + b : b + "\n" + a);
  // A new session is armed again.
  EXPECT_NE(keyword_hint(m, "s:2", "deploy"), std::nullopt);

  // A regular expression sees the unchanged text; one that does not compile never matches.
  auto rx = with_hints({{{"deploy", "("}, "lower", true}, {{"Dep.oy"}, "rx", true}});
  EXPECT_EQ(keyword_hint(rx, "r", "Deploy"),
            std::optional<std::string>("keyword hint for QEL adapter claude: \"Dep.oy\"-->rx"));

  // Teaser and full forms of a shell adapter's hint are different keys.
  auto shell = with_hints({{{"tmux"}, "use panes", false}});
  EXPECT_EQ(shell_keyword_hint(shell, "t", "a tmux question", "tmuxer", true),
            std::optional<std::string>(
                "the tmuxer shell has a hint about \"tmux\". `qel adapter hints tmuxer` if you want to see it."));
  EXPECT_EQ(shell_keyword_hint(shell, "t", "a tmux question", "tmuxer", true), std::nullopt);
  EXPECT_EQ(shell_keyword_hint(shell, "t", "a tmux question", "tmuxer", false),
            std::optional<std::string>("keyword hint for QEL shell adapter tmuxer: \"tmux\"-->use panes"));
}

TEST(KeywordHints, HintVerbAndTheNowSignalShareTheSeenSet) {
  TempHome home;
  auto m = with_hints({{{"deploy"}, "first text", false}});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(hint(nullptr, "s"), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "NO_MANIFEST: hint needs --manifest\n");
  // No hints: standard input is not read (a closed descriptor would fail a read).
  auto none = with_hints({});
  EXPECT_EQ(hint(&none, "s"), 0);

  EXPECT_EQ(keyword_hint(m, "s", "deploy"), std::optional<std::string>(
                                                "keyword hint for QEL adapter claude: \"deploy\"-->first text"));
  NowSignalContext ctx;
  ctx.id = "a";
  ctx.session = "s";
  ctx.manifest = &m;
  ctx.turn_text = "deploy please";
  SeenSet unused;
  EXPECT_TRUE(hints_section(ctx, unused).empty());
  ctx.session = "fresh";
  EXPECT_EQ(hints_section(ctx, unused),
            std::vector<std::string>{"keyword hint for QEL adapter claude: \"deploy\"-->first text"});
  ctx.turn_text.clear();
  ctx.session = "other";
  EXPECT_TRUE(hints_section(ctx, unused).empty());
}

