/*
 * Checks how a perch's info.json is parsed and stored, how status, pid and creation time decide
 * whether it is live, how field operations rewrite it, and how home subnets are chosen and carried
 * over. The file tests put a record or raw text in place, run an operation on the directory and
 * read the result back. State passes between steps through info.json, .info.lock and the .live-in
 * mark, so a step often depends on what the previous one stored. Process identity is tested by
 * moving the boot time, hiding /proc and recycling a pid, and locking by forking two writers.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "store/trust/home_subnet.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/visibility.hpp"
#include "support/files.hpp"
#include "support/proc_views.hpp"
#include "support/regex.hpp"
#include "support/temp_home.hpp"

using namespace qel::store;
namespace sfs = std::filesystem;
using qel::platform::IoKind;

namespace {

namespace marked = qel::test::marked;
using qel::test::put;

// Holds the five fields a record cannot do without. Pid 5 may or may not exist on the machine, so
// tests using this text must not assert whether it is live.
const std::string kMinimal = R"({"id":"a","started":"0","pid":5,"session_id":"","state":"live_agent"})";

// Folds success and failure into one string, so a table row can expect acceptance ("<ok>") or an
// exact message with the same comparison.
std::string read_error(const std::string& text) {
  auto r = info_json::parse(text);
  return r ? "<ok>" : r.error().message;
}

SubnetRecord subnet_named(std::string name) {
  SubnetRecord r;
  r.name = std::move(name);
  return r;
}

// Returns the id of a process that has ended. The waitpid matters: an unreaped child stays as a
// zombie and still occupies its id. _exit keeps the child from running the exit handlers and
// flushing the buffers it copied from the test. The callers rely on the kernel not handing the
// number out again while they run.
pid_t exited_child() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace

// ---- the record's stored form ----

TEST(InfoJsonCodec, MinimalRecordReadsWithDefaultsAndWritesBackItsFiveFieldsAndControlled) {
  auto r = info_json::parse(kMinimal);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->pid, PidValue(5u));
  EXPECT_FALSE(r->controlled);
  EXPECT_TRUE(r->read_env.empty());
  EXPECT_EQ(r->status, std::nullopt);
  // controlled is written although the input lacked it and it is false, whereas an unset optional
  // such as status and an empty read_env leave no key behind.
  EXPECT_EQ(info_json::to_stored(*r),
            R"({"id":"a","started":"0","pid":5,"session_id":"","state":"live_agent","controlled":false})");
}

TEST(InfoJsonCodec, NewRecordWithStatusSubnetAndAdapter) {
  auto r = InfoJson::make("ep", "2026-01-05T10:00:00Z", 42, "", "live_agent");
  r.status = "online";
  r.home_subnet = "lab";
  r.adapter = "claude";
  // The codec fixes the order of keys, not the assignments above: controlled lands between status
  // and home_subnet though nothing here sets it. The empty session_id is still written because it
  // is a required field.
  EXPECT_EQ(info_json::to_stored(r),
            R"({"id":"ep","started":"2026-01-05T10:00:00Z","pid":42,"session_id":"","state":"live_agent",)"
            R"("status":"online","controlled":false,"home_subnet":"lab","adapter":"claude"})");
}

TEST(InfoJsonCodec, EveryFieldInDeclarationOrder) {
  // Must come back byte for byte, so a new field has to be added here at its declared place. Some
  // values are chosen to be easy to lose: a pid given as text, a viewer_count of 0, which
  // set_viewer_count would clear but the codec keeps, and 18446744073709551615, the largest 64-bit
  // value, which a double could not hold exactly.
  const std::string full =
      R"({"id":"e","started":"once","pid":"77","session_id":"ring","state":"psyche","parent_pid":1,)"
      R"("cwd":"/w","status":"offline","last_active_ms":2,"driven_by":"cli","controlled":true,)"
      R"("viewer_count":0,"rest_state":"dormant","dormant_since_ms":3,"auto_suspend_after_ms":4,)"
      R"("resources":"r","home_subnet":"h","adapter":"a:x","psyche_host_error":{"reason":"why",)"
      R"("ts":"2026-01-05T07:08:09Z","attempts":2,"slots":{"k":"v"}},"psyche_role_absent":{"role":)"
      R"("psyche_resume","since":"s"},"host_error":"he","controllable":false,"input_backpressure":true,)"
      R"("translation_fault":"tf","read_env":{"A":"1","B":"2"},"agent_id":"ai","agent_type":"at",)"
      R"("pid_started_at":18446744073709551615,"pid_role":"binder"})";
  auto r = info_json::parse(full);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->pid, PidValue(std::string("77")));
  EXPECT_EQ(r->viewer_count, 0u);
  EXPECT_EQ(r->pid_role, PidRole::Binder);
  EXPECT_EQ(info_json::to_stored(*r), full);
}

TEST(InfoJsonCodec, ReadingRulesAndTexts) {
  // Supplies the four required fields other than pid, so a row adds a pid of its own and the
  // member under test, and no missing field hides the message it expects.
  auto with = [](const std::string& members) {
    return R"({"id":"a","started":"0","session_id":"","state":"s",)" + members + "}";
  };
  // A pid may be a 32-bit number or a string, so 4294967296, -1, 1.5 and null fit neither form and
  // share one message, while a plain u32 field such as attempts names the value it refused. When
  // several fields are missing the first one declared is reported: {"pid":1} lacks four and the
  // message names id.
  const std::pair<std::string, std::string> cases[] = {
      {with(R"("pid":4294967296)"), "data did not match any variant of untagged enum PidValue"},
      {with(R"("pid":-1)"), "data did not match any variant of untagged enum PidValue"},
      {with(R"("pid":1.5)"), "data did not match any variant of untagged enum PidValue"},
      {with(R"("pid":null)"), "data did not match any variant of untagged enum PidValue"},
      {with(R"("pid":1,"controlled":null)"), "invalid type: null, expected a boolean"},
      {with(R"("pid":1,"read_env":null)"), "invalid type: null, expected a map"},
      {with(R"("pid":1,"status":"a","status":"b")"), "duplicate field `status`"},
      {with(R"("pid":1,"pid_role":"Relay")"), "unknown variant `Relay`, expected `relay` or `binder`"},
      {with(R"("pid":1,"psyche_role_absent":{"role":"r"})"), "missing field `since`"},
      {with(R"("pid":1,"psyche_role_absent":{})"), "missing field `role`"},
      {with(R"("pid":1,"psyche_role_absent":["r"])"),
       "invalid length 1, expected struct PsycheRoleAbsent with 2 elements"},
      {with(R"("pid":1,"psyche_host_error":{"reason":"r","ts":"t"})"), "missing field `attempts`"},
      {with(R"("pid":1,"psyche_host_error":{"reason":"r","ts":"t","attempts":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {with(R"("pid":1,"psyche_host_error":{"reason":"r","ts":"t","attempts":1.5})"),
       "invalid type: floating point `1.5`, expected u32"},
      {with(R"("pid":1,"psyche_host_error":["r","t"])"),
       "invalid length 2, expected struct PsycheHostError with 4 elements"},
      {with(R"("pid":1,"viewer_count":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {with(R"("pid":1,"last_active_ms":"5")"), "invalid type: string \"5\", expected u64"},
      {R"({"id":"a","started":"0","session_id":"","state":"s"})", "missing field `pid`"},
      {R"({"pid":1})", "missing field `id`"},
      {R"(["a","0",1,"",""])", "invalid length 5, expected struct InfoJson with 29 elements"},
      {"\xef\xbb\xbf" + kMinimal, "expected value"},
      {"null", "invalid type: null, expected struct InfoJson"},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(read_error(text), want) << text;

  // All 29 elements read; a 30th is one too many.
  std::string full = R"(["a","0",1,"","s")";
  // Slot 10 is controlled and slot 24 is read_env. The rows above show that both refuse null, so
  // they get false and {}, while the remaining slots are optionals that accept it. A field
  // inserted before either one shifts these indexes.
  for (int i = 5; i < 29; ++i) full += i == 10 ? ",false" : i == 24 ? ",{}" : ",null";
  EXPECT_EQ(read_error(full + "]"), "<ok>");
  EXPECT_EQ(read_error(full + ",null]"), "trailing characters");
}

TEST(InfoJsonCodec, LenientForms) {
  // Four nulls complete the array's must-have prefix; the rest defaults.
  auto arr = info_json::parse(R"(["a","0",1,"","s",null,null,null,null])");
  // Nine elements reach as far as last_active_ms. controlled is the eleventh, so it is absent here
  // and falls back to false, although an explicit null in its place would be refused.
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_FALSE(arr->controlled);
  // A null optional is none and is left out again; unknown keys are skipped and dropped.
  auto r = info_json::parse(R"({"zz":{"deep":[1,{"x":null}]},"id":"a","started":"0","pid":1,)"
                            R"("session_id":"","state":"s","status":null,"read_env":{"b":"2","a":"1","b":"3"},)"
                            R"("pid_role":{"relay":null}})"
                            " \n\r\t");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->pid_role, PidRole::Relay);
  // A repeated key inside read_env is allowed and the last value wins, so b becomes 3, unlike a
  // repeated record field, which is refused. The map is written sorted by key, and the
  // {"relay":null} form of pid_role is stored as the plain string.
  EXPECT_EQ(info_json::to_stored(*r),
            R"({"id":"a","started":"0","pid":1,"session_id":"","state":"s","controlled":false,)"
            R"("read_env":{"a":"1","b":"3"},"pid_role":"relay"})");
  auto e = info_json::parse(R"({"id":"a","started":"0","pid":1,"session_id":"","state":"s",)"
                            R"("psyche_host_error":["r","t",3]})");
  ASSERT_TRUE(e) << e.error().text();
  // The array form may stop after attempts. slots is then empty, and an empty slots is left out
  // when stored.
  EXPECT_TRUE(e->psyche_host_error->slots.empty());
  EXPECT_EQ(info_json::to_stored(*e).find("slots"), std::string::npos);
}

TEST(InfoJsonCodec, StringEscapes) {
  auto r = InfoJson::make("a", "0", 1, "", "s");
  r.cwd = std::string("q\"b\\s/\x7f\xc3\xa9\b\f\n\r\t\x01\x1f", 16);
  EXPECT_EQ(info_json::to_stored(r),
            "{\"id\":\"a\",\"started\":\"0\",\"pid\":1,\"session_id\":\"\",\"state\":\"s\","
            "\"cwd\":\"q\\\"b\\\\s/\x7f\xc3\xa9\\b\\f\\n\\r\\t\\u0001\\u001f\",\"controlled\":false}");
}

// ---- reading the file ----

TEST(InfoJsonFile, ReadersOnMissingBrokenAndOddFiles) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  sfs::create_directories(dir);
  struct Case {
    std::optional<std::string> content;  // none: no file
    bool read_some;
    info_json::ValueRead::Kind value_kind;
    bool live;
  };
  using K = info_json::ValueRead::Kind;
  // The three readers ask for different things: read wants a complete record, read_value just
  // valid JSON, and is_live answers true when no status or pid speaks against it. So {} has a
  // value and counts as live but is no record. Broken JSON is not live, while bytes that are not
  // UTF-8 are treated like an absent file, which is live.
  const Case cases[] = {
      {std::nullopt, false, K::Absent, true},
      {"{}", false, K::Value, true},
      {"not json", false, K::Unreadable, false},
      {"\xff\xfe", false, K::Absent, true},
      {kMinimal, true, K::Value, true},  // no status, pid 5: whatever can_open says
      {R"({"status":"unbound"})", false, K::Value, false},
      {R"({"status":"online"})", false, K::Value, true},
      {R"({"status":7,"pid":"x"})", false, K::Value, true},
      // A good record padded past the state-file bound is not read at all.
      {R"({"status":"online")" + std::string(qel::platform::fs::state_file_limit, ' ') + "}", false, K::Unreadable,
       false},
  };
  for (auto& c : cases) {
    std::error_code ec;
    // Clears the previous row's file so that a row without content really meets a missing one. The
    // error code is ignored because the first row has nothing to remove.
    sfs::remove(dir / "info.json", ec);
    if (c.content) put(dir / "info.json", *c.content);
    // Cut to 40 characters so that the row padded past the size limit does not flood a failure
    // message.
    const std::string label = c.content.value_or("<none>").substr(0, 40);
    EXPECT_EQ(info_json::read(dir).has_value(), c.read_some) << label;
    EXPECT_EQ(info_json::read_value(dir).kind, c.value_kind) << label;
    if (c.content != kMinimal) {
      EXPECT_EQ(info_json::is_live(dir), c.live) << label;
    }
  }
}

// The listing reads a record once: what it says of liveness and binding must be what
// the separate reads say of the same file.
TEST(InfoJsonFile, ListedReadAgreesWithTheSeparateReads) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  sfs::create_directories(dir);
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto dead = static_cast<std::uint32_t>(exited_child());
  struct Case {
    std::optional<std::string> status;
    std::uint32_t pid;
    bool live, unbound;
  };
  // Status outranks the process: "online" is live with an ended pid, and "offline" and "unbound"
  // are not live with our own running one. The pid decides in the two rows without a status.
  const Case cases[] = {
      {"online", dead, true, false},   {"offline", self, false, false}, {"unbound", self, false, true},
      {std::nullopt, self, true, false}, {std::nullopt, dead, false, false},
  };
  for (const auto& c : cases) {
    auto rec = InfoJson::make("a", "0", c.pid, "", "live_agent");
    rec.status = c.status;
    ASSERT_TRUE(info_json::write(dir, rec));
    const std::string label = c.status.value_or("<none>") + (c.pid == self ? " self" : " dead");
    auto listed = info_json::read_listed(dir);
    ASSERT_TRUE(listed) << label;
    // A record without pid_started_at may be given one while it is judged. Reading the file after
    // the listing therefore checks that the row shows the record as stored afterwards, not as
    // first read.
    EXPECT_EQ(listed->record, *info_json::read(dir)) << label;
    EXPECT_EQ(listed->live, c.live) << label;
    EXPECT_EQ(listed->live, info_json::is_live(dir)) << label;
    EXPECT_EQ(listed->unbound, c.unbound) << label;
    EXPECT_EQ(listed->unbound, info_json::is_unbound(dir)) << label;
  }
  // A file that is no record gives no row, whatever its JSON says.
  put(dir / "info.json", R"({"status":"online"})");
  // is_live accepts this same text as live, because it needs no complete record. The listing does
  // need one, and id, started, pid, session_id and state are missing.
  EXPECT_FALSE(info_json::read_listed(dir));
  std::error_code ec;
  sfs::remove(dir / "info.json", ec);
  EXPECT_FALSE(info_json::read_listed(dir));
}

// A record that went live in one perch directory is live there only: in a copy of the
// home (a new directory, whatever its path) neither its status nor its running process
// makes it live. A record without the mark, of an older build, is judged as before.
TEST(InfoJsonFile, ARecordLiveInTheHomeItWasCopiedFromIsNotLiveInTheCopy) {
  qel::test::TempHome h;
  const auto self = static_cast<std::uint32_t>(::getpid());
  struct Case {
    const char* name;
    std::optional<std::string> status;  // set by set_status, which marks "online"
    bool marked;
    bool live_in_copy;
  };
  const Case cases[] = {
      {"online", "online", true, false},
      {"its process runs", std::nullopt, true, false},
      {"online, older build", "online", false, true},
      {"its process runs, older build", std::nullopt, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets its own pair of directories, because a mark or status left by an earlier row
    // would change the outcome.
    const auto dir = h.path() / ("orig-" + std::to_string(n));
    const auto copy = h.path() / ("copy-" + std::to_string(n++));
    sfs::create_directories(dir);
    ASSERT_TRUE(info_json::write(dir, InfoJson::make("a", "0", self, "", "live_agent")));
    if (c.status) {
      // Going online leaves the mark as a side effect. The row without a status has to call
      // mark_live_in itself, since nothing else here would mark the directory.
      ASSERT_TRUE(info_json::set_status(dir, *c.status));
    } else if (c.marked) {
      info_json::mark_live_in(dir);
    }
    std::error_code ec;
    // set_status has just marked the "online" row as well, so the mark is taken away to get the
    // form an older build leaves.
    if (!c.marked) sfs::remove(dir / ".live-in", ec);
    EXPECT_EQ(sfs::exists(dir / ".live-in"), c.marked) << c.name;
    // The recursive copy takes .live-in along with the record. The mark's presence is therefore
    // not enough: the marked rows expect the copy to be not live because its mark belongs to the
    // original directory. The unmarked rows stay live in both places.
    sfs::copy(dir, copy, sfs::copy_options::recursive);
    EXPECT_TRUE(info_json::is_live(dir)) << c.name;
    EXPECT_TRUE(info_json::read_listed(dir)->live) << c.name;
    EXPECT_EQ(info_json::is_live(copy), c.live_in_copy) << c.name;
    EXPECT_EQ(info_json::read_listed(copy)->live, c.live_in_copy) << c.name;
  }
}

TEST(InfoJsonFile, LivenessFromTheRecordedPid) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto dead = static_cast<std::uint32_t>(exited_child());
  // The text holds nothing but a pid and would be refused as a record, so is_live and read_pid
  // have to work from the raw JSON value.
  put(dir / "info.json", R"({"pid":)" + std::to_string(self) + "}");
  EXPECT_TRUE(info_json::is_live(dir));
  EXPECT_EQ(info_json::read_pid(dir), self);
  put(dir / "info.json", R"({"pid":)" + std::to_string(dead) + "}");
  EXPECT_FALSE(info_json::is_live(dir));
  put(dir / "info.json", R"({"pid":"123"})");
  // A pid given as text yields no number to check. With no status either, nothing speaks against
  // the record, and it counts as live even though read_pid returns nothing.
  EXPECT_TRUE(info_json::is_live(dir));
  EXPECT_EQ(info_json::read_pid(dir), std::nullopt);
  // read_pid cuts the number to 32 bits: 4294967301 is 4294967296 + 5, so 5 remains, although the
  // record parser refuses a pid that large. A negative number, as below, gives no pid at all, and
  // is_live again answers true.
  put(dir / "info.json", R"({"pid":4294967301})");
  EXPECT_EQ(info_json::read_pid(dir), 5u);  // the low 32 bits
  put(dir / "info.json", R"({"pid":-1})");
  EXPECT_EQ(info_json::read_pid(dir), std::nullopt);
  EXPECT_TRUE(info_json::is_live(dir));
  std::error_code ec;
  sfs::remove(dir / "info.json", ec);
  EXPECT_EQ(info_json::read_pid(dir), std::nullopt);
}

TEST(InfoJsonFile, LiveInABaseByStatusOrProcess) {
  qel::test::TempHome h;
  auto base = h.path() / "vunery";
  const auto self = static_cast<std::uint32_t>(::getpid());
  // With no record on disk the pid passed in decides alone: our own process is live, and 0 names
  // none.
  EXPECT_TRUE(info_json::is_live_in(base, "none", self));
  EXPECT_FALSE(info_json::is_live_in(base, "none", 0));
  put(base / "a" / "info.json", R"({"status":"unbound"})");
  // "unbound" counts as live here, even with pid 0, whereas is_live on the same directory's text
  // says it is not. Callers have to pick the question they mean.
  EXPECT_TRUE(info_json::is_live_in(base, "a", 0));
  EXPECT_TRUE(info_json::is_unbound(base / "a"));
  put(base / "a" / "nested" / "a-w1" / "info.json", R"({"status":"offline"})");
  // The name a-w1 is looked up under a/nested, and its "offline" status outweighs the running pid
  // passed in. If the nested record were missed, the pid would decide and the answer would be
  // true.
  EXPECT_FALSE(info_json::is_live_in(base, "a-w1", self));
  put(base / "b" / "info.json", R"({"status":"online"})");
  EXPECT_TRUE(info_json::is_live_in(base, "b", 0));
}

// ---- the recorded process ----

// A perch "a" in a fresh home, and this process's id and creation time.
class InfoJsonProcess : public ::testing::Test {
 protected:
  void SetUp() override { sfs::create_directories(dir); }
  // Members are initialized in the order declared: the home must exist before base takes its path,
  // and base before dir. The same holds for self and the creation time read from it.
  qel::test::TempHome h;
  const sfs::path base = h.path() / "vunery";
  const sfs::path dir = base / "a";
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t t = qel::platform::proc::creation_time(self).value_or(0);
};

// A record names its process by pid and creation time: it is live while that process
// runs as the one recorded, on every road that asks, and not once the id names another
// process or none. Judging a record that has the identity writes nothing.
TEST_F(InfoJsonProcess, LiveOnlyWhileTheRecordedProcessIsTheSame) {
  struct Case {
    const char* label;
    std::uint64_t started_at;
    bool live;
  };
  // All three rows record our own running pid, so the pid alone would call each of them live. t +
  // 1 stands for a different process under the same id, and kNoProcess says the recorded one had
  // already ended.
  const Case cases[] = {
      {"the same process", t, true},
      {"another process under the id", t + 1, false},
      {"ended before it was first judged", info_json::kNoProcess, false},
  };
  for (const auto& c : cases) {
    auto rec = InfoJson::make("a", "0", self, "s", "live_agent");
    rec.pid_started_at = c.started_at;
    ASSERT_TRUE(info_json::write(dir, rec));
    EXPECT_EQ(info_json::runs_as_recorded(rec), c.live) << c.label;
    EXPECT_EQ(info_json::is_live(dir), c.live) << c.label;
    auto listed = info_json::read_listed(dir);
    ASSERT_TRUE(listed) << c.label;
    EXPECT_EQ(listed->live, c.live) << c.label;
    EXPECT_EQ(listed->record, rec) << c.label;
    EXPECT_EQ(info_json::is_live_in(base, "a", self), c.live) << c.label;
    EXPECT_EQ(info_json::registered_process_live(base, "a", self), c.live) << c.label;
    // Reading the file back unchanged shows that the five judgements above wrote nothing, which
    // holds because the record already carries an identity.
    EXPECT_EQ(info_json::read(dir), rec) << c.label;
  }
  // A registry row naming another pid than the record is judged by its id.
  EXPECT_TRUE(info_json::is_live_in(base, "a", static_cast<std::uint32_t>(::getppid())));
  // The record left by the loop holds kNoProcess for our own pid, yet asking with the parent's pid
  // answers true: a stored identity applies to the pid it was recorded with, and another pid is
  // judged by whether it runs.
  EXPECT_FALSE(info_json::is_live_in(base, "a", static_cast<std::uint32_t>(exited_child())));
  // The status still decides where there is one.
  auto online = InfoJson::make("a", "0", self, "s", "live_agent");
  online.pid_started_at = t + 1;
  online.status = "online";
  ASSERT_TRUE(info_json::write(dir, online));
  EXPECT_TRUE(info_json::is_live(dir));
  // runs_as_recorded ignores the status and compares the process alone, so it disagrees with
  // is_live on this record: the status says online while the creation time is off by one.
  EXPECT_FALSE(info_json::runs_as_recorded(online));
}

// A record written before the identity was is judged by its pid alone, once, and is
// given the identity it was judged by: its process's creation time, or kNoProcess for
// one that had ended, so that no process that reuses the id is taken for it later.
TEST_F(InfoJsonProcess, ARecordWithoutTheIdentityIsJudgedOnceAndGivenIt) {
  const auto dead = static_cast<std::uint32_t>(exited_child());
  using Judge = std::function<bool()>;
  const std::pair<const char*, Judge> roads[] = {
      {"is_live", [&] { return info_json::is_live(dir); }},
      {"read_listed", [&] { return info_json::read_listed(dir)->live; }},
      {"is_live_in", [&] { return info_json::is_live_in(base, "a", info_json::read_pid(dir).value_or(0)); }},
  };
  for (const auto& [road, judge] : roads) {
    for (const auto& [pid, live, identity] :
         {std::tuple{self, true, t}, std::tuple{dead, false, info_json::kNoProcess}}) {
      const std::string label = std::string(road) + (live ? " live" : " ended");
      // Every pass needs a newly written record. The first judgement stores the identity, so a
      // second road run on the same file would find nothing left to fill in.
      auto old = InfoJson::make("a", "0", pid, "s", "live_agent");
      ASSERT_TRUE(info_json::write(dir, old));
      EXPECT_EQ(judge(), live) << label;
      auto after = info_json::read(dir);
      ASSERT_TRUE(after) << label;
      EXPECT_EQ(after->pid_started_at, identity) << label;
      // After the one expected change is applied to the original, full equality proves that no
      // other field moved.
      old.pid_started_at = identity;
      EXPECT_EQ(*after, old) << label << ": nothing else changes";
      EXPECT_EQ(judge(), live) << label << ": judged again by the identity";
    }
  }
  // The listed row is the record as it now stands.
  ASSERT_TRUE(info_json::write(dir, InfoJson::make("a", "0", self, "s", "live_agent")));
  auto listed = info_json::read_listed(dir);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->record.pid_started_at, t);
  EXPECT_EQ(listed->record, *info_json::read(dir));

  // A record rewritten for another process meanwhile is left to it.
  ASSERT_TRUE(info_json::write(dir, InfoJson::make("a", "0", self, "s", "live_agent")));
  // The caller asks about the ended pid while the file names this running process. Storing
  // kNoProcess would mark a live process as ended, so the file must stay without an identity,
  // which the next line checks.
  EXPECT_FALSE(info_json::process_live(dir, dead, std::nullopt));
  EXPECT_EQ(info_json::read(dir)->pid_started_at, std::nullopt);
  // A record whose status decides is not judged by its pid, and keeps its form.
  auto online = InfoJson::make("a", "0", dead, "s", "live_agent");
  online.status = "online";
  ASSERT_TRUE(info_json::write(dir, online));
  EXPECT_TRUE(info_json::is_live(dir));
  EXPECT_EQ(info_json::read(dir), online);
  // Whoever records a pid records its identity with it.
  auto fresh = InfoJson::make("a", "0", self, "s", "live_agent");
  info_json::record_identity(fresh);
  EXPECT_EQ(fresh.pid_started_at, t);
  fresh.pid = PidValue(dead);
  info_json::record_identity(fresh);
  // The identity of the previous pid must not survive the change. With t left in place, the record
  // would pair the ended pid with the creation time of another process.
  EXPECT_EQ(fresh.pid_started_at, std::nullopt);
}

// A step of the wall clock leaves the record of a live process live on every road, and
// its form as it was. A record of an older build holds the wall-clock form, which the
// step no longer matches: it is judged by its pid once and given the identity.
TEST_F(InfoJsonProcess, AClockStepLeavesALiveRecordLiveAndAnOlderOneIsJudgedOnce) {
  auto rec = InfoJson::make("a", "0", self, "s", "live_agent");
  info_json::record_identity(rec);
  // Differs from rec in pid_started_at alone. That is why the file, once it has been given the
  // current form of the identity, can be compared with rec as a whole.
  auto older = rec;
  older.pid_started_at = qel::platform::proc::start_wall_time(self);
  ASSERT_TRUE(older.pid_started_at);
  const auto dead = static_cast<std::uint32_t>(exited_child());
  auto older_dead = InfoJson::make("a", "0", dead, "s", "live_agent");
  older_dead.pid_started_at = older.pid_started_at;
  // Results are collected while the boot time is moved and asserted after the call returns. The
  // defaults are the opposite of what is expected, including older_dead_live, so a callback that
  // returned early shows up as failures instead of passing.
  struct Seen {
    bool is_live = false, listed = false, live_in = false, registered = false, runs = false;
    std::optional<InfoJson> after;
    bool older_live = false, older_again = false;
    std::optional<InfoJson> older_after;
    bool older_dead_live = true;
    std::optional<InfoJson> older_dead_after;
  } seen;
  auto skip = qel::test::with_boot_time_moved(1, [&] {
    if (!info_json::write(dir, rec)) return;
    seen.is_live = info_json::is_live(dir);
    seen.listed = info_json::read_listed(dir)->live;
    seen.live_in = info_json::is_live_in(base, "a", self);
    seen.registered = info_json::registered_process_live(base, "a", self);
    seen.runs = info_json::runs_as_recorded(rec);
    seen.after = info_json::read(dir);
    if (!info_json::write(dir, older)) return;
    // The listing finds that the wall-clock value does not match after the step, judges by the
    // pid, and stores the current identity. The is_live call two lines down then judges by that
    // stored value, so swapping the steps would test something else.
    seen.older_live = info_json::read_listed(dir)->live;
    seen.older_after = info_json::read(dir);
    seen.older_again = info_json::is_live(dir);
    if (!info_json::write(dir, older_dead)) return;
    seen.older_dead_live = info_json::is_live(dir);
    seen.older_dead_after = info_json::read(dir);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_TRUE(seen.is_live);
  EXPECT_TRUE(seen.listed);
  EXPECT_TRUE(seen.live_in);
  EXPECT_TRUE(seen.registered);
  EXPECT_TRUE(seen.runs);
  EXPECT_EQ(seen.after, rec);
  EXPECT_TRUE(seen.older_live);
  EXPECT_EQ(seen.older_after, rec) << "given the identity of the process judged, nothing else";
  EXPECT_TRUE(seen.older_again);
  EXPECT_FALSE(seen.older_dead_live);
  ASSERT_TRUE(seen.older_dead_after);
  // The same fallback to the pid finds no process here, so the unmatched wall-clock value is
  // replaced by kNoProcess and a later process with this id is not taken for the recorded one.
  EXPECT_EQ(seen.older_dead_after->pid_started_at, info_json::kNoProcess);
}

// Where the identity cannot be read, a record that has one is not live; one without is
// judged by its pid, and is left as it was (no identity was read to give it).
TEST_F(InfoJsonProcess, AnUnreadableIdentityIsNotLive) {
  auto rec = InfoJson::make("a", "0", self, "s", "live_agent");
  info_json::record_identity(rec);
  auto old = InfoJson::make("a", "0", self, "s", "live_agent");
  // The starting values are the reverse of the expected ones, so results that were never set
  // cannot pass.
  bool with_identity = true, listed = true, without = false;
  auto skip = qel::test::with_proc_hidden([&] {
    with_identity = info_json::write(dir, rec) && info_json::is_live(dir);
    listed = info_json::read_listed(dir)->live;
    without = info_json::write(dir, old) && info_json::is_live(dir);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_FALSE(with_identity);
  EXPECT_FALSE(listed);
  EXPECT_TRUE(without);
  // Failing to read an identity is not the same as finding no process. Had kNoProcess been stored
  // here, this running process would count as ended once /proc could be read again.
  EXPECT_EQ(info_json::read(dir), old);
}

// A real recycled pid: in a pid namespace of the test's own the recorded listener ends
// and an unrelated process gets its id. The record is not live on any road, though the
// id can be opened; the same record without the identity would be taken for live.
TEST_F(InfoJsonProcess, ARecycledPidDoesNotMakeTheRecordLive) {
  // The first callback builds the record while the original process holds the pid, and the second
  // runs once an unrelated process has that same number. The second answers with a code: 0 for
  // success, 10 to 18 for the check that failed, so a failure can be placed from the number alone.
  const int code = qel::test::recycle_in_own_pid_namespace(
      [&](std::uint32_t pid) {
        auto rec = InfoJson::make("a", "0", pid, "s", "live_agent");
        info_json::record_identity(rec);
        return rec;
      },
      [&](std::uint32_t pid, const InfoJson& rec) {
        if (!rec.pid_started_at) return 10;
        if (!info_json::write(dir, rec)) return 11;
        // Without this check the answers below would prove nothing: a pid that cannot be opened is
        // not live for a simpler reason than a changed identity.
        if (!qel::platform::proc::can_open(pid)) return 12;
        if (info_json::is_live(dir)) return 13;
        auto listed = info_json::read_listed(dir);
        if (!listed || listed->live) return 14;
        if (info_json::is_live_in(base, "a", pid)) return 15;
        if (info_json::runs_as_recorded(rec)) return 16;
        if (info_json::read(dir) != rec) return 17;
        auto old = rec;
        old.pid_started_at.reset();
        // The counter-check: with the identity removed the same pid is taken for live, so it is
        // the creation time that made the difference above.
        if (!info_json::write(dir, old) || !info_json::is_live(dir)) return 18;  // judged by the id alone
        return 0;
      });
  if (code == qel::test::kNamespaceUnavailable) GTEST_SKIP() << "no pid namespace of our own (needs CAP_SYS_ADMIN)";
  EXPECT_EQ(code, 0);
}

// ---- field operations ----

TEST(InfoJsonOps, MissingDirectoryOrRecordFails) {
  qel::test::TempHome h;
  auto gone = h.path() / "gone";
  // Fails on opening the lock file, so the error carries a system code, and the directory is not
  // created along the way.
  auto r = info_json::set_status(gone, "online");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
  EXPECT_NE(r.error().os_code, 0);  // the open of .info.lock
  EXPECT_FALSE(sfs::exists(gone));

  auto dir = h.path() / "p";
  sfs::create_directories(dir);
  // Here the lock can be taken and the failure comes afterwards, from the missing record. The
  // error then has its own text, and .info.lock stays behind while no info.json is made.
  r = info_json::set_status(dir, "online");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
  EXPECT_EQ(r.error().text, "info.json absent or unreadable");
  EXPECT_TRUE(sfs::exists(dir / ".info.lock"));
  EXPECT_FALSE(sfs::exists(dir / "info.json"));
}

TEST(InfoJsonOps, SimpleSettersRewriteTheStoredForm) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  put(dir / "info.json", R"({"id":"a","started":"0","pid":5,"session_id":"s1","state":"x","unknown":1})");
  // A setter reads the whole record and writes it back in stored form, so its effect goes beyond
  // one field: the unknown key disappears and controlled appears.
  ASSERT_TRUE(info_json::set_viewer_count(dir, 3));
  EXPECT_EQ(marked::slurp(dir / "info.json"),
            R"({"id":"a","started":"0","pid":5,"session_id":"s1","state":"x","controlled":false,"viewer_count":3})");
  // Zero clears the field instead of storing it, so viewer_count is missing from the text expected
  // below.
  ASSERT_TRUE(info_json::set_viewer_count(dir, 0));
  ASSERT_TRUE(info_json::set_input_backpressure(dir, true));
  ASSERT_TRUE(info_json::set_controlled(dir, true));
  ASSERT_TRUE(info_json::set_driven_by(dir, "tty"));
  ASSERT_TRUE(info_json::set_controllable(dir, false));
  ASSERT_TRUE(info_json::set_rest_state(dir, "dormant", 9));
  ASSERT_TRUE(info_json::touch_last_active(dir, 11));
  ASSERT_TRUE(info_json::set_resources(dir, "blurb"));
  ASSERT_TRUE(info_json::set_host_error(dir, "boom"));
  ASSERT_TRUE(info_json::set_translation_fault(dir, "tf"));
  ASSERT_TRUE(info_json::set_status(dir, "online"));
  EXPECT_EQ(marked::slurp(dir / "info.json"),
            R"({"id":"a","started":"0","pid":5,"session_id":"s1","state":"x","status":"online",)"
            R"("last_active_ms":11,"driven_by":"tty","controlled":true,"rest_state":"dormant",)"
            R"("dormant_since_ms":9,"resources":"blurb","host_error":"boom","controllable":false,)"
            R"("input_backpressure":true,"translation_fault":"tf"})");
  // False means different things to different setters. Here it clears input_backpressure, while
  // set_controllable(false) above was stored as false and needs nullopt to be cleared.
  ASSERT_TRUE(info_json::set_input_backpressure(dir, false));
  ASSERT_TRUE(info_json::set_driven_by(dir, std::nullopt));
  ASSERT_TRUE(info_json::set_controllable(dir, std::nullopt));
  ASSERT_TRUE(info_json::set_rest_state(dir, "active", std::nullopt));
  auto rec = *info_json::read(dir);
  EXPECT_EQ(rec.input_backpressure, std::nullopt);
  EXPECT_EQ(rec.driven_by, std::nullopt);
  EXPECT_EQ(rec.controllable, std::nullopt);
  EXPECT_EQ(rec.dormant_since_ms, std::nullopt);
  EXPECT_EQ(rec.rest_state, "active");
  // The temporary of each durable write is gone; going online marked the directory.
  std::vector<std::string> names;
  for (auto& e : sfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".info.lock", ".live-in", "info.json"}));
}

TEST(InfoJsonOps, SuspendAndBindingTransitions) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  auto base = InfoJson::make("a", "0", 5, "s1", "x");
  base.status = "online";
  base.dormant_since_ms = 4;
  sfs::create_directories(dir);
  ASSERT_TRUE(info_json::write_locked(dir, base));

  // The refusals come first and each misses one condition: another session, then pid 6 instead of
  // 5, then a status that is not "offline". They must leave the record online, or the matching
  // suspension after them would start from another state.
  EXPECT_EQ(info_json::mark_suspended(dir, std::string_view("other")).value(), false);
  EXPECT_EQ(info_json::read(dir)->status, "online");
  EXPECT_EQ(info_json::mark_suspended_if_pid(dir, "s1", 6).value(), false);
  EXPECT_EQ(info_json::unbind_if_offline(dir).value(), std::nullopt);
  // With session and pid both matching, the status turns "offline" and rest_state "suspended". The
  // dormant time of 4 is dropped, since it described the earlier rest state.
  EXPECT_EQ(info_json::mark_suspended_if_pid(dir, "s1", 5).value(), true);
  auto rec = *info_json::read(dir);
  EXPECT_EQ(rec.status, "offline");
  EXPECT_EQ(rec.rest_state, "suspended");
  EXPECT_EQ(rec.dormant_since_ms, std::nullopt);

  // The session matches, but the record is already offline, so there is nothing to change and the
  // result is false.
  EXPECT_EQ(info_json::mark_offline_if_session(dir, "s1").value(), false);
  // Unbinding returns the session id it found and leaves it in the record. That is why
  // mark_offline_if_session still matches "s1" two steps later and brings the record from
  // "unbound" back to "offline".
  EXPECT_EQ(info_json::unbind_if_offline(dir).value(), std::optional<std::string>("s1"));
  EXPECT_TRUE(info_json::is_unbound(dir));
  EXPECT_EQ(info_json::mark_offline_if_session(dir, "s2").value(), false);
  EXPECT_EQ(info_json::mark_offline_if_session(dir, "s1").value(), true);
  EXPECT_EQ(info_json::read_status(dir), "offline");

  // Without a session id any record is suspended.
  ASSERT_TRUE(info_json::set_rest_state(dir, "dormant", 1));
  ASSERT_TRUE(info_json::set_status(dir, "online"));
  EXPECT_EQ(info_json::mark_suspended(dir, std::nullopt).value(), true);
  rec = *info_json::read(dir);
  EXPECT_EQ(rec.status, "offline");
  EXPECT_EQ(rec.dormant_since_ms, std::nullopt);

  // A text pid never matches, but the file is still rewritten.
  put(dir / "info.json", R"({"id":"a","started":"0","pid":"5","session_id":"s1","state":"x","status":"online","extra":1})");
  // False means that the record was not suspended, not that the file was left alone: the text
  // below has lost "extra" and gained controlled. The string "5" is not converted to match the
  // number 5.
  EXPECT_EQ(info_json::mark_suspended_if_pid(dir, "s1", 5).value(), false);
  EXPECT_EQ(marked::slurp(dir / "info.json"),
            R"({"id":"a","started":"0","pid":"5","session_id":"s1","state":"x","status":"online","controlled":false})");
}

// A launch claims the endpoint under the record's lock, so the holder is asked while the
// suspension holds that lock: a claim cannot slip in between the question and the write.
TEST(InfoJsonOps, GuardedSuspendAsksTheHolderUnderTheRecordsLock) {
  struct Case {
    const char* what;
    std::string session;
    bool held;
    info_json::GuardedSuspend result;
    bool asked;
    std::string status;
  };
  // The session is compared before the holder is asked, so in the last row the callback does not
  // run at all. In both refused rows the record keeps its "unbound" status.
  const Case cases[] = {
      {"no holder", "s1", false, info_json::GuardedSuspend::Suspended, true, "offline"},
      {"a launch holds it", "s1", true, info_json::GuardedSuspend::Held, true, "unbound"},
      {"another session took it", "s0", false, info_json::GuardedSuspend::SessionMoved, false, "unbound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qel::test::TempHome h;
    auto dir = h.path() / "p";
    sfs::create_directories(dir);
    auto rec = InfoJson::make("a", "0", 5, "s1", "live_agent");
    rec.status = "unbound";
    ASSERT_TRUE(info_json::write_locked(dir, rec));

    bool asked = false, locked_while_asked = false;
    auto r = info_json::mark_suspended_unless_held(dir, c.session, [&] {
      asked = true;
      // The probe runs in the same process as the suspension, so it relies on two separate
      // acquisitions of the file lock conflicting with each other. Testing for WouldBlock in
      // particular keeps some other failure from passing as a held lock.
      auto other = qel::platform::FileLock::try_acquire(dir / ".info.lock", qel::platform::FileLock::Mode::Exclusive);
      locked_while_asked = !other && other.error().is(IoKind::WouldBlock);
      return c.held;
    });
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, c.result);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(locked_while_asked, c.asked);
    auto after = *info_json::read(dir);
    EXPECT_EQ(after.status, c.status);
    // The two fields have to move together: suspended exactly when the status became "offline",
    // and no rest state left over from a refused attempt.
    EXPECT_EQ(after.rest_state == std::optional<std::string>("suspended"), c.status == "offline");
  }
}

TEST(InfoJsonOps, HomeSubnetFillsOnlyOnce) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  put(dir / "info.json", kMinimal);
  // The result tells whether the field was filled. A home subnet that is present stays, so the
  // second call reports false and "lab" survives.
  EXPECT_EQ(info_json::fill_home_subnet(dir, "lab").value(), true);
  EXPECT_EQ(info_json::fill_home_subnet(dir, "other").value(), false);
  EXPECT_EQ(info_json::read(dir)->home_subnet, "lab");
}

TEST(InfoJsonOps, PsycheHostErrorCountsAndRoleAbsentKeepsItsSince) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  put(dir / "info.json", kMinimal);
  constexpr std::string_view utc = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
  ASSERT_TRUE(info_json::set_psyche_host_error(dir, "r1", {{"b", "2"}, {"a", "1"}}));
  auto e = info_json::read(dir)->psyche_host_error;
  ASSERT_TRUE(e);
  EXPECT_EQ(e->attempts, 1u);
  EXPECT_EQ(e->reason, "r1");
  EXPECT_TRUE(qel::test::full_match(e->ts, utc)) << e->ts;
  ASSERT_TRUE(info_json::set_psyche_host_error(dir, "r2", {}));
  e = info_json::read(dir)->psyche_host_error;
  // The count goes from 1 to 2 because the earlier error is still stored, while the slots are
  // replaced and not merged: b and a from the first call are gone.
  EXPECT_EQ(e->attempts, 2u);
  EXPECT_TRUE(e->slots.empty());
  ASSERT_TRUE(info_json::set_psyche_host_error(dir, std::nullopt, {}));
  EXPECT_EQ(info_json::read(dir)->psyche_host_error, std::nullopt);
  // Clearing the error also forgets its count, so the next one starts again at 1 instead of going
  // on to 3.
  ASSERT_TRUE(info_json::set_psyche_host_error(dir, "r3", {}));
  EXPECT_EQ(info_json::read(dir)->psyche_host_error->attempts, 1u);
  // Held at the maximum.
  put(dir / "info.json", R"({"id":"a","started":"0","pid":5,"session_id":"","state":"s",)"
                         R"("psyche_host_error":{"reason":"r","ts":"t","attempts":4294967295}})");
  ASSERT_TRUE(info_json::set_psyche_host_error(dir, "r", {}));
  // One more on 4294967295 would wrap to 0 in 32 bits, and a host that keeps failing would look as
  // if it had not failed.
  EXPECT_EQ(info_json::read(dir)->psyche_host_error->attempts, 4294967295u);

  put(dir / "info.json", R"({"id":"a","started":"0","pid":5,"session_id":"","state":"s",)"
                         R"("psyche_role_absent":{"role":"psyche_resume","since":"old"}})");
  ASSERT_TRUE(info_json::set_psyche_role_absent(dir, "psyche_resume"));
  // Reporting the same role again keeps "old", so since tells when the absence began and not when
  // it was last seen. A different role, as below, gets a new time.
  EXPECT_EQ(info_json::read(dir)->psyche_role_absent->since, "old");
  ASSERT_TRUE(info_json::set_psyche_role_absent(dir, "psyche_turn"));
  auto a = info_json::read(dir)->psyche_role_absent;
  EXPECT_EQ(a->role, "psyche_turn");
  EXPECT_TRUE(qel::test::full_match(a->since, utc));
  ASSERT_TRUE(info_json::set_psyche_role_absent(dir, std::nullopt));
  EXPECT_EQ(info_json::read(dir)->psyche_role_absent, std::nullopt);
}

// ---- making records ----

TEST(InfoJsonMake, EnsureLiveAgentCreatesOnceAndSetsUnbound) {
  qel::test::TempHome h;
  auto dir = perch::endpoint_dir("agent-psyche");
  VisibilityStore vis;
  auto made = info_json::ensure_live_agent(dir, "agent-psyche", "claude", "", std::string("/work"), vis);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_TRUE(*made);
  auto rec = info_json::read(dir);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->id, "agent-psyche");
  EXPECT_EQ(rec->state, "live_agent");
  EXPECT_EQ(rec->session_id, "");
  EXPECT_EQ(rec->pid, PidValue(static_cast<std::uint32_t>(::getpid())));
  EXPECT_EQ(rec->status, "unbound");
  EXPECT_EQ(rec->cwd, "/work");
  EXPECT_EQ(rec->adapter, "claude");
  EXPECT_EQ(rec->home_subnet, "");  // stored even when empty
  EXPECT_TRUE(qel::test::full_match(rec->started, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
  // An empty home subnet is recorded as a list holding one empty string, not as an empty list or a
  // missing entry.
  EXPECT_EQ(vis.sync_subnets.at("agent-psyche"), std::vector<std::string>{""});

  // Emptied so that a second call which wrongly added an entry would show. The status is moved to
  // "online" for the same reason: making the record again would put it back to "unbound".
  vis.sync_subnets.clear();
  ASSERT_TRUE(info_json::set_status(dir, "online"));
  EXPECT_EQ(info_json::ensure_live_agent(dir, "agent-psyche", "other", "lab", std::nullopt, vis).value(), false);
  EXPECT_EQ(info_json::read(dir)->status, "online");
  EXPECT_TRUE(vis.sync_subnets.empty());
}

TEST(InfoJsonMake, CarryOverFromAPreviousRecord) {
  VisibilityStore vis;
  std::vector<SubnetRecord> one{subnet_named("lab")};
  std::vector<SubnetRecord> two{subnet_named("a"), subnet_named("b")};

  auto prev = InfoJson::make("ep", "0", 1, "", "x");
  prev.adapter = "claude:opus";
  prev.resources = "res";
  prev.auto_suspend_after_ms = 60000;

  auto fresh = InfoJson::make("ep", "1", 2, "", "x");
  // The request "claude" does not replace "claude:opus": the earlier value names the same adapter
  // with more detail, so it is kept. A different adapter such as "codex" below wins over it, and
  // with no request the earlier value stays.
  EXPECT_EQ(info_json::carry_over(fresh, prev, two, vis, std::nullopt, std::string("claude")).value(), false);
  EXPECT_EQ(fresh.adapter, "claude:opus");
  EXPECT_EQ(fresh.resources, "res");
  EXPECT_EQ(fresh.auto_suspend_after_ms, 60000u);
  EXPECT_EQ(fresh.home_subnet, std::nullopt);  // two subnets: no pick, no refusal

  // carry_over changes the record it is given, so each case starts from a new one. Otherwise an
  // adapter or home subnet from the previous case would still be there.
  fresh = InfoJson::make("ep", "1", 2, "", "x");
  EXPECT_EQ(info_json::carry_over(fresh, prev, {}, vis, std::nullopt, std::string("codex")).value(), false);
  EXPECT_EQ(fresh.adapter, "codex");
  fresh = InfoJson::make("ep", "1", 2, "", "x");
  EXPECT_EQ(info_json::carry_over(fresh, prev, {}, vis, std::nullopt, std::nullopt).value(), false);
  EXPECT_EQ(fresh.adapter, "claude:opus");

  // No home subnet before: one known subnet is picked and synced.
  fresh = InfoJson::make("ep", "1", 2, "", "x");
  // True reports that a home subnet was newly assigned. The sync entry for "ep" is added in the
  // same call, so both vis and the record have changed afterwards.
  EXPECT_EQ(info_json::carry_over(fresh, prev, one, vis, std::nullopt, std::nullopt).value(), true);
  EXPECT_EQ(fresh.home_subnet, "lab");
  EXPECT_EQ(vis.sync_subnets.at("ep"), std::vector<std::string>{"lab"});

  // A previous home subnet stays; the request is not used.
  prev.home_subnet = "old";
  fresh = InfoJson::make("ep", "1", 2, "", "x");
  EXPECT_EQ(info_json::carry_over(fresh, prev, one, vis, std::string("lab"), std::nullopt).value(), false);
  EXPECT_EQ(fresh.home_subnet, "old");
  // An existing sync entry is left as it is.
  vis.sync_subnets["ep2"] = {"x", "y"};
  auto other = InfoJson::make("ep2", "1", 2, "", "x");
  // Still true although the sync entry was left alone: the result speaks of the home subnet, not
  // of whether the visibility store changed.
  EXPECT_EQ(info_json::carry_over(other, std::nullopt, one, vis, std::nullopt, std::nullopt).value(), true);
  EXPECT_EQ(vis.sync_subnets.at("ep2"), (std::vector<std::string>{"x", "y"}));
}

TEST(InfoJsonMake, CarryOverWithoutAPreviousRecord) {
  VisibilityStore vis;
  std::vector<SubnetRecord> two{subnet_named("a"), subnet_named("b")};
  auto fresh = InfoJson::make("ep", "1", 2, "", "x");
  fresh.home_subnet = "set-by-caller";
  // Without a previous record, two subnets and no request are refused, where the same choice with
  // a previous record was passed over in silence. The home subnet the caller had set does not
  // prevent the refusal.
  auto r = info_json::carry_over(fresh, std::nullopt, two, vis, std::nullopt, std::string("claude"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "this node holds 2 subnets (a, b) \u2014 pass --subnet <name> (home is assigned at creation, no guessing)");
  r = info_json::carry_over(fresh, std::nullopt, two, vis, std::string("B"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not a member of subnet 'B' \u2014 cannot home an endpoint there");
  // A valid request replaces the caller's own "set-by-caller". Names are matched exactly, which is
  // why "B" was refused just above.
  EXPECT_EQ(info_json::carry_over(fresh, std::nullopt, two, vis, std::string("b"), std::nullopt).value(), true);
  EXPECT_EQ(fresh.home_subnet, "b");
  fresh.home_subnet = "kept";
  // With no subnets known there is nothing to pick, so the caller's value is left standing and the
  // result is false.
  EXPECT_EQ(info_json::carry_over(fresh, std::nullopt, {}, vis, std::nullopt, std::nullopt).value(), false);
  EXPECT_EQ(fresh.home_subnet, "kept");
  // The refused call above asked for "claude", and the field is still unset: the refusal left no
  // adapter behind in the record.
  EXPECT_EQ(fresh.adapter, std::nullopt);
}

TEST(HomeSubnet, PickCandidate) {
  std::vector<SubnetRecord> two{subnet_named("a"), subnet_named("b")};
  std::vector<SubnetRecord> one{subnet_named("a")};
  EXPECT_EQ(pick_candidate(two, std::string("b")).value(), "b");
  EXPECT_EQ(pick_candidate(two, std::string("B")).error().kind, HomeSubnetError::Kind::NotMember);
  // Knowing no subnets is a success with no pick as long as none was requested; a request in the
  // same situation is an error.
  EXPECT_EQ(pick_candidate({}, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(pick_candidate({}, std::string("x")).error().text(),
            "not a member of subnet 'x' \u2014 cannot home an endpoint there");
  EXPECT_EQ(pick_candidate(one, std::nullopt).value(), "a");
  // A request that does not match is refused even when one subnet is the obvious choice. The
  // automatic pick applies when nothing was asked for.
  EXPECT_EQ(pick_candidate(one, std::string("z")).error().kind, HomeSubnetError::Kind::NotMember);
  EXPECT_EQ(pick_candidate(two, std::nullopt).error().names, (std::vector<std::string>{"a", "b"}));
}

TEST(InfoJsonMake, ParentHomeSubnet) {
  qel::test::TempHome h;
  auto base = h.path() / "vunery";
  put(base / "alpha" / "info.json",
      R"({"id":"alpha","started":"0","pid":1,"session_id":"","state":"s","home_subnet":"lab"})");
  put(base / "empty" / "info.json",
      R"({"id":"empty","started":"0","pid":1,"session_id":"","state":"s","home_subnet":""})");
  // A decoy: cutting just the digits from "-w12" would lead to this directory and return "no". The
  // whole "-w12" suffix has to go, which leaves an empty parent name and no result.
  put(base / "-w" / "info.json", R"({"id":"-w","started":"0","pid":1,"session_id":"","state":"s","home_subnet":"no"})");
  // A parent is looked up for names ending in -w and digits or in -psyche, so "alpha-w3" gives
  // alpha's "lab" while "alpha-w" has no digits and gives nothing. A parent whose home subnet is
  // empty counts as having none.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"alpha-w3", "lab"},     {"alpha-psyche", "lab"}, {"alpha-w", std::nullopt},
      {"-w12", std::nullopt},  {"-psyche", std::nullopt}, {"alpha", std::nullopt},
      {"empty-w1", std::nullopt}, {"missing-w1", std::nullopt},
  };
  for (auto& [name, want] : cases) EXPECT_EQ(perch::parent_home_subnet(name, base), want) << name;
  // An empty string is a home subnet the record already has, so it is returned as it is. The
  // parent is asked when the value is missing altogether.
  EXPECT_EQ(perch::home_subnet_or_parents("alpha-w3", std::string(""), base), "");
  EXPECT_EQ(perch::home_subnet_or_parents("alpha-w3", std::nullopt, base), "lab");
}

TEST(InfoJsonMake, BackfillHomeSubnet) {
  qel::test::TempHome h;
  auto base = perch::vunery_dir();
  put(base / "a" / "info.json", kMinimal);
  put(base / "b" / "info.json",
      R"({"id":"b","started":"0","pid":1,"session_id":"","state":"s","home_subnet":"old"})");
  put(base / "c" / "info.json", kMinimal);
  put(base / "d" / "info.json", "broken");
  put(base / "a" / "nested" / "a-w1" / "info.json", kMinimal);
  VisibilityStore vis;
  vis.sync_subnets["c"] = {"keep"};
  // Two subnets leave the choice open, so nothing is filled. The next call on the same files can
  // then still find "a" and "c" without a home subnet.
  EXPECT_TRUE(info_json::backfill_home_subnet(base, std::vector{subnet_named("x"), subnet_named("y")}, vis).empty());
  auto changed = info_json::backfill_home_subnet(base, std::vector{subnet_named("lab")}, vis);
  // "c" is listed because its record was filled, although its existing sync entry is kept. "b"
  // already has a home subnet, "d" cannot be read, and the nested a-w1 is not visited.
  EXPECT_EQ(changed, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(info_json::read(base / "a")->home_subnet, "lab");
  EXPECT_EQ(info_json::read(base / "b")->home_subnet, "old");
  EXPECT_EQ(info_json::read(base / "a" / "nested" / "a-w1")->home_subnet, std::nullopt);
  EXPECT_EQ(vis.sync_subnets.at("a"), std::vector<std::string>{"lab"});
  EXPECT_EQ(vis.sync_subnets.at("c"), std::vector<std::string>{"keep"});
  EXPECT_TRUE(info_json::backfill_home_subnet(h.path() / "none", std::vector{subnet_named("lab")}, vis).empty());
}

// ---- two processes at once ----

TEST(InfoJsonConcurrency, FieldOperationsFromTwoProcessesLoseNothing) {
  qel::test::TempHome h;
  auto dir = h.path() / "p";
  put(dir / "info.json", kMinimal);
  constexpr int kEach = 60;
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        // Each call adds one to attempts under the lock.
        if (!info_json::set_psyche_host_error(dir, "p" + std::to_string(k), {})) ::_exit(2);
        // Beside the shared counter, each child writes a field of its own. An update that
        // overwrote the other child's record with an older copy would show up as a lower count or
        // a stale value. The exit codes 2, 3 and 4 tell which operation failed.
        if (k == 0 && !info_json::touch_last_active(dir, static_cast<std::uint64_t>(i))) ::_exit(3);
        if (k == 1 && !info_json::set_viewer_count(dir, static_cast<std::uint32_t>(i + 1))) ::_exit(4);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // Lock-free readers never see a missing or half-written record.
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  // Started after both forks, so the children are copied from a process without this extra thread
  // and cannot inherit a lock it happened to hold. It counts misses in an atomic, and the check
  // follows after the join.
  std::thread reader([&] {
    while (!stop)
      if (!info_json::read(dir)) ++misses;
  });
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(misses.load(), 0);
  auto rec = info_json::read(dir);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->psyche_host_error);
  // Two children with 60 calls each make 120. If two updates had read the same count, one
  // increment would be lost and the sum would be smaller.
  EXPECT_EQ(rec->psyche_host_error->attempts, 2u * kEach);
  // i runs from 0 to 59, so the last time stored is 59. The viewer count uses i + 1 and ends at
  // 60, which also avoids 0, the value that would clear the field.
  EXPECT_EQ(rec->last_active_ms, kEach - 1u);
  EXPECT_EQ(rec->viewer_count, static_cast<std::uint32_t>(kEach));
}

// ---- the visibility store as the info file uses it ----

TEST(Visibility, LoadSaveAndSyncEntries) {
  qel::test::TempHome h;
  EXPECT_EQ(visibility::load(), VisibilityStore{});
  // Holds one of the three parts. The others load as empty, and saving writes them out explicitly,
  // as the text expected below shows.
  put(perch::visibility_path(), R"({"overrides":{"lab":{"ep":true}}})");
  auto v = visibility::load();
  EXPECT_EQ(v.overrides.at("lab").at("ep"), true);
  EXPECT_TRUE(visibility::add_sync_subnet_if_absent(v, "ep", "lab"));
  // The endpoint already has an entry, so a second subnet is not appended to it; the saved list
  // holds "lab" alone.
  EXPECT_FALSE(visibility::add_sync_subnet_if_absent(v, "ep", "other"));
  ASSERT_TRUE(visibility::save(v));
  EXPECT_EQ(marked::slurp(perch::visibility_path()),
            "{\n  \"default_hide\": {},\n  \"overrides\": {\n    \"lab\": {\n      \"ep\": true\n    }\n  },\n"
            "  \"sync_subnets\": {\n    \"ep\": [\n      \"lab\"\n    ]\n  }\n}");
  EXPECT_EQ(visibility::load(), v);
  // Valid JSON of the wrong shape is served as an empty store, just like the text below that does
  // not parse at all.
  put(perch::visibility_path(), "[]");
  EXPECT_EQ(visibility::load(), VisibilityStore{});
  put(perch::visibility_path(), "{oops");
  EXPECT_EQ(visibility::load(), VisibilityStore{});
  // Served as empty, but never written over until repaired.
  const auto add_z = [](VisibilityStore& s) {
    visibility::set_sync_subnets(s, "z", {"a", "b"});
    return true;
  };
  EXPECT_FALSE(visibility::modify(add_z));
  EXPECT_EQ(marked::slurp(perch::visibility_path()), "{oops");
  std::filesystem::remove(perch::visibility_path());
  // A missing file, unlike a damaged one, may be written: there is nothing in it to lose, so
  // modify starts from an empty store and creates it.
  ASSERT_TRUE(visibility::modify([](VisibilityStore& s) {
    visibility::set_sync_subnets(s, "z", {"a", "b"});
    return true;
  }));
  EXPECT_EQ(visibility::load().sync_subnets.at("z"), (std::vector<std::string>{"a", "b"}));
}
