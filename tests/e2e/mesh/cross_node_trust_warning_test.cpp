// A message that only an access rule let in from another node carries the TRUST
// WARNING with it, once per session of the target; a sender the target holds a note
// about, or one admitted without a rule, carries none.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "brain/ops/message_send.hpp"
#include "e2e/mesh/mesh_daemons.hpp"
#include "live/link.hpp"
#include "proto/event.hpp"
#include "proto/text.hpp"
#include "store/context/monic_records.hpp"
#include "store/db/spool.hpp"
#include "store/access/access.hpp"
#include "store/trust/trust_warn.hpp"
#include "support/env.hpp"

namespace {

using namespace std::chrono_literals;
using qel::brain::ops::SendResult;
using qel::e2e::MeshPair;
using qel::e2e::qel_options;
using qel::e2e::run_child;
using qel::e2e::session_vars;
namespace fs = std::filesystem;
namespace trustwarn = qel::store::trustwarn;

class CrossNodeTrustWarning : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(n_.a.home.has_parent_path());
    std::string why;
    ASSERT_TRUE(n_.start(&why)) << why;
    auto d = n_.dial_b_from_a(10s, &why);
    ASSERT_TRUE(d) << why;
    dialled_.emplace(std::move(*d));
  }

  // A perch on B whose info.json records `session` (none: an empty session_id).
  void perch(const std::string& id, std::optional<std::string> session) const {
    auto dir = n_.b.endpoint_dir(id);
    fs::create_directories(dir);
    std::ofstream(dir / "info.json") << "{\"id\":\"" << id << "\",\"started\":\"1\",\"pid\":" << ::getpid()
                                     << ",\"session_id\":\"" << session.value_or("")
                                     << "\",\"state\":\"running\",\"status\":\"online\"}";
    std::ofstream(dir / "ready");
  }

  // B admits node A on MSG to each of `endpoints` by a rule about the node.
  void allow_a_on_b(const std::vector<std::string>& endpoints) const {
    qel::test::EnvGuard env;
    env.set("QEL_HOME", n_.b.home.string());
    qel::store::AccessStore s;
    for (const auto& e : endpoints) {
      qel::store::EndpointAcl acl;
      acl.endpoint = e;
      qel::store::AccessRule rule;
      rule.subject = qel::store::Subject::Node{n_.a.id};
      rule.surfaces = {"MSG"};
      rule.decision = qel::store::RuleDecision::Allow;
      acl.rules.push_back(rule);
      s.endpoints.push_back(acl);
    }
    ASSERT_TRUE(qel::store::access::save_store(s));
  }

  // Sends one message to `target` on B and returns the warning its spooled copy carries.
  std::optional<std::string> send(const std::string& target, const std::string& body,
                                  std::optional<std::string> proven = std::nullopt) {
    qel::brain::ops::Peer peer{dialled_->conn_id, n_.b.id};
    qel::wire::WanMessage m{target, "alpha", body, "op-" + target + "-" + std::to_string(++op_), proven,
                            std::nullopt};
    auto r = qel::brain::ops::send_message_remote(dialled_->conn, peer, m);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    if (!r) return std::nullopt;
    EXPECT_EQ(r->result, SendResult::Spooled) << r->outcome << "\n" << n_.b.log();
    auto rows = qel::store::spool::list_undelivered(n_.b.endpoint_dir(target));
    EXPECT_TRUE(rows) << n_.b.log();
    if (!rows) return std::nullopt;
    for (const auto& row : *rows) {
      // Without a warning the text is stored as it came.
      if (row.body == body) return std::nullopt;
      if (row.body.find(">" + body + "</EVENT>") == std::string::npos) continue;
      auto e = qel::proto::event::parse_event(row.body);
      EXPECT_TRUE(e) << row.body;
      if (!e) return std::nullopt;
      auto w = qel::proto::event::attr(*e, "trust-warning");
      if (!w) return std::nullopt;
      return std::string(*w);
    }
    ADD_FAILURE() << body << " not spooled on " << target;
    return std::nullopt;
  }

  MeshPair n_;
  std::optional<qel::e2e::Dialled> dialled_;
  int op_ = 0;
};

