/*
 * Checks that run_digest_proof sorts input lines into parsed and dropped and builds its digest
 * from the parsed ones alone. Blank lines are neither, yet they still advance the line numbers.
 * The first test pins counts, numbers and reasons; the second compares a noisy run with a clean
 * one, and the clean one with a direct projection.
 */
#include "cli/commands/adapter/proof_records.hpp"

#include <gtest/gtest.h>

namespace qel::cli {
namespace {

namespace pj = live::projection;

TEST(RunDigestProof, NumbersEveryLineAndKeepsRecordOrder) {
  struct Case {
    std::vector<std::string> lines;
    std::uint64_t parsed;
    std::vector<std::uint64_t> dropped_lines;
  } cases[] = {
      {{}, 0, {}},
      {{"", "   ", "\t"}, 0, {}},
      {{"", "not json"}, 0, {2}},
      {{R"({"role":"input","text":"q"})", "  {} ", "", R"({"role":"agent","text":"a"})", "[1]"}, 2, {2, 5}},
  };
  for (const auto& c : cases) {
    auto p = run_digest_proof(c.lines, {});
    EXPECT_EQ(p.parsed, c.parsed);
    std::vector<std::uint64_t> got;
    for (const auto& d : p.dropped) got.push_back(d.line);
    EXPECT_EQ(got, c.dropped_lines);
  }
  // The dropped line is reported as received, its reason the reader's.
  auto p = run_digest_proof({"  {\"role\":\"nope\"}  "}, {});
  ASSERT_EQ(p.dropped.size(), 1u);
  EXPECT_EQ(p.dropped[0].text, "  {\"role\":\"nope\"}  ");
  EXPECT_EQ(p.dropped[0].error, pj::parse_record_line(p.dropped[0].text).error().text());
  EXPECT_TRUE(run_digest_proof({}, {}).digest.empty());
}

TEST(RunDigestProof, DigestAsIfTheValidLinesWereTheWholeInput) {
  const std::vector<std::string> valid = {R"({"role":"input","text":"one"})", R"({"role":"agent","text":"two"})",
                                          R"({"role":"input","text":"three"})"};
  // Six lines: three valid, one blank and two dropped, "junk" and "{".
  std::vector<std::string> mixed = {"junk", valid[0], "", valid[1], "{", valid[2]};
  pj::ProjectionParams opts;
  opts.window_turns = 1;
  auto clean = run_digest_proof(valid, opts);
  auto noisy = run_digest_proof(mixed, opts);
  EXPECT_EQ(noisy.digest, clean.digest);
  EXPECT_EQ(noisy.parsed, 3u);
  EXPECT_EQ(noisy.dropped.size(), 2u);
  std::vector<pj::DigestRecord> records;
  for (const auto& l : valid) records.push_back(*pj::parse_record_line(l));
  // Ties the digest to the projection itself; two runs merely agreeing could share an error.
  EXPECT_EQ(clean.digest, pj::project_records(records, opts));
}

}  // namespace
}  // namespace qel::cli
