// The sweep of an owner's nested worker perches, on a temporary state home with real
// records and spools.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/db/spool.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/worker_reap.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace perch = qel::store::perch;
using qel::store::InfoJson;

// A fixed clock handed to each sweep, so the ages in the cases are exact to the second.
constexpr std::uint64_t kNow = 1'800'000'000;

class WorkerReap : public ::testing::Test {
 protected:
  // A nested perch of "boss" named `id`, of kind `state`, started at `started`.
  fs::path worker(const std::string& id, const std::string& started, bool ready = false, bool busy = false,
                  const std::string& state = "worker") {
    // Placed under "boss" directly, whatever the id, so that perches of other kinds can be put
    // there too.
    const auto dir = perch::endpoint_dir_in(home_.path() / "vunery", "boss") / "nested" / id;
    fs::create_directories(dir);
    EXPECT_TRUE(qel::store::info_json::write(dir, InfoJson::make(id, started, 1, "", state)));
    if (ready) qel::test::put(dir / "ready", "");
    if (busy) {
      // The message goes through the real spool, so the sweep finds it as it would in use.
      EXPECT_TRUE(qel::store::spool::enqueue(dir, "someone", "hello"));
    }
    return dir;
  }
  std::vector<std::string> sweep(bool live, std::uint64_t max_age) {
    return perch::reap_idle_workers_in(home_.path() / "vunery", "boss", live, max_age, kNow);
  }

  qel::test::TempHome home_;
};

TEST_F(WorkerReap, CasesByOwnerReadinessAgeAndKind) {
  struct Case {
    const char* name;
    std::string started;
    bool ready, busy, live;
    std::uint64_t max_age;
    bool reaped;
  };
  const std::string now = std::to_string(kNow), two_days = std::to_string(kNow - 2 * 86400);
  // Under a live owner a worker goes at any age if it is neither ready nor has a message pending;
  // otherwise only once it is older than max_age, where 0 means no limit. Two days are 172800
  // seconds, past the 86400 allowed. Without a live owner readiness and messages do not count,
  // only a grace of 60 seconds: 59 stays, 60 goes. A start that is not a number gives no
  // protection, but one in the future does.
  const std::vector<Case> cases = {
      {"live owner, idle and just started", now, false, false, true, 86400, true},
      {"live owner, ready", now, true, false, true, 86400, false},
      {"live owner, a pending message", now, false, true, true, 86400, false},
      {"live owner, ready but two days old", two_days, true, false, true, 86400, true},
      {"live owner, busy but two days old", two_days, false, true, true, 86400, true},
      {"no age limit", two_days, true, false, true, 0, false},
      {"orphan of 59 seconds", std::to_string(kNow - 59), true, true, false, 0, false},
      {"orphan of 60 seconds", std::to_string(kNow - 60), true, true, false, 0, true},
      {"orphan with a date for a start", "2026-01-01T00:00:00Z", true, true, false, 0, true},
      {"orphan started in the future", std::to_string(kNow + 500), true, false, false, 0, false},
      {"orphan with a plus", "+" + std::to_string(kNow - 61), true, false, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = worker("boss-w1", c.started, c.ready, c.busy);
    const auto got = sweep(c.live, c.max_age);
    EXPECT_EQ(got, c.reaped ? std::vector<std::string>{"boss-w1"} : std::vector<std::string>{});
    EXPECT_EQ(fs::exists(dir), !c.reaped);
    // The id is reused, so a surviving perch must go, or its ready file and spool would leak into
    // the next case.
    fs::remove_all(dir);
  }
}

TEST_F(WorkerReap, OnlyWorkersAreTouched) {
  // Not ready, without messages and started at 0, so nothing but its kind spares it.
  const auto psyche = worker("boss-psyche", "0", false, false, "psyche");
  const auto stray = perch::endpoint_dir_in(home_.path() / "vunery", "boss") / "nested" / "junk";
  fs::create_directories(stray);
  qel::test::put(perch::endpoint_dir_in(home_.path() / "vunery", "boss") / "nested" / "file", "x");
  worker("boss-w2", "0");
  // The stray directory has no record and "file" is no directory; neither stops the sweep from
  // reaching boss-w2.
  EXPECT_EQ(sweep(false, 0), std::vector<std::string>{"boss-w2"});
  EXPECT_TRUE(fs::exists(psyche));
  EXPECT_TRUE(fs::exists(stray));
  EXPECT_TRUE(perch::reap_idle_workers_in(home_.path() / "vunery", "nobody", true, 0, kNow).empty());
  // The state home's own vunery.
  worker("boss-w3", "0");
  EXPECT_EQ(perch::reap_idle_workers("boss", true, 0, kNow), std::vector<std::string>{"boss-w3"});
}

TEST(WorkerAgeLimit, RaisedToAnHour) {
  // 0 stays 0, since it switches the limit off; 1 to 3599 are raised to 3600 and larger values
  // pass unchanged.
  for (auto [in, out] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 0}, {1, 3600}, {600, 3600}, {3600, 3600}, {3601, 3601}, {86400, 86400}})
    EXPECT_EQ(perch::worker_age_limit(in), out) << in;
}

}  // namespace
