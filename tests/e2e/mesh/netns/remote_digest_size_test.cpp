// A digest read from another node, B's beta read on A, machines in network namespaces of
// their own: one whose reply passes what one frame of the local pipe holds reaches A
// whole, and one whose reply passes what a line between nodes holds is refused in words
// that give that bound, with a failing exit: fewer turns are asked for while the latest
// one alone would cross, and a turn that alone would not is said to be too long to
// cross and read on its own node.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/mesh/netns/machines_netns.hpp"
#include "proto/ndjson.hpp"

namespace remote_digest_size_test {

using namespace std::chrono_literals;

class RemoteDigestSizeNetns : public qel::e2e::TwoMachinesNetns {
 protected:
  void SetUp() override {
    TwoMachinesNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    a_.label = "nodeA";
    b_.label = "nodeB";
  }
  // beta's digest on B: one turn per count, each an input and count - 1 agent replies,
  // every record of kChars backslashes. JSON writes a backslash in two bytes, and the
  // reply, which carries that JSON as a text, in four; each record stays under the
  // bound of one digest-log record and all of them under what a reader of the log takes.
  static constexpr std::size_t kChars = 520'000;
  void turns_of(const std::vector<int>& records) {
    const std::string text(2 * kChars, '\\');
    std::ofstream log(b_.endpoint_dir("beta") / "digest.log", std::ios::trunc);
    for (const int n : records)
      for (int i = 0; i < n; ++i)
        log << R"({"role":")" << (i == 0 ? "input" : "agent") << R"(","text":")" << text << "\"}\n";
    log.close();
    std::ofstream(b_.endpoint_dir("beta") / ".idle");
  }
  // `qel --json endpoint digest beta@B` on A; its output is too long for the transcript.
  qel::e2e::Ran read_on_a(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--json", "endpoint", "digest", beta_at()};
    args.insert(args.end(), more.begin(), more.end());
    auto o = a_.command(args);
    o.env["NO_COLOR"] = "1";
    auto r = qel::e2e::run_child(o, {std::nullopt, true, true}, 180s);
    EXPECT_EQ(r.trouble, "");
    return r;
  }
  // A refusal of B's reply past the line: exit 1, nothing on standard output, and the
  // words, B named by its label.
  void expect_past_line(const qel::e2e::Ran& r, const std::string& words) {
    EXPECT_EQ(r.code, 1) << r.err << said();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("DIGEST_FAIL:" + beta_at() + " on nodeB: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("past the " + std::to_string(qel::proto::ndjson::kMaxLineBuffer) +
                         " bytes a line between nodes carries" + words),
              std::string::npos)
        << r.err << said();
  }
};

TEST_F(RemoteDigestSizeNetns, AReplyPastOneFrameComesWholeAndOnePastALineIsRefusedInWords) {
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_NO_FATAL_FAILURE(start_b());
  ASSERT_NO_FATAL_FAILURE(join_by_address());
  ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said();
  ASSERT_EQ(run(b_, {"endpoint", "start", "beta"}).code, 0) << said();
  ASSERT_TRUE(a_sees("beta")) << said();

  // About 15 MB on the wire: under a line's bound, past one frame once in base64.
  turns_of({7});
  auto whole = read_on_a();
  ASSERT_EQ(whole.code, 0) << whole.err << said();
  auto j = nlohmann::json::parse(whole.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << whole.err << said();
  ASSERT_EQ(j["turns"].size(), 1u) << whole.err;
  EXPECT_EQ(j["turns"][0]["input"], std::string(kChars, '\\'));

  // Two turns of about 10 and 8 MB: together past the line a puller keeps, the latest
  // alone within it.
  turns_of({5, 4});
  expect_past_line(read_on_a(), "; ask for fewer turns (--last)");
  auto latest = read_on_a({"--last", "1"});
  ASSERT_EQ(latest.code, 0) << latest.err << said();
  j = nlohmann::json::parse(latest.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << latest.err << said();
  EXPECT_EQ(j["turns"].size(), 1u);

  // One turn of about 19 MB: no number of turns crosses, and the words say so.
  turns_of({9});
  for (const auto& more : {std::vector<std::string>{}, std::vector<std::string>{"--last", "1"}}) {
    auto refused = read_on_a(more);
    expect_past_line(refused, ": this turn is too long to cross to another node, and is read on its own node (`qel "
                              "endpoint digest beta --last 1` there)");
    EXPECT_EQ(refused.err.find("--last)"), std::string::npos) << refused.err;
  }
}

}  // namespace remote_digest_size_test
