// Loading manifest texts: reading, validation rule by rule and the registration check,
// driven by the case files under fixtures/manifest.
// Records are built with designated initializers that leave members at their
// defaults; GCC 12 also reports those members as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/case_file.hpp"
#include "runtime/manifest/manifest_load.hpp"
#include "runtime/manifest/manifest_validate.hpp"

namespace {

using namespace qel::runtime::manifest;

// Drops all trailing line feeds, not just one, so "x\n\n" becomes "x" and an empty string stays
// empty. Parse errors display with a closing line feed, and the outcomes are compared without it.
std::string strip_lf(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

class CaseFile : public ::testing::TestWithParam<const char*> {};

// Loading runs first, and a refusal there is the outcome whatever the mode is. Only a manifest
// that loads and has the mode "register" goes on to the substitution check; a loaded manifest of
// another mode is "ok" at once.
TEST_P(CaseFile, EveryCaseGivesItsOutcome) {
  std::string path = std::string(QEL_TEST_FIXTURES) + "/manifest/" + GetParam();
  auto cases = qel::test::read_cases(path);
  // Without this stop, a case list that came back empty would pass, because the loop below would
  // compare nothing.
  ASSERT_FALSE(cases.empty()) << path;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> warnings;
    std::string outcome;
    auto m = load_manifest(c.body);
    if (!m) {
      outcome = strip_lf(m.error().display());
    } else if (c.mode == "register") {
      // The callback copies each string_view into an owned string, so the warnings stay valid
      // after the check returns.
      auto r = check_substitution_keys(*m, [&](std::string_view w) { warnings.emplace_back(w); });
      outcome = r ? "ok" : strip_lf(r.error().display());
    } else {
      outcome = "ok";
    }
    EXPECT_EQ(outcome, c.expect) << c.body;
    // A case that fails to load or is not in "register" mode never reaches the callback, so its
    // expected warnings have to be empty.
    EXPECT_EQ(warnings, c.warnings);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CaseFile,
                         ::testing::Values("adapter.cases", "shell.cases", "service.cases", "history-digest.cases",
                                           "translation.cases", "env-update.cases", "substitution.cases",
                                           "loading.cases"));

constexpr const char* kLoadHeader = "[adapter]\nname = \" a \"\nversion = \"1.0\"\nmin_qel_core_version = \"0.1\"\n";

// The blanks inside the quoted name must survive loading, and the header names no kind, so Harness
// here comes from the default.
TEST(LoadManifest, KeepsTheTextsAsWritten) {
  auto m = load_manifest(kLoadHeader);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->adapter.name, " a ");
  EXPECT_EQ(m->adapter.kind, AdapterKind::Harness);
  EXPECT_TRUE(m->session.empty());
}

TEST(LoadManifest, SyntaxErrorsAreParseErrors) {
  auto m = load_manifest("[adapter]\nname = \"demo\"\nname = \"again\"\n");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ManifestError::Kind::Parse);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // repeated name stands on the third line, which is the line reported; the column is left open.
  EXPECT_EQ(m.error().display().rfind("manifest parse error: TOML parse error at line 3, column", 0), 0u)
      << m.error().display();

  auto unterminated = load_manifest("[adapter\n");
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error().kind, ManifestError::Kind::Parse);
}

TEST(LoadManifest, RefusesDeepNestingWithoutRecursingIntoIt) {
  // The odd positions 1 to 99999 become dots, which leaves 50001 one-letter segments joined by
  // 50000 dots. The length is odd so that the text ends in a letter and stays a well-formed dotted
  // key.
  std::string segments(100001, 'a');
  for (std::size_t i = 1; i < segments.size(); i += 2) segments[i] = '.';
  auto deep = [](const std::string& text) {
    auto m = load_manifest(text);
    EXPECT_FALSE(m);
    // EXPECT_FALSE does not leave the lambda, and error() may only be read when there is no value.
    if (m) return;
    std::string shown = m.error().display();
    EXPECT_EQ(shown.rfind("manifest parse error: TOML parse error at line 1, column 1\n", 0), 0u) << shown.substr(0, 80);
    EXPECT_NE(shown.find("\nTOML nesting is deeper than 128 levels"), std::string::npos);
  };
  deep("[" + segments + "]\nx = 1\n");
  deep(segments + " = 1\n");

  // Nested arrays are checked only for the kind of error; their message and position are not fixed
  // here.
  std::string arrays = "x = " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  auto a = load_manifest(arrays);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, ManifestError::Kind::Parse);
}

TEST(ManifestErrorText, DisplayAndDebugForms) {
  EXPECT_EQ(ManifestError::validation("x").display(), "manifest invalid: x");
  EXPECT_EQ(ManifestError::unknown_profile("fast").display(), "unknown adapter profile 'fast'");
  EXPECT_EQ(ManifestError::parse("missing field `adapter`\n").display(), "manifest parse error: missing field `adapter`\n");
  EXPECT_EQ(ManifestError::validation("say \"hi\"").debug(), "Validation(\"say \\\"hi\\\"\")");
  EXPECT_EQ(ManifestError::unknown_profile("p").debug(), "UnknownProfile(\"p\")");
}

