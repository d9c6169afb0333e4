// `qel ready` as a process: the backlog and live messages it prints, its refusals,
// what it leaves behind, and what a killed one shows again.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "e2e/e2e_home.hpp"
#include "live/link.hpp"
#include "proto/event.hpp"
#include "store/db/spool.hpp"
#include "store/perch/perch.hpp"

namespace {

using namespace qel::e2e;

// Runs the `ready` command as a child process on a temporary home and checks its output, its exit
// code and the files it leaves. Single passes go through ready(), which waits for the child to
// end; listeners are spawned with standard output on a file, so that the test can poll what they
// print while they run and then kill them. Messages get in by a direct enqueue into the endpoint's
// directory or by a frame pushed to the live listener, and no daemon is started for either.
class ReadyE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env(t_.env(), session_vars());
  }
  void TearDown() override { t_.sweep(); }

  Ran ready(const std::vector<std::string>& args) {
    // Fits only calls that end by themselves: a listener without `--once` would run into the 60 s
    // bound, so those tests spawn it on their own.
    return run_child(qel_options(args, t_.env(), session_vars()), Streams{std::nullopt, true, true}, 60s);
  }

  TempHome t_{"qel-ready"};
};

TEST_F(ReadyE2e, OnePassPrintsTheBacklogAndLeavesTheEndpointOffline) {
  const auto dir = t_.home / "vunery" / "alpha";
  ASSERT_TRUE(qel::store::spool::enqueue(dir, "bob", "queued before"));
  auto r = ready({"ready", "alpha", "--once"});
  ASSERT_TRUE(r.trouble.empty()) << r.trouble;
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("READY:alpha"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("queued before"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bob"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(dir / "info.json"));
  // The listener test waits for this same file as the sign of being up, so one left here would
  // make the endpoint look online after the pass.
  EXPECT_FALSE(fs::exists(dir / "ready"));
  EXPECT_TRUE(fs::exists(dir / "sessions.log"));

  // Taken once: the next pass has nothing to show.
  auto again = ready({"ready", "alpha", "--once"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out.find("queued before"), std::string::npos) << again.out;
}

TEST_F(ReadyE2e, RefusalsPrintReadyFailAndExitOne) {
  auto r = ready({"ready", "engine-room", "--once"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("READY_FAIL:engine-room: 'engine-room' is reserved for this node's engine room"),
            std::string::npos)
      << r.err;
  // A refused name must leave no endpoint directory in the home.
  EXPECT_FALSE(fs::exists(t_.home / "vunery" / "engine-room"));
}

TEST_F(ReadyE2e, ALiveListenerTakesPushedMessages) {
  auto out_path = t_.root / "ready.out";
  // O_CLOEXEC keeps this descriptor itself from crossing the exec; the child gets the file as its
  // standard output through stdout_fd.
  qel::platform::Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(out.valid());
  auto o = qel_options({"ready", "beta"}, t_.env(), session_vars());
  o.stdout_fd = out.get();
  o.null_stdio = true;
  auto spawned = qel::platform::spawn(o);
  ASSERT_TRUE(spawned) << spawned.error().text;
  std::optional<qel::platform::ChildProcess> child(std::move(*spawned));
  const auto vunery = t_.home / "vunery";
  ASSERT_TRUE(eventually([&] { return fs::exists(vunery / "beta" / "ready"); }));
  // The ready file is not taken as proof that frames are accepted yet, so a push that fails is
  // tried again.
  ASSERT_TRUE(eventually([&] { return qel::live::push_frame("beta", "carol", "live hello", vunery); }));
  EXPECT_TRUE(eventually([&] { return slurp(out_path).find("live hello") != std::string::npos; })) << slurp(out_path);
  kill_and_reap(child);
}

// A listener killed while it shows its backlog, after it has shown a message and before
// that message is confirmed, shows again at its next start the message it had in hand
// (by the same msg-id) and the one it had not reached; none it had shown before.
TEST_F(ReadyE2e, AListenerKilledWhileShowingItsBacklogShowsAgainOnlyTheMessageInHand) {
  const auto dir = t_.home / "vunery" / "alpha";
  const std::vector<std::string> ids = {"AAAAAAA1", "AAAAAAA2", "AAAAAAA3"};
  for (const auto& id : ids)
    ASSERT_TRUE(qel::store::spool::enqueue(
        dir, "bob", qel::proto::event::write_event("msg", {{"from", "bob"}, {"msg-id", id}}, "queued " + id)));
  // The spool assigns the row ids, and the child's window file is compared with them, so they are
  // read before the listener takes any message.
  auto rows = qel::store::spool::list_undelivered(dir);
  ASSERT_TRUE(rows && rows->size() == ids.size());

  const auto out_path = t_.root / "ready.out";
  const auto window = t_.root / "shown";
  qel::platform::Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(out.valid());
  auto env = t_.env();
  // The test relies on the child writing the row it has just shown to this file and holding there
  // until the file is removed, which gives a fixed point for the kill.
  env["QEL_TEST_SHOWN_WINDOW"] = window.string();
  auto o = qel_options({"ready", "alpha"}, env, session_vars());
  o.stdout_fd = out.get();
  o.null_stdio = true;
  auto spawned = qel::platform::spawn(o);
  ASSERT_TRUE(spawned) << spawned.error().text;
  std::optional<qel::platform::ChildProcess> child(std::move(*spawned));
  // Compares the whole content: a file holding 12 does not match row 1, as a substring search
  // would.
  auto held_at = [&](std::int64_t row) { return slurp(window) == std::to_string(row); };
  // Past the first message, then killed in the window of the second.
  ASSERT_TRUE(eventually([&] { return held_at((*rows)[0].id); })) << slurp(out_path);
  // Lets the child go on from the first message; without it the wait for the second row would run
  // out.
  fs::remove(window);
  ASSERT_TRUE(eventually([&] { return held_at((*rows)[1].id); })) << slurp(out_path);
  kill_and_reap(child);
  // Read after the reap, when the child can write no more.
  const std::string first = slurp(out_path);

  auto again = ready({"ready", "alpha", "--once"});
  ASSERT_TRUE(again.trouble.empty()) << again.trouble;
  EXPECT_EQ(again.code, 0) << again.err;
  // Counts matches instead of testing for one, so that a message shown twice in one run gives 2
  // and fails.
  auto shown = [](const std::string& text, const std::string& id) {
    const std::string needle = "msg-id=\"" + id + "\"";
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // Each pair is the count before the kill and the count after the restart: the first message was
  // confirmed (1, 0), the second was in hand (1, 1), the third was not reached (0, 1).
  const std::vector<std::pair<std::size_t, std::size_t>> want = {{1, 0}, {1, 1}, {0, 1}};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(shown(first, ids[i]), want[i].first) << ids[i] << " before the kill:\n" << first;
    EXPECT_EQ(shown(again.out, ids[i]), want[i].second) << ids[i] << " after it:\n" << again.out;
  }
  // The second pass must confirm the repeated message as well, or it would still be listed here.
  auto left = qel::store::spool::list_undelivered(dir);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

}  // namespace
