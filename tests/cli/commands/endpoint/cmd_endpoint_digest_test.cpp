#include "cli/commands/endpoint/cmd_endpoint_digest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "client/ipc.hpp"
#include "proto/json.hpp"
#include "support/temp_home.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/envelope.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::cli {
namespace {

using wire::msg::DigestEntry;
using wire::msg::Turn;
using E = DigestEntry;

E agent(std::optional<std::uint64_t> seq) { return E{E::Agent{"a", seq, {}}}; }
E sprint(std::optional<std::uint64_t> seq) { return E{E::ToolSprint{{{"t", ""}}, seq, {}}}; }
E note() { return E{E::Context{"k", "b", {}}}; }

// Turns with input seqs 10 and 20, entries up to 22, and a partial turn at the end.
std::vector<Turn> window() {
  return {Turn{"one", {agent(11), note(), sprint(12)}, 10, false},
          Turn{"two", {agent(21), note(), sprint(22)}, 20, false},
          Turn{{}, {E{E::Boundary{"clear", {}}}}, {}, false},
          Turn{"three", {agent({})}, {}, true}};
}

TEST(DigestAfterCursor, KeepsWhatIsNewerThanTheCursor) {
  struct Case {
    std::uint64_t cursor;
    bool predates;
    std::vector<Turn> want;
  } cases[] = {
      {9, true, window()},
      {10, false, {Turn{"one", {agent(11), note(), sprint(12)}, 10, false}, window()[1], window()[3]}},
      {11, false, {Turn{"one", {note(), sprint(12)}, 10, false}, window()[1], window()[3]}},
      {21, false, {Turn{"two", {note(), sprint(22)}, 20, false}, window()[3]}},
      // The newest seq: only the turn still in progress; the boundary turn has no
      // survivor and goes.
      {22, false, {window()[3]}},
  };
  for (const auto& c : cases) {
    auto r = digest_after_cursor(window(), c.cursor);
    EXPECT_EQ(r.predates, c.predates) << c.cursor;
    EXPECT_EQ(r.turns, c.want) << c.cursor;
  }
  // No seq anywhere: nothing predates, and only partial turns survive.
  auto bare = digest_after_cursor({Turn{"x", {agent({})}, {}, false}, Turn{"y", {}, {}, true}}, 0);
  EXPECT_FALSE(bare.predates);
  EXPECT_EQ(bare.turns, (std::vector<Turn>{Turn{"y", {}, {}, true}}));
}

TEST(RenderEndpointDigest, TextCarriesNotesAndJsonCarriesTheVersion) {
  auto text = render_endpoint_digest({Turn{"q", {agent(1)}, 0, false}}, true, 4, false, "e@n");
  EXPECT_EQ(text.text, "» q\n  a\n");
  EXPECT_EQ(text.notes, (std::vector<std::string>{
                            "DIGEST_AFTER_PREDATES_WINDOW:e@n — cursor predates the window; full window returned",
                            "DIGEST:e@n version=4"}));

  auto json = render_endpoint_digest({}, true, 4, true, "e");
  EXPECT_TRUE(json.notes.empty());
  EXPECT_EQ(json.text, "{\n  \"turns\": [],\n  \"version\": 4,\n  \"after_predates_window\": true\n}");
  auto plain = nlohmann::json::parse(render_endpoint_digest({}, false, 0, true, "e").text);
  EXPECT_FALSE(plain.contains("after_predates_window"));
}

}  // namespace
}  // namespace qel::cli

namespace qel::cli {
namespace {

using namespace std::chrono_literals;

// A stand-in hub on a private runtime directory: it takes one subscriber, checks its
// request, sends `frames` and hangs up.
class FollowHub : public ::testing::Test {
 protected:
  FollowHub() : env_({"XDG_RUNTIME_DIR"}) { env_.set("XDG_RUNTIME_DIR", run_.path().string()); }