// Diagnostic lines are single lines: the one-line form keeps the position, message and
// key path of a positioned refusal and drops the excerpt, so no line break is escaped.
TEST(ManifestErrorText, OneLineFormKeepsWhereAndWhat) {
  // The key takes 20 characters and " = " three more, so the integer on the fifth line starts at
  // column 24, the position expected below.
  auto m = load_manifest("[adapter]\nname = \"demo\"\nkind = \"harness\"\nversion = \"1.0\"\nmin_qel_core_version = 5\n");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().display().find('\n'), std::string::npos);
  EXPECT_EQ(m.error().one_line(),
            "manifest parse error: TOML parse error at line 5, column 24: invalid type: integer `5`, expected a string");
  EXPECT_EQ(ManifestError::parse("missing field `spawn`\nin `shell`\n").one_line(),
            "manifest parse error: missing field `spawn` in `shell`");
  EXPECT_EQ(ManifestError::validation("x").one_line(), "manifest invalid: x");
}

// The result is true when have is not below need. Components compare as numbers, so 1.10 beats
// 1.9. Missing, empty and non-numeric components count as 0: 1.2.x reaches 1.2.0, and 1..2 equals
// 1.0.2. The largest 64-bit value still counts, while one more no longer fits and falls below 1.
TEST(CompareDottedVersions, ComponentByComponent) {
  struct Case {
    const char* have;
    const char* need;
    bool at_least;
  };
  const Case cases[] = {
      {"0.69.0", "0.69", true},   {"0.69.0", "0.69.1", false}, {"1.2.x", "1.2.0", true},
      {"1.10", "1.9", true},      {"", "0.0.0", true},         {"0.69.0-beta", "0.69.1", false},
      {" 1 . 2 ", "1.2", true},   {"+2.0", "1.9", true},       {"-1.0", "0.1", false},
      {"1..2", "1.0.2", true},    {"18446744073709551616", "1", false}, {"18446744073709551615", "1", true},
      {"0.68.0", "0.68.0", true}, {"0.67.9", "0.68.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_dotted_versions(c.have, c.need), c.at_least) << c.have << " vs " << c.need;
  }
}

TEST(InvocationBudget, DefaultAndCeiling) {
  EXPECT_EQ(invocation_budget(std::optional<SessionRole>{}), 90u);
  SessionRole r{.command = "x"};
  EXPECT_EQ(invocation_budget(&r), 90u);
  // Values up to 300 pass through, 1000 is cut to 300, and a declared 0 stays 0 instead of turning
  // into the default of 90.
  for (auto [declared, budget] : {std::pair<std::uint64_t, std::uint64_t>{45, 45}, {1000, 300}, {0, 0}, {300, 300}}) {
    r.invocation_budget_secs = declared;
    EXPECT_EQ(invocation_budget(&r), budget) << declared;
  }
}

// The result is the keyword as the hint spells it, not the piece of text that matched. Literal
// keywords ignore case, also outside ASCII, while expressions respect it.
TEST(FindMatchingHint, LiteralAndExpressionKeywords) {
  Hint literal{.keywords = {"Deploy"}, .text = "t"};
  EXPECT_EQ(find_matching_hint(literal, "please DEPLOY it"), "Deploy");
  EXPECT_EQ(find_matching_hint(literal, "nothing here"), std::nullopt);
  Hint unicode{.keywords = {"ÉTÉ"}, .text = "t"};
  EXPECT_EQ(find_matching_hint(unicode, "un été chaud"), "ÉTÉ");
  Hint empty_keyword{.keywords = {""}, .text = "t"};
  // An empty keyword matches any text and gives an empty string, which differs from the nullopt of
  // a hint without keywords.
  EXPECT_EQ(find_matching_hint(empty_keyword, "anything"), "");
  Hint none{.text = "t"};
  EXPECT_EQ(find_matching_hint(none, "anything"), std::nullopt);

  // A pattern that does not compile is passed over and the next keyword is tried, so one bad entry
  // does not disable the hint.
  Hint bad_regex{.keywords = {"(unclosed", "ok"}, .text = "t", .regex = true};
  EXPECT_EQ(find_matching_hint(bad_regex, "(unclosed ok"), "ok");
  // Keywords are tried in their listed order. Both match the bare text "go", and the first one
  // listed is returned.
  Hint anchored{.keywords = {"^go$", "go"}, .text = "t", .regex = true};
  EXPECT_EQ(find_matching_hint(anchored, "let us go now"), "go");
  EXPECT_EQ(find_matching_hint(anchored, "go"), "^go$");
  Hint cased{.keywords = {"Go"}, .text = "t", .regex = true};
  EXPECT_EQ(find_matching_hint(cased, "go"), std::nullopt);
  // Back-references do not compile here.
  Hint backref{.keywords = {"(a)\\1", "a"}, .text = "t", .regex = true};
  EXPECT_EQ(find_matching_hint(backref, "aa"), "a");
  // A long text is searched without trouble.
  Hint star{.keywords = {"(a|b)*c"}, .text = "t", .regex = true};
  // A matcher that recurses once per character could exhaust the stack on 200000 repetitions of
  // the group.
  EXPECT_EQ(find_matching_hint(star, std::string(200000, 'a') + "c"), "(a|b)*c");
}

}  // namespace
