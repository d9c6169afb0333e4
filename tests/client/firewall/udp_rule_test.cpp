#include "client/firewall/udp_rule.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "client/firewall/bootstrap.hpp"
#include "client/firewall/firewall_netns.hpp"
#include "client/firewall/nft.hpp"
#include "support/env.hpp"
#include "support/wait.hpp"

namespace qel::client {
namespace {

using store::InboundVerdict;
namespace io = firewall::install_outcome;

// A ruleset document as `nft -j list ruleset` prints it, from its objects.
std::string ruleset(const std::string& objects) {
  return R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}})" +
         (objects.empty() ? std::string() : ", " + objects) + "]}";
}
const std::string kDropInput =
    R"({"table": {"family": "inet", "name": "fw", "handle": 1}}, )"
    R"({"chain": {"family": "inet", "table": "fw", "name": "input", "handle": 1, "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}})";
std::string qel_rule(const std::string& match) {
  return R"({"rule": {"family": "inet", "table": "qel-core", "chain": "inbound-udp", "handle": 3, "comment": "qel-core inbound UDP", "expr": [)" +
         match + R"({"accept": null}]}})";
}
std::string udp_port(int port) {
  return R"({"match": {"op": "==", "left": {"payload": {"protocol": "udp", "field": "dport"}}, "right": )" +
         std::to_string(port) + "}}, ";
}

TEST(Firewall, UdpVerdictsReadFromTheRuleset) {
  auto blocked = [](const std::string& table, const std::string& chain, const std::string& where) {
    return InboundVerdict{InboundVerdict::Blocked{"nftables (table " + table + ", chain " + chain + ", " + where + ")",
                                                  "nft insert rule " + table + " " + chain +
                                                      " udp dport 4433 accept   # run elevated"}};
  };
  struct Case {
    const char* what;
    std::optional<std::string> listing;
    InboundVerdict want;  // for unknown, only the tag: its reason must say something
  };
  const Case cases[] = {
      {"nft unavailable", std::nullopt, InboundVerdict::Unknown{}},
      {"unreadable output", std::string("not json"), InboundVerdict::Unknown{}},
      {"no ruleset: nothing blocks", ruleset(""), InboundVerdict::Ok{}},
      {"input filtered, no rule", ruleset(kDropInput), blocked("inet fw", "input", "drop policy")},
      // The drop of the other table is final whatever qel's own table accepts.
      {"input filtered, qel's rule for our port", ruleset(kDropInput + ", " + qel_rule(udp_port(4433))),
       blocked("inet fw", "input", "drop policy")},
      {"input filtered, qel's rule for another port", ruleset(kDropInput + ", " + qel_rule(udp_port(5000))),
       blocked("inet fw", "input", "drop policy")},
      {"a stale rule where nothing filters", ruleset(qel_rule(udp_port(5000))), InboundVerdict::Ok{}},
      {"a drop rule in an accepting input chain",
       ruleset(R"({"chain": {"family": "ip", "table": "f", "name": "in", "type": "filter", "hook": "input", "prio": 0, "policy": "accept"}}, )"
               R"({"rule": {"family": "ip", "table": "f", "chain": "in", "handle": 2, "expr": [{"drop": null}]}})"),
       blocked("ip f", "in", "rule handle 2")},
      {"only forwarding is filtered",
       ruleset(R"({"chain": {"family": "inet", "table": "f", "name": "fwd", "type": "filter", "hook": "forward", "prio": 0, "policy": "drop"}})"),
       InboundVerdict::Ok{}},
      // A fix that admits the port in one table only would leave it dropped by the next.
      {"two tables drop it",
       ruleset(kDropInput + ", " +
               R"({"chain": {"family": "ip", "table": "f", "name": "in", "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}})"),
       InboundVerdict::Blocked{"nftables (table inet fw, chain input, drop policy)",
                               "nft insert rule inet fw input udp dport 4433 accept && nft insert rule ip f in udp "
                               "dport 4433 accept   # run elevated"}},
      {"a chain name the shell would split",
       ruleset(R"({"chain": {"family": "inet", "table": "fw", "name": "in; x's", "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}})"),
       InboundVerdict::Blocked{"nftables (table inet fw, chain in; x's, drop policy)",
                               "nft insert rule inet fw 'in; x'\\''s' udp dport 4433 accept   # run elevated"}},
      {"a rule qel cannot evaluate",
       ruleset(R"({"chain": {"family": "inet", "table": "f", "name": "in", "type": "filter", "hook": "input", "prio": 0, "policy": "accept"}}, )"
               R"({"rule": {"family": "inet", "table": "f", "chain": "in", "handle": 4, "expr": [{"queue": {"num": 1}}]}})"),
       InboundVerdict::Unknown{}},
  };
  for (const auto& c : cases) {
    const auto got = firewall::udp_rule_verdict({c.listing}, 4433);
    if (std::holds_alternative<InboundVerdict::Unknown>(c.want.value)) {
      ASSERT_TRUE(std::holds_alternative<InboundVerdict::Unknown>(got.value)) << c.what << ": " << got.verdict();
      EXPECT_FALSE(std::get<InboundVerdict::Unknown>(got.value).reason.empty()) << c.what;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
  }
}

