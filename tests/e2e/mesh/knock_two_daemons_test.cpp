// Knocks across two real daemons: a knock from A lands in the inbox on B; B's answer
// writes the rules there and goes back to A, which opens the side its knocker armed.
// Reach follows the rules at once, on the surfaces granted and no others.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/mesh/pump_nodes.hpp"
#include "platform/host.hpp"
#include "proto/text.hpp"
#include "proto/event.hpp"
#include "store/db/notif_store.hpp"
#include "store/db/spool.hpp"
#include "store/knock/knock_records.hpp"
#include "store/trust/trust_warn.hpp"

namespace {
namespace knock_two_daemons_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
using qel::e2e::Ran;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

class KnockAcross : public qel::e2e::TwoNodes {
 protected:
  void SetUp() override {
    qel::e2e::TwoNodes::SetUp();
    ASSERT_NO_FATAL_FAILURE(pair_up());
    ASSERT_EQ(qel_on(b_, {"endpoint", "create", "beta"}).code, 0);
    ASSERT_TRUE(a_lists("beta")) << a_.log() << "\n" << b_.log();
    at_ = "beta@" + b_.id.substr(0, 12);
    const auto label = qel::platform::host::machine_label();
    ASSERT_TRUE(label);
    named_ = "beta@" + std::string(qel::proto::text::trim(*label)) + " (" + b_.id.substr(0, 8) + "\u2026)";
    // beta admits nobody until a rule says otherwise.
    with_home(b_, [&] {
      auto r = qel::store::access::modify([](qel::store::AccessStore& s) -> qel::Result<bool, std::string> {
        qel::store::access::acl_entry(s, "beta").modes.all = qel::store::Mode::Closed;
        return true;
      });
      ASSERT_TRUE(r) << r.error().text;
    });
  }

  template <class F>
  void with_home(const Node& n, F&& f) {
    qel::test::EnvGuard home;
    home.set("QEL_HOME", n.home.string());
    f();
  }

  qel::store::KnockStore knocks_on(const Node& n) {
    qel::store::KnockStore s;
    with_home(n, [&] { s = qel::store::knock::load_store().value_or(qel::store::KnockStore{}); });
    return s;
  }
  qel::store::AccessStore access_on(const Node& n) {
    qel::store::AccessStore s;
    with_home(n, [&] { s = qel::store::access::load_store().value(); });
    return s;
  }

  Ran send_to_beta(const std::string& text) {
    return qel::e2e::run_child(qel::e2e::qel_options({"send", at_}, a_.env(), qel::e2e::session_vars()),
                               {text, true, true}, 60s);
  }
  Ran wake_beta() { return qel_on(a_, {"endpoint", "wake", at_}); }

  std::string waiting_on_b() {
    auto r = qel_on(b_, {"knock", "list", "--for", "beta", "--json"});
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (!j.is_array() || j.size() != 1) return {};
    return j[0].value("id", "");
  }

  std::string logs() { return "\nA:\n" + a_.log() + "\nB:\n" + b_.log(); }