TEST_F(CrossNodeTrustWarning, ARuleAdmittedNodeIsWarnedAboutOncePerSession) {
  perch("kappa", "sess-1");
  perch("omega", "sess-9");  // admitted by the node's default, not a rule
  allow_a_on_b({"kappa"});
  const auto expected = trustwarn::warning_text(trustwarn::WarnSender::unproven(n_.a.id), std::nullopt);

  auto first = send("kappa", "first words");
  ASSERT_TRUE(first) << n_.b.log();
  EXPECT_EQ(*first, expected);
  EXPECT_TRUE(fs::exists(n_.b.home / "sessions" / "sess-1" / "trust-warned" / ("node-" + n_.a.id)));
  EXPECT_EQ(send("kappa", "second words"), std::nullopt);

  // A new session of the endpoint has heard no warning yet.
  perch("kappa", "sess-2");
  EXPECT_EQ(send("kappa", "third words"), expected);
  EXPECT_EQ(send("kappa", "fourth words"), std::nullopt);

  EXPECT_EQ(send("omega", "not by a rule"), std::nullopt);

  // The live road carries it the same way, and it counts for the session.
  perch("kappa", "sess-3");
  std::optional<qel::live::Frame> got;
  {
    qel::test::EnvGuard env;
    env.set("QEL_HOME", n_.b.home.string());
    auto l = qel::live::bind_perch_listener("kappa", 15000);
    ASSERT_TRUE(l) << l.error();
    std::thread serve([&] { got = qel::live::serve_perch(*l); });
    qel::brain::ops::Peer peer{dialled_->conn_id, n_.b.id};
    auto r = qel::brain::ops::send_message_remote(
        dialled_->conn, peer, qel::wire::WanMessage{"kappa", "alpha", "live words", "op-live", std::nullopt, std::nullopt});
    serve.join();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->result, SendResult::Delivered) << r->outcome << "\n" << n_.b.log();
  }
  ASSERT_TRUE(got) << n_.b.log();
  auto e = qel::proto::event::parse_event(got->body);
  ASSERT_TRUE(e) << got->body;
  EXPECT_EQ(qel::proto::event::attr(*e, "trust-warning"), std::optional<std::string_view>(expected));
  EXPECT_EQ(send("kappa", "after the live one"), std::nullopt);
}

TEST_F(CrossNodeTrustWarning, ANoteAboutTheProvenSenderEndsTheWarningAndTheOverrideIsUsed) {
  // No recorded session: nowhere to remember, so every message is warned about.
  perch("lambda", std::nullopt);
  allow_a_on_b({"lambda"});
  {
    qel::test::EnvGuard env;
    env.set("QEL_HOME", n_.b.home.string());
    ASSERT_TRUE(trustwarn::set_override("lambda", "Ask the operator first."));
  }
  const auto expected = trustwarn::warning_text(trustwarn::WarnSender::proven("alpha"), "Ask the operator first.");
  EXPECT_EQ(send("lambda", "one", "alpha"), expected);
  EXPECT_EQ(send("lambda", "two", "alpha"), expected);

  qel::store::Monic note;
  note.id = "alpha";
  note.triggers = {{qel::store::TriggerKind::Sender, "ALPHA", false}};
  note.text = "a build bot of ours";
  fs::create_directories(n_.b.home / "tracked" / "agents" / "lambda" / "monics");
  std::ofstream(n_.b.home / "tracked" / "agents" / "lambda" / "monics" / "alpha") << qel::store::monic_document(note);
  EXPECT_EQ(send("lambda", "three", "alpha"), std::nullopt);
  // The note is about alpha only: another proven sender is still a stranger.
  EXPECT_EQ(send("lambda", "four", "zeta"),
            trustwarn::warning_text(trustwarn::WarnSender::proven("zeta"), "Ask the operator first."));
}

// The warning stored with a message is still on it when the endpoint's session takes
// the message: by an api poll, and by `qel ready`, which reads the spool's backlog.
TEST_F(CrossNodeTrustWarning, TheWarningSurvivesTheRoadsThatReadTheSpool) {
  auto warning_in = [](const std::string& out) -> std::optional<std::string> {
    auto e = qel::proto::event::parse_event(qel::proto::text::trim(out));
    if (!e) return std::nullopt;
    auto w = qel::proto::event::attr(*e, "trust-warning");
    return w ? std::optional<std::string>(std::string(*w)) : std::nullopt;
  };
  const auto expected = trustwarn::warning_text(trustwarn::WarnSender::unproven(n_.a.id), std::nullopt);
  perch("mu", "sess-mu");
  allow_a_on_b({"mu", "nu"});
  ASSERT_EQ(send("mu", "polled words"), expected);
  auto polled = qel::e2e::run_child(
      qel::e2e::qel_options({"api", "poll", "mu", "--session-id", "sess-mu"}, n_.b.env(), qel::e2e::session_vars()),
      {std::nullopt, true, true}, 60s);
  EXPECT_EQ(polled.code, 0) << polled.err;
  EXPECT_NE(polled.out.find(">polled words</EVENT>"), std::string::npos) << polled.out;
  EXPECT_EQ(warning_in(polled.out), expected) << polled.out;

  // A perch no live process owns, so `qel ready` takes it over.
  perch("nu", "sess-nu");
  {
    std::ofstream(n_.b.endpoint_dir("nu") / "info.json")
        << R"({"id":"nu","started":"1","pid":0,"session_id":"sess-nu","state":"running","status":"offline"})";
  }
  ASSERT_EQ(send("nu", "ready words"), expected);
  auto ready = qel::e2e::run_child(qel::e2e::qel_options({"ready", "nu", "--once"}, n_.b.env(), qel::e2e::session_vars()),
                                   {std::nullopt, true, true}, 60s);
  EXPECT_EQ(ready.code, 0) << ready.err;
  const auto at = ready.out.find("<EVENT");
  ASSERT_NE(at, std::string::npos) << ready.out << ready.err;
  EXPECT_NE(ready.out.find(">ready words</EVENT>"), std::string::npos) << ready.out;
  EXPECT_EQ(warning_in(ready.out.substr(at)), expected) << ready.out;
}

}  // namespace
