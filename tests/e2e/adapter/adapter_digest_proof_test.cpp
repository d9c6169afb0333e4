// `qel adapter digest-proof` against an extractor on disk: the report of parsed records,
// rendered digest and dropped lines, its verdicts and exit codes, a registered adapter
// and the refusals before anything runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/adapter/adapter_home.hpp"

namespace {

namespace fs = std::filesystem;

// Runs `qel adapter digest-proof` as a separate process and checks its exit code, its report on
// stdout and its verdict on stderr. Where a test declares an extractor it is `cat`, so the lines
// of the log come back unaltered and the results depend on how they are parsed and rendered. A
// test writes a manifest with install(), usually a log with sample(), and hands both paths to the
// command. The last test registers its adapter first and lets the manifest's own source find the
// log.
class DigestProofCmd : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so no command is started without
  // a temporary home.
  void SetUp() override { ASSERT_TRUE(h_.t.made()); }

  // An install dir whose manifest declares `digest_table` (none: no [digest]).
  fs::path install(const std::string& name, const std::string& digest_table) {
    // The directory lies outside the adapters directory and is not registered by being written; a
    // test names it with --dir or --manifest, or adds it explicitly.
    fs::path dir = h_.t.root / ("inst-" + name);
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the manifest is complete on disk
    // before a command reads it. The digest text comes last because it opens a TOML table of its
    // own.
    std::ofstream(dir / "manifest.toml") << "[adapter]\nname = \"" << name
                                         << "\"\nkind = \"harness\"\nversion = \"1\"\n"
                                            "min_qel_core_version = \"0.1\"\n[session.self]\ncommand = \"sleep 30\"\n"
                                         << digest_table;
    return dir;
  }
  fs::path sample(const std::string& text) {
    // The counter is raised before use, so the first sample of a test is sample-1.jsonl and a
    // second one would not overwrite it.
    fs::path p = h_.t.root / ("sample-" + std::to_string(++samples_) + ".jsonl");
    std::ofstream(p) << text;
    return p;
  }

  qel::e2e::AdapterHome h_{"qel-dproof"};
  int samples_ = 0;
};

