// Operation ids, the bounded probe wait, subnet seed resolution and the small helpers.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "cli/route/opids.hpp"
#include "cli/core/output.hpp"
#include "proto/json.hpp"
#include "cli/args/prompt.hpp"
#include "cli/route/subnet_seeds.hpp"
#include "platform/fs/fs.hpp"
#include "proto/oneline.hpp"
#include "store/db/probe.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace qel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qel::test::TempDir;

using qel::test::slurp;

// These tests call the command-line helpers directly and check their results together with the
// exact text they write to files and standard streams. Each one builds its own input: a temporary
// directory, a probe callback, a list entry or an in-memory subnet store. Within a test the steps
// often build on each other, so a counter, entry or store left by one assertion is the input of
// the next. The constant here stands in for a node id and prefixes the operation ids drawn from
// the counter file.
const std::string node(64, 'a');

TEST(OpIds, CounterFileCases) {
  struct Row {
    std::optional<std::string> content;  // none: no file
    std::uint64_t next;
    std::string warning;  // expected substring of standard error, "" for none
  };
  // The draw returns the stored number plus one, so " 7 \n" gives 8 and "+41" gives 42. Contents
  // that cannot be read as a count are taken as 0 and give 1 with a warning, while an absent file
  // gives 1 silently.
  const Row rows[] = {
      {std::nullopt, 1, ""},
      {" 7 \n", 8, ""},
      {"+41", 42, ""},
      {std::string(4, '\0'), 1, "NUL husk (4 zero bytes) — a hard reset landed inside this file's rename-to-flush window"},
      {"", 1, "unparsable contents"},
      {"abc", 1, "unparsable contents"},
      {"-3", 1, "unparsable contents"},
  };
  for (const auto& r : rows) {
    TempDir home;
    fs::path identity = home.path() / "identity";
    if (r.content) {
      // Only rows with contents get the directory made for them; in the first row the draw has to
      // succeed without that help.
      fs::create_directories(identity);
      std::ofstream(identity / "cli-ops.json", std::ios::binary) << *r.content;
    }
    ::testing::internal::CaptureStderr();
    auto id = opids::draw_counter_id(identity, node);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->value, r.next);
    EXPECT_EQ(id->text, node + ":cli:" + std::to_string(r.next));
    // The file keeps the number just handed out, without a newline, so the following draw
    // continues from it.
    EXPECT_EQ(slurp(identity / "cli-ops.json"), std::to_string(r.next));
    if (r.warning.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.starts_with("EPOCH_DEGRADE:" + (identity / "cli-ops.json").string() + ": " + r.warning +
                                  " — counter reads 0 until the fleet-lease fast-forward repairs it"))
          << err;
      // The prefix check alone would accept further lines after the warning; the count pins it to
      // one.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
  }
  EXPECT_EQ(opids::fork_id(1700000000123), "fork-1700000000123");
  EXPECT_EQ(opids::redeem_id(0), "redeem-0");
}

TEST(OpIds, WriteFailureAndTheLastValue) {
  TempDir home;
  fs::path identity = home.path() / "identity";
  fs::create_directories(identity);
  // This is the largest 64-bit unsigned value. Adding one would wrap to 0 and start handing out
  // used ids again, so the draw has to fail.
  std::ofstream(identity / "cli-ops.json") << "18446744073709551615";
  EXPECT_FALSE(opids::draw_counter_id(identity, node));
  // A directory in the file's place cannot be replaced.
  fs::path blocked = home.path() / "blocked";
  fs::create_directories(blocked / "cli-ops.json" / "x");
  EXPECT_FALSE(opids::draw_counter_id(blocked, node));
}