TEST(Firewall, WithoutNftTheVerdictIsUnknownAndSaysWhy) {
  char dir[] = "/tmp/qel-no-nft-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  {
    test::ScopedEnv path("PATH", dir);
    const auto q = firewall::query_udp_rule();
    EXPECT_FALSE(q.listing.has_value());
    const auto v = firewall::udp_rule_verdict(q, 4433);
    ASSERT_TRUE(std::holds_alternative<InboundVerdict::Unknown>(v.value)) << v.verdict();
    const std::string reason = std::get<InboundVerdict::Unknown>(v.value).reason;
    EXPECT_NE(reason.find("`nft -j list ruleset` could not be run"), std::string::npos) << reason;
    EXPECT_EQ(firewall::ensure_udp_rule_for_daemon("/opt/qel/qel", 4433), v);
    EXPECT_FALSE(firewall::bootstrap::verify("/opt/qel/qel", 5470).has_value());
  }
  ::rmdir(dir);
}

TEST(Firewall, OptOutGatesInstallAndTheWritingOperationsOnly) {
  test::ScopedEnv gate("QEL_INSTALL_NO_FIREWALL", "");
  EXPECT_TRUE(std::holds_alternative<io::Gated>(firewall::ensure_udp_rule_for_install("/opt/qel/qel", 4433)));
  EXPECT_EQ(firewall::opt_out_reason(), "QEL_INSTALL_NO_FIREWALL disables host firewall mutation");
  const std::string opt_out = "QEL_INSTALL_NO_FIREWALL disables host firewall mutation";
  EXPECT_EQ(firewall::bootstrap::reconcile("/opt/qel/qel", 5470).error(), opt_out);
  EXPECT_EQ(firewall::bootstrap::cleanup().error(), opt_out);
}

TEST(Firewall, InstallWithoutABoundPortProbesNothing) {
  test::ScopedEnv unset("QEL_INSTALL_NO_FIREWALL", nullptr);
  EXPECT_TRUE(std::holds_alternative<io::Unchanged>(firewall::ensure_udp_rule_for_install("/opt/qel/qel", std::nullopt)));
}

TEST_F(FirewallNetns, AHostTableThatDropsUdpIsBlockedWhateverQelsOwnTableAdmits) {
  ASSERT_NO_FATAL_FAILURE(filter_input("meta l4proto udp"));
  // An accept for the port in qel's own table, as older builds wrote one, changes nothing.
  ASSERT_TRUE(in_ns("nft add table inet qel-core"));
  ASSERT_TRUE(in_ns("nft 'add chain inet qel-core inbound-udp { type filter hook input priority -10 ; policy accept ; }'"));
  ASSERT_TRUE(in_ns("nft add rule inet qel-core inbound-udp udp dport 4433 accept"));
  const InboundVerdict v = probe(4433);
  ASSERT_TRUE(std::holds_alternative<InboundVerdict::Blocked>(v.value)) << v.verdict();
  const auto blocked = std::get<InboundVerdict::Blocked>(v.value);
  EXPECT_NE(blocked.firewall.find("table inet testfw, chain input"), std::string::npos) << blocked.firewall;

  // Neither check reports success, and neither writes anything, elevated or not.
  const auto before = listing();
  for (bool elevated : {false, true}) {
    firewall::set_elevation_override(elevated);
    EXPECT_EQ(firewall::ensure_udp_rule_for_daemon("/opt/qel/qel", 4433), v);
    EXPECT_EQ(firewall::ensure_udp_rule_for_install("/opt/qel/qel", 4433),
              firewall::UdpRuleInstallOutcome(io::Skipped{blocked.fix, v}))
        << "elevated " << elevated;
  }
  EXPECT_EQ(listing(), before);

  // The fix, run by a shell as it stands, admits the port in the chain that dropped it.
  ASSERT_TRUE(in_shell(blocked.fix)) << blocked.fix;
  EXPECT_EQ(probe(4433), InboundVerdict{InboundVerdict::Ok{}});
  EXPECT_TRUE(std::holds_alternative<InboundVerdict::Blocked>(probe(5000).value)) << "only that port";
}