  void serve(std::vector<wire::Envelope> frames) {
    auto l = client::ipc::bind_local_listener(name_);
    ASSERT_TRUE(l);
    listener_.emplace(std::move(*l));
    server_ = std::thread([this, frames = std::move(frames)] {
      auto s = listener_->accept();
      if (!s) return;
      if (!client::ipc::expect_hello(*s, wire::Role::Brain)) return;
      auto req = client::ipc::read_envelope(*s);
      if (req) request_ = *req;
      for (const auto& f : frames)
        if (!client::ipc::write_envelope(*s, f)) return;
    });
  }
  ~FollowHub() override {
    if (server_.joinable()) server_.join();
  }
  static wire::Envelope delta(wire::msg::DigestUpdate u) { return wire::envelope_of(u); }

  qel::test::EnvGuard env_;
  qel::test::TempDir run_{"qel-follow"};
  std::string name_ = "qel-daemon-digest-follow.sock";
  std::optional<platform::LocalListener> listener_;
  std::optional<wire::Envelope> request_;
  std::thread server_;
};

// The hub never ends a follow of its own accord, so its hang-up is the follow's failure.
TEST_F(FollowHub, EveryDeltaIsPrintedAndTheHubHangingUpFailsTheFollow) {
  ASSERT_NO_FATAL_FAILURE(serve({delta({1, 0, {Turn{"q", {}, 0, false}}}),
                                 wire::Envelope::make("digest_snapshot"),
                                 delta({2, 1, {Turn{"r", {}, 1, false}}})}));
  ::testing::internal::CaptureStdout();
  auto r = digest_subscribe(name_, "e-1", 0, true);
  auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the daemon ended the digest stream (it stopped or restarted)");
  EXPECT_EQ(out, "{\"version\":1,\"from\":0,\"turns\":[{\"input\":\"q\",\"entries\":[],\"input_seq\":0}]}\n"
                 "{\"version\":2,\"from\":1,\"turns\":[{\"input\":\"r\",\"entries\":[],\"input_seq\":1}]}\n");
  server_.join();
  ASSERT_TRUE(request_);
  EXPECT_EQ(request_->kind, "digest_subscribe");
  EXPECT_EQ(proto::json::to_compact(request_->payload), R"({"id":"e-1","from_version":0,"over":{}})");
}

TEST_F(FollowHub, AnUnreadableUpdateEndsTheFollowAfterWhatWasPrinted) {
  ASSERT_NO_FATAL_FAILURE(serve({delta({1, 0, {Turn{"q", {}, {}, false}}}),
                                 wire::Envelope::make("digest_delta", proto::json::parse_value(R"({"version":2,"turns":[]})").value()),
                                 wire::Envelope::make("digest_delta")}));
  ::testing::internal::CaptureStdout();
  auto r = digest_subscribe(name_, "e", 0, false);
  auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("missing field `from`"), std::string::npos) << r.error();
  EXPECT_EQ(out, "» q\n");
}

// An update too big for one frame comes in pieces and prints whole; a refusal the hub
// sends in place of one ends the follow with its words.
TEST_F(FollowHub, AnUpdateInPiecesPrintsWholeAndARefusalEndsTheFollowInItsWords) {
  const std::string text = R"({"version":1,"from":0,"turns":[{"input":"q","entries":[],"input_seq":0}]})";
  auto piece = [&](std::string_view part, bool last) {
    auto p = proto::json::parse_value(R"({"kind":"digest_delta","data_b64":")" + wire::base64_encode(part) +
                                      R"(","last":)" + (last ? "true" : "false") + "}");
    return wire::Envelope::make("digest_part", std::move(p.value()));
  };
  ASSERT_NO_FATAL_FAILURE(serve({piece(std::string_view(text).substr(0, 20), false),
                                 piece(std::string_view(text).substr(20), true),
                                 wire::msg::error_event("the digest is 70000000 bytes, past the 67108864 bytes the "
                                                        "digest pipe carries")}));
  ::testing::internal::CaptureStdout();
  auto r = digest_subscribe(name_, "e", 0, true);
  auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the digest is 70000000 bytes, past the 67108864 bytes the digest pipe carries");
  EXPECT_EQ(out, text + "\n");
}

TEST(DigestFollow, NoHubIsAConnectionError) {
  qel::test::EnvGuard env({"XDG_RUNTIME_DIR"});
  qel::test::TempDir run("qel-follow");
  env.set("XDG_RUNTIME_DIR", run.path().string());
  EXPECT_FALSE(digest_subscribe("qel-daemon-digest-none.sock", "e", 0, false));
}

}  // namespace
}  // namespace qel::cli