  std::string at_;
  // How a verdict names beta: by its node's label, with the short key beside it, as
  // both daemons of this test share the machine's label.
  std::string named_;
};

TEST_F(KnockAcross, AnApprovedKnockOpensTheGrantedSurfacesAndNoOthers) {
  auto before = send_to_beta("may I?\n");
  EXPECT_NE(before.code, 0);
  EXPECT_TRUE(has(before.err, "WAN_REFUSED:" + named_)) << before.err << logs();

  auto k = qel_on(a_, {"knock", at_, "--send-receive"});
  ASSERT_EQ(k.code, 0) << k.out << k.err << logs();
  // The knocker by its node's name, as the listings give it, never its whole key.
  EXPECT_TRUE(has(k.out, "(" + b_.id.substr(0, 8) + "…)\n  asking for: MSG\n  as: ")) << k.out;
  EXPECT_TRUE(has(k.out, a_.id.substr(0, 8) + "…") && !has(k.out, a_.id)) << k.out;
  EXPECT_TRUE(has(k.out, "\n      = the humans on this machine (not its agents)\n")) << k.out;
  EXPECT_TRUE(has(k.out, "knocked on " + at_ + " at ")) << k.out;
  EXPECT_TRUE(has(k.out, "It is waiting in their inbox on ")) << k.out;
  const auto outbound = knocks_on(a_);
  ASSERT_EQ(outbound.knocks.size(), 1u);
  EXPECT_TRUE(outbound.knocks[0].outbound);
  EXPECT_EQ(outbound.knocks[0].target_node, b_.id);

  // On B it waits in beta's inbox, stamped with the node that really sent it.
  auto list = qel_on(b_, {"knock", "list", "--for", "beta"});
  EXPECT_TRUE(has(list.out, "waiting for beta:\n  " + outbound.knocks[0].id + "  ")) << list.out << logs();
  EXPECT_TRUE(has(list.out, a_.id.substr(0, 8) + "…") && !has(list.out, a_.id)) << list.out;
  EXPECT_TRUE(has(list.out, " wants MSG  (expires in 23h, offers send-receive)\n")) << list.out;
  const auto inbox = knocks_on(b_);
  ASSERT_EQ(inbox.knocks.size(), 1u);
  EXPECT_EQ(inbox.knocks[0].knocker_node, a_.id);
  EXPECT_FALSE(inbox.knocks[0].outbound);

  auto ok = qel_on(b_, {"knock", "approve", outbound.knocks[0].id, "--approve-requested"});
  EXPECT_EQ(ok.code, 0) << ok.out << ok.err << logs();
  EXPECT_TRUE(has(ok.out, "approved — granted MSG\n")) << ok.out;
  EXPECT_FALSE(has(ok.err, "ANSWER_RECEIPT_UNDELIVERED")) << ok.err;
  const auto rules = access_on(b_);
  const auto* beta = qel::store::access::find_acl(rules, "beta");
  ASSERT_TRUE(beta);
  ASSERT_EQ(beta->rules.size(), 1u);
  EXPECT_EQ(beta->rules[0].subject, qel::store::Subject{qel::store::Subject::Node{a_.id}});
  EXPECT_EQ(beta->rules[0].origin, qel::store::RuleOrigin::User);
  EXPECT_EQ(beta->rules[0].surfaces, std::vector<std::string>{"MSG"});

  auto after = send_to_beta("thanks\n");
  EXPECT_EQ(after.code, 0) << after.err << logs();
  EXPECT_TRUE(has(after.err, "SENT(WAN):" + named_)) << after.err;
  // WAKE was not asked for, so it stays shut.
  auto wake = wake_beta();
  EXPECT_EQ(wake.code, 1) << wake.err;
  EXPECT_TRUE(has(wake.err, "WOKE_REFUSED:" + at_)) << wake.err;
  EXPECT_EQ(knocks_on(b_).knocks.at(0).state, qel::store::KnockState::Approved);
}

TEST_F(KnockAcross, SendReceiveOpensTheKnockersSideWhenTheAnswerComesBack) {
  ASSERT_EQ(qel_on(a_, {"endpoint", "create", "alpha"}).code, 0);
  auto k = qel_on(a_, {"knock", "send", at_, "--for", "alpha", "--send-receive"});
  ASSERT_EQ(k.code, 0) << k.err << logs();
  const auto id = waiting_on_b();
  ASSERT_FALSE(id.empty()) << logs();

  auto ok = qel_on(b_, {"knock", "approve", id, "--approve-requested"});
  EXPECT_EQ(ok.code, 0) << ok.err << logs();
  EXPECT_TRUE(has(ok.out,
                  "reach is TWO-way — alpha had pre-authorized the reverse when they knocked, and their node "
                  "has now opened it."))
      << ok.out << ok.err << logs();
  // B: alpha may reach beta; A: beta may reach alpha, and the arming is spent.
  const auto on_b = access_on(b_);
  EXPECT_EQ(qel::store::access::find_acl(on_b, "beta")->rules.at(0).subject,
            qel::store::Subject{qel::store::Subject::SenderEndpoint{"alpha"}});
  const auto on_a = access_on(a_);
  const auto* alpha = qel::store::access::find_acl(on_a, "alpha");
  ASSERT_TRUE(alpha) << logs();
  EXPECT_EQ(alpha->rules.at(0).subject, qel::store::Subject{qel::store::Subject::SenderEndpoint{"beta"}});
  EXPECT_EQ(alpha->rules.at(0).provenance, qel::store::RuleProvenance::KnockApprove);
  EXPECT_TRUE(knocks_on(a_).pre_auths.at(0).consumed);

  // On A the knocker is told by a notice that a repeat of the same answer would replace.
  auto db = qel::store::notif_store::open_db_at(a_.home / "identity" / "notifs.db");
  ASSERT_TRUE(db);
  auto rows = qel::store::notif_store::list_all(*db, "ops");
  ASSERT_TRUE(rows);
  bool told = false;
  for (const auto& r : *rows)
    told = told || (r.kind == "knock" && r.to_id == "alpha" && r.from_id == "beta" &&
                    r.body == "beta approved your knock — your side opened to them as you asked" &&
                    r.coalesce_key == "qel-core:knock-answered:" + id);
  EXPECT_TRUE(told) << rows->size() << logs();
}

TEST_F(KnockAcross, ADeniedKnockGrantsNothingAndTellsNobody) {
  ASSERT_EQ(qel_on(a_, {"knock", at_, "--send-only"}).code, 0) << logs();
  const auto id = waiting_on_b();
  ASSERT_FALSE(id.empty()) << logs();
  auto no = qel_on(b_, {"knock", "deny", id});
  EXPECT_EQ(no.code, 0) << no.err;
  EXPECT_EQ(no.out, "denied " + id + " — nothing was granted, and they are not told.\n");
  EXPECT_EQ(knocks_on(b_).knocks.at(0).state, qel::store::KnockState::Denied);
  EXPECT_TRUE(qel::store::access::find_acl(access_on(b_), "beta")->rules.empty());
  EXPECT_EQ(knocks_on(a_).knocks.at(0).state, qel::store::KnockState::Pending);
  EXPECT_NE(send_to_beta("still?\n").code, 0);
  EXPECT_TRUE(has(qel_on(b_, {"knock", "list", "--for", "beta"}).out, "nothing waiting for beta."));
}

TEST_F(KnockAcross, ANodeOverItsHourlyLimitIsRefusedThereAndAnExpiredKnockCannotBeAnswered) {
  // B has heard ten knocks from A in the last hour.
  with_home(b_, [&] {
    qel::store::KnockStore s;
    for (int i = 0; i < 10; ++i) s.arrivals.push_back({a_.id, qel::platform::clock::now_ms()});
    ASSERT_TRUE(qel::store::knock::save_store(s));
  });
  auto limited = qel_on(a_, {"knock", at_, "--send-only"});
  EXPECT_EQ(limited.code, 1);
  EXPECT_TRUE(has(limited.err, "KNOCK_RATE_LIMITED: ")) << limited.err;
  EXPECT_TRUE(has(limited.err, "(" + b_.id.substr(0, 8) +
                                   "…) is refusing knocks from this machine right now — nothing was recorded there"))
      << limited.err << logs();
  EXPECT_TRUE(knocks_on(a_).knocks.empty());
  EXPECT_TRUE(knocks_on(b_).knocks.empty());

  // An hour later the same machine is heard again; a day later its knock has lapsed.
  with_home(b_, [&] {
    auto s = qel::store::knock::load_store().value();
    for (auto& r : s.arrivals) r.ts_ms -= qel::store::arrival_window_ms;
    ASSERT_TRUE(qel::store::knock::save_store(s));
  });
  ASSERT_EQ(qel_on(a_, {"knock", at_, "--send-only"}).code, 0) << logs();
  const auto id = waiting_on_b();
  ASSERT_FALSE(id.empty());
  with_home(b_, [&] {
    auto s = qel::store::knock::load_store().value();
    s.knocks.at(0).expires_ms = qel::platform::clock::now_ms() - 60'000;
    ASSERT_TRUE(qel::store::knock::save_store(s));
  });
  EXPECT_TRUE(has(qel_on(b_, {"knock", "list", "--for", "beta"}).out, "nothing waiting for beta."));
  auto late = qel_on(b_, {"knock", "approve", id, "--approve-requested"});
  EXPECT_EQ(late.code, 1);
  EXPECT_TRUE(has(late.err, "KNOCK_NOT_ANSWERABLE: " + id)) << late.err;
  EXPECT_NE(send_to_beta("too late\n").code, 0);
}

}  // namespace knock_two_daemons_test
}  // namespace

