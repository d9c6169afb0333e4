// A sealed send between two real daemons: the operator at alpha's controls on node A
// admits the words, the message reaches beta on node B with the seal token beside them,
// A's peer pump pushes the subnet's seals to B, and `qel api seal verify` on B then
// finds the record: the exact words are BOUND, other words are not, and a seal of a
// subnet B does not hold never arrives.
#include <gtest/gtest.h>

#include <future>

#include "e2e/mesh/mesh_daemons.hpp"
#include "e2e/seal_operator.hpp"
#include "proto/event.hpp"
#include "store/db/spool.hpp"
#include "store/access/access.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/seals.hpp"
#include "support/env.hpp"
#include "support/regex.hpp"
#include "support/temp_home.hpp"

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::e2e::eventually;
using qel::e2e::Ran;
using qel::e2e::MeshNode;
using qel::e2e::MeshPair;

constexpr const char* kNoShared =
    "SEAL_NO_SHARED_SUBNET: the minter and the destination share no subnet — a seal bound to a subnet the "
    "receiver's nodes cannot verify in would be a citation they structurally cannot check. Nothing was minted, "
    "nothing was sent.\n";

qel::store::Seed ops_seed() {
  qel::store::Seed s{};
  s.fill(0x5a);  // the fixture's subnet seed
  return s;
}

class SealCrossNode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qel::e2e::seal::Operator::available()) GTEST_SKIP() << "no tmux";
    ASSERT_TRUE(scratch_.made());
    ASSERT_TRUE(n_.a.home.has_parent_path());
    // alpha on A runs an interactive shell whose prompt the operator waits for.
    const auto src = scratch_.path() / "sh";
    fs::create_directories(src);
    std::ofstream(src / "manifest.toml")
        << "[adapter]\nname = \"sh\"\nkind = \"harness\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
           "[session.self]\ncommand = \"sh -i\"\n[env.PS1]\ndirection = \"inject\"\nvalue = \"qel$ \"\n";
    qel::e2e::register_adapter(n_.a.home, "sh", src);
    // An access store of A's own, so that no command announces minting one.
    ASSERT_TRUE(qel::store::access::write_store_at(qel::store::AccessStore{},
                                                   n_.a.home / "identity" / "trust" / "access.json"));
    // A pushes its seals every second; B's own pump stays off, so nothing rewrites A's
    // registry view while the test stands on it.
    std::ofstream(n_.a.home / "daemon.json") << R"({"relay": "disabled", "notif_pump_period_ms": 1000})";
    std::ofstream(n_.b.home / "daemon.json") << R"({"relay": "disabled", "peer_pump": false})";
    // A's registry, read by its brain when it starts: alpha on A and beta on B in ops;
    // alpha alone in side.
    snapshot(n_.a, "ops", {{"alpha", n_.a.id}, {"beta", n_.b.id}});
    snapshot(n_.a, "side", {{"alpha", n_.a.id}});
    std::string why;
    ASSERT_TRUE(n_.start(&why)) << why;

    // B's roster lists A in ops, so B takes A's word for the subnet's seals.
    ASSERT_TRUE(qel::store::roster::modify_at(n_.b.home / "identity" / "roster.json", [&](auto& r) {
      r.record_member("ops", n_.a.id, "nodeA", "", std::nullopt, "1", 1);
      return true;
    }));
    n_.perch_on_b("beta");

    ASSERT_EQ(qel(n_.a, {"endpoint", "create", "alpha"}).code, 0);
    auto started = qel(n_.a, {"endpoint", "start", "alpha"});
    ASSERT_EQ(started.code, 0) << started.err;
    ASSERT_TRUE(eventually([&] { return info_a("alpha").find("\"controlled\":false") != std::string::npos; }, 20s))
        << info_a("alpha");
  }

  // `subnet`'s roster snapshot on `on`: each endpoint with the node that hosts it.
  void snapshot(const MeshNode& on, const std::string& subnet,
                const std::vector<std::pair<std::string, std::string>>& rows) const {
    qel::wire::RosterSnapshot snap;
    for (const auto& [id, node] : rows) {
      qel::wire::Instance row;
      row.node = node;
      row.epoch = 1;
      row.node_label = node == n_.b.id ? "nodeB" : "nodeA";
      snap.by_id[id].push_back(row);
    }
    snap.node_labels[n_.a.id] = qel::wire::NodeLabel{"nodeA", 1};
    snap.node_labels[n_.b.id] = qel::wire::NodeLabel{"nodeB", 1};
    fs::create_directories(on.home / "identity" / "registry");
    std::ofstream(on.home / "identity" / "registry" / (subnet + ".json")) << qel::wire::write_roster_snapshot(snap);
  }

  std::string info_a(const std::string& id) const { return qel::e2e::slurp(n_.a.endpoint_dir(id) / "info.json"); }

  Ran qel(const MeshNode& on, std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
          std::map<std::string, std::string> extra = {}) const {
    auto env = on.env();
    env["NO_COLOR"] = "1";
    for (auto& [k, v] : extra) env[k] = v;
    return qel::e2e::run_child(qel::e2e::qel_options(std::move(args), env, qel::e2e::seal::unset_env()),
                               qel::e2e::Streams{std::move(input), true, true}, 90s);
  }

  std::vector<qel::store::spool::WaitingMessage> waiting_for_beta() const {
    auto rows = qel::store::spool::list_undelivered(n_.b.endpoint_dir("beta"));
    return rows ? *rows : std::vector<qel::store::spool::WaitingMessage>{};
  }

  // A's roster learns B in ops by key alone; A's pump dials it from then on.
  void introduce_b_to_a() const {
    ASSERT_TRUE(qel::store::roster::modify_at(n_.a.home / "identity" / "roster.json", [&](auto& r) {
      r.record_member("ops", n_.b.id, "nodeB", "", qel::proto::json::JsonValue(nlohmann::ordered_json{
                                                      {"id", n_.b.id}, {"addrs", nlohmann::ordered_json::array()}}),
                      "1", 1);
      return true;
    }));
  }

  qel::test::TempDir scratch_{"qel-sealx"};
  MeshPair n_;
  qel::e2e::seal::Operator op_{"sealx"};
  std::string foreign_;
};

