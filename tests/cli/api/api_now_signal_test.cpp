#include "cli/api/api_now_signal.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/home.hpp"
#include "platform/fs/fs.hpp"

using namespace qel::cli::api;
using qel::cli::testing::TempHome;
namespace fs = std::filesystem;
using C = NowSignalCategory;

namespace {

// A builder offering `keys` as lines, each once per session.
SectionBuilder offering(std::vector<std::string> keys) {
  return [keys](const NowSignalContext&, SeenSet& seen) {
    std::vector<std::string> out;
    for (const auto& k : keys)
      if (seen.insert(k)) out.push_back("- " + k);
    return out;
  };
}

NowSignalContext context(std::string session) {
  NowSignalContext c;
  c.id = "a";
  c.session = std::move(session);
  return c;
}

std::string build(const std::string& session, const NowSignalTuning& t, const SectionBuilders& b, int* loads = nullptr) {
  return build_now_signal(context(session), t, b, [loads] {
    if (loads) ++*loads;
    return std::vector<NowSignalEndpoint>{};
  });
}

}  // namespace

TEST(NowSignal, SectionsInIndexOrderDeltaOnlyPerSession) {
  TempHome home;
  SectionBuilders b{};
  b[static_cast<std::size_t>(C::Shells)] = offering({"sh1"});
  b[static_cast<std::size_t>(C::Hints)] = offering({"h"});
  // LAN_EXPOSED keeps no seen-set: it is offered every time.
  b[static_cast<std::size_t>(C::LanExposed)] = [](const NowSignalContext&, SeenSet&) {
    return std::vector<std::string>{"lan line"};
  };
  int loads = 0;
  EXPECT_EQ(build("s:1", {}, b, &loads),
            "<QEL-NOW-SIGNAL>\n<HINTS>\n- h\n</HINTS>\n<SHELLS>\n- sh1\n</SHELLS>\n<LAN_EXPOSED>\nlan line\n"
            "</LAN_EXPOSED>\n</QEL-NOW-SIGNAL>");
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(qel::platform::fs::read_file(home.path() / "sessions" / "s_1" / "now-signal" / "SHELLS.seen").value_or(""),
            "sh1");
  EXPECT_EQ(build("s:1", {}, b), "<QEL-NOW-SIGNAL>\n<LAN_EXPOSED>\nlan line\n</LAN_EXPOSED>\n</QEL-NOW-SIGNAL>");
  b[static_cast<std::size_t>(C::LanExposed)] = nullptr;
  EXPECT_EQ(build("s:1", {}, b), "");  // nothing new: nothing at all
  // A new session sees the whole picture once.
  EXPECT_EQ(build("s:2", {}, b), "<QEL-NOW-SIGNAL>\n<HINTS>\n- h\n</HINTS>\n<SHELLS>\n- sh1\n</SHELLS>\n</QEL-NOW-SIGNAL>");

  // Endpoint rows are loaded only for the two peer categories.
  loads = 0;
  NowSignalTuning only_shells;
  only_shells.only = {C::Shells};
  (void)build("s:3", only_shells, b, &loads);
  EXPECT_EQ(loads, 0);
}

TEST(NowSignal, TheCapCutsAfterTheKeysAreSaved) {
  TempHome home;
  SectionBuilders b{};
  b[static_cast<std::size_t>(C::Monics)] = offering({"1", "2", "3", "4", "5"});
  NowSignalTuning two;
  two.max_lines = 2;
  EXPECT_EQ(build("s", two, b), "<QEL-NOW-SIGNAL>\n<MONICS>\n- 1\n- 2\n</MONICS>\n</QEL-NOW-SIGNAL>");
  EXPECT_EQ(build("s", two, b), "");  // 3 to 5 are never offered again

  NowSignalTuning zero;
  zero.max_lines = 0;
  EXPECT_EQ(build("t", zero, b), "");
  EXPECT_EQ(qel::platform::fs::read_file(seen_set_path("t", C::Monics)).value_or(""), "1\n2\n3\n4\n5");

  NowSignalTuning both;
  both.only = {C::Monics};
  both.without = {C::Monics};
  EXPECT_EQ(build("u", both, b), "");
}

TEST(NowSignal, SeenFilesReadBackByLines) {
  auto s = SeenSet::from_file_text("b\r\n\r\n  \na\n a \n");
  EXPECT_EQ(s.keys(), (std::set<std::string>{"a", " a ", "b"}));
  EXPECT_FALSE(s.changed());
  EXPECT_FALSE(s.insert("a"));
  EXPECT_FALSE(s.changed());
  EXPECT_TRUE(s.insert("c"));
  EXPECT_TRUE(s.changed());
  EXPECT_EQ(s.file_text(), " a \na\nb\nc");
}

