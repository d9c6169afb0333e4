// go's choice of the session to resume, and the one extra try after a lost lease.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/attach/attach_retry.hpp"
#include "cli/commands/rc_go/cmd_rc_go.hpp"
#include "cli/home.hpp"
#include "platform/result.hpp"
#include "store/perch/perch.hpp"

namespace {

using qel::cli::last_resumable_session;
using qel::cli::testing::TempHome;

// Joins the text as it is, so `sid` must hold nothing that JSON would escape. The time and trigger
// are the same in each entry, which leaves the position in the log as the only sign of age.
std::string entry(const std::string& sid) { return "{\"ts\":\"0\",\"session_id\":\"" + sid + "\",\"trigger\":\"boot\"}"; }

TEST(LastResumableSession, NewestEntryThatIsNotAProvisionalId) {
  TempHome home;
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  const std::string hex16 = "0123456789abcdef";
  // Lines stand oldest first, as in the file. With harness-1, harness-2 and then a 16-digit
  // lower-case hex id, the search from the end passes over the hex id and answers harness-2.
  const std::vector<Case> cases = {
      {"no log", {}, std::nullopt},
      {"only provisional ids", {entry(hex16), entry("fedcba9876543210")}, std::nullopt},
      {"newest provisional, older harness id", {entry("harness-1"), entry(hex16)}, "harness-1"},
      {"newest of several harness ids", {entry("harness-1"), entry("harness-2"), entry(hex16)}, "harness-2"},
      // Upper-case hex, 15 or 17 characters: not the provisional shape.
      {"upper-case hex is a harness id", {entry("0123456789ABCDEF")}, "0123456789ABCDEF"},
      {"15 hex characters", {entry("0123456789abcde")}, "0123456789abcde"},
      {"17 hex characters", {entry("0123456789abcdef0")}, "0123456789abcdef0"},
      {"blank, broken and id-less lines are skipped",
       {entry("harness-1"), "", "   ", "{not json", "{\"ts\":\"0\"}", "{\"session_id\":7}", entry(hex16)},
       "harness-1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The cases share one home, so each gets its own endpoint (ep0, ep1, ...) and cannot read a
    // log written by the case before it.
    const std::string id = "ep" + std::to_string(n++);
    home.perch(id);
    // With no lines nothing is written, so that case runs without a log from this test rather than
    // with an empty one.
    if (!c.lines.empty()) {
      std::string text;
      for (const auto& l : c.lines) text += l + "\n";
      home.write("vunery/" + id + "/sessions.log", text);
    }
    EXPECT_EQ(last_resumable_session(qel::store::perch::endpoint_dir(id)), c.want) << c.name;
  }
}

TEST(LastResumableSession, LastLineWithoutLineFeedCounts) {
  TempHome home;
  home.perch("ep");
  // A reader that took only lines closed by a line feed would answer `older` here.
  home.write("vunery/ep/sessions.log", entry("older") + "\n" + entry("newest"));
  EXPECT_EQ(last_resumable_session(qel::store::perch::endpoint_dir("ep")), "newest");
}

using Reply = qel::Result<int, std::string>;

TEST(RetryOnReset, OneMoreTryOnlyForALostLease) {
  // The callbacks hand back nothing but text on failure, so this wording is what earns a second
  // try; "refused" does not.
  const std::string lost = "stream-open op already applied but its stream is no longer held (broker restarted)";
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // what each try answers
    bool advance_fails;
    Reply want;
    int tries;
    // Runs of the step between two tries, which has to succeed before the second try is made.
    int advances;
  };
  const std::vector<Case> cases = {
      {"first try answers", {Reply(7)}, false, Reply(7), 1, 0},
      {"other error is returned at once", {std::unexpected("refused")}, false, std::unexpected("refused"), 1, 0},
      {"lost then answered", {std::unexpected(lost), Reply(9)}, false, Reply(9), 2, 1},
      {"lost then another error", {std::unexpected(lost), std::unexpected("boom")}, false, std::unexpected("boom"), 2,
       1},
      {"lost twice gives the reset text",
       {std::unexpected(lost), std::unexpected(lost)},
       false,
       std::unexpected(std::string(qel::cli::reset_retry_text)),
       2,
       1},
      {"no fresh op id: its error, no second try",
       {std::unexpected(lost)},
       true,
       std::unexpected("op counter: disk full"),
       1,
       1},
  };
  for (const auto& c : cases) {
    int tries = 0, advances = 0;
    auto got = qel::cli::retry_on_reset(
        [&]() -> Reply { return c.replies.at(static_cast<std::size_t>(tries++)); },
        [&]() -> qel::Result<void, std::string> {
          // Counted before the failure is returned, so a failing step still shows as one advance
          // beside a single try.
          ++advances;
          if (c.advance_fails) return std::unexpected("op counter: disk full");
          return {};
        });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(tries, c.tries) << c.name;
    EXPECT_EQ(advances, c.advances) << c.name;
  }
}

}  // namespace
