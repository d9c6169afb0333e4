// Releases passed between two real daemons over the mesh: a node whose peer holds a
// newer signed release pulls it through its peer pump, verifies it and stages it; a
// release that fails its checks is logged and recorded, and nothing is staged. The
// edges of the exchange are driven from this process against a real serving brain.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "brain/selfupdate/release_feed.hpp"
#include "client/notif/notif_update.hpp"
#include "client/update/selfupdate.hpp"
#include "daemon/node/brain_proc.hpp"
#include "e2e/mesh/pump_nodes.hpp"
#include "store/db/notif_store.hpp"
#include "crypto/hashing.hpp"
#include "support/env.hpp"
#include "support/release_signer.hpp"
#include "wire/files/release_records.hpp"
#include "wire/mesh/mesh_records.hpp"
#include "wire/mesh/feed_records.hpp"

namespace qel::e2e {
namespace {
namespace release_mesh_test {

namespace su = client::selfupdate;
namespace rel = brain::selfupdate;
constexpr const char* kLinux = "x86_64-unknown-linux-gnu";

class ReleaseMesh : public TwoNodes {
 protected:
  void SetUp() override {
    TwoNodes::SetUp();
    for (auto* n : {&a_, &b_}) {
      // The release pull rides the notification period.
      std::ofstream(n->home / "daemon.json")
          << R"({"relay": "disabled", "registry_pump_period_ms": 1000, "notif_pump_period_ms": 500})";
      key_.trust_in(n->home);
    }
  }

  fs::path releases(const Node& n) const { return n.home / "releases"; }

  // Stages on `n` the set `s` with `binary` as this platform's bytes (which need not be
  // the signed ones).
  void stage_on(const Node& n, const test::SetSpec& s, const std::string& binary) {
    const std::string meta = test::set_metadata(s, key_.key_id);
    const wire::SignedUpdateSet set{meta, key_.sign_hex(meta)};
    ASSERT_TRUE(su::stage_update_set(releases(n), set, {{kLinux, binary}}));
  }

  test::SetSpec set_of(std::uint64_t version, const std::string& bytes, std::string channel = "stable") {
    test::SetSpec s;
    s.version = version;
    s.channel = std::move(channel);
    s.product_version = "";
    s.artifacts[kLinux] = {"qel-linux", bytes};
    return s;
  }

