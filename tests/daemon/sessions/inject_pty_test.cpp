// Messages typed into real pseudo-terminals through the broker: the hosted program
// receives the message's own bytes and nothing else (no readiness request shows up
// as keystrokes), whether it is a raw-mode reader like a harness, an interactive
// bash at its prompt, or a program that never reads, like the stand-in harness.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "daemon/broker/input_requests.hpp"
#include "daemon/inject_fixture.hpp"
#include "daemon/session_fixture.hpp"
#include "support/files.hpp"
#include "wire/local/events.hpp"

using namespace qel;
using namespace qel::daemon;
using namespace qel::daemon::testing;
namespace fs = std::filesystem;

namespace {

class InjectPtyTest : public SessionBrokerTest {
 protected:
  void SetUp() override {
    SessionBrokerTest::SetUp();
    broker::register_input_handlers(*broker_);
    script_ = write_translator(dir_);
    log_ = dir_ / "child.log";
  }

  // Spawns the session on `c`; what it printed before the reply goes into `early`.
  std::uint64_t spawn(client::BrokerClient& c, wire::msg::SpawnReq req, std::string& early) {
    make_perch(req.endpoint);
    req.translation_binary = translator_argv(script_, "type", log_);
    EXPECT_TRUE(c.send_request("spawn", wire::write_msg(req)));
    std::vector<wire::Envelope> seen;
    auto sp = wait_kind(c, "spawned", 15000ms, &seen);
    for (auto& f : seen)
      if (auto o = output_of(f)) early += o->data;
    EXPECT_TRUE(sp);
    auto s = sp ? wire::read_msg<wire::msg::Spawned>(sp->payload) : std::unexpected(proto::json::Error{});
    std::ofstream(store::perch::idle_marker_path(req.endpoint)) << "";
    return s ? s->session_id : 0;
  }

  bool inject(client::BrokerClient& c, std::string_view endpoint, std::string_view text) {
    EXPECT_TRUE(c.send_request("endpoint-input",
                               proto::json::JsonValue(nlohmann::ordered_json{
                                   {"endpoint", endpoint}, {"data_b64", wire::base64_encode(text)}, {"native", false}})));
    auto r = wait_kind(c, "endpoint-injected");
    auto rec = r ? wire::read_msg<wire::msg::EndpointInjected>(r->payload) : std::unexpected(proto::json::Error{});
    return rec && rec->delivered;
  }

  fs::path script_, log_;
};

TEST_F(InjectPtyTest, ARawModeReaderReceivesOnlyTheMessages) {
  auto rec = dir_ / "received";
  auto c = client();
  std::string out;
  ASSERT_NE(spawn(c, shell("stty raw -echo; echo ready; exec cat > '" + rec.string() + "'", "ep-raw"), out), 0u);
  ASSERT_TRUE(output_until(c, out, "ready"));
  ASSERT_TRUE(inject(c, "ep-raw", "first"));
  ASSERT_TRUE(eventually([&] { return test::slurp(rec).size() >= 6; }));
  ASSERT_TRUE(inject(c, "ep-raw", "second"));
  ASSERT_TRUE(eventually([&] { return test::slurp(rec).size() >= 13; }));
  std::this_thread::sleep_for(200ms);  // room for any stray byte to arrive
  EXPECT_EQ(test::slurp(rec), "first\rsecond\r");
}

TEST_F(InjectPtyTest, AnInteractiveBashSeesOnlyTheTypedLine) {
  auto c = client();
  wire::msg::SpawnReq req = shell("", "ep-bash");
  req.program = "/bin/bash";
  req.args = {"--norc", "--noprofile", "-i"};
  req.env = {{"PS1", "prompt> "}, {"TERM", "dumb"}};
  std::string out;
  ASSERT_NE(spawn(c, req, out), 0u);
  ASSERT_TRUE(output_until(c, out, "prompt> ")) << ::testing::PrintToString(out);
  out.clear();
  ASSERT_TRUE(inject(c, "ep-bash", "echo answer-$((6*7))"));
  ASSERT_TRUE(output_until(c, out, "answer-42"));
  ASSERT_TRUE(output_until(c, out, "prompt> "));
  // Bytes the shell did not expect would ring its bell or print as ^[[...
  EXPECT_EQ(out.find('\a'), std::string::npos) << out;
  EXPECT_EQ(out.find("^["), std::string::npos) << out;
  EXPECT_NE(out.find("echo answer-$((6*7))"), std::string::npos) << out;
}

TEST_F(InjectPtyTest, AProgramThatNeverReadsEchoesOnlyTheMessage) {
  // The stand-in harness's session: its agent sleeps and never reads, so the terminal
  // itself echoes whatever reaches it. The readiness wait gives up and types anyway.
  ScopedEnv settle("QEL_INJECT_SETTLE_MS", "150");
  auto c = client();
  std::string out;
  ASSERT_NE(spawn(c, shell("echo ready; exec sleep 600", "ep-idle"), out), 0u);
  ASSERT_TRUE(output_until(c, out, "ready\r\n")) << ::testing::PrintToString(out);
  out.clear();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(inject(c, "ep-idle", "hello"));
  ASSERT_TRUE(output_until(c, out, "\n"));
  std::this_thread::sleep_for(200ms);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "hello\r\n");
  EXPECT_NE(err.find("INJECT_SETTLE_TIMEOUT:ep-idle: no PTY readiness echo within 150ms"), std::string::npos) << err;
}

}  // namespace