TEST_F(DigestProofCmd, CleanSampleRendersAndPasses) {
  // The declared source does not exist, so this run can succeed only if --sample takes its place.
  auto dir = install("x", "[digest]\nextractor = \"cat\"\nsource = \"/nonexistent/{session_id}.jsonl\"\n");
  // Four lines, of which the first is empty and the third holds two spaces. Both count neither as
  // records nor as drops, which gives 2 parsed and 0 dropped.
  auto s = sample("\n{\"role\":\"input\",\"text\":\"build it\"}\n  \n{\"role\":\"agent\",\"text\":\"done\"}\n");
  auto r = h_.qel({"adapter", "digest-proof", "x", "--dir", dir.string(), "--sample", s.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("=== digest-proof: x ===\nparsed 2 record(s), dropped 0\n\n--- parsed records ---\n"
                                "  {\"role\":\"input\",\"text\":\"build it\"}\n  {\"role\":\"agent\",\"text\":\"done\"}\n"
                                "\n--- rendered digest ---\n"))
      << r.out;
  // The first and last positions differ only if the text occurs at least twice: once among the
  // parsed records and once more in the digest. Text that is absent gives npos for both and fails
  // too.
  EXPECT_NE(r.out.find("build it"), r.out.rfind("build it")) << "the digest shows the input too:\n" << r.out;
  EXPECT_EQ(r.out.find("--- dropped lines ---"), std::string::npos);
  EXPECT_EQ(r.err, "DIGEST_PROOF_OK:x\n");
}

TEST_F(DigestProofCmd, DroppedLinesCarryTheirNumberAndReason) {
  auto dir = install("x", "[digest]\nextractor = \"cat\"\nsource = \"/nonexistent/{session_id}\"\n");
  // The source runner hands over non-blank lines with their trailing white space cut:
  // the bad line is the first, its leading spaces kept.
  auto s = sample("\n  {\"role\":\"nope\"}  \n{\"role\":\"input\",\"text\":\"q\"}\n");
  // Here the manifest is named as a file, where the other tests give its directory with --dir.
  auto r = h_.qel({"adapter", "digest-proof", "x", "--manifest", (dir / "manifest.toml").string(), "--sample",
                   s.string()});
  // One dropped line is enough for exit code 1, even though the other line was parsed.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("parsed 1 record(s), dropped 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n--- dropped lines ---\n  line 1:   {\"role\":\"nope\"} \u2014 not a valid contract record: "), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "DIGEST_PROOF_DROPS:x: 1 line(s) did not match the contract\n");
}

TEST_F(DigestProofCmd, NothingParsedIsASilentEmptyFailure) {
  auto dir = install("x", "[digest]\nextractor = \"cat\"\nsource = \"/nonexistent/{session_id}\"\n");
  // Both lines are blank, so nothing is dropped either; the verdict is therefore EMPTY and not
  // DROPS.
  auto r = h_.qel({"adapter", "digest-proof", "x", "--dir", dir.string(), "--sample", sample(" \n\n").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("parsed 0 record(s), dropped 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--- rendered digest ---\n  (empty)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "DIGEST_PROOF_EMPTY:x: extractor produced no contract records (a silent-empty digest)\n");
}

TEST_F(DigestProofCmd, RefusalsBeforeAndDuringTheRun) {
  // No such adapter registered.
  auto missing = h_.qel({"adapter", "digest-proof", "ghost"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("DIGEST_PROOF_FAIL:ghost: ")) << missing.err;

  auto bare = install("bare", "");
  // A missing [digest] table exits with 2, while an unknown adapter and a failed extraction exit
  // with 1.
  auto none = h_.qel({"adapter", "digest-proof", "bare", "--dir", bare.string()});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "DIGEST_PROOF_NO_SECTION:bare: adapter declares no [digest] extractor\n");

  // The declared source names no file: the run fails with both tips.
  auto dir = install("x", "[digest]\nextractor = \"cat\"\nsource = \"" + (h_.t.root / "none-{session_id}.jsonl").string() +
                              "\"\n");
  // The session id turns the source into none-s9.jsonl, which no step has created.
  auto fail = h_.qel({"adapter", "digest-proof", "x", "--dir", dir.string(), "--session", "s9"});
  EXPECT_EQ(fail.code, 1);
  EXPECT_TRUE(fail.err.starts_with("DIGEST_PROOF_EXTRACT_FAIL:x: ")) << fail.err;
  EXPECT_NE(fail.err.find("\n  tip: pass --sample <log> to run against a real session log\n"), std::string::npos);
  EXPECT_TRUE(fail.err.ends_with("\n  tip: digest-proof fills {id} and {session_id} (use --session <id> to pin the "
                                 "session id); other keys are runtime-only and won't resolve here\n"))
      << fail.err;
}

TEST_F(DigestProofCmd, RegisteredAdapterUsesItsDeclaredSource) {
  auto log = h_.t.root / "logs";
  fs::create_directories(log);
  // This file name is the session id the command fills in when no --session is given.
  std::ofstream(log / "proof-session.jsonl") << "{\"role\":\"input\",\"text\":\"from the declared source\"}\n";
  auto dir = install("reg", "[digest]\nextractor = \"cat\"\nsource = \"" + (log / "{session_id}.jsonl").string() + "\"\n");
  auto add = h_.qel({"adapter", "add", dir.string()});
  ASSERT_EQ(add.code, 0) << add.err;
  // With neither --dir nor --sample, both the manifest and the log must be found through the
  // registration.
  auto r = h_.qel({"adapter", "digest-proof", "reg"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("parsed 1 record(s), dropped 0"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "DIGEST_PROOF_OK:reg\n");

  // A pinned session id fills the declared source instead of the placeholder.
  std::ofstream(log / "s9.jsonl") << "{\"role\":\"input\",\"text\":\"a\"}\n{\"role\":\"agent\",\"text\":\"b\"}\n";
  // The two logs hold different numbers of records, so a count of 2 shows that s9.jsonl was read
  // and not the earlier file with 1.
  auto pinned = h_.qel({"adapter", "digest-proof", "reg", "--session", "s9"});
  EXPECT_EQ(pinned.code, 0) << pinned.err;
  EXPECT_NE(pinned.out.find("parsed 2 record(s), dropped 0"), std::string::npos) << pinned.out;
}

}  // namespace
