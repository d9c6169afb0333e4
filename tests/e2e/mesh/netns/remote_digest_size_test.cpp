// A digest read from another node, B's beta read on A, machines in network namespaces of
// their own: one whose reply passes what one frame of the local pipe holds reaches A
// whole, and one whose reply passes what a line between nodes holds is refused in words
// that give that bound, with a failing exit.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "e2e/mesh/netns/machines_netns.hpp"
#include "proto/ndjson.hpp"

namespace remote_digest_size_test {

using namespace std::chrono_literals;

class RemoteDigestSizeNetns : public qel::e2e::TwoMachinesNetns {
 protected:
  // beta's digest on B: one input of `n` bytes of U+0001, which JSON writes in six, and
  // the reply, which carries that JSON as a text, in seven.
  void input_of(std::size_t n) {
    std::string escaped;
    escaped.reserve(n * 6);
    for (std::size_t i = 0; i < n; ++i) escaped += "\\u0001";
    std::ofstream(b_.endpoint_dir("beta") / "digest.log", std::ios::trunc)
        << R"({"role":"input","text":")" << escaped << "\"}\n";
    std::ofstream(b_.endpoint_dir("beta") / ".idle");
  }
  // `qel --json endpoint digest beta@B` on A; its output is too long for the transcript.
  qel::e2e::Ran read_on_a() {
    auto o = a_.command({"--json", "endpoint", "digest", beta_at()});
    o.env["NO_COLOR"] = "1";
    auto r = qel::e2e::run_child(o, {std::nullopt, true, true}, 180s);
    EXPECT_EQ(r.trouble, "");
    return r;
  }
};

TEST_F(RemoteDigestSizeNetns, AReplyPastOneFrameComesWholeAndOnePastALineIsRefusedInWords) {
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_NO_FATAL_FAILURE(start_b());
  ASSERT_NO_FATAL_FAILURE(join_by_address());
  ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said();
  ASSERT_EQ(run(b_, {"endpoint", "start", "beta"}).code, 0) << said();
  ASSERT_TRUE(a_sees("beta")) << said();

  // About 14 MB on the wire: under a line's bound, past one frame once in base64.
  const std::string input(2'000'000, '\x01');
  input_of(input.size());
  auto whole = read_on_a();
  ASSERT_EQ(whole.code, 0) << whole.err << said();
  auto j = nlohmann::json::parse(whole.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << whole.err << said();
  EXPECT_EQ(j["turns"][0]["input"], input);

  // About 18 MB: past the line a puller keeps.
  input_of(2'600'000);
  auto refused = read_on_a();
  EXPECT_EQ(refused.code, 1) << refused.err << said();
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("DIGEST_FAIL:" + beta_at()), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("past the " + std::to_string(qel::proto::ndjson::kMaxLineBuffer) +
                             " bytes a line between nodes carries"),
            std::string::npos)
      << refused.err << said();
}

}  // namespace remote_digest_size_test
