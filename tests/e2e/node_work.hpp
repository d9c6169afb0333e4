// A test with one node of its own: `qel` run as a user runs it from a work folder in
// the test's home, the node's daemon stopped and its home swept at the end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_home.hpp"

namespace qel::e2e {

class NodeWorkTest : public ::testing::Test {
 protected:
  explicit NodeWorkTest(const char* tag) : t_{tag} {}

  void SetUp() override {
    ASSERT_TRUE(t_.made());
    t_.export_env(env(), removed());
    std::filesystem::create_directories(work_);
  }
  void TearDown() override {
    (void)qel({"node", "stop", "--force"});
    t_.sweep();
  }
  std::map<std::string, std::string> env() const {
    auto e = t_.env();
    e["QEL_TEST_EPHEMERAL_ADVISORY_PORTS"] = "1";
    e["COMPUTERNAME"] = "Box";
    return e;
  }
  static std::vector<std::string> removed() {
    return {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID", "QEL_API_TOKEN", "QEL_DOCS_PORT"};
  }
  Ran qel(std::vector<std::string> args) const {
    auto o = qel_options(std::move(args), env(), removed());
    o.cwd = work_.string();
    Ran r = run_child(o, {.out = true}, std::chrono::seconds(60));
    if (!r.trouble.empty()) ADD_FAILURE() << r.trouble;
    return r;
  }

  TempHome t_;
  std::filesystem::path work_ = t_.root / "work";
};

}  // namespace qel::e2e
