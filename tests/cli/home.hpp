// The shared temporary state home, with perches written the way the command-line
// tests need them.
#pragma once

#include <string>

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

}  // namespace qel::cli::testing
