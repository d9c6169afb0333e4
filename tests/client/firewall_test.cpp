#include "client/firewall.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <variant>

#include "support/env.hpp"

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
  const std::string fix = firewall::fix_text(4433);
  struct Case {
    const char* what;
    std::optional<std::string> listing;
    InboundVerdict want;
  };
  const Case cases[] = {
      {"nft unavailable", std::nullopt, InboundVerdict::Unknown{}},
      {"unreadable output", std::string("not json"), InboundVerdict::Unknown{}},
      {"no ruleset: nothing blocks", ruleset(""), InboundVerdict::Ok{}},
      {"input filtered, no rule", ruleset(kDropInput), InboundVerdict::Missing{fix}},
      {"input filtered, our port", ruleset(kDropInput + ", " + qel_rule(udp_port(4433))), InboundVerdict::Ok{}},
      {"input filtered, another port", ruleset(kDropInput + ", " + qel_rule(udp_port(5000))),
       InboundVerdict::PathMismatch{"udp port 5000", "udp port 4433", fix}},
      {"a stale rule where nothing filters", ruleset(qel_rule(udp_port(5000))), InboundVerdict::Ok{}},
      {"a rule without a port", ruleset(kDropInput + ", " + qel_rule("")), InboundVerdict::Unknown{}},
      {"a drop rule in an accepting input chain",
       ruleset(R"({"chain": {"family": "ip", "table": "f", "name": "in", "type": "filter", "hook": "input", "prio": 0, "policy": "accept"}}, )"
               R"({"rule": {"family": "ip", "table": "f", "chain": "in", "handle": 2, "expr": [{"drop": null}]}})"),
       InboundVerdict::Missing{fix}},
      {"only forwarding is filtered",
       ruleset(R"({"chain": {"family": "inet", "table": "f", "name": "fwd", "type": "filter", "hook": "forward", "prio": 0, "policy": "drop"}})"),
       InboundVerdict::Ok{}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(firewall::udp_rule_verdict({c.listing}, 4433), c.want) << c.what;
  EXPECT_NE(fix.find("udp dport 4433 accept comment '\"qel-core inbound UDP\"'"), std::string::npos) << fix;
  EXPECT_TRUE(fix.ends_with("   (run elevated)")) << fix;
}

TEST(Firewall, RepairPlans) {
  const InboundVerdict missing = InboundVerdict::Missing{"F"};
  const InboundVerdict mismatch = InboundVerdict::PathMismatch{"udp port 1", "udp port 2", "F"};
  for (bool elevated : {false, true}) {
    EXPECT_TRUE(std::holds_alternative<firewall::plan::Nothing>(firewall::plan_udp_repair(InboundVerdict::Ok{}, elevated)));
    EXPECT_TRUE(std::holds_alternative<firewall::plan::Nothing>(firewall::plan_udp_repair(InboundVerdict{}, elevated)));
  }
  EXPECT_TRUE(std::holds_alternative<firewall::plan::Report>(firewall::plan_udp_repair(missing, false)));
  EXPECT_TRUE(std::holds_alternative<firewall::plan::Report>(firewall::plan_udp_repair(mismatch, false)));
  EXPECT_EQ(std::get<firewall::plan::Add>(firewall::plan_udp_repair(missing, true)).fix, "F");
  EXPECT_EQ(std::get<firewall::plan::Replace>(firewall::plan_udp_repair(mismatch, true)).rule_path, "udp port 1");
}

TEST(Firewall, OptOutGatesInstallAndTheWritingOperationsOnly) {
  test::ScopedEnv gate("QEL_INSTALL_NO_FIREWALL", "");
  EXPECT_TRUE(std::holds_alternative<io::Gated>(firewall::ensure_udp_rule_for_install("/opt/qel/qel", 4433)));
  EXPECT_EQ(firewall::opt_out_reason(), "QEL_INSTALL_NO_FIREWALL disables host firewall mutation");
  const std::string opt_out = "QEL_INSTALL_NO_FIREWALL disables host firewall mutation";
  EXPECT_EQ(bootstrap_firewall::reconcile("/opt/qel/qel", 5470).error(), opt_out);
  EXPECT_EQ(bootstrap_firewall::cleanup().error(), opt_out);
}

TEST(Firewall, InstallWithoutABoundPortProbesNothing) {
  test::ScopedEnv unset("QEL_INSTALL_NO_FIREWALL", nullptr);
  EXPECT_TRUE(std::holds_alternative<io::Unchanged>(firewall::ensure_udp_rule_for_install("/opt/qel/qel", std::nullopt)));
}

TEST(Firewall, BootstrapPairPreconditionsComeFirst) {
  test::ScopedEnv unset("QEL_INSTALL_NO_FIREWALL", nullptr);
  const std::string bad = "broker did not supply an absolute binder and actual TCP port";
  struct Case {
    const char* binder;
    std::uint16_t port;
  };
  for (const auto& c : {Case{"qel", 5470}, Case{"./qel", 5470}, Case{"", 5470}, Case{"/opt/qel/qel", 0}}) {
    EXPECT_EQ(bootstrap_firewall::reconcile(c.binder, c.port).error(), bad) << c.binder << " " << c.port;
    EXPECT_EQ(bootstrap_firewall::verify(c.binder, c.port).error(), bad) << c.binder << " " << c.port;
  }
  EXPECT_EQ(bootstrap_firewall::validate_binder(std::string("/opt/q\0el", 9)).error(),
            "Bootstrap executable must be an absolute path without NUL characters");
  EXPECT_EQ(bootstrap_firewall::validate_binder("/opt/\xff").error(), "Bootstrap executable path is not valid Unicode");
}

TEST(Firewall, BootstrapRuleTexts) {
  namespace bf = bootstrap_firewall;
  EXPECT_EQ(bf::normalize_ipv4_scope("192.168.1.7/255.255.255.0"), "192.168.1.0/24");
  EXPECT_EQ(bf::normalize_ipv4_scope(" 192.168.1.0/24 "), "192.168.1.0/24");
  EXPECT_EQ(bf::normalize_ipv4_scope("10.0.0.5"), "10.0.0.5/32");
  EXPECT_EQ(bf::normalize_ipv4_scope("10.0.0.5/+8"), "10.0.0.0/8");
  EXPECT_EQ(bf::normalize_ipv4_scope("10.0.0.5/0"), "0.0.0.0/0");
  EXPECT_EQ(bf::normalize_ipv4_scope("10.0.0.5/33"), std::nullopt);
  EXPECT_EQ(bf::normalize_ipv4_scope("10.0.0.5/255.0.255.0"), std::nullopt);
  EXPECT_EQ(bf::normalize_ipv4_scope("LocalSubnet"), std::nullopt);
  EXPECT_EQ(bf::normalize_remotes({" LocalSubnet ", "192.168.1.7/24", "10.0.0.5"}),
            (std::vector<std::string>{"localsubnet", "192.168.1.0/24", "10.0.0.5/32"}));
  EXPECT_EQ(bf::list_tokens("b, ,A,a"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(bf::profile_set("Private,Domain"), bf::profile_set("Domain, Private"));

  using A = bf::Address;
  EXPECT_EQ(bf::lan_scope({A{"192.168.1.10", 24, "Preferred"}, A{"192.168.1.20", 24, "Preferred"}}),
            (std::vector<std::string>{"192.168.1.0/24"}));
  EXPECT_EQ(bf::lan_scope({A{"127.0.0.1", 8, "Preferred"}, A{"169.254.3.4", 16, "Preferred"},
                           A{"0.0.0.0", 8, "Preferred"}, A{"100.100.1.1", 10, "Preferred"},
                           A{"10.1.2.3", 8, "Tentative"}, A{"10.1.2.3", 7, "Preferred"}, A{"10.1.2.3", 33, "Preferred"}}),
            std::nullopt);

  auto pair = bf::admission_pair(5470, std::vector<std::string>{"192.168.1.0/24"});
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(bf::admission_pair(5470, std::nullopt).size(), 1u);
  EXPECT_EQ(bf::describe_rules(pair).front(),
            "qel-core-bootstrap-inbound-tcp (TCP port 5470, profile Any, remotes 100.64.0.0/10, program none)");
  EXPECT_EQ(bf::mismatch_error({pair.back()}),
            "NetSecurity completed but the observed rules do not match the admission pair: "
            "qel-core-bootstrap-inbound-tcp-lan (TCP port 5470, profile Private,Domain, remotes 192.168.1.0/24, "
            "program none)");
  std::string script;
  bf::append_rule_lines(pair, script);
  EXPECT_EQ(script,
            "\nadd rule inet qel-core bootstrap-tcp ip saddr { 100.64.0.0/10 } tcp dport 5470 accept comment "
            "\"qel-core-bootstrap-inbound-tcp\"\n"
            "\nadd rule inet qel-core bootstrap-tcp ip saddr { 192.168.1.0/24 } tcp dport 5470 accept comment "
            "\"qel-core-bootstrap-inbound-tcp-lan\"\n");
}

// A network namespace of this test's own with nft pointed into it; skipped where
// either cannot be had. Every elevation is the seam's, never this process's.
class FirewallNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v nft >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "nft or ip is not installed";
    ns_ = "qelfw" + std::to_string(::getpid());
    if (std::system(("ip netns add " + ns_ + " >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "network namespaces cannot be made here";
    made_ = true;
    if (!in_ns("nft list ruleset")) GTEST_SKIP() << "nft does not work in a network namespace here";
    firewall::set_command_prefix({"ip", "netns", "exec", ns_});
    firewall::set_elevation_override(false);
  }
  void TearDown() override {
    firewall::set_command_prefix({});
    firewall::set_elevation_override(std::nullopt);
    if (made_) (void)std::system(("ip netns del " + ns_ + " >/dev/null 2>&1").c_str());
  }
  bool in_ns(const std::string& cmd) const {
    return std::system(("ip netns exec " + ns_ + " " + cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string listing() const {
    auto r = firewall::run_nft({"-j", "list", "ruleset"});
    return r ? r->out : std::string();
  }
  void filter_input() const {
    ASSERT_TRUE(in_ns("nft add table inet testfw"));
    ASSERT_TRUE(in_ns("nft 'add chain inet testfw input { type filter hook input priority 0 ; policy drop ; }'"));
  }
  InboundVerdict probe(std::uint16_t port) const { return firewall::udp_rule_verdict(firewall::query_udp_rule(), port); }

  std::string ns_;
  bool made_ = false;
  test::ScopedEnv unset_{"QEL_INSTALL_NO_FIREWALL", nullptr};
};

TEST_F(FirewallNetns, UdpRuleMissingRepairedAndRepointed) {
  filter_input();
  const auto before = listing();
  // Not elevated: reported with the fix, and nothing changes.
  EXPECT_EQ(probe(4433), InboundVerdict{InboundVerdict::Missing{firewall::fix_text(4433)}});
  EXPECT_EQ(firewall::ensure_udp_rule_for_daemon("/opt/qel/qel", 4433),
            InboundVerdict{InboundVerdict::Missing{firewall::fix_text(4433)}});
  auto skipped = firewall::ensure_udp_rule_for_install("/opt/qel/qel", 4433);
  ASSERT_TRUE(std::holds_alternative<io::Skipped>(skipped));
  EXPECT_EQ(std::get<io::Skipped>(skipped).fix, firewall::fix_text(4433));
  EXPECT_EQ(listing(), before);

  // Elevated: created, and a fresh probe admits the port.
  firewall::set_elevation_override(true);
  EXPECT_TRUE(std::holds_alternative<io::Created>(firewall::ensure_udp_rule_for_install("/opt/qel/qel", 4433)));
  EXPECT_EQ(probe(4433), InboundVerdict{InboundVerdict::Ok{}});
  EXPECT_TRUE(std::holds_alternative<io::Unchanged>(firewall::ensure_udp_rule_for_install("/opt/qel/qel", 4433)));
  EXPECT_NE(listing().find("testfw"), std::string::npos) << "the other table stays";

  // The daemon bound another port: the mismatch, then the rule follows it.
  firewall::set_elevation_override(false);
  EXPECT_EQ(probe(5000),
            (InboundVerdict{InboundVerdict::PathMismatch{"udp port 4433", "udp port 5000", firewall::fix_text(5000)}}));
  firewall::set_elevation_override(true);
  auto moved = firewall::ensure_udp_rule_for_install("/opt/qel/qel", 5000);
  ASSERT_TRUE(std::holds_alternative<io::Repointed>(moved));
  EXPECT_EQ(std::get<io::Repointed>(moved).rule_path, "udp port 4433");
  EXPECT_EQ(probe(5000), InboundVerdict{InboundVerdict::Ok{}});
  EXPECT_EQ(probe(4433), (InboundVerdict{InboundVerdict::PathMismatch{"udp port 5000", "udp port 4433",
                                                                      firewall::fix_text(4433)}}))
      << "one rule, for the new port only";
  // The daemon side repairs too when elevated.
  EXPECT_EQ(firewall::ensure_udp_rule_for_daemon("/opt/qel/qel", 6000), InboundVerdict{InboundVerdict::Ok{}});
}

TEST_F(FirewallNetns, NoRulesetMeansNothingBlocksAndNothingIsWritten) {
  firewall::set_elevation_override(true);
  EXPECT_EQ(probe(4433), InboundVerdict{InboundVerdict::Ok{}});
  EXPECT_TRUE(std::holds_alternative<io::Unchanged>(firewall::ensure_udp_rule_for_install("/opt/qel/qel", 4433)));
  EXPECT_EQ(firewall::ensure_udp_rule_for_daemon("/opt/qel/qel", 4433), InboundVerdict{InboundVerdict::Ok{}});
  EXPECT_EQ(listing().find("qel-core"), std::string::npos) << listing();
}

TEST_F(FirewallNetns, BootstrapPairWrittenVerifiedAndRemoved) {
  namespace bf = bootstrap_firewall;
  // Loopback alone: no LAN scope, so only the tailnet half can be written.
  EXPECT_EQ(bf::reconcile("/opt/qel/qel", 5470).error(), std::string(bf::kNoInterfaceText));
  EXPECT_EQ(bf::is_clean(), false);
  ASSERT_TRUE(in_ns("ip link add v0 type veth peer name v1"));
  ASSERT_TRUE(in_ns("ip addr add 192.168.77.5/24 dev v0"));
  ASSERT_TRUE(in_ns("ip link set v1 up"));
  ASSERT_TRUE(in_ns("ip link set v0 up"));
  EXPECT_EQ(bf::verify("/opt/qel/qel", 5470), false) << "the LAN half is not there yet";
  auto r = bf::reconcile("/opt/qel/qel", 5470);
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(bf::verify("/opt/qel/qel", 5470), true);
  EXPECT_EQ(bf::verify("/opt/qel/qel", 5471), false);
  EXPECT_NE(listing().find("192.168.77.0"), std::string::npos) << listing();
  EXPECT_TRUE(bf::cleanup());
  EXPECT_EQ(bf::is_clean(), true);
  EXPECT_TRUE(bf::cleanup()) << "a second cleanup finds nothing to remove";
}

}  // namespace
}  // namespace qel::client
