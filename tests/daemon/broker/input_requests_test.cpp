// The input and endpoint-input requests on a real broker: raw input from a controller
// reaching a shell in a PTY, operation ids, the rc controller rule, messages typed by
// a translation binary into a live session (echo checked), the spool answers, and the
// rebuild of a faulted binary within its budget.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/broker/input_requests.hpp"
#include "daemon/inject_fixture.hpp"
#include "daemon/session_fixture.hpp"
#include "store/db/spool.hpp"
#include "wire/local/events.hpp"

using namespace qel;
using namespace qel::daemon;
using namespace qel::daemon::testing;
namespace fs = std::filesystem;

namespace {

// Echoes each line it reads, without the escape bytes a readiness probe leaves.
constexpr const char* kLineEcho = R"(while IFS= read -r l; do printf 'got:%s\n' "$l" | tr -d '\033'; done)";

proto::json::JsonValue input_payload(std::uint64_t session, std::string_view bytes, std::optional<std::uint64_t> op = {},
                                     std::optional<std::string> minter = {}, std::optional<bool> ack = {}) {
  nlohmann::ordered_json j{{"session_id", session}, {"data_b64", wire::base64_encode(bytes)}};
  if (op) j["op_id"] = *op;
  if (minter) j["minter"] = *minter;
  if (ack) j["ack"] = *ack;
  return proto::json::JsonValue(j);
}

proto::json::JsonValue endpoint_payload(std::string_view endpoint, std::string_view bytes, bool native = false) {
  return proto::json::JsonValue(nlohmann::ordered_json{
      {"endpoint", endpoint}, {"data_b64", wire::base64_encode(bytes)}, {"native", native}});
}

class InputRequestsTest : public SessionBrokerTest {
 protected:
  void SetUp() override {
    SessionBrokerTest::SetUp();
    broker::register_input_handlers(*broker_);
    script_ = write_translator(dir_);
    log_ = dir_ / "child.log";
  }

  // Spawns the line echo for `endpoint` (with a translation binary in `mode`, if given)
  // on `c` and returns the session id.
  std::uint64_t spawn_echo(client::BrokerClient& c, const std::string& endpoint, std::optional<std::string> mode = {}) {
    auto req = shell(kLineEcho, endpoint);
    if (mode) req.translation_binary = translator_argv(script_, *mode, log_);
    EXPECT_TRUE(send(c, req));
    auto sp = wait_for<wire::msg::Spawned>(c);
    EXPECT_TRUE(sp);
    if (!sp) return 0;
    auto s = wire::read_msg<wire::msg::Spawned>(sp->payload);
    return s ? s->session_id : 0;
  }

  void set_idle(const std::string& endpoint, bool idle) {
    auto p = store::perch::idle_marker_path(endpoint);
    if (idle)
      std::ofstream(p) << "";
    else
      fs::remove(p);
  }

  wire::msg::EndpointInjected inject_msg(client::BrokerClient& c, std::string_view endpoint, std::string_view bytes,
                                             bool native = false) {
    EXPECT_TRUE(send<wire::msg::EndpointInputReq>(c, endpoint_payload(endpoint, bytes, native)));
    auto r = wait_for<wire::msg::EndpointInjected>(c);
    EXPECT_TRUE(r);
    auto rec = r ? wire::read_msg<wire::msg::EndpointInjected>(r->payload) : std::unexpected(proto::json::Error{});
    EXPECT_TRUE(rec);
    return rec ? *rec : wire::msg::EndpointInjected{};
  }

  std::shared_ptr<TranslationHandle> handle_of(std::uint64_t id) {
    auto& comp = sessionhost::sessions(*broker_);
    std::lock_guard g(comp.table->mu);
    auto it = comp.table->rows.find(id);
    return it == comp.table->rows.end() ? nullptr : it->second.translation;
  }

