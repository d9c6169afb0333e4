#include "client/firewall.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "support/env.hpp"

namespace qel::client {
namespace {

TEST(Firewall, TheUdpRuleIsNeverClaimed) {
  test::ScopedEnv unset("QEL_INSTALL_NO_FIREWALL", nullptr);
  EXPECT_EQ(firewall::ensure_udp_rule_for_daemon("/opt/qel/qel"), store::InboundVerdict{});
  EXPECT_EQ(firewall::ensure_udp_rule_for_daemon("/opt/qel/qel").verdict(), "unknown");
  EXPECT_TRUE(std::holds_alternative<firewall::install_outcome::Unchanged>(
      firewall::ensure_udp_rule_for_install("/opt/qel/qel")));
  EXPECT_EQ(firewall::opt_out_reason(), std::nullopt);
}

TEST(Firewall, OptOutGatesInstallAndTheWritingOperationsOnly) {
  test::ScopedEnv gate("QEL_INSTALL_NO_FIREWALL", "");
  EXPECT_TRUE(std::holds_alternative<firewall::install_outcome::Gated>(
      firewall::ensure_udp_rule_for_install("/opt/qel/qel")));
  EXPECT_EQ(firewall::opt_out_reason(), "QEL_INSTALL_NO_FIREWALL disables host firewall mutation");
  // The daemon's probe does not read the opt-out.
  EXPECT_EQ(firewall::ensure_udp_rule_for_daemon("/opt/qel/qel"), store::InboundVerdict{});

  const std::string opt_out = "QEL_INSTALL_NO_FIREWALL disables host firewall mutation";
  EXPECT_EQ(bootstrap_firewall::reconcile("/opt/qel/qel", 5470).error(), opt_out);
  EXPECT_EQ(bootstrap_firewall::cleanup().error(), opt_out);
  // Reading ones still answer, and claim nothing.
  EXPECT_NE(bootstrap_firewall::verify("/opt/qel/qel", 5470).error().find("FIREWALL_NOT_APPLICABLE"), std::string::npos);
  EXPECT_NE(bootstrap_firewall::is_clean().error().find("FIREWALL_NOT_APPLICABLE"), std::string::npos);
}

TEST(Firewall, BootstrapPairPreconditionsComeFirstThenNotApplicable) {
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
  const std::string na = firewall::not_applicable_text("qel-core-bootstrap-inbound-tcp' and 'qel-core-bootstrap-inbound-tcp-lan");
  EXPECT_EQ(bootstrap_firewall::reconcile("/opt/qel/qel", 5470).error(), na);
  EXPECT_EQ(bootstrap_firewall::verify("/opt/qel/qel", 5470).error(), na);
  EXPECT_EQ(bootstrap_firewall::cleanup().error(), na);
  EXPECT_EQ(bootstrap_firewall::is_clean().error(), na);
  EXPECT_EQ(firewall::not_applicable_text("qel-core inbound UDP"),
            "FIREWALL_NOT_APPLICABLE: rule 'qel-core inbound UDP' — this platform has no host firewall rule of this "
            "kind; nothing was checked or changed");
}

}  // namespace
}  // namespace qel::client
