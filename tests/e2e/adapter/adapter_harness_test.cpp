// The harness road from a fresh home with the adapter commands alone: `adapter add`
// of the stand-in, then `endpoint create` and `endpoint start` reaching a running
// session; and a harness that dies at once, which start reports as ended, with its
// exit status and last lines, instead of as started.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/adapter/adapter_home.hpp"
#include "support/regex.hpp"

namespace {

namespace fs = std::filesystem;

class AdapterHarness : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.t.made()); }

  qel::e2e::AdapterHome h_{"qel-adh"};
};

TEST_F(AdapterHarness, AddedStandinStartsASession) {
  auto standin = fs::path(QEL_TEST_FIXTURES) / "standin";
  auto added = h_.qel({"adapter", "add", standin.string()});
  ASSERT_EQ(added.code, 0) << added.err;
  auto created = h_.qel({"endpoint", "create", "alpha"});
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(created.err.rfind("ENDPOINT_CREATED:alpha adapter=standin ", 0), 0u) << created.err;
  auto started = h_.qel({"endpoint", "start", "alpha"});
  EXPECT_EQ(started.code, 0) << started.err;
  EXPECT_TRUE(qel::test::contains_match(started.err, "ENDPOINT_RUN:alpha adapter=standin session=[0-9a-f]{64} "
                                                     "pid=[0-9]+\nENDPOINT_RUN_STARTED:alpha "))
      << started.err;
  // The harness binds itself: its listener holds the perch.
  EXPECT_TRUE(qel::e2e::eventually([&] { return fs::exists(h_.t.home / "vunery" / "alpha" / "ready"); }));
  EXPECT_EQ(h_.qel({"node", "stop", "--force"}).code, 0);
}

TEST_F(AdapterHarness, AHarnessThatDiesAtOnceIsNotReportedStarted) {
  struct Case {
    const char* name;
    const char* script;
    std::string verdict;
  };
  const Case cases[] = {
      {"dies", "echo 'qel: command not found' >&2\necho \"\\033[31mlast words\\033[0m\"\nexit 3\n",
       "ENDPOINT_RUN_ENDED:dies: the session ended at once (exit status 3); its last lines:\n  qel: command not "
       "found\n  last words\n"},
      {"silent", "exit 0\n", "ENDPOINT_RUN_ENDED:silent: the session ended at once (exit status 0) and printed nothing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = h_.t.root / "src" / c.name;
    fs::create_directories(src);
    std::ofstream(src / "run.sh") << c.script;
    std::ofstream(src / "manifest.toml") << "[adapter]\nname = \"" << c.name
                                         << "\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n"
                                            "[session.self]\ncommand = \"sh {adapter_dir}/run.sh\"\n";
    ASSERT_EQ(h_.qel({"adapter", "add", src.string()}).code, 0);
    ASSERT_EQ(h_.qel({"endpoint", "create", c.name, "--adapter", c.name}).code, 0);
    auto started = h_.qel({"endpoint", "start", c.name});
    EXPECT_EQ(started.code, 1) << started.err;
    auto at = started.err.find("ENDPOINT_RUN_ENDED:");
    ASSERT_NE(at, std::string::npos) << started.err;
    EXPECT_EQ(started.err.substr(at), c.verdict);
    EXPECT_EQ(started.err.find("ENDPOINT_RUN_STARTED"), std::string::npos);
  }
  EXPECT_EQ(h_.qel({"node", "stop", "--force"}).code, 0);
}

}  // namespace