  std::vector<std::string> spooled(const std::string& endpoint) {
    std::vector<std::string> out;
    if (auto rows = store::spool::list_undelivered(store::perch::endpoint_dir(endpoint)))
      for (auto& r : *rows) out.push_back(r.body);
    return out;
  }

  fs::path script_, log_;
};

std::optional<wire::msg::AppliedEvent> applied_of(const std::optional<wire::Envelope>& e) {
  if (!e) return std::nullopt;
  auto r = wire::read_msg<wire::msg::AppliedEvent>(e->payload);
  if (!r) return std::nullopt;
  return *r;
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

TEST_F(InputRequestsTest, RawInputFromTheControllerReachesTheShell) {
  auto c = client();
  auto id = spawn_echo(c, "");
  ASSERT_TRUE(send<wire::msg::InputReq>(c, input_payload(id, "abc\n")));
  std::string text;
  ASSERT_TRUE(output_until(c, text, "got:abc")) << text;
  // Without an op id nothing is answered: the next frame after output answers the
  // next request.
  ASSERT_TRUE(send<wire::msg::InputReq>(c, input_payload(id, "def\n", std::nullopt, std::nullopt, true)));
  ASSERT_TRUE(send<wire::msg::SessionsReq>(c));
  std::vector<wire::Envelope> others;
  ASSERT_TRUE(output_until(c, text, "got:def", std::chrono::milliseconds(5000), &others)) << text;
  auto next = others.empty() ? wait_for<wire::msg::SessionsReply>(c) : std::optional(others.front());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, wire::msg::SessionsReply::kind);
}

TEST_F(InputRequestsTest, OperationIdsApplyOnce) {
  auto c = client();
  auto id = spawn_echo(c, "");
  std::vector<wire::Envelope> seen;
  ASSERT_TRUE(send<wire::msg::InputReq>(c, input_payload(id, "one\n", 7, std::nullopt, true)));
  auto a1 = applied_of(wait_for<wire::msg::AppliedEvent>(c, std::chrono::milliseconds(5000), &seen));
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->session_id, id);
  EXPECT_EQ(a1->op_id, 7u);
  EXPECT_TRUE(a1->applied_now);
  // The same key again, and with minter legacy (the same key as none): not applied.
  ASSERT_TRUE(send<wire::msg::InputReq>(c, input_payload(id, "one\n", 7)));
  auto a2 = applied_of(wait_for<wire::msg::AppliedEvent>(c, std::chrono::milliseconds(5000), &seen));
  ASSERT_TRUE(a2);
  EXPECT_FALSE(a2->applied_now);
  ASSERT_TRUE(send<wire::msg::InputReq>(c, input_payload(id, "one\n", 7, "legacy")));
  auto a3 = applied_of(wait_for<wire::msg::AppliedEvent>(c, std::chrono::milliseconds(5000), &seen));
  ASSERT_TRUE(a3);
  EXPECT_FALSE(a3->applied_now);
  // Another minter is another operation.
  ASSERT_TRUE(send<wire::msg::InputReq>(c, input_payload(id, "two\n", 7, "cli")));
  auto a4 = applied_of(wait_for<wire::msg::AppliedEvent>(c, std::chrono::milliseconds(5000), &seen));
  ASSERT_TRUE(a4);
  EXPECT_TRUE(a4->applied_now);
  // ack false: no answer, but the key is recorded.
  ASSERT_TRUE(send<wire::msg::InputReq>(c, input_payload(id, "three\n", 8, std::nullopt, false)));
  ASSERT_TRUE(send<wire::msg::InputReq>(c, input_payload(id, "three\n", 8)));
  auto a5 = applied_of(wait_for<wire::msg::AppliedEvent>(c, std::chrono::milliseconds(5000), &seen));
  ASSERT_TRUE(a5);
  EXPECT_EQ(a5->op_id, 8u);
  EXPECT_FALSE(a5->applied_now);