TEST(BoundedWait, OutcomesAndTrace) {
  store::registry::ScopedProbeTracing on(true);
  ::testing::internal::CaptureStderr();
  // The budget is the sum of seconds and nanoseconds: 2 s plus 500,000,000 ns is the 2500 ms in
  // the trace. The fallback argument is false, so a true result can only be the answer that was
  // sent. Progress is stored before sending, because the waiter may wake at once and report it.
  bool got = bounded_probe_wait(2, 500'000'000, false, [](AnswerSender s, auto progress) {
    if (progress) progress->store(true);
    s.send(true);
  });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got);
  EXPECT_NE(err.find("budget_ms=2500 producer=queued"), std::string::npos) << err;
  EXPECT_NE(err.find("outcome=received budget_ms=2500 producer_progress=true cutoff_is_completion=false"),
            std::string::npos)
      << err;

  ::testing::internal::CaptureStderr();
  // The producer returns without answering, which ends the wait as a disconnect, and the caller
  // gets the fallback, here true.
  EXPECT_TRUE(bounded_probe_wait(5, 0, true, [](AnswerSender, auto) {}));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("outcome=producer_disconnected"), std::string::npos) << err;

  // The probe answers only once the wait has given up on it: the answer is dropped.
  ::testing::internal::CaptureStderr();
  auto waited = std::make_shared<std::promise<void>>();
  // The producer blocks on a future that is fulfilled only after the wait has returned, so its
  // answer cannot race the 200 ms budget. The 60 s limit keeps it from hanging forever.
  EXPECT_FALSE(bounded_probe_wait(0, 200'000'000, false, [over = waited->get_future().share()](AnswerSender s, auto) {
    (void)over.wait_for(60s);
    s.send(true);  // too late: dropped
  }));
  waited->set_value();
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("outcome=outer_timeout budget_ms=200 producer_progress=false"), std::string::npos) << err;
}