namespace {
namespace knock_two_daemons_test {

TEST_F(KnockAcross, AnApprovalThatGrantsNothingStillAnswersAndDisarmsTheKnockersSide) {
  ASSERT_EQ(qel_on(a_, {"endpoint", "create", "alpha"}).code, 0);
  ASSERT_EQ(qel_on(a_, {"knock", at_, "--for", "alpha", "--surfaces", "WEB", "--send-receive"}).code, 0) << logs();
  const auto id = waiting_on_b();
  ASSERT_FALSE(id.empty()) << logs();
  ASSERT_EQ(knocks_on(a_).pre_auths.size(), 1u);

  // From beta's own seat a whole-machine grant needs --admit-node, so nothing is granted.
  auto env = b_.env();
  env["QEL_AGENT_ID"] = "beta";
  auto remove = qel::e2e::session_vars();
  std::erase(remove, std::string("QEL_AGENT_ID"));
  auto none = qel::e2e::run_child(qel::e2e::qel_options({"knock", "approve", id, "--approve-requested"}, env, remove),
                                  {std::nullopt, true, true}, 60s);
  EXPECT_EQ(none.code, 1) << none.err << logs();
  EXPECT_TRUE(has(none.out, "not approved — WEB stays pending, which only an approval carrying --admit-node can "
                            "answer\n  why: this grant admits every endpoint on " +
                                a_.id))
      << none.out;
  EXPECT_FALSE(has(none.out, "reach is now")) << none.out;
  EXPECT_FALSE(has(none.err, "ANSWER_RECEIPT_UNDELIVERED")) << none.err;
  EXPECT_EQ(knocks_on(b_).knocks.at(0).state, qel::store::KnockState::Pending);
  EXPECT_TRUE(qel::store::access::find_acl(access_on(b_), "beta")->rules.empty());
  // The receipt said nothing was granted: A's armed reverse is gone, nothing opened.
  EXPECT_TRUE(knocks_on(a_).pre_auths.empty()) << logs();
  EXPECT_EQ(qel::store::access::find_acl(access_on(a_), "alpha"), nullptr);
}

}  // namespace knock_two_daemons_test
}  // namespace

