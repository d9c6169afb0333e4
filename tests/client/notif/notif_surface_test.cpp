/*
 * Follows a stored notice on its last stretch to one endpoint. A drain walks the undismissed rows
 * and gives each an outcome; a surfaced row is queued in the endpoint's spool, from which the
 * agent's poll takes it as an event, and the stored row is marked so that later drains treat it
 * differently. The second test covers the other way out, where a row is rendered by commands of
 * the adapters behind an endpoint's linked shells. Helpers reduce outcomes to short strings so
 * whole drains can be compared in order.
 */
#include "client/notif/notif_surface.hpp"

#include <fstream>
#include <iterator>

#include "daemon/shell_test_fixture.hpp"
#include "store/db/spool.hpp"

namespace qel::client {
namespace {

namespace ns = store::notif_store;
namespace fs = std::filesystem;
using daemon::testing::wait_for;
using namespace notif;

constexpr std::int64_t kNow = 10'000'000;

// The body carries angle brackets on purpose: the polled event must escape them, while a shell
// render must pass them through as they are.
store::NotifRow row(const std::string& id, const std::string& subnet, std::int64_t created) {
  store::NotifRow r;
  r.notif_id = id;
  r.subnet = subnet;
  r.kind = "k";
  r.from_id = "system";
  r.body = "note <" + id + ">";
  r.created_ms = created;
  return r;
}

// The number after a surfaced id is the numeric surface code: in the drain test 1 for an endpoint
// with a perch and 2 for carol, who has none. Every alternative of the outcome must have a
// notif_id, or the last branch will not compile.
std::string describe(const SurfaceOutcome& o) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, client::notif::Surfaced>) return "surfaced:" + v.notif_id + ":" + std::to_string(int(v.code));
        else if constexpr (std::is_same_v<T, client::notif::AlreadySeen>) return "seen:" + v.notif_id;
        else if constexpr (std::is_same_v<T, client::notif::TooSoon>) return "soon:" + v.notif_id;
        else if constexpr (std::is_same_v<T, client::notif::NotEntitled>) return "hidden:" + v.notif_id;
        else return "other:" + v.notif_id;
      },
      o);
}

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. On an
// error the list stays empty.
std::vector<std::string> drain(ns::NotifStore& db, const std::string& endpoint, const store::SubnetVisibility& ctx,
                               const fs::path& vunery, std::int64_t now) {
  auto r = client::notif::drain_undismissed(db, endpoint, ctx, vunery, now, client::notif::kResurfaceGapMs);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  std::vector<std::string> out;
  if (r)
    for (auto& o : *r) out.push_back(describe(o));
  return out;
}

// A file that does not exist yet reads as no lines, which lets a caller poll this before the
// render command has written anything.
std::vector<std::string> lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class NotifSurfaceTest : public daemon::testing::ShellHomeTest {};