TEST_F(SealCrossNode, SealedSendVerifiesOnTheReceivingNode) {
  ASSERT_TRUE(op_.attach("alpha", n_.a.env(), scratch_.path(), "qel$")) << op_.screen();
  ASSERT_TRUE(eventually([&] { return info_a("alpha").find("\"controlled\":true") != std::string::npos; }, 10s));

  const std::map<std::string, std::string> as_alpha = {{"QEL_AGENT_ID", "alpha"}};
  auto send = std::async(std::launch::async, [&] { return qel(n_.a, {"send", "beta@nodeB", "--seal"}, "deploy on friday\n", as_alpha); });
  ASSERT_TRUE(op_.wait_screen("to 'beta'")) << op_.screen();
  EXPECT_NE(op_.screen().find("deploy on friday"), std::string::npos) << op_.screen();
  op_.type_code(ops_seed());
  Ran sent = send.get();
  ASSERT_EQ(sent.code, 0) << sent.err << "\nA:\n" << n_.a.log() << "\nB:\n" << n_.b.log();
  EXPECT_NE(sent.err.find("SENT(WAN):beta@nodeB (spooled)"), std::string::npos) << sent.err;

  // The message waiting for beta on B carries the token beside the exact words.
  auto rows = waiting_for_beta();
  ASSERT_EQ(rows.size(), 1u) << n_.b.log();
  const auto m = qel::test::first_capture(rows[0].body, "seal=\"([2-9a-hjkmnp-tv-z]{10})\"");
  ASSERT_TRUE(m) << rows[0].body;
  const std::string token = *m;
  EXPECT_NE(rows[0].body.find(">deploy on friday</EVENT>"), std::string::npos) << rows[0].body;

  // B knows nothing of the seal until A's records reach it. The send's own connection
  // can already have taught A's roster of B, so the push may have landed by now.
  auto early = qel(n_.b, {"api", "seal", "verify", token}, "deploy on friday");
  if (early.code != 0) {
    EXPECT_EQ(early.code, 1);
    EXPECT_EQ(early.err, "SEAL_UNKNOWN_TOKEN:" + token + ": no seal record on this node\n");
  }

  // A seal of a subnet B does not hold never reaches it.
  {
    qel::test::EnvGuard env;
    env.set("QEL_HOME", n_.a.home.string());
    std::lock_guard lock(qel::store::seal::writers_lock());
    auto store = qel::store::seal::load_store_for_update();
    ASSERT_TRUE(store) << store.error();
    const auto* ours = store->find(token);
    ASSERT_NE(ours, nullptr);
    const std::string minter = ours->minter;
    auto foreign = qel::store::seal::mint_plain(*store, "side words", "side:alpha@" + minter.substr(minter.find('@') + 1),
                                                "totp", 1);
    ASSERT_TRUE(foreign);
    foreign_ = foreign->token;
    ASSERT_TRUE(qel::store::seal::save_store(*store));
  }
  introduce_b_to_a();
  Ran bound;
  ASSERT_TRUE(eventually([&] {
    bound = qel(n_.b, {"api", "seal", "verify", token}, "deploy on friday\n");
    return bound.code == 0;
  }, 60s)) << bound.out << bound.err << "\nA:\n" << n_.a.log() << "\nB:\n" << n_.b.log();
  // The minter's node is named by the label B knows it by, with the first digits of its id.
  EXPECT_EQ(bound.out.rfind("SEAL_BOUND:" + token + "\nminter: ops:alpha@nodeA (" + n_.a.id.substr(0, 8) + "\u2026)\n", 0),
            0u)
      << bound.out;
  auto tampered = qel(n_.b, {"api", "seal", "verify", token}, "deploy on monday");
  EXPECT_EQ(tampered.code, 1);
  EXPECT_EQ(tampered.out.rfind("SEAL_NOT_BOUND:" + token + ": sealed content_hash ", 0), 0u) << tampered.out;
  EXPECT_NE(tampered.out.find("\nminter: ops:alpha@"), std::string::npos) << tampered.out;
  auto foreign = qel(n_.b, {"api", "seal", "verify", foreign_}, "side words");
  EXPECT_EQ(foreign.code, 1);
  EXPECT_EQ(foreign.err, "SEAL_UNKNOWN_TOKEN:" + foreign_ + ": no seal record on this node\n");
  EXPECT_EQ(foreign.out, "");

}

TEST_F(SealCrossNode, AnExplicitSubnetTheDestinationLacksIsRefused) {
  const std::map<std::string, std::string> as_alpha = {{"QEL_AGENT_ID", "alpha"}};
  // alpha is in side, beta on B is not: nothing is minted and nothing crosses.
  auto r = qel(n_.a, {"send", "beta@nodeB", "--seal", "--subnet", "side"}, "hi", as_alpha);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err, kNoShared);
  EXPECT_EQ(r.out, "");
  // Neither is a destination that shares no subnet with alpha at all.
  auto none = qel(n_.a, {"send", "gamma@nodeB", "--seal"}, "hi", as_alpha);
  EXPECT_EQ(none.code, 1) << none.err;
  EXPECT_EQ(none.err, kNoShared);
  EXPECT_TRUE(waiting_for_beta().empty()) << n_.b.log();
  EXPECT_FALSE(fs::exists(n_.a.home / "identity" / "trust" / "seals.json"));
}

}  // namespace
