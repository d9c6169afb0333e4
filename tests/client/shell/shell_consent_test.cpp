// Consent verdicts and texts, and the rules of when a hosted session can be typed into.
#include <gtest/gtest.h>

#include "client/shell/shell_consent.hpp"
#include "store/db/registry.hpp"
#include "platform/fs/fs.hpp"
#include "daemon/shell_test_fixture.hpp"
#include "store/trust/grants.hpp"
#include "store/db/spool.hpp"

namespace qel::daemon::testing {
namespace {

using namespace qel::client;
using namespace consent;
using K = ConsentVerdict::Kind;

class ConsentTest : public ShellHomeTest {};

TEST_F(ConsentTest, Verdicts) {
  EXPECT_FALSE(client::consent::latest_live_endpoint(vunery_));
  auto v = client::consent::grant_allows(vunery_, "spawn-shell", "alice", "n1", std::nullopt);
  EXPECT_EQ(v.kind, K::NotGranted);
  EXPECT_FALSE(v.ask);

  store::GrantStore g;
  g.rows.push_back({"remote-exec", "alice", "n1", std::nullopt});
  g.rows.push_back({"spawn-shell", "alice", "n1", std::string("bash")});
  ASSERT_TRUE(store::grants::save_store(g));
  EXPECT_EQ(client::consent::grant_allows(vunery_, "remote-exec", "alice", "n1", std::nullopt).kind, K::Refused);
  EXPECT_EQ(client::consent::grant_allows(vunery_, "instantiate-anywhere", "alice", "n1", std::nullopt).kind, K::Refused);
  EXPECT_EQ(client::consent::grant_allows(vunery_, "spawn-shell", "alice", "n1", std::string("bash")).kind, K::Allowed);
  // A qualified row and the node-wide row never stand for each other.
  EXPECT_EQ(client::consent::grant_allows(vunery_, "spawn-shell", "alice", "n1", std::nullopt).kind, K::NotGranted);

  // The endpoint asked is the most recently active live one.
  for (auto [name, at] : std::vector<std::pair<std::string, std::uint64_t>>{{"a", 10}, {"b", 30}, {"c", 20}}) {
    auto dir = make_owner(name);
    ASSERT_TRUE(store::info_json::set_status(dir, "online"));
    ASSERT_TRUE(store::info_json::touch_last_active(dir, at));
  }
  v = client::consent::grant_allows(vunery_, "spawn-shell", "alice", "n1", std::nullopt);
  ASSERT_TRUE(v.ask);
  EXPECT_EQ(v.ask->name, "b");
  EXPECT_EQ(v.ask->last_active_ms, 30u);
}

TEST_F(ConsentTest, AnswersAndTexts) {
  store::GrantStore g;
  client::consent::ConsentRequest req{"shell-act:run", "alice", "n1", std::nullopt};
  EXPECT_EQ(client::consent::record_always_answer(g, req, Answer::Once), Answer::Once);
  EXPECT_TRUE(g.rows.empty());
  client::consent::record_always_answer(g, req, Answer::Always);
  record_always_answer(g, req, Answer::Always);
  ASSERT_EQ(g.rows.size(), 1u);

  EXPECT_EQ(client::consent::consent_text(req),
            "consent-needed cap=shell-act:run agent=alice node=n1\nallow always: `qel grant add shell-act:run alice` — or "
            "answer once / dismiss to deny");
  req.qualifier = "hid";
  EXPECT_EQ(client::consent::consent_text(req),
            "consent-needed cap=shell-act:run agent=alice node=n1 qual=hid\nallow always: `qel grant add shell-act:run "
            "alice --qualifier hid` — or answer once / dismiss to deny");

  client::consent::allow_owner_shutdown(g, "alice", "n1");
  EXPECT_EQ(g.rows.back(), (store::GrantRow{"owner-shutdown", "alice", "n1", std::nullopt}));
  // Without a node key nothing is revoked.
  ASSERT_TRUE(store::grants::save_store(g));
  client::consent::revoke_owner_shutdown("alice");
  EXPECT_EQ(store::grants::load_store().rows.size(), 2u);
}

TEST_F(ConsentTest, OnlyALiveControllableSessionWithoutAMailboxIsTypedInto) {
  auto dir = make_owner("ep");
  EXPECT_FALSE(client::nethost::can_inject("ep", vunery_));
  ASSERT_TRUE(store::info_json::set_status(dir, "online"));
  ASSERT_TRUE(platform::fs::write_file(dir / "ready", ""));
  EXPECT_FALSE(client::nethost::can_inject("ep", vunery_));  // not controllable
  ASSERT_TRUE(store::info_json::set_controllable(dir, true));
  EXPECT_TRUE(client::nethost::can_inject("ep", vunery_));
  // A registered mailbox listener (of this live process) takes the messages instead.
  ASSERT_TRUE(store::registry::register_address("ep", "127.0.0.1:9", vunery_));
  EXPECT_FALSE(client::nethost::can_inject("ep", vunery_));
  ASSERT_TRUE(store::registry::remove("ep", vunery_));
  EXPECT_TRUE(client::nethost::can_inject("ep", vunery_));

  // Parked rows wait while nothing can type them, and no broker means unreachable.
  ASSERT_TRUE(store::spool::enqueue(dir, "bob", "hello"));
  ASSERT_TRUE(platform::fs::write_file(dir / ".idle", ""));
  EXPECT_TRUE(client::shellhost::has_idle_parked_messages("ep", vunery_));
  EXPECT_EQ(shellhost::drain_parked_messages_idle("ep", vunery_), 0u);
  EXPECT_EQ(store::spool::pending_count(dir).value(), 1u);
  EXPECT_EQ(nethost::inject_message("ep", "bob", "hi", vunery_, false).kind, nethost::InjectOutcome::Kind::Unreachable);
}

}  // namespace
}  // namespace qel::daemon::testing