  std::string text;
  for (auto& e : seen)
    if (auto o = output_of(e)) text += o->data;
  ASSERT_TRUE(output_until(c, text, "got:three")) << text;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (void)output_until(c, text, "never", std::chrono::milliseconds(200));
  EXPECT_EQ(count_of(text, "got:one"), 1u) << text;
  EXPECT_EQ(count_of(text, "got:two"), 1u) << text;
  EXPECT_EQ(count_of(text, "got:three"), 1u) << text;
}

TEST_F(InputRequestsTest, BadInputRequests) {
  auto c = client();
  auto id = spawn_echo(c, "");
  struct Case {
    proto::json::JsonValue payload;
    std::string prefix;
  } cases[] = {
      {proto::json::JsonValue(nlohmann::ordered_json{{"data_b64", "AA=="}}), "bad input payload: missing field `session_id`"},
      {proto::json::JsonValue(nlohmann::ordered_json{{"session_id", id}, {"data_b64", "A"}}), "bad input base64: "},
      {input_payload(99, "x"), "no such session 99"},
  };
  for (auto& cs : cases) {
    ASSERT_TRUE(send<wire::msg::InputReq>(c, cs.payload));
    auto e = wait_for<wire::msg::ErrorEvent>(c);
    ASSERT_TRUE(e);
    EXPECT_EQ(message_of(*e).substr(0, cs.prefix.size()), cs.prefix) << message_of(*e);
  }
}

TEST_F(InputRequestsTest, RcInputIsControllerExclusive) {
  auto owner = client();
  auto id = spawn_echo(owner, "");
  auto other = client();
  ASSERT_TRUE(send<wire::msg::InputReq>(other, input_payload(id, "rc-other\n", 1, "rc")));
  auto e = wait_for<wire::msg::ErrorEvent>(other);
  ASSERT_TRUE(e);
  EXPECT_EQ(message_of(*e), "input is controller-exclusive: this rc lease was displaced on session " +
                                std::to_string(id) + " (a newer controller holds the slot)");
  // A cli client on the same session is accepted; so is rc from the lease holder.
  ASSERT_TRUE(send<wire::msg::InputReq>(other, input_payload(id, "cli-other\n", 2, "cli")));
  auto a = applied_of(wait_for<wire::msg::AppliedEvent>(other));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->applied_now);
  ASSERT_TRUE(send<wire::msg::InputReq>(owner, input_payload(id, "rc-owner\n", 3, "rc")));
  std::vector<wire::Envelope> seen;
  ASSERT_TRUE(applied_of(wait_for<wire::msg::AppliedEvent>(owner, std::chrono::milliseconds(5000), &seen)));
  std::string text;
  for (auto& f : seen)
    if (auto o = output_of(f)) text += o->data;
  ASSERT_TRUE(output_until(owner, text, "got:rc-owner")) << text;
  EXPECT_NE(text.find("got:cli-other"), std::string::npos);
  EXPECT_EQ(text.find("rc-other"), std::string::npos);
}