namespace {
namespace knock_two_daemons_test {

// What B's approval says about reach is said once, after A's answer is known, and
// agrees with what A opened; the knocker is told on A, never on B; a machine's humans
// are named by the machine's label and short key.
TEST_F(KnockAcross, TheApprovalSaysOnceWhichWayReachRunsAndTheKnockerIsToldOnItsOwnMachine) {
  ASSERT_EQ(qel_on(a_, {"endpoint", "create", "alpha"}).code, 0);
  const std::string a_short = a_.id.substr(0, 8) + "\u2026";
  struct Case {
    std::string what;
    std::vector<std::string> knock;
    std::string reach;           // the one reach line
    std::string reverse;         // the line after it, or empty
  };
  const Case cases[] = {
      {"an endpoint's send-receive", {"--for", "alpha", "--send-receive"},
       "reach is TWO-way \u2014 alpha had pre-authorized the reverse when they knocked, and their node has now "
       "opened it.\n",
       ""},
      {"an endpoint's send-only", {"--for", "alpha", "--send-only"},
       "reach is now ONE-directional: alpha can reach beta, not the other way.\n",
       "  to open the reverse: qel knock send alpha@" + a_.id.substr(0, 12) + " --for beta --surfaces MSG --send-only\n"},
      {"the humans' send-receive", {"--send-receive"},
       " had pre-authorized the reverse when they knocked, and their node has now opened it.\n", ""},
      {"the humans' send-only", {"--send-only"}, " can reach beta, not the other way.\n", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"knock", at_};
    args.insert(args.end(), c.knock.begin(), c.knock.end());
    ASSERT_EQ(qel_on(a_, args).code, 0) << c.what << logs();
    const auto id = waiting_on_b();
    ASSERT_FALSE(id.empty()) << c.what << logs();
    auto ok = qel_on(b_, {"knock", "approve", id, "--approve-requested"});
    EXPECT_EQ(ok.code, 0) << c.what << ok.err << logs();
    EXPECT_FALSE(has(ok.err, "ANSWER_RECEIPT_UNDELIVERED")) << c.what << ok.err;
    const auto at = ok.out.find("reach is ");
    ASSERT_NE(at, std::string::npos) << c.what << ok.out;
    EXPECT_EQ(ok.out.find("reach is ", at + 1), std::string::npos) << c.what << ok.out;
    const auto reach_end = ok.out.find('\n', at) + 1;
    const std::string reach = ok.out.substr(at, reach_end - at);
    EXPECT_TRUE(reach.ends_with(c.reach)) << c.what << reach;
    EXPECT_EQ(ok.out.substr(reach_end), c.reverse) << c.what << ok.out;
    if (c.knock.front() != "--for") {
      EXPECT_TRUE(has(reach, a_short)) << c.what << reach;
      EXPECT_FALSE(has(reach, a_.id)) << c.what << reach;
    }
    with_home(b_, [&] {
      auto s = qel::store::knock::load_store().value();
      for (auto& k : s.knocks) k.state = qel::store::KnockState::Denied;
      ASSERT_TRUE(qel::store::knock::save_store(s));
    });
  }

  // B holds no notice for the knockers: they are told on A.
  auto b_db = qel::store::notif_store::open_db_at(b_.home / "identity" / "notifs.db");
  ASSERT_TRUE(b_db);
  auto b_rows = qel::store::notif_store::list_all(*b_db, "ops");
  ASSERT_TRUE(b_rows);
  for (const auto& r : *b_rows) EXPECT_NE(r.kind, "knock") << r.to_id.value_or("") << ": " << r.body;
  auto a_db = qel::store::notif_store::open_db_at(a_.home / "identity" / "notifs.db");
  ASSERT_TRUE(a_db);
  auto a_rows = qel::store::notif_store::list_all(*a_db, "ops");
  ASSERT_TRUE(a_rows);
  std::size_t told = 0;
  for (const auto& r : *a_rows) told += r.kind == "knock" && r.from_id == "beta" ? 1u : 0u;
  EXPECT_GE(told, 1u) << logs();

  // The reverse A's humans armed is shown on A under A's label and short key.
  auto roster = qel_on(a_, {"endpoint", "access"});
  EXPECT_TRUE(has(roster.out, "access entities ruled for the humans on ")) << roster.out;
  EXPECT_TRUE(has(roster.out, a_short + "):\n") || has(roster.out, " " + a_short + ":\n")) << roster.out;
  EXPECT_FALSE(has(roster.out, "'" + a_.id + "'")) << roster.out;
}

}  // namespace knock_two_daemons_test
}  // namespace