TEST(BoundedWait, SilentWithoutTracing) {
  store::registry::ScopedProbeTracing off(false);
  ::testing::internal::CaptureStderr();
  // Without tracing the producer gets a null progress pointer, so a callback has to test it before
  // storing, as the one in the traced test does.
  EXPECT_TRUE(bounded_probe_wait(1, 0, false, [](AnswerSender s, auto progress) {
    EXPECT_EQ(progress, nullptr);
    s.send(true);
  }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

EndpointListEntry entry(EntryStatus status, bool bound = true) {
  EndpointListEntry e;
  e.id = "ep";
  e.status = status;
  e.bound = bound;
  return e;
}

TEST(ListRow, StatusClasses) {
  auto e = entry(EntryStatus::Active);
  // The flags pile up on one entry to show precedence: harness only gives 3, control overrides it
  // with 4, and a missing binding overrides both with 5.
  e.harness_only = true;
  EXPECT_EQ(endpoint_list_row(e).status_class, 3);
  e.controlled = true;
  EXPECT_EQ(endpoint_list_row(e).status_class, 4);
  e.bound = false;
  EXPECT_EQ(endpoint_list_row(e).status_class, 5);
  auto d = entry(EntryStatus::Dormant);
  EXPECT_EQ(endpoint_list_row(d).status_class, 2);
  // A controlling node is enough to count as controlled, without the flag, and it lifts a dormant
  // entry from 2 to 4.
  d.controlling_node = "n";
  EXPECT_EQ(endpoint_list_row(d).status_class, 4);
  // Suspended is decided before the binding is looked at; an unbound active entry gave 5.
  EXPECT_EQ(endpoint_list_row(entry(EntryStatus::Suspended, false)).status_class, 1);
  auto o = entry(EntryStatus::Offline);
  o.texts = {"p1", "p2"};
  o.first = "x";
  auto row = endpoint_list_row(o);
  EXPECT_EQ(row.status_class, 0);
  EXPECT_EQ(row.first, "x");
  EXPECT_EQ(row.second, "-");
  // The first text fills both outer places around an empty middle one; "p2" does not appear.
  EXPECT_EQ(*row.triple, (std::vector<std::string>{"p1", "", "p1"}));
  EXPECT_EQ(status_class_word(3), "ONLINE - HARNESS ONLY");
}

TEST(SmallHelpers, PathsAndDirectories) {
  EXPECT_EQ(dashes_for_separators("owner/repo"), "owner-repo");
  // Both kinds of slash become dashes, but the drive colon stays.
  EXPECT_EQ(dashes_for_separators("C:\\a\\b"), "C:-a-b");
  // A given directory wins without reading anything.
  ::setenv("QEL_HOME", "/nonexistent-qel-home", 1);
  EXPECT_EQ(cwd_from_info(std::string("/given"), true, "ep"), "/given");
  EXPECT_EQ(cwd_from_info(std::nullopt, false, "ep"), std::nullopt);
  // The flag is true here, but the home does not exist, so there is no record to take a directory
  // from.
  EXPECT_EQ(cwd_from_info(std::nullopt, true, "ep"), std::nullopt);
  ::unsetenv("QEL_HOME");
  EXPECT_EQ(cwd_or_current_dir(std::string("/x")), "/x");
  EXPECT_EQ(cwd_or_current_dir(std::nullopt), fs::current_path().string());
}

TEST(SmallHelpers, PromptWithoutTerminalAsksNothing) {
  TempDir dir;
  std::ofstream(dir.path() / "answers") << "yes\n";
  // Descriptor 0 belongs to the whole process, so it is saved here and put back at the end for
  // later tests.
  int saved = ::dup(STDIN_FILENO);
  int f = ::open((dir.path() / "answers").c_str(), O_RDONLY);
  ::dup2(f, STDIN_FILENO);
  ::close(f);
  ::testing::internal::CaptureStderr();
  // The redirected file holds a ready answer, "yes"; getting nothing back shows that the terminal
  // check comes before any read.
  EXPECT_EQ(prompt_line("name? "), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
}

TEST(SubnetSeeds, Resolution) {
  store::SubnetStore s;
  EXPECT_TRUE(std::holds_alternative<SeedsNoSubnets>(resolve_subnet_seeds(s, std::nullopt, std::nullopt)));
  // Creation adds the subnet to the store passed in, which is why the next call finds "home"
  // without naming it. The admin seed is returned by the creating call and not by that later
  // lookup.
  auto created = resolve_subnet_seeds(s, std::nullopt, SubnetCreation{"home", std::nullopt});
  ASSERT_TRUE(std::holds_alternative<SeedsResolved>(created));
  EXPECT_TRUE(std::get<SeedsResolved>(created).admin_seed.has_value());
  auto one = resolve_subnet_seeds(s, std::nullopt, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SeedsResolved>(one));
  EXPECT_EQ(std::get<SeedsResolved>(one).name, "home");
  EXPECT_FALSE(std::get<SeedsResolved>(one).admin_seed.has_value());
  // The copy shows that a refused duplicate leaves the store unchanged.
  auto before = s;
  EXPECT_EQ(std::get<SeedsAlreadyExists>(resolve_subnet_seeds(s, std::nullopt, SubnetCreation{"home", {}})).name,
            "home");
  EXPECT_EQ(s, before);
  EXPECT_TRUE(std::holds_alternative<SeedsUnusable>(resolve_subnet_seeds(s, std::nullopt, SubnetCreation{"a:b", {}})));
  resolve_subnet_seeds(s, std::nullopt, SubnetCreation{"work", {}});
  // One subnet needs no name, but two do. The list also shows that the rejected "a:b" was not
  // stored.
  auto amb = resolve_subnet_seeds(s, std::nullopt, std::nullopt);
  EXPECT_EQ(std::get<SeedsAmbiguous>(amb).names, (std::vector<std::string>{"home", "work"}));
  EXPECT_EQ(std::get<SeedsNoSuchSubnet>(resolve_subnet_seeds(s, std::string("gone"), std::nullopt)).name, "gone");
  // "zz" is not hexadecimal, so the subnet is still found by name but its seed cannot be used.
  s.subnets[0].seed_hex = "zz";
  EXPECT_EQ(std::get<SeedsUnusable>(resolve_subnet_seeds(s, std::string("home"), std::nullopt)).text, "home");
}

TEST(Output, VerdictLinesAndJson) {
  ::testing::internal::CaptureStderr();
  // Inner line breaks are written as visible escapes and the final newline is not doubled, so one
  // message stays one line.
  proto::oneline::emit("TAG: x\ry\nz\n");
  proto::oneline::emit("PATH: a\\nb");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "TAG: x\\ry\\nz\nPATH: a\\nb\n");
  auto v = proto::json::parse_value(R"({"b":1,"a":[true,null],"e":{}})");
  ASSERT_TRUE(v);
  ::testing::internal::CaptureStdout();
  // Members keep their input order, "b" before "a", and an empty object stays on one line.
  print_json(*v);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null\n  ],\n  \"e\": {}\n}\n");
}

}  // namespace
}  // namespace qel::cli