  test::ReleaseSigner key_;
};

TEST_F(ReleaseMesh, APeerPullsVerifiesAndStagesTheNewerRelease) {
  // Two chunks: one of 65,536 bytes and the rest.
  const std::string binary(65536 + 4464, 'q');
  stage_on(a_, set_of(7, binary), binary);
  pair_up();
  introduce(b_, a_);

  ASSERT_TRUE(eventually([&] { return slurp(releases(b_) / "artifacts" / (std::string(kLinux) + ".bin")) == binary; },
                         60s, 200ms))
      << b_.log();
  EXPECT_TRUE(eventually([&] { return b_.log().find("UPDATE_STAGED:7:BrainOnly (from " + a_.id + ")") != std::string::npos; }))
      << b_.log();
  // The line goes out as the release is staged; the outcome and the notice follow it.
  EXPECT_TRUE(eventually([&] { return su::read_last_outcome(releases(b_)) == std::optional<std::string>("staged"); }));
  EXPECT_EQ(su::staged_release_version(releases(b_)), std::optional<std::uint64_t>(7));
  // The operator is invited to apply it: B's update-staged notice names the release.
  {
    std::vector<std::string> staged;
    auto staged_notices = [&] {
      staged.clear();
      auto db = store::notif_store::open_db_at(identity(b_) / "notifs.db");
      if (!db) return false;
      auto rows = store::notif_store::list_active(*db, "ops");
      if (!rows) return false;
      for (const auto& r : *rows)
        if (r.coalesce_key == std::optional<std::string>("qel-core:update-staged")) staged.push_back(r.body);
      return !staged.empty();
    };
    ASSERT_TRUE(eventually(staged_notices));
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_NE(staged[0].find("update (release 7) is available"), std::string::npos) << staged[0];
  }

  // A newer release whose binary does not match what is signed is refused on B.
  const std::string signed_bytes(100, 's');
  stage_on(a_, set_of(8, signed_bytes), "torn");
  const std::string why = "artifact digest mismatch: signed " + crypto::hashing::sha256_hex(signed_bytes) + ", actual " + crypto::hashing::sha256_hex("torn");
  EXPECT_TRUE(eventually([&] { return b_.log().find("UPDATE_REJECTED:" + a_.id + ":" + why) != std::string::npos; },
                         60s, 200ms))
      << b_.log();
  EXPECT_TRUE(eventually(
      [&] { return su::read_last_outcome(releases(b_)) == std::optional<std::string>("rejected:" + why); }));
  EXPECT_EQ(su::staged_release_version(releases(b_)), std::optional<std::uint64_t>(7));
  EXPECT_EQ(slurp(releases(b_) / "artifacts" / (std::string(kLinux) + ".bin")), binary);
}

// After a release fails its trial on A and is rolled back there, A no longer passes it
// on, and B hears where it failed; a newer release still goes through.
TEST_F(ReleaseMesh, AReleaseThatFailedItsTrialIsNotPassedOnAndThePeerHearsWhere) {
  const std::string failed(100, 'f');
  stage_on(a_, set_of(120, failed), failed);
  {
    // What A's supervisor does after the rollback, on A's state home; the brain then
    // runs from the binary the record names.
    qel::test::EnvGuard env;
    env.set("QEL_HOME", a_.home.string());
    env.set("COMPUTERNAME", "nodeA");
    daemon::brain::state_home_hooks().on_rolled_back(120, 100, QEL_BINARY);
  }
  pair_up();
  introduce(b_, a_);

  const std::string notice = client::notif::rollback_body(120, 100, "nodeA");
  auto heard = [&] {
    auto db = store::notif_store::open_db_at(identity(b_) / "notifs.db");
    if (!db) return false;
    auto rows = store::notif_store::list_active(*db, "ops");
    if (!rows) return false;
    for (const auto& r : *rows)
      if (r.body == notice && r.from_id == "qel-update") return true;
    return false;
  };
  ASSERT_TRUE(eventually(heard, 60s, 200ms)) << a_.log() << "\n" << b_.log();

  const std::string newer(100, 'n');
  stage_on(a_, set_of(121, newer), newer);
  ASSERT_TRUE(eventually([&] { return b_.log().find("UPDATE_STAGED:121:BrainOnly") != std::string::npos; }, 60s,
                         200ms))
      << b_.log();
  // Each pull asks for what is newer than what B holds: v120 would have been staged first.
  EXPECT_EQ(b_.log().find("UPDATE_STAGED:120:"), std::string::npos) << b_.log();
}

// Pulls driven from this process through A's broker, served by B's brain.
class ReleasePull : public ReleaseMesh {
 protected:
  void SetUp() override {
    ReleaseMesh::SetUp();
    // No pump on either side: only the pulls below reach B.
    for (auto* n : {&a_, &b_}) std::ofstream(n->home / "daemon.json") << R"({"relay": "disabled", "peer_pump": false})";
    staging_ = a_.home / "pulled";
    scratch_ = a_.home / "scratch" / "pump";
  }

  rel::ReleasePullOutcome pull(std::uint64_t floor, const std::string& channel = "stable") {
    std::string why;
    auto d = a_.dial(b_, 30s, &why);
    EXPECT_TRUE(d) << why;
    if (!d) return rel::PullFailed{platform::io_error(platform::IoKind::Other, why)};
    return pull_on(*d, floor, channel);
  }
  rel::ReleasePullOutcome pull_on(Dialled& d, std::uint64_t floor, const std::string& channel = "stable") {
    auto keys = client::update_verify::load_trusted_keys(a_.home / "identity" / "release-keys.json", 0, 0);
    keys.version_floor = floor;
    keys.pinned_channel = channel;
    return rel::pull_release_from_peer(d.conn, d.conn_id, ++op_, client::update_verify::running_abi, keys, staging_,
                                       scratch_);
  }

