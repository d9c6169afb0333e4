// Both sides of a digest pull on one real daemon, over the node's own loopback row: the
// brain serves the pull from the daemon's digest hub, and the asking side reads the
// snapshot back from the reply.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "brain/loopback_node.hpp"
#include "brain/ops/digest_pull.hpp"
#include "brain/feeds/digest_feed.hpp"
#include "proto/ndjson.hpp"

namespace {

using namespace std::chrono_literals;
using DigestPull = qel::test::LoopbackNode;
namespace fs = std::filesystem;

void records(const fs::path& home, const std::string& id, const std::vector<std::string>& lines) {
  auto dir = home / "vunery" / id;
  fs::create_directories(dir);
  std::ofstream out(dir / "digest.log");
  for (const auto& l : lines) out << l << "\n";
  std::ofstream(dir / ".idle");
}

TEST_F(DigestPull, TheFirstRequestIsServedWithItsWindowAndTheRestIgnored) {
  records(t_.home, "e", {R"({"role":"input","text":"one"})", R"({"role":"input","text":"two"})"});
  auto stream = open_and_send({R"({"kind":"request","endpoint":"e","digest_pull":true,"window_turns":1,"op_id":"o"})"
                               "\n",
                               R"({"kind":"request","endpoint":"e","digest_pull":true,"window_turns":5,"op_id":"p"})"
                               "\n"});
  auto got = replies(stream);
  auto j = nlohmann::json::parse(got, nullptr, false);
  ASSERT_TRUE(j.is_object()) << got << log();
  EXPECT_EQ(j["kind"], "reply");
  EXPECT_EQ(j["outcome"], "ok");
  auto payload = nlohmann::json::parse(j["payload"].get<std::string>(), nullptr, false);
  ASSERT_EQ(payload["digest"]["turns"].size(), 1u) << got;  // the window reached the hub
  EXPECT_EQ(payload["digest"]["turns"][0]["input"], "two");
  EXPECT_TRUE(payload["version"].is_number());
}

TEST_F(DigestPull, AnEndpointWithoutActivityAnswersNoDigestWithAnEmptyPayload) {
  auto quiet = open_and_send({R"({"kind":"request","endpoint":"quiet","digest_pull":true,"op_id":"o"})" "\n"});
  EXPECT_EQ(replies(quiet), "{\"kind\":\"reply\",\"outcome\":\"no_digest\",\"payload\":\"\"}\n");
}

TEST_F(DigestPull, TheAskingSideReadsTheSnapshot) {
  records(t_.home, "e", {R"({"role":"input","text":"one"})", R"({"role":"agent","text":"done"})"});
  auto c = pump(10s);
  ASSERT_TRUE(c);
  using qel::brain::ops::digest_pull_remote;
  auto r = digest_pull_remote(*c, {loop_, ""}, 1, qel::wire::msg::Minter::Cli, "e", std::nullopt, "op-1");
  ASSERT_TRUE(r) << r.error().text;
  auto* snap = std::get_if<qel::wire::msg::SnapshotPayload>(&*r);
  ASSERT_TRUE(snap) << r->index();
  ASSERT_EQ(snap->digest.turns.size(), 1u);
  EXPECT_EQ(snap->digest.turns[0].input, "one");
  EXPECT_GE(snap->version, 1u);

  auto none = digest_pull_remote(*c, {loop_, ""}, 2, qel::wire::msg::Minter::Cli, "quiet", std::nullopt, "op-2");
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(std::holds_alternative<qel::brain::ops::PullNoDigest>(*none)) << none->index();
}

}  // namespace

namespace {

// A reply past a line between nodes: fewer turns are offered while the latest alone
// fits, else the words name the endpoint to read on its own node.
TEST(DigestPastLine, TheWordsSayWhatHelpsAndNameTheEndpoint) {
  using qel::wire::msg::SnapshotPayload;
  const auto turn = [](std::size_t bytes) {
    qel::wire::msg::Turn t;
    t.input = std::string(bytes, 'x');
    return t;
  };
  const std::size_t line = qel::proto::ndjson::kMaxLineBuffer;
  SnapshotPayload fits{qel::wire::msg::Digest{{turn(line / 2), turn(line / 2)}}, 1};
  EXPECT_EQ(qel::brain::feeds::past_line_text(line + 10, &fits, "beta"),
            "the digest's reply is " + std::to_string(line + 10) + " bytes, past the " + std::to_string(line) +
                " bytes a line between nodes carries; ask for fewer turns (--last)");
  SnapshotPayload alone{qel::wire::msg::Digest{{turn(line + 1)}}, 1};
  const auto words = qel::brain::feeds::past_line_text(line + 100, &alone, "beta");
  EXPECT_TRUE(words.ends_with(": this turn is too long to cross to another node, and is read on its own node (`qel "
                              "endpoint digest beta --last 1` there)"))
      << words;
}

}  // namespace
