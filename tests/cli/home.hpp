// The shared temporary state home, with perches written the way the command-line
// tests need them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/core/dispatch.hpp"
#include "support/temp_home.hpp"

namespace qel::cli::testing {

class TempHome : public qel::test::TempHome {
 public:
  TempHome() : qel::test::TempHome("qel-cli-home") {}

  // A perch directly under vunery (or nested under `parent`) with an info.json.
  // `extra_json` holds further members (",\"pid\":12"); a member named there replaces
  // the default one.
  void perch(const std::string& id, const std::string& extra_json = "", const std::string& parent = "") const {
    std::string rel = parent.empty() ? "vunery/" + id : "vunery/" + parent + "/nested/" + id;
    std::string json = "{\"id\":\"" + id + "\",\"started\":\"0\",\"state\":\"live_agent\"";
    if (extra_json.find("\"pid\"") == std::string::npos) json += ",\"pid\":0";
    if (extra_json.find("\"session_id\"") == std::string::npos) json += ",\"session_id\":\"\"";
    write(rel + "/info.json", json + extra_json + "}");
  }
};

// The first access-store load in a home that already holds endpoints announces its
// mint; that line belongs to no command under test.
inline std::string without_mint_line(std::string err) {
  if (err.rfind("ACCESS_STORE_MINTED ", 0) == 0) err.erase(0, err.find('\n') + 1);
  return err;
}

struct CliRun {
  int code = -1;
  std::string out, err;
};

// One command line run in this process, its standard output and error captured.
inline CliRun run_captured(std::vector<std::string> args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  CliRun r;
  args.insert(args.begin(), "qel");
  r.code = qel::cli::run_cli(args);
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

}  // namespace qel::cli::testing
