// An invite code minted by an endpoint on B and redeemed by an endpoint on A, across
// two real daemons: the code's seal routes the redemption to B, B's brain writes the
// rules the code grants and spends it, and a second presentation is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/mesh/pump_nodes.hpp"
#include "net/registry/registry.hpp"
#include "store/access/access.hpp"
#include "store/knock/knock_records.hpp"
#include "store/context/monic.hpp"

namespace {

using namespace std::chrono_literals;
using qel::e2e::slurp;

class InviteCode : public qel::e2e::TwoNodes {
 protected:
  // The code text that `new-code` hands out.
  static std::string minted(const std::string& out) {
    const std::string mark = "Redeem with: qel knock redeem ";
    auto at = out.find(mark);
    if (at == std::string::npos) return {};
    auto end = out.find('\n', at);
    return out.substr(at + mark.size(), end - at - mark.size());
  }
};

TEST_F(InviteCode, ACodeMintedOnBIsRedeemedFromAOnceWithTheGrantsItCarries) {
  ASSERT_NO_FATAL_FAILURE(pair_up());
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "beta"}).code, 0);
  ASSERT_EQ(qel_on(a_, {"endpoint", "create", "alpha"}).code, 0);
  // A must have heard of B in the subnet before the code's route can name it.
  ASSERT_TRUE(a_lists("beta")) << a_.log() << "\n" << b_.log();

  // A code that grants more than MSG admits a whole machine: refused unless confirmed.
  auto refused = qel_as(b_, "beta", {"knock", "new-code", "--surfaces", "MSG,WEB"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("KNOCK_CODE_ADMITS_THE_NODE: MSG, WEB carries no proven sender"), std::string::npos)
      << refused.err;

  auto mint = qel_as(b_, "beta", {"knock", "new-code", "--surfaces", "MSG,WEB", "--admit-node", "--monic",
                                  "met at the offsite"});
  ASSERT_EQ(mint.code, 0) << mint.err;
  EXPECT_NE(mint.out.find("minted an invite code for beta:"), std::string::npos) << mint.out;
  EXPECT_NE(mint.out.find("  sealed to subnet ops: only a member can read where it points"), std::string::npos)
      << mint.out;
  const std::string code = minted(mint.out);
  ASSERT_TRUE(code.starts_with("qelkc_")) << mint.out;

  // The redemption says which way reach runs, or nothing happens.
  auto unstated = qel_as(a_, "alpha", {"knock", "redeem", code});
  EXPECT_EQ(unstated.code, 1);
  EXPECT_NE(unstated.err.find("KNOCK_DIRECTIONALITY_UNSTATED:"), std::string::npos) << unstated.err;

  auto redeem = qel_as(a_, "alpha", {"knock", "redeem", code, "--send-only"});
  ASSERT_EQ(redeem.code, 0) << redeem.err << "\n" << a_.log() << "\n" << b_.log();
  EXPECT_NE(redeem.out.find("redeemed \xE2\x80\x94 you may now reach beta"), std::string::npos) << redeem.out;
  EXPECT_NE(redeem.out.find("  granted: MSG, WEB"), std::string::npos) << redeem.out;
  EXPECT_NE(redeem.out.find("  --admit-node: the minter admitted your whole MACHINE"), std::string::npos)
      << redeem.out;
  EXPECT_NE(redeem.out.find("reach is ONE-directional: to let beta reach you, they knock back."), std::string::npos)
      << redeem.out;

  // On B: the code is spent by alpha, and beta's rules admit alpha on MSG and A's
  // machine on WEB, written as a code redemption.
  {
    qel::test::EnvGuard home;
    home.set("QEL_HOME", b_.home.string());
    auto knocks = qel::store::knock::load_store();
    ASSERT_TRUE(knocks);
    ASSERT_EQ(knocks->codes.size(), 1u);
    EXPECT_EQ(knocks->codes[0].consumed_by, "alpha");
    ASSERT_EQ(knocks->consumed_exchanges.size(), 1u);
    EXPECT_EQ(knocks->consumed_exchanges[0].origin_node, a_.id);
    auto access = qel::store::access::load_store();
    ASSERT_TRUE(access);
    const auto* acl = qel::store::access::find_acl(*access, "beta");
    ASSERT_NE(acl, nullptr);
    ASSERT_EQ(acl->rules.size(), 2u);
    EXPECT_EQ(acl->rules[0].subject, qel::store::Subject{qel::store::Subject::SenderEndpoint{"alpha"}});
    EXPECT_EQ(acl->rules[0].surfaces, std::vector<std::string>{"MSG"});
    EXPECT_EQ(acl->rules[1].subject, qel::store::Subject{qel::store::Subject::Node{a_.id}});
    EXPECT_EQ(acl->rules[1].surfaces, std::vector<std::string>{"WEB"});
    for (const auto& r : acl->rules) EXPECT_EQ(r.provenance, qel::store::RuleProvenance::CodeRedeem);
    // The code's note about its redeemer is in beta's own mind.
    auto notes = qel::store::monic::load_sorted(b_.home / "tracked", "beta");
    ASSERT_EQ(notes.size(), 1u) << b_.log();
    EXPECT_EQ(notes[0].id, "alpha");
    EXPECT_EQ(notes[0].text, "met at the offsite");
    EXPECT_EQ(notes[0].origin, qel::store::MonicOrigin::KnockApprove);
  }

  // Single use: the same code again is refused and changes nothing.
  auto again = qel_as(a_, "alpha", {"knock", "redeem", code, "--send-only"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("that code was not accepted"), std::string::npos) << again.err;
}


// A code presented on the machine that minted it is redeemed there, without the mesh:
// its route leads to this node, the reverse opens at once with --send-receive, and a
// second presentation is refused as used.
TEST_F(InviteCode, ACodeRoutedToItsOwnNodeIsRedeemedLocallyBothWays) {
  ASSERT_NO_FATAL_FAILURE(pair_up());
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "beta"}).code, 0);
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "gamma"}).code, 0);
  // The route resolves against B's own registry, which holds B once it has advertised.
  ASSERT_TRUE(qel::e2e::eventually([&] {
    auto files = qel::net::registry::read_rows_dir(identity(b_) / "registry");
    return files.count("ops") && files.at("ops").node_labels.count(b_.id);
  }, 60s)) << b_.log();

  auto mint = qel_as(b_, "beta", {"knock", "new-code", "--surfaces", "MSG", "--monic", "our build bot"});
  ASSERT_EQ(mint.code, 0) << mint.err;
  const std::string code = minted(mint.out);
  auto redeem = qel_as(b_, "gamma", {"knock", "redeem", code, "--send-receive"});
  ASSERT_EQ(redeem.code, 0) << redeem.err;
  EXPECT_NE(redeem.out.find("noted about gamma, in beta's own mind: our build bot\n"), std::string::npos)
      << redeem.out << redeem.err;
  EXPECT_NE(redeem.out.find("redeemed \xE2\x80\x94 gamma may now reach beta"), std::string::npos) << redeem.out;
  EXPECT_NE(redeem.out.find("reach is TWO-way \xE2\x80\x94 gamma's own --send-receive opened their side to beta."),
            std::string::npos)
      << redeem.out;
  {
    qel::test::EnvGuard home;
    home.set("QEL_HOME", b_.home.string());
    auto access = qel::store::access::load_store();
    ASSERT_TRUE(access);
    const auto* to_beta = qel::store::access::find_acl(*access, "beta");
    const auto* to_gamma = qel::store::access::find_acl(*access, "gamma");
    ASSERT_TRUE(to_beta && to_gamma);
    EXPECT_EQ(to_beta->rules.at(0).subject, qel::store::Subject{qel::store::Subject::SenderEndpoint{"gamma"}});
    EXPECT_EQ(to_gamma->rules.at(0).subject, qel::store::Subject{qel::store::Subject::SenderEndpoint{"beta"}});
  }
  auto again = qel_as(b_, "gamma", {"knock", "redeem", code, "--send-only"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err.find("KNOCK_REDEEM_REFUSED: that code has already been used"), 0u) << again.err;
}

}  // namespace