TEST(NowSignal, TuningFromTheSpecFileOrTheManifest) {
  TempHome home;
  qel::runtime::manifest::Manifest m;
  m.io = qel::runtime::manifest::Io{};
  m.io->now_signal = qel::runtime::manifest::NowSignalSpec{{"shells"}, {"bogus", "HINTS"}, 3};
  NowSignalTuning from_manifest{3, {C::Shells}, {C::Hints}};
  EXPECT_EQ(now_signal_spec(&m, true, std::nullopt), from_manifest);
  EXPECT_EQ(now_signal_spec(&m, false, std::nullopt), NowSignalTuning{});
  EXPECT_EQ(now_signal_spec(nullptr, true, std::nullopt), NowSignalTuning{});
  // A missing spec file wins over the manifest with the default.
  EXPECT_EQ(now_signal_spec(&m, true, home.path() / "missing.json"), NowSignalTuning{});

  struct Case {
    const char* json;
    NowSignalTuning want;
  };
  const Case cases[] = {
      {R"({"only":["shells"," LAST_MSGS ",7,"nope"],"max_lines":4})", {4, {C::Shells, C::LastMsgs}, {}}},
      {R"({"without":"HINTS","max_lines":-1})", {}},
      {R"({"max_lines":1.5,"without":["lan_exposed"]})", {std::nullopt, {}, {C::LanExposed}}},
      {R"(["HINTS"])", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    auto path = home.write("spec.json", c.json);
    EXPECT_EQ(now_signal_spec(&m, true, path), c.want) << c.json;
  }
}

TEST(NowSignal, TextHelpers) {
  EXPECT_EQ(turn_text("a", "b"), "a b");
  EXPECT_EQ(turn_text("", "b"), "b");
  EXPECT_EQ(turn_text("a", ""), "a");
  EXPECT_EQ(turn_text("", ""), "");
  EXPECT_EQ(collapse_and_clip("  one\t\ttwo\n three ", 20), "one two three");
  EXPECT_EQ(collapse_and_clip("ééééé", 3), "ééé…");
  EXPECT_EQ(collapse_and_clip("abc", 3), "abc");
  EXPECT_EQ(parse_now_signal_category(" seal_brief\t"), C::SealBrief);
  EXPECT_EQ(parse_now_signal_category("SEAL BRIEF"), std::nullopt);
  for (std::size_t i = 0; i < now_signal_category_count; ++i) {
    auto c = static_cast<C>(i);
    EXPECT_EQ(parse_now_signal_category(now_signal_category_name(c)), c);
  }
}

// A seen-set is bounded where it is written: past its bound only the keys asked about
// since it was read stay, those of what is there now, so nothing there now is offered
// twice and the keys of what is gone go.
TEST(NowSignal, ASeenSetPastItsBoundKeepsTheKeysOfWhatIsThereNow) {
  TempHome home;
  const auto path = seen_set_path("s", C::LastMsgs);
  const std::string fresh(50, 'n');
  for (const std::size_t limit : {std::size_t{64}, qel::platform::fs::state_file_limit}) {
    home.write("sessions/s/now-signal/LAST_MSGS.seen", "gone-1\ngone-2\nhere");
    auto seen = load_seen_set(path, limit);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->contains("here"));
    EXPECT_TRUE(seen->insert(fresh));
    save_seen_set(path, *seen, limit);
    EXPECT_EQ(qel::platform::fs::read_file(path).value_or(""),
              limit == 64 ? "here\n" + fresh : "gone-1\ngone-2\nhere\n" + fresh);
  }
}

// A seen-set file past the bound (an older build's, or one written by hand) is said, and
// none of what is there now is offered again as new; the file starts again from it, so
// the next call offers only what is new.
TEST(NowSignal, ASeenSetFilePastItsBoundIsSaidAndNothingThereIsOfferedAgain) {
  TempHome home;
  std::string big;
  for (int i = 0; big.size() <= qel::platform::fs::state_file_limit; ++i) big += "key-" + std::to_string(i) + "\n";
  const auto path = home.write("sessions/s/now-signal/SHELLS.seen", big + "sh1");
  SectionBuilders b{};
  b[static_cast<std::size_t>(C::Shells)] = offering({"sh1", "sh2"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(build("s", {}, b), "");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("NOW_SIGNAL_SEEN_TOO_LARGE: " + path.string() + " is larger than 4 MiB"), std::string::npos)
      << said;
  EXPECT_EQ(qel::platform::fs::read_file(path).value_or(""), "sh1\nsh2");
  b[static_cast<std::size_t>(C::Shells)] = offering({"sh1", "sh2", "sh3"});
  EXPECT_EQ(build("s", {}, b), "<QEL-NOW-SIGNAL>\n<SHELLS>\n- sh3\n</SHELLS>\n</QEL-NOW-SIGNAL>");
}
