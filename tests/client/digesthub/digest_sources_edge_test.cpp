// What a digest is read from, at its bounds: the newest five sessions of the endpoint
// and none before them, and an extractor that does not finish within its time gives
// no turns for its session while the other sessions still show.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/digesthub/digest_builder.hpp"
#include "support/temp_home.hpp"

namespace qel::client::digesthub::sources_edge {
namespace {

namespace fs = std::filesystem;
namespace pj = live::projection;

// An endpoint "e" of an adapter whose extractor is `run.sh <session>`, with the given
// sessions logged in order and `script` as run.sh; each session's records are in
// <session>.jsonl beside it, one input naming the session.
void lay_out(const test::TempHome& home, const std::vector<std::string>& sessions, const std::string& script) {
  const fs::path src = home.path() / "src" / "x";
  std::vector<std::pair<fs::path, std::string>> files{
      {src / "manifest.toml",
       "[adapter]\nname = \"x\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
       "[session.self]\ncommand = \"sleep 30\"\n[digest]\nstrategy = \"fetcher\"\n"
       "extractor = \"sh {adapter_dir}/run.sh {session_id}\"\n"},
      {src / "run.sh", script},
      {home.path() / "adapters" / "x" / "record.toml",
       "name = \"x\"\nkind = \"harness\"\nmode = \"pointer\"\nsource_dir = \"" + src.string() +
           "\"\nregistered_at_ms = 1\nactive = true\n"},
      {home.perch("e") / "info.json",
       R"({"id":"e","started":"t","pid":1,"session_id":")" + sessions.back() + R"(","state":"online","adapter":"x"})"},
      {home.perch("e") / ".idle", ""},
  };
  std::string log;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    log += R"({"ts":"t)" + std::to_string(i) + R"(","session_id":")" + sessions[i] +
           R"(","trigger":")" + (i == 0 ? "boot" : "clear") + R"(","ordinal":)" + std::to_string(i + 1) + "}\n";
    files.emplace_back(src / (sessions[i] + ".jsonl"), R"({"role":"input","text":"from )" + sessions[i] + "\"}\n");
  }
  files.emplace_back(home.perch("e") / "sessions.log", log);
  for (const auto& [path, text] : files) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
}

// The inputs of the digest's turns, every turn asked for.
std::set<std::string> inputs() {
  std::set<std::string> out;
  for (const auto& t : build_digest("e", wire::msg::DigestOverride{pj::every_turn, {}, {}}).turns)
    if (t.input) out.insert(*t.input);
  return out;
}

TEST(DigestSources, TheNewestFiveSessionsAreReadAndTheSixthBackIsNot) {
  test::TempHome home;
  lay_out(home, {"s1", "s2", "s3", "s4", "s5", "s6"}, "cat \"$(dirname \"$0\")/$1.jsonl\"\n");
  EXPECT_EQ(inputs(), (std::set<std::string>{"from s2", "from s3", "from s4", "from s5", "from s6"}));
}

TEST(DigestSources, AnExtractorPastItsTimeGivesNoTurnsAndTheOtherSessionsStillShow) {
  test::TempHome home;
  lay_out(home, {"s1", "s2", "s3"},
          "if [ \"$1\" = s2 ]; then exec sleep 600; fi\ncat \"$(dirname \"$0\")/$1.jsonl\"\n");
  EXPECT_EQ(inputs(), (std::set<std::string>{"from s1", "from s3"}));
}

}  // namespace
}  // namespace qel::client::digesthub::sources_edge