// The host table of a machine that admits any TCP and drops every UDP datagram, with a
// socket of the test's bound in the namespace: install reports the drop with one fix,
// elevated or not, and that fix pasted into a shell lets a datagram through.
TEST_F(FirewallNetns, InstallReportsTheDropWithTheFixThatLetsADatagramThrough) {
  ASSERT_TRUE(in_ns("ip link set lo up"));
  ASSERT_TRUE(in_ns("nft 'table inet hostfw { chain in { type filter hook input priority 0; policy drop; tcp dport "
                    "0-65535 accept; meta l4proto udp counter drop; }; }'"));
  NsUdp udp;
  ASSERT_TRUE(udp_in_ns(udp)) << "a UDP socket in the namespace";
  const std::string hostfw = "nft -j list chain inet hostfw in";

  // Elevated or not, the same verdict and the same one fix, and nothing written.
  const auto before = listing();
  std::vector<firewall::UdpRuleInstallOutcome> seen;
  for (bool elevated : {true, false}) {
    firewall::set_elevation_override(elevated);
    seen.push_back(firewall::ensure_udp_rule_for_install("/opt/qel/qel", udp.port));
  }
  EXPECT_EQ(listing(), before);
  ASSERT_TRUE(std::holds_alternative<io::Skipped>(seen[0]));
  EXPECT_EQ(seen[0], seen[1]);
  const auto skipped = std::get<io::Skipped>(seen[0]);
  const std::string port = std::to_string(udp.port);
  const InboundVerdict want = InboundVerdict::Blocked{
      "nftables (table inet hostfw, chain in, rule handle 3)",
      "nft insert rule inet hostfw in udp dport " + port + " accept   # run elevated"};
  EXPECT_EQ(skipped.verdict, want);
  EXPECT_EQ(skipped.fix, std::get<InboundVerdict::Blocked>(skipped.verdict.value).fix);

  // Unelevated for real, nft cannot read the ruleset: the daemon's recorded verdict is
  // reported, and without one nothing can be said.
  auto unelevated = ns_prefix();
  unelevated.insert(unelevated.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  firewall::set_command_prefix(unelevated);
  EXPECT_FALSE(firewall::query_udp_rule().listing.has_value());
  EXPECT_EQ(firewall::ensure_udp_rule_for_install("/opt/qel/qel", udp.port, skipped.verdict), seen[0]);
  EXPECT_TRUE(std::holds_alternative<io::Unchanged>(firewall::ensure_udp_rule_for_install("/opt/qel/qel", udp.port)));
  firewall::set_command_prefix(ns_prefix());

  // Before the fix a datagram is dropped (the host table counts it) and never arrives.
  ASSERT_TRUE(udp.send("before"));
  EXPECT_TRUE(test::wait_until([&] { return dropped_count() >= 1; }, std::chrono::seconds(20))) << hostfw;
  EXPECT_EQ(udp.take(std::chrono::milliseconds(0)), std::nullopt);

  // The fix as printed, through a shell: the next datagram arrives.
  ASSERT_TRUE(in_shell(skipped.fix)) << skipped.fix;
  ASSERT_TRUE(udp.send("after"));
  EXPECT_EQ(udp.take(std::chrono::seconds(20)), "after");
  EXPECT_EQ(probe(udp.port), InboundVerdict{InboundVerdict::Ok{}});
}

TEST_F(FirewallNetns, NoRulesetMeansNothingBlocksAndNothingIsWritten) {
  firewall::set_elevation_override(true);
  EXPECT_EQ(probe(4433), InboundVerdict{InboundVerdict::Ok{}});
  EXPECT_TRUE(std::holds_alternative<io::Unchanged>(firewall::ensure_udp_rule_for_install("/opt/qel/qel", 4433)));
  EXPECT_EQ(firewall::ensure_udp_rule_for_daemon("/opt/qel/qel", 4433), InboundVerdict{InboundVerdict::Ok{}});
  EXPECT_EQ(listing().find("qel-core"), std::string::npos) << listing();
}

}  // namespace
}  // namespace qel::client