TEST_F(InputRequestsTest, EndpointInputIsTypedIntoAnIdleSessionAndEchoChecked) {
  ScopedEnv verify("QEL_INJECT_VERIFY_ECHO", "1");
  make_perch("ep-live");
  auto c = client();
  auto id = spawn_echo(c, "ep-live", "type");
  ASSERT_NE(id, 0u);
  set_idle("ep-live", true);
  ::testing::internal::CaptureStderr();
  auto r = inject_msg(c, "ep-live", "hello world");
  EXPECT_EQ(r.endpoint, "ep-live");
  EXPECT_TRUE(r.delivered);
  EXPECT_FALSE(r.spool_deferred);
  std::string text;
  // The terminal's echo first, then the shell's answer to the typed line.
  ASSERT_TRUE(output_until(c, text, "got:")) << text;
  if (text.find("hello world", text.find("got:")) == std::string::npos) {
    std::string more;
    ASSERT_TRUE(output_until(c, more, "hello world")) << text << more;
    text += more;
  }
  auto echo = text.find("hello world");
  EXPECT_LT(echo, text.find("got:")) << text;
  EXPECT_NE(text.find("hello world", text.find("got:")), std::string::npos) << text;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ENDPOINT_INJECT:ep-live (11 bytes → translation binary)"), std::string::npos) << err;
  EXPECT_EQ(err.find("INJECT_ECHO_MISS"), std::string::npos) << err;
  EXPECT_TRUE(spooled("ep-live").empty());
  auto log = test::slurp(log_);
  EXPECT_NE(log.find(R"({"type":"init","endpoint_id":"ep-live",)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"({"type":"event","envelope":"hello world"})"), std::string::npos) << log;
}

TEST_F(InputRequestsTest, EndpointInputAnswersWhenItCannotBeTyped) {
  make_perch("ep-busy");
  make_perch("ep-bare");
  auto c = client();
  spawn_echo(c, "ep-busy", "type");
  spawn_echo(c, "ep-bare");
  ::testing::internal::CaptureStderr();
  struct Case {
    std::string endpoint;
    bool idle, native;
    bool delivered, deferred;
  } cases[] = {
      {"ep-absent", false, false, false, false},  // no session hosts it: the caller spools
      {"ep-busy", false, false, false, true},     // active: deferred, even with a working binary
      {"ep-bare", true, false, false, false},     // idle but no binary
      {"ep-bare", false, true, false, true},      // native asked, no binary, active
      {"ep-busy", false, true, true, false},      // native mid-active is typed
  };
  for (auto& cs : cases) {
    set_idle(cs.endpoint, cs.idle);
    auto r = inject_msg(c, cs.endpoint, "msg", cs.native);
    EXPECT_EQ(r.endpoint, cs.endpoint);
    EXPECT_EQ(r.delivered, cs.delivered) << cs.endpoint << " idle=" << cs.idle << " native=" << cs.native;
    EXPECT_EQ(r.spool_deferred, cs.deferred) << cs.endpoint << " idle=" << cs.idle << " native=" << cs.native;
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("ENDPOINT_INJECT:ep-absent"), std::string::npos) << err;
  EXPECT_NE(err.find("ENDPOINT_INJECT:ep-busy: endpoint ACTIVE -> spool (deferred hint), not injected"), std::string::npos);
  EXPECT_NE(err.find("ENDPOINT_INJECT:ep-bare: no working translation binary (absent/faulted/worker-gone) -> SPOOLED "
                     "(idle window), not injected"),
            std::string::npos);
  EXPECT_NE(err.find("ENDPOINT_INJECT:ep-busy (3 bytes → translation binary, native mid-active)"), std::string::npos)
      << err;

  // The broker never writes the spool for these answers; the sender does.
  EXPECT_TRUE(spooled("ep-absent").empty());
  ASSERT_TRUE(store::spool::enqueue(store::perch::endpoint_dir("ep-absent"), "sender", "msg"));
  EXPECT_EQ(spooled("ep-absent"), std::vector<std::string>{"msg"});

  for (auto [payload, prefix] : {std::pair{proto::json::JsonValue(nlohmann::ordered_json{{"data_b64", "AA=="}}),
                                           std::string("bad endpoint-input payload: ")},
                                 std::pair{proto::json::JsonValue(nlohmann::ordered_json{{"endpoint", "x"}, {"data_b64", "@@"}}),
                                           std::string("bad endpoint-input base64: ")}}) {
    ASSERT_TRUE(send<wire::msg::EndpointInputReq>(c, payload));
    auto e = wait_for<wire::msg::ErrorEvent>(c);
    ASSERT_TRUE(e);
    EXPECT_EQ(message_of(*e).substr(0, prefix.size()), prefix);
  }
}

TEST_F(InputRequestsTest, UserInputDuringAnInjectionIsHeldBackAndTheBinaryHearsOfIt) {
  make_perch("ep-cap");
  auto c = client();
  auto id = spawn_echo(c, "ep-cap", "slow");
  set_idle("ep-cap", true);
  ASSERT_TRUE(inject_msg(c, "ep-cap", "injected").delivered);
  // The binary pauses 400 ms before its enter; this input lands in between.
  ASSERT_TRUE(eventually([&] { return test::slurp(log_).find("\"type\":\"event\"") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(send<wire::msg::InputReq>(c, input_payload(id, "typed\n")));
  std::string text;
  ASSERT_TRUE(output_until(c, text, "got:typed")) << text;
  auto inj = text.find("injected\r\n");
  ASSERT_NE(inj, std::string::npos) << text;
  EXPECT_LT(inj, text.find("got:typed")) << text;
  EXPECT_EQ(text.find("injectedtyped"), std::string::npos) << text;
  EXPECT_NE(test::slurp(log_).find("{\"type\":\"input\"}"), std::string::npos);
}

TEST_F(InputRequestsTest, NonUtf8MessagesReachTheBinaryUnchanged) {
  make_perch("ep-raw");
  auto c = client();
  spawn_echo(c, "ep-raw", "nocommit");
  set_idle("ep-raw", true);
  ASSERT_TRUE(inject_msg(c, "ep-raw", "a\xff\xfe" "b").delivered);
  ASSERT_TRUE(eventually([&] { return test::slurp(log_).find("\"envelope\":\"a\xff\xfe" "b\"") != std::string::npos; }));
}

TEST_F(InputRequestsTest, FaultedBinaryIsRebuiltWithinItsBudget) {
  make_perch("ep-fault");
  auto c = client();
  auto id = spawn_echo(c, "ep-fault", "die");
  set_idle("ep-fault", true);
  ::testing::internal::CaptureStderr();
  auto wait_fault = [&] { return eventually([&] { auto h = handle_of(id); return h && h->faulted->load(); }); };

  ASSERT_TRUE(inject_msg(c, "ep-fault", "m0").delivered);
  ASSERT_TRUE(wait_fault());
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto before = handle_of(id);
    auto r = inject_msg(c, "ep-fault", "m" + std::to_string(attempt));
    EXPECT_TRUE(r.delivered) << attempt;
    EXPECT_NE(handle_of(id), before);
    ASSERT_TRUE(wait_fault());
  }
  auto r = inject_msg(c, "ep-fault", "m4");
  EXPECT_FALSE(r.delivered);
  EXPECT_FALSE(r.spool_deferred);
  std::string err = ::testing::internal::GetCapturedStderr();
  for (int n = 1; n <= 3; ++n)
    EXPECT_NE(err.find("TRANSLATION_RESPAWN:ep-fault: rebuilt faulted binary (attempt " + std::to_string(n) + "/3)"),
              std::string::npos)
        << err;
  EXPECT_NE(err.find("TRANSLATION_RESPAWN_GIVEUP:ep-fault: respawn budget (3) exhausted — binary stays faulted"),
            std::string::npos);
  // Every handed-over message came back to the spool when its binary died.
  auto rows = spooled("ep-fault");
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
  auto info = store::info_json::read(store::perch::endpoint_dir("ep-fault"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->translation_fault, "binary stdout disconnected");
}

TEST_F(InputRequestsTest, ZeroRespawnBudgetNeverRebuilds) {
  ScopedEnv budget("QEL_TRANSLATE_RESPAWN_BUDGET", "0");
  make_perch("ep-zero");
  auto c = client();
  auto id = spawn_echo(c, "ep-zero", "die");
  set_idle("ep-zero", true);
  ASSERT_TRUE(inject_msg(c, "ep-zero", "m0").delivered);
  ASSERT_TRUE(eventually([&] { auto h = handle_of(id); return h && h->faulted->load(); }));
  auto before = handle_of(id);
  auto r = inject_msg(c, "ep-zero", "m1");
  EXPECT_FALSE(r.delivered);
  EXPECT_EQ(handle_of(id), before);
}

}  // namespace
