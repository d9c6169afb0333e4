#include "client/firewall/bootstrap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/firewall/firewall_netns.hpp"
#include "support/env.hpp"

namespace qel::client {
namespace {

TEST(Firewall, BootstrapPairPreconditionsComeFirst) {
  test::ScopedEnv unset("QEL_INSTALL_NO_FIREWALL", nullptr);
  const std::string bad = "broker did not supply an absolute binder and actual TCP port";
  struct Case {
    const char* binder;
    std::uint16_t port;
  };
  for (const auto& c : {Case{"qel", 5470}, Case{"./qel", 5470}, Case{"", 5470}, Case{"/opt/qel/qel", 0}}) {
    EXPECT_EQ(firewall::bootstrap::reconcile(c.binder, c.port).error(), bad) << c.binder << " " << c.port;
    EXPECT_EQ(firewall::bootstrap::verify(c.binder, c.port).error(), bad) << c.binder << " " << c.port;
  }
  EXPECT_EQ(firewall::bootstrap::validate_binder(std::string("/opt/q\0el", 9)).error(),
            "Bootstrap executable must be an absolute path without NUL characters");
  EXPECT_EQ(firewall::bootstrap::validate_binder("/opt/\xff").error(), "Bootstrap executable path is not valid Unicode");
}

TEST(Firewall, BootstrapRuleTexts) {
  namespace bf = firewall::bootstrap;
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
            "nftables took the rules, but those it now holds in table inet qel-core chain bootstrap-tcp do not admit "
            "the addresses of the admission pair: qel-core-bootstrap-inbound-tcp-lan (TCP port 5470 from "
            "192.168.1.0/24)");
  std::string script;
  bf::append_rule_lines(pair, script);
  EXPECT_EQ(script,
            "\nadd rule inet qel-core bootstrap-tcp ip saddr { 100.64.0.0/10 } tcp dport 5470 accept comment "
            "\"qel-core-bootstrap-inbound-tcp\"\n"
            "\nadd rule inet qel-core bootstrap-tcp ip saddr { 192.168.1.0/24 } tcp dport 5470 accept comment "
            "\"qel-core-bootstrap-inbound-tcp-lan\"\n");
}

TEST_F(FirewallNetns, BootstrapPairWrittenVerifiedAndRemoved) {
  namespace bf = firewall::bootstrap;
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
  // The pair in place is no admission while another table drops the port.
  ASSERT_NO_FATAL_FAILURE(filter_input("tcp dport 5470"));
  auto dropped = bf::verify("/opt/qel/qel", 5470);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_NE(dropped.error().find("table inet testfw, chain input"), std::string::npos) << dropped.error();
  ASSERT_TRUE(in_ns("nft delete table inet testfw"));
  EXPECT_EQ(bf::verify("/opt/qel/qel", 5470), true);
  EXPECT_NE(listing().find("192.168.77.0"), std::string::npos) << listing();
  EXPECT_TRUE(bf::cleanup());
  EXPECT_EQ(bf::is_clean(), true);
  EXPECT_TRUE(bf::cleanup()) << "a second cleanup finds nothing to remove";
}

// Two adjacent networks: nftables keeps the LAN rule's set as one merged range, which
// admits exactly the two networks and so verifies.
TEST_F(FirewallNetns, AdjacentNetworksMergedIntoOneRangeVerify) {
  namespace bf = firewall::bootstrap;
  ASSERT_TRUE(in_ns("ip link add v0 type veth peer name v1"));
  ASSERT_TRUE(in_ns("ip link add w0 type veth peer name w1"));
  ASSERT_TRUE(in_ns("ip addr add 10.79.7.5/24 dev v0"));
  ASSERT_TRUE(in_ns("ip addr add 10.79.8.5/24 dev w0"));
  for (const char* dev : {"v1", "v0", "w1", "w0"}) ASSERT_TRUE(in_ns(std::string("ip link set ") + dev + " up"));
  auto r = bf::reconcile("/opt/qel/qel", 5470);
  EXPECT_TRUE(r) << r.error() << "\n" << listing();
  EXPECT_EQ(bf::verify("/opt/qel/qel", 5470), true) << listing();
  EXPECT_TRUE(bf::cleanup());
}

// What a rule admits is compared by address, whatever form nftables lists it in.
TEST(Firewall, BootstrapRulesAreComparedByTheAddressesTheyAdmit) {
  namespace bf = firewall::bootstrap;
  const std::string listed =
      R"({"nftables":[{"rule":{"family":"inet","table":"qel-core","chain":"bootstrap-tcp",)"
      R"("comment":"qel-core-bootstrap-inbound-tcp-lan","expr":[{"match":{"op":"==","left":{"payload":)"
      R"({"protocol":"ip","field":"saddr"}},"right":SADDR}},{"match":{"op":"==","left":{"payload":)"
      R"({"protocol":"tcp","field":"dport"}},"right":5470}},{"accept":null}]}}]})";
  auto rule_with = [&listed](const std::string& saddr) {
    std::string out = listed;
    out.replace(out.find("SADDR"), 5, saddr);
    return out;
  };
  struct Case {
    std::string saddr;
    std::vector<std::string> remotes;
  };
  const std::vector<Case> cases = {
      {R"({"set":[{"range":["10.79.7.0","10.79.8.255"]}]})", {"10.79.7.0-10.79.8.255"}},
      {R"({"set":[{"prefix":{"addr":"10.79.7.0","len":24}},"10.1.1.1"]})", {"10.79.7.0/24", "10.1.1.1"}},
  };
  for (const auto& c : cases) {
    auto s = bf::parse_evidence(rule_with(c.saddr), "");
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->active.size(), 1u);
    EXPECT_EQ(s->active[0].remotes, c.remotes) << c.saddr;
  }
}

}  // namespace
}  // namespace qel::client