namespace {
namespace knock_two_daemons_test {

// The trust warning is about a sender nobody here decided anything about: one a hand
// rule lets in carries it, one whose knock beta's owner approved carries none, on the
// first message after the approval or any later one.
TEST_F(KnockAcross, NoMessageAfterAnApprovedKnockCarriesTheTrustWarning) {
  // The warning the spooled copy of `text` carries on beta, or none; a warning can
  // only ride inside the message here (no gateway sends), never ahead of it.
  auto warning_on_beta = [&](const std::string& text) -> std::optional<std::string> {
    auto rows = qel::store::spool::list_undelivered(b_.endpoint_dir("beta"));
    EXPECT_TRUE(rows) << logs();
    std::optional<std::string> found;
    bool seen = false;
    for (const auto& row : rows ? *rows : std::vector<qel::store::spool::WaitingMessage>{}) {
      EXPECT_NE(row.from_id, "qel-access") << row.body;
      if (!has(row.body, ">" + text + "</EVENT>")) continue;
      seen = true;
      if (auto e = qel::proto::event::parse_event(row.body))
        if (auto w = qel::proto::event::attr(*e, "trust-warning")) found = std::string(*w);
    }
    EXPECT_TRUE(seen) << text << " is not spooled on beta" << logs();
    return found;
  };
  const auto stranger = qel::store::trustwarn::warning_text(qel::store::trustwarn::WarnSender::unproven(a_.id),
                                                             std::nullopt);

  // No decision: a rule written by hand lets A's machine in.
  with_home(b_, [&] {
    auto r = qel::store::access::modify([&](qel::store::AccessStore& s) -> qel::Result<bool, std::string> {
      qel::store::AccessRule rule;
      rule.subject = qel::store::Subject::Node{a_.id};
      rule.surfaces = {"MSG"};
      qel::store::access::acl_entry(s, "beta").rules.push_back(rule);
      return true;
    });
    ASSERT_TRUE(r) << r.error().text;
  });
  auto ruled = send_to_beta("by a hand rule\n");
  ASSERT_EQ(ruled.code, 0) << ruled.err << logs();
  EXPECT_EQ(warning_on_beta("by a hand rule"), stranger);
  with_home(b_, [&] {
    auto r = qel::store::access::modify([](qel::store::AccessStore& s) -> qel::Result<bool, std::string> {
      qel::store::access::acl_entry(s, "beta").rules.clear();
      return true;
    });
    ASSERT_TRUE(r) << r.error().text;
  });

  ASSERT_EQ(qel_on(a_, {"knock", at_, "--send-only"}).code, 0) << logs();
  const auto id = waiting_on_b();
  ASSERT_FALSE(id.empty()) << logs();
  auto ok = qel_on(b_, {"knock", "approve", id, "--approve-requested"});
  ASSERT_EQ(ok.code, 0) << ok.out << ok.err << logs();
  for (const std::string text : {"first after the approval", "second after it", "third after it"}) {
    auto sent = send_to_beta(text + "\n");
    ASSERT_EQ(sent.code, 0) << text << sent.err << logs();
    EXPECT_EQ(warning_on_beta(text), std::nullopt) << text;
  }

  // An endpoint's knock approved without a note: its proven messages carry none either.
  with_home(b_, [&] {
    auto s = qel::store::knock::load_store().value();
    for (auto& k : s.knocks) k.state = qel::store::KnockState::Denied;
    ASSERT_TRUE(qel::store::knock::save_store(s));
  });
  ASSERT_EQ(qel_on(a_, {"endpoint", "create", "alpha"}).code, 0) << logs();
  ASSERT_EQ(qel_on(a_, {"knock", at_, "--for", "alpha", "--send-only"}).code, 0) << logs();
  const auto alpha_knock = waiting_on_b();
  ASSERT_FALSE(alpha_knock.empty()) << logs();
  ASSERT_EQ(qel_on(b_, {"knock", "approve", alpha_knock, "--approve-requested"}).code, 0) << logs();
  auto env = a_.env();
  env["QEL_AGENT_ID"] = "alpha";
  auto remove = qel::e2e::session_vars();
  std::erase(remove, std::string("QEL_AGENT_ID"));
  for (const std::string text : {"alpha's first", "alpha's second"}) {
    auto sent = qel::e2e::run_child(qel::e2e::qel_options({"send", at_}, env, remove), {text + "\n", true, true}, 60s);
    ASSERT_EQ(sent.code, 0) << text << sent.err << logs();
    EXPECT_EQ(warning_on_beta(text), std::nullopt) << text;
  }
  auto rows = qel::store::spool::list_undelivered(b_.endpoint_dir("beta"));
  ASSERT_TRUE(rows);
  bool from_alpha = false;
  for (const auto& row : *rows) from_alpha = from_alpha || (has(row.from_id, "alpha") && has(row.body, "alpha's first"));
  EXPECT_TRUE(from_alpha) << "the message did not come as alpha's" << logs();
}

}  // namespace knock_two_daemons_test
}  // namespace