  std::uint64_t op_ = 100;
  fs::path staging_, scratch_;
};

TEST_F(ReleasePull, ChunkEdgesFloorsChannelsAndSignatures) {
  std::string why;
  ASSERT_TRUE(a_.start(&why)) << why;
  ASSERT_TRUE(b_.start(&why)) << why;
  introduce(b_, a_);  // B serves A only as a live member of its roster

  for (std::size_t size : {std::size_t(0), std::size_t(65536), std::size_t(65537)}) {
    const std::string binary(size, 'b');
    stage_on(b_, set_of(10 + size, binary), binary);
    auto out = pull(0);
    ASSERT_TRUE(std::holds_alternative<rel::PullStaged>(out)) << size;
    EXPECT_EQ(std::get<rel::PullStaged>(out).compat.verdict, client::update_verify::CompatVerdict::BrainOnly);
    EXPECT_EQ(slurp(staging_ / "artifacts" / (std::string(kLinux) + ".bin"), "<absent>"), binary) << size;
    EXPECT_FALSE(fs::exists(scratch_ / ("pull-" + std::to_string(op_) + ".artifact"))) << size;
  }

  const std::uint64_t v = 10 + 65537;
  EXPECT_TRUE(std::holds_alternative<rel::PullUpToDate>(pull(v))) << "equal version";
  EXPECT_TRUE(std::holds_alternative<rel::PullStaged>(pull(v - 1))) << "one below";
  EXPECT_TRUE(std::holds_alternative<rel::PullUpToDate>(pull(0, "beta"))) << "other channel";

  // A set signed wrongly is refused as a set, not as a malformed single release.
  const std::string meta = test::set_metadata(set_of(v + 1, "x"), key_.key_id);
  ASSERT_TRUE(su::stage_update_set(releases(b_), wire::SignedUpdateSet{meta, key_.sign_hex(meta + "!")}, {{kLinux, "x"}}));
  auto bad = pull(0);
  ASSERT_TRUE(std::holds_alternative<rel::PullRejected>(bad));
  EXPECT_EQ(std::get<rel::PullRejected>(bad).error.text(), "signature did not verify");

  // A release breaking the broker's resource ABI is still staged; the apply refuses it.
  test::SetSpec breaking = set_of(v + 2, "y");
  breaking.broker_resource_abi = 2;
  stage_on(b_, breaking, "y");
  auto staged = pull(0);
  ASSERT_TRUE(std::holds_alternative<rel::PullStaged>(staged));
  EXPECT_EQ(std::get<rel::PullStaged>(staged).compat.verdict, client::update_verify::CompatVerdict::BrokerBreaking);
}

// The release a node quarantined is not offered; another version beside that record is.
TEST_F(ReleasePull, AReleaseQuarantinedOnTheServerIsNotOffered) {
  std::string why;
  ASSERT_TRUE(a_.start(&why)) << why;
  ASSERT_TRUE(b_.start(&why)) << why;
  introduce(b_, a_);
  stage_on(b_, set_of(120, "q"), "q");
  ASSERT_TRUE(su::write_applied_state(releases(b_), {wire::applied::RolledBack{120, 100, "/old/qel"}}));
  EXPECT_TRUE(std::holds_alternative<rel::PullUpToDate>(pull(0)));
  stage_on(b_, set_of(121, "n"), "n");
  EXPECT_TRUE(std::holds_alternative<rel::PullStaged>(pull(0)));
}

// The serving side record by record: a fetch naming another pull is ignored, the
// right one streams the binary; a plain fetch of a staged set has no single binary to
// send; a status query gets this node's update status.
TEST_F(ReleasePull, TheServerAnswersRecordByRecord) {
  std::string why;
  ASSERT_TRUE(a_.start(&why)) << why;
  ASSERT_TRUE(b_.start(&why)) << why;
  introduce(b_, a_);
  const std::string binary(70000, 'r');
  stage_on(b_, set_of(5, binary), binary);
  ASSERT_TRUE(su::write_applied_version(releases(b_), 4));
  ASSERT_TRUE(su::write_last_outcome(releases(b_), "staged"));
  auto d = a_.dial(b_, 30s, &why);
  ASSERT_TRUE(d) << why;

  // Sends `lines` (the last with finish when asked) and collects B's records to the
  // stream's end.
  auto exchange = [&](const std::vector<std::string>& lines, bool finish,
                      const std::function<std::vector<std::string>(const wire::UpdRecord&)>& answer) {
    std::vector<wire::UpdRecord> got;
    auto opened = client::net_stream_open(d->conn, d->conn_id, ++op_, std::nullopt, wire::msg::StreamLifetime::Durable);
    EXPECT_TRUE(opened);
    if (!opened) return got;
    const auto stream = opened->stream_id;
    EXPECT_TRUE(client::net_stream_subscribe(d->conn, stream, 0));
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(client::net_stream_send(d->conn, stream, lines[i] + "\n", 0, std::nullopt,
                                          finish && i + 1 == lines.size()));
    wire::ndjson::UpdRecordDecoder dec;
    for (;;) {
      auto in = d->conn.read_peer_reply(d->conn.op_deadline());
      if (!in) break;
      if (auto* eof = std::get_if<wire::msg::NetStreamEof>(&*in); eof && eof->stream_id == stream) break;
      auto* data = std::get_if<client::InboundStreamData>(&*in);
      if (!data || data->event.stream_id != stream) continue;
      for (auto& rec : dec.decode(data->data)) {
        got.push_back(rec);
        for (const auto& more : answer(rec))
          EXPECT_TRUE(client::net_stream_send(d->conn, stream, more + "\n", 0, std::nullopt, more.find("other") == std::string::npos));
      }
    }
    (void)client::net_stream_retire(d->conn, stream, true);
    return got;
  };

  auto pulled = exchange({R"({"kind":"query","upd_id":"u1","current_version":0,"channel":"stable"})"}, false,
                         [](const wire::UpdRecord& r) -> std::vector<std::string> {
                           if (!std::holds_alternative<wire::upd::Offer>(r.v)) return {};
                           return {R"({"kind":"fetch_artifact","upd_id":"other","platform":"x86_64-unknown-linux-gnu"})",
                                   R"({"kind":"fetch_artifact","upd_id":"u1","platform":"x86_64-unknown-linux-gnu"})"};
                         });
  std::string seen;
  for (const auto& r : pulled) seen += r.to_json().substr(0, 60) + "\n";
  ASSERT_EQ(pulled.size(), 4u) << seen;  // offer, two chunks, done
  EXPECT_TRUE(std::holds_alternative<wire::upd::Offer>(pulled[0].v));
  EXPECT_EQ(std::get<wire::upd::Chunk>(pulled[1].v).offset, 0u);
  EXPECT_EQ(std::get<wire::upd::Chunk>(pulled[2].v).offset, 65536u);
  EXPECT_EQ(std::get<wire::upd::Done>(pulled[3].v), (wire::upd::Done{"u1", 70000}));

  auto plain = exchange({R"({"kind":"query","upd_id":"u2","current_version":0,"channel":"stable"})"}, false,
                        [](const wire::UpdRecord& r) -> std::vector<std::string> {
                          if (!std::holds_alternative<wire::upd::Offer>(r.v)) return {};
                          return {R"({"kind":"fetch","upd_id":"u2"})"};
                        });
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(std::get<wire::upd::Err>(plain[1].v).message.rfind("artifact unreadable: ", 0), 0u);

  auto status = exchange({R"({"kind":"status_query","upd_id":"s1"})"}, true,
                         [](const wire::UpdRecord&) { return std::vector<std::string>{}; });
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(std::get<wire::upd::Status>(status[0].v), (wire::upd::Status{"s1", "stable", 5, 4, "staged"}));
}

// A peer removed from the subnet on a connection proven before is offered nothing: the
// member either answers it up to date or has already closed the connection.
TEST_F(ReleasePull, APeerNoLongerInTheRosterIsOfferedNothing) {
  std::string why;
  ASSERT_TRUE(a_.start(&why)) << why;
  ASSERT_TRUE(b_.start(&why)) << why;
  stage_on(b_, set_of(3, "z"), "z");
  auto d = a_.dial(b_, 30s, &why);
  ASSERT_TRUE(d) << why;
  ASSERT_TRUE(eventually([&] { return roster(b_).knows_node(a_.id); }, 30s)) << "B never recorded A";
  ASSERT_TRUE(store::roster::modify_at(identity(b_) / "roster.json", [&](store::RosterStore& r) {
    r.tombstone("ops", a_.id, "100");
    return true;
  }));
  const auto pulled = pull_on(*d, 0);
  EXPECT_TRUE(std::holds_alternative<rel::PullUpToDate>(pulled) || std::holds_alternative<rel::PullFailed>(pulled))
      << pulled.index();
  EXPECT_FALSE(fs::exists(staging_ / "release.json"));
  EXPECT_FALSE(fs::exists(staging_ / "artifacts"));
}

}  // namespace release_mesh_test
}  // namespace
}  // namespace qel::e2e
