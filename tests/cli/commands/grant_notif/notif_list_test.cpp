// `qel notif list` names the nodes its senders are on as the listings name them; the
// JSON keeps each sender as it is stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/core/dispatch.hpp"
#include "cli/home.hpp"
#include "store/db/notif_store.hpp"
#include "store/trust/roster.hpp"

namespace {

using Run = qel::cli::testing::CliRun;
Run run(std::vector<std::string> args) { return qel::cli::testing::run_captured(std::move(args)); }

TEST(NotifList, ASenderOnAnotherNodeIsNamedByItsLabel) {
  qel::cli::testing::TempHome home;
  // Full-length node ids of 64 characters. The listing cuts the unlabelled one to its first 8 and
  // an ellipsis.
  const std::string labelled(64, 'b'), unlabelled(64, 'c');
  qel::store::RosterStore roster;
  // Only the first node enters the roster, which forces the second onto the short-id fallback.
  roster.record_member("ops", labelled, "nodeB", "", std::nullopt, "1", 1);
  // The roster has to be saved before the command runs, since run() is handed arguments only and
  // not this object.
  ASSERT_TRUE(qel::store::roster::save(roster));
  auto db = qel::store::notif_store::open_db();
  ASSERT_TRUE(db);
  // Each pair holds the sender as stored and the sender as listed; "system" names no node and
  // passes through unchanged.
  const std::vector<std::pair<std::string, std::string>> senders = {
      {"alice@" + labelled, "alice@nodeB"}, {unlabelled, "cccccccc\u2026"}, {"system", "system"}};
  for (std::size_t i = 0; i < senders.size(); ++i) {
    qel::store::NotifRow row;
    row.notif_id = "n:" + std::to_string(i);
    row.subnet = "ops";
    row.kind = "agent";
    row.from_id = senders[i].first;
    row.body = "hello";
    // Timestamps rise with the index, and the expected text below lists the rows in that same
    // order.
    row.created_ms = static_cast<std::int64_t>(i);
    ASSERT_TRUE(qel::store::notif_store::insert_row(*db, row));
  }
  auto listed = run({"notif", "list", "--subnet", "ops"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  std::string want;
  for (std::size_t i = 0; i < senders.size(); ++i)
    want += "n:" + std::to_string(i) + "\tops\tfresh\t" + senders[i].second + "\thello\n";
  EXPECT_EQ(listed.out, want);
  const auto json = run({"--json", "notif", "list", "--subnet", "ops"});
  EXPECT_NE(json.out.find("\"from_id\": \"alice@" + labelled + "\""), std::string::npos) << json.out;
}

}  // namespace
