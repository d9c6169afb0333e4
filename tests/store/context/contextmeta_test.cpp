// The one-line header of context files: its parse rules case by case, its exact text,
// and how vectors and headers order two versions.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/context/contextmeta.hpp"

namespace {

namespace cm = qel::store::contextmeta;
using cm::ContextHeader;
using cm::ContextSource;
using cm::VersionVector;

TEST(ContextHeaderParse, LinesAndWhatTheyGive) {
  struct Case {
    const char* text;
    std::optional<ContextHeader> want;
  };
  const ContextHeader direct5{ContextSource::Direct, 5, std::nullopt, {}};
  const std::vector<Case> cases = {
      {"<!-- qel:source=direct qel:routed_at_ms=5 -->\nbody", direct5},
      {"<!-- qel:source=direct qel:routed_at_ms=5 -->\r\nbody", direct5},
      {"<!-- qel:source=direct qel:routed_at_ms=5 -->", direct5},
      {"\t <!--qel:source=direct\u3000qel:routed_at_ms=5--> \nx", direct5},
      {"<!-- qel:source=llm qel:routed_at_ms=+7 qel:node=ab qel:vector=ab:3 -->",
       ContextHeader{ContextSource::Llm, 7, "ab", {{"ab", 3}}}},
      {"<!-- x=1 qel:source=direct junk qel:routed_at_ms=5 other -->", direct5},
      {"<!-- qel:source=direct qel:routed_at_ms=5 qel:node= -->", ContextHeader{ContextSource::Direct, 5, "", {}}},
      // A later token of one key replaces the earlier one, an invalid mark included.
      {"<!-- qel:source=bogus qel:source=direct qel:routed_at_ms=5 -->", direct5},
      {"<!-- qel:source=direct qel:source=bogus qel:routed_at_ms=5 -->", std::nullopt},
      {"<!-- qel:source=direct qel:routed_at_ms=x qel:routed_at_ms=5 -->", direct5},
      {"<!-- qel:routed_at_ms=5 -->", std::nullopt},
      {"<!-- qel:source=direct -->", std::nullopt},
      {"<!-- qel:source=LLM qel:routed_at_ms=5 -->", std::nullopt},
      {"<!-- qel:source=direct qel:routed_at_ms=18446744073709551616 -->", std::nullopt},
      {"<!-- qel:source=direct qel:routed_at_ms=18446744073709551615 -->",
       ContextHeader{ContextSource::Direct, 18446744073709551615ull, std::nullopt, {}}},
      {"<!-- qel:source=direct qel:routed_at_ms=-1 -->", std::nullopt},
      {"<!-- qel:source=direct qel:routed_at_ms= -->", std::nullopt},
      {"<!-- qel:source=direct qel:routed_at_ms=+ -->", std::nullopt},
      {"<!---->", std::nullopt},
      {"", std::nullopt},
      {"qel:source=direct qel:routed_at_ms=5", std::nullopt},
      {"\n<!-- qel:source=direct qel:routed_at_ms=5 -->", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cm::parse_header(c.text), c.want) << c.text;
}

TEST(ContextHeaderParse, VectorItems) {
  struct Case {
    const char* value;
    VersionVector want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a:1,,b:2", {{"a", 1}, {"b", 2}}},
      {"nocolon,a:1", {{"a", 1}}},
      {":4,a:1", {{"a", 1}}},
      {" :4", {}},
      {"a:x,a:+2", {{"a", 2}}},
      {"a:1,a:0", {{"a", 0}}},
      {"h:o:st:9", {{"h:o:st", 9}}},
      {" a : 3 ", {{"a", 3}}},
      {"a:18446744073709551616", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(cm::parse_vector(c.value), c.want) << c.value;
}

TEST(ContextHeaderRender, ExactTextAndRoundTrip) {
  EXPECT_EQ(cm::render_header({ContextSource::Direct, 5, std::nullopt, {}}),
            "<!-- qel:source=direct qel:routed_at_ms=5 -->");
  EXPECT_EQ(cm::render_header({ContextSource::Llm, 9, "", {}}), "<!-- qel:source=llm qel:routed_at_ms=9 qel:node= -->");
  const ContextHeader full{ContextSource::Direct, 12, "n1", {{"b", 1}, {"a", 2}}};
  EXPECT_EQ(cm::render_header(full), "<!-- qel:source=direct qel:routed_at_ms=12 qel:node=n1 qel:vector=a:2,b:1 -->");
  EXPECT_EQ(cm::render_vector({{"b", 1}, {"a", 2}}), "a:2,b:1");
  EXPECT_EQ(cm::parse_header(cm::render_header(full) + "\nbody"), full);
  EXPECT_EQ(cm::parse_header(cm::render_header({ContextSource::Llm, 9, "", {}}))->vector, VersionVector{});
}

TEST(VersionVectors, MergeRaiseCompareAndPrecedence) {
  EXPECT_EQ(cm::merge_vectors({{"a", 3}, {"b", 1}}, {{"a", 1}, {"b", 4}, {"c", 0}}),
            (VersionVector{{"a", 3}, {"b", 4}, {"c", 0}}));
  VersionVector v{{"a", 5}};
  cm::raise_counter(v, "a", 2);
  cm::raise_counter(v, "b", 0);
  cm::raise_counter(v, "a", 6);
  EXPECT_EQ(v, (VersionVector{{"a", 6}, {"b", 0}}));

  using O = cm::VectorOrder;
  struct Case {
    VersionVector x, y;
    O want;
  };
  const std::vector<Case> cases = {
      {{}, {}, O::Equal},
      {{{"a", 1}}, {{"a", 1}}, O::Equal},
      {{{"a", 1}}, {{"a", 1}, {"b", 0}}, O::SecondNewer},
      {{{"a", 2}}, {{"a", 1}}, O::FirstNewer},
      {{{"a", 2}}, {{"a", 1}, {"b", 1}}, O::Concurrent},
      {{{"a", 18446744073709551615ull}}, {{"a", 1}}, O::FirstNewer},
  };
  for (const auto& c : cases) EXPECT_EQ(cm::compare_vectors(c.x, c.y), c.want);

  using P = cm::HeaderPrecedence;
  const ContextHeader older{ContextSource::Direct, 99, "n", {{"a", 1}}};
  const ContextHeader newer{ContextSource::Llm, 1, "m", {{"a", 2}}};
  const ContextHeader side{ContextSource::Llm, 1, "m", {{"b", 1}}};
  EXPECT_EQ(cm::precedence(std::nullopt, older), P::SecondNewer);
  EXPECT_EQ(cm::precedence(older, newer), P::SecondNewer);
  EXPECT_EQ(cm::precedence(newer, older), P::FirstNewer);
  EXPECT_EQ(cm::precedence(older, side), P::Neither);
  // Equal vectors: neither, whatever the times and sources.
  EXPECT_EQ(cm::precedence(older, ContextHeader{ContextSource::Llm, 5, std::nullopt, {{"a", 1}}}), P::Neither);
}

}  // namespace