TEST_F(NotifSurfaceTest, DrainSurfacesEachRowOnceAndHonoursGapRecipientAndVisibility) {
  make_owner("alice");
  make_owner("bob");
  auto db = ns::open_db();
  ASSERT_TRUE(db) << db.error().text();
  auto fresh = row("P:1", "open", 1), to_bob = row("P:2", "open", 2), expired = row("P:3", "open", 3),
       closed = row("P:4", "closed", 1);
  to_bob.to_id = "bob";
  expired.expires_ms = kNow;
  for (auto* r : {&fresh, &to_bob, &expired, &closed}) ASSERT_TRUE(ns::insert_row(*db, *r));
  store::SubnetVisibility ctx;
  ctx.subnets = {{"open", false}, {"closed", true}};

  // Alice is shown P:1 only: P:2 is addressed to bob and P:4 sits in a subnet that hides by
  // default. The expired P:3 yields no outcome at all but is dismissed on the way. P:4 comes last
  // although it was created before P:2, so outcomes are not sorted by creation time across
  // subnets.
  EXPECT_EQ(drain(*db, "alice", ctx, vunery_, kNow),
            (std::vector<std::string>{"surfaced:P:1:1", "other:P:2", "hidden:P:4"}));
  EXPECT_TRUE(ns::get(*db, "P:3").value()->dismissed);
  auto got = ns::get(*db, "P:1").value();
  EXPECT_EQ(got->seen, std::set<std::string>{"alice"});
  EXPECT_EQ(got->last_surfaced_ms, kNow);

  // Queued for the agent's own poll only: nothing for a plain drain, one notify for poll.
  auto perch = vunery_ / "alice";
  auto taker = store::spool::taker_stamp(store::spool::TakenLeg::HookPoll, std::nullopt, std::nullopt);
  // This has to run before the poll: it returns nothing and must leave the item in place for the
  // poll to take.
  EXPECT_TRUE(store::spool::drain_inbox(perch, taker).value().empty());
  auto polled = store::spool::take_for_poll(perch, true, taker).value();
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_EQ(polled[0].from_id, "system");
  EXPECT_EQ(polled[0].body, "<EVENT type=\"notify\" from=\"system\" notif_id=\"P:1\" subnet=\"open\">note &lt;P:1&gt;</EVENT>");

  // One millisecond later P:1 is also within the gap, yet the answer is "seen", so the seen mark
  // is checked first.
  EXPECT_EQ(drain(*db, "alice", ctx, vunery_, kNow + 1), (std::vector<std::string>{"seen:P:1", "other:P:2", "hidden:P:4"}));
  // Another endpoint waits out the gap from the last surfacing anywhere.
  EXPECT_EQ(drain(*db, "carol", ctx, vunery_, kNow + 1)[0], "soon:P:1");
  // The gap is inclusive: a row may surface again exactly kResurfaceGapMs after the last time, not
  // one millisecond later.
  EXPECT_EQ(drain(*db, "carol", ctx, vunery_, kNow + std::int64_t(client::notif::kResurfaceGapMs))[0], "surfaced:P:1:2");  // no perch
  EXPECT_EQ(drain(*db, "bob", ctx, vunery_, kNow + 2 * std::int64_t(client::notif::kResurfaceGapMs)),
            (std::vector<std::string>{"surfaced:P:1:1", "surfaced:P:2:1", "hidden:P:4"}));
}

// Rendering is per adapter, not per shell. Alice has four shells, but "sh" counts once for its
// two, "quiet" has no notif command, and "h" is a harness rather than a shell adapter, so the
// count is 1.
TEST_F(NotifSurfaceTest, LinkedShellsRenderOncePerShellAdapterWithANotifRole) {
  const std::string render = "[session.notif]\ncommand = '/bin/sh {adapter_dir}/render.sh {notif_id} {notif_body}'\n";
  auto sh = register_manifest("sh", shell_manifest("sh", "spawn = \"sleep 1\"\n") + render);
  auto quiet = register_manifest("quiet", shell_manifest("quiet", "spawn = \"sleep 1\"\n"));
  auto h = register_manifest("h",
                             "[adapter]\nname = \"h\"\nkind = \"harness\"\nversion = \"1\"\n"
                             "min_qel_core_version = \"0.1\"\n[session.self]\ncommand = \"sleep 1\"\n" + render,
                             false);
  // The script is written for "h" too, so a missing output file there means the command was not
  // run, not that it had nothing to run.
  for (const auto& dir : {sh, h})
    ASSERT_TRUE(platform::fs::write_file(dir / "render.sh", "echo \"$1 $2\" >> \"$(dirname \"$0\")/rendered\"\n"));
  make_owner("alice");
  make_shell("alice", "sh");
  make_shell("alice", "sh");
  make_shell("alice", "quiet");
  make_shell("alice", "h");

  auto r = row("P:7", "open", 1);
  EXPECT_EQ(client::notif::render_to_linked_shells(vunery_, "alice", r), 1u);
  // The render command runs in its own process and may finish after the call returns, hence the
  // wait.
  EXPECT_TRUE(daemon::testing::wait_for([&] { return lines(sh / "rendered").size() == 1; }));
  // The body arrives as one argument, spaces and brackets intact; split at the space, $2 would be
  // just "note".
  EXPECT_EQ(lines(sh / "rendered"), std::vector<std::string>{"P:7 note <P:7>"});
  EXPECT_FALSE(fs::exists(h / "rendered"));
  EXPECT_EQ(client::notif::render_to_linked_shells(vunery_, "bob", r), 0u);
}

}  // namespace
}  // namespace qel::client
