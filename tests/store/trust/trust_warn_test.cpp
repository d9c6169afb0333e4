/*
 * Checks the warning shown ahead of a message from a sender who was let in by an access rule: its
 * wording, the per-endpoint text that can replace the default advisory, and the markers that stop
 * repeats within a session. The plain tests cover pure functions for text, validation and marker
 * names. The TrustWarn fixture tests work on files under a temporary home and compare the paths
 * with a layout spelled out here. For the markers the order matters: should_warn is asked first,
 * and mark_warned then records the sender for that session.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "proto/addr.hpp"
#include "store/context/monic_hint.hpp"
#include "store/trust/trust_warn.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace qel::store::trustwarn;
namespace fs = std::filesystem;
using qel::test::put;
using qel::test::slurp;

// GoogleTest builds a new fixture object for each test, so overrides and markers from one test are
// not seen by the next. The path helpers spell out the expected layout by themselves, so a moved
// file makes a test fail.
class TrustWarn : public ::testing::Test {
 protected:
  fs::path override_path(const std::string& id) const { return home_.path() / "identity" / "trust" / "trust-warnings" / id; }
  // Takes the directory name, not the session id: a session called sess:1 is stored under sess_1,
  // so tests pass the form with the underscore.
  fs::path marker_dir(const std::string& key) const { return home_.path() / "sessions" / key / "trust-warned"; }
  qel::test::TempHome home_;
};

const std::string hint_for_alice =
    "printf '%s' \"<what they are to you>\" | qel endpoint monic add --target alice --triggers "
    "'[{\"kind\":\"sender\",\"pattern\":\"alice\",\"regex\":false}]'";

// The size counts bytes, not characters. Three line feeds make four lines because the last line
// has none; warning_text adds the line break after it.
TEST(TrustWarnText, DefaultAdvisoryIsFourLinesOf323Bytes) {
  EXPECT_EQ(default_advisory().size(), 323u);
  EXPECT_EQ(std::count(default_advisory().begin(), default_advisory().end(), '\n'), 3);
}

// With no override the default advisory stands in the middle. An unproven sender has no name to
// record, so the ending offers removal of the access rule instead of a command.
TEST(TrustWarnText, UnprovenSenderNamesTheNodeAndTheRuleToRemove) {
  const auto t = warning_text(WarnSender::unproven("abc"), std::nullopt);
  EXPECT_EQ(t, "TRUST WARNING — this message is from an unnamed sender on node abc, who reached you through an "
               "access rule rather than through anything you decided about them. You hold no note about them.\n" +
                   std::string(default_advisory()) +
                   "\nTheir sender could not be proven, so there is nobody to record a note about — this warning "
                   "stands until they reach you from a daemon that stamps its senders. To stop hearing from node "
                   "abc at all, remove the rule that admits it (`qel endpoint access`).\n");
}

// The given text replaces the default advisory, while the opening and the hint stay. It does not
// contain the word \"node\" itself, so the search at the end tests only the fixed wording.
TEST(TrustWarnText, ProvenSenderEndsWithTheMonicHintAndNamesNoNode) {
  const auto t = warning_text(WarnSender::proven("alice"), std::string_view("Be careful."));
  EXPECT_EQ(t, "TRUST WARNING — this message is from alice, who reached you through an access rule rather than "
               "through anything you decided about them. You hold no note about them.\n"
               "Be careful.\n"
               "Once you have decided what they are to you, record it and this warning stops: " +
                   hint_for_alice + "\n");
  EXPECT_EQ(t.find("node"), std::string::npos);
}

TEST(TrustWarnText, SenderThatCannotStandInAShellLineGetsTheHelpHint) {
  // A quote in the sender would end the single-quoted trigger list early.
  const auto t = warning_text(WarnSender::proven("x';rm -rf ~;'"), std::nullopt);
  EXPECT_NE(t.find("record it and this warning stops: qel endpoint monic add --help\n"), std::string::npos);
  EXPECT_EQ(t.find("printf"), std::string::npos);
  // An empty target yields no command at all, which is a different result from the help text that
  // warning_text falls back to.
  EXPECT_FALSE(qel::store::monic::command_hint("add", "", "n"));
  EXPECT_EQ(qel::store::monic::command_hint("add", "alice", "<what they are to you>"), hint_for_alice);
}

TEST(TrustWarnOverride, ValidationTable) {
  struct Case {
    std::string in;
    std::optional<std::string> kept;
    std::optional<OverrideError> err;
  };
  // Trailing white space is cut before the length is checked: 2000 letters plus three blanks are
  // 2003 characters, yet they pass and come back as 2000. Leading blanks are kept as indentation.
  // The row with neither a kept text nor an error only has to be accepted; its 6000 bytes show
  // that the limit counts characters.
  const Case cases[] = {
      {std::string(2000, 'a'), std::string(2000, 'a'), std::nullopt},
      {std::string(2001, 'a'), std::nullopt, OverrideError{OverrideError::TooLong{2001}}},
      // Characters, not bytes: 2000 three-byte characters fit.
      {[] { std::string s; for (int i = 0; i < 2000; ++i) s += "あ"; return s; }(), std::nullopt, std::nullopt},
      {std::string(2000, 'a') + " \n\t", std::string(2000, 'a'), std::nullopt},
      {"  \n \r\n ", std::nullopt, OverrideError{OverrideError::Empty{}}},
      {"", std::nullopt, OverrideError{OverrideError::Empty{}}},
      {"   keep my indent \n", "   keep my indent", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_override(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in.size();
      EXPECT_EQ(r.error(), *c.err);
    } else {
      ASSERT_TRUE(r) << c.in.size();
      if (c.kept) {
        EXPECT_EQ(*r, *c.kept);
      }
    }
  }
  EXPECT_EQ(fmt_override_error(OverrideError{OverrideError::TooLong{2001}}),
            "override is 2001 characters, over the 2000-character limit — the warning is read ahead of every "
            "admitted stranger's message, and a long advisory buries the line telling the agent how to classify "
            "them");
  EXPECT_EQ(fmt_override_error(OverrideError{OverrideError::Empty{}}),
            "an override must say something — to go back to the default advisory, withdraw it with `qel endpoint "
            "trust-warning reset`");
}

TEST_F(TrustWarn, OverrideIsSetReadAndWithdrawn) {
  EXPECT_FALSE(read_override("bob"));
  ASSERT_TRUE(set_override("bob", "  Ask me first.\n\n"));
  // The file holds the trimmed text plus one newline, and reading takes that newline off again, so
  // the value returned is the trimmed text itself.
  EXPECT_EQ(slurp(override_path("bob")), "  Ask me first.\n");
  EXPECT_EQ(read_override("bob"), "  Ask me first.");
  ASSERT_TRUE(set_override("bob", "Second."));
  EXPECT_EQ(read_override("bob"), "Second.");

  auto removed = reset_override("bob");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(override_path("bob")));
  // Withdrawing twice is no error: the result succeeds both times, and its value says whether
  // there was a file to remove.
  removed = reset_override("bob");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
}

TEST_F(TrustWarn, RefusedOverridesWriteNothing) {
  auto r = set_override("bob", std::string(2001, 'x'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(qel::platform::IoKind::InvalidInput));
  EXPECT_EQ(r.error().text, fmt_override_error(OverrideError{OverrideError::TooLong{2001}}));
  r = set_override("bob", " \n ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, fmt_override_error(OverrideError{OverrideError::Empty{}}));
  // Validation comes before any directory is made, so not even the folder for overrides exists
  // after a refusal.
  EXPECT_FALSE(fs::exists(override_path("bob").parent_path()));

  // An id that is not one never reaches the file system, whatever it names.
  for (std::string bad : {std::string(), std::string("../access.json"), std::string("a/b"), std::string(65, 'a')}) {
    auto s = set_override(bad, "text");
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().is(qel::platform::IoKind::InvalidInput));
    EXPECT_EQ(s.error().text, qel::proto::identity::fmt_id_error(qel::proto::identity::check_endpoint_id(bad).error()));
    auto rr = reset_override(bad);
    ASSERT_FALSE(rr);
    EXPECT_EQ(rr.error().text, s.error().text);
    // Reading has no error to return, so a bad id looks the same as an endpoint without an
    // override, and the default advisory applies.
    EXPECT_FALSE(read_override(bad));
  }
  EXPECT_FALSE(fs::exists(home_.path() / "identity"));
}

// The length limit and the refusal of empty text belong to setting an override. Reading accepts
// files that were put there by other means and treats one without visible text as absent.
TEST_F(TrustWarn, WhiteSpaceOnlyFileMeansTheDefaultAdvisory) {
  put(override_path("bob"), " \n\t\n");
  EXPECT_FALSE(read_override("bob"));
  put(override_path("bob"), std::string(2500, 'y') + "\n");  // hand-written past the limit: still read
  EXPECT_EQ(read_override("bob"), std::string(2500, 'y'));
}

TEST(TrustWarnMarker, NamesTable) {
  struct Case {
    WarnSender s;
    std::optional<std::string> name;
  };
  // The prefix keeps an endpoint and a node of the same name apart. Endpoint names may hold
  // non-ASCII letters, node names here may not, and a dot, a colon or an empty name gives no
  // marker name.
  const Case cases[] = {
      {WarnSender::proven("alice"), "endpoint-alice"},
      {WarnSender::proven("ねこ"), "endpoint-ねこ"},
      {WarnSender::proven("a.b"), std::nullopt},
      {WarnSender::proven(""), std::nullopt},
      {WarnSender::unproven("ab12-_Z"), "node-ab12-_Z"},
      {WarnSender::unproven("ab:12"), std::nullopt},
      {WarnSender::unproven("ねこ"), std::nullopt},
      {WarnSender::unproven(""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(marker_name(c.s), c.name) << c.s.text;
}

TEST_F(TrustWarn, EachSenderIsWarnedOncePerSession) {
  const auto alice = WarnSender::proven("alice");
  const auto node = WarnSender::unproven("abc");
  EXPECT_TRUE(should_warn("sess:1", alice));
  mark_warned("sess:1", alice);
  EXPECT_TRUE(fs::exists(marker_dir("sess_1") / "endpoint-alice"));
  // The marker is an empty file: its existence is the whole record, so there is no content to read
  // or to damage.
  EXPECT_EQ(fs::file_size(marker_dir("sess_1") / "endpoint-alice"), 0u);
  EXPECT_FALSE(should_warn("sess:1", alice));
  // Markers are kept per sender and per session, so warning about alice silences neither the node
  // in this session nor alice in another.
  EXPECT_TRUE(should_warn("sess:1", node));
  EXPECT_TRUE(should_warn("sess:2", alice));  // a new session starts clean
  mark_warned("sess:1", node);
  EXPECT_FALSE(should_warn("sess:1", node));

  // No marker name: warned every time, nothing written.
  const auto odd = WarnSender::unproven("a b");
  mark_warned("sess:3", odd);
  EXPECT_TRUE(should_warn("sess:3", odd));
  EXPECT_FALSE(fs::exists(marker_dir("sess_3")));
}

// A failed mark is not reported to the caller. The effect is a repeated warning rather than a lost
// one, and the file that was in the way keeps its content.
TEST_F(TrustWarn, UnwritableMarkerDirectoryIsIgnoredAndWarnsAgain) {
  // A file where the marker directory should be: no directory can be made there.
  put(marker_dir("s"), "not a directory");
  const auto alice = WarnSender::proven("alice");
  mark_warned("s", alice);
  EXPECT_TRUE(should_warn("s", alice));
  EXPECT_EQ(slurp(marker_dir("s")), "not a directory");
}

}  // namespace
