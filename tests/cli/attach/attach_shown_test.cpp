// What the node that hosts a session sends into rc's own frame (a seal ceremony's
// subnet, destination, content, status and verdict) is painted in its visible form:
// the panel's own cursor and colour sequences are the only ones in it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/attach/attach_ceremony.hpp"

namespace qel::cli::rc {
namespace {

const std::string kHostile = "x\x1b]0;PWN\a\x1b[2J\u202e\u009b31m\u2066";
const std::string kShown = "x\\u{1b}]0;PWN\\u{7}\\u{1b}[2J\\u{202e}\\u{9b}31m\\u{2066}";

// Whether `painted` holds any piece of the hostile text raw.
bool obeys_hostile(const std::string& painted) {
  for (const char* raw : {"\x1b]0;", "\a", "\x1b[2J", "\u202e", "\u009b", "\u2066"})
    if (painted.find(raw) != std::string::npos) return true;
  return false;
}

TEST(AttachCeremony, WhatTheHostingNodeSendsIsPaintedInItsVisibleForm) {
  CeremonyView v;
  v.subnet = kHostile;
  v.destination = kHostile;
  v.content = "first " + kHostile + "\nsecond";
  v.status = kHostile;
  const auto painted = paint_ceremony_panel(v, 24, 80);
  EXPECT_FALSE(obeys_hostile(painted)) << painted;
  EXPECT_NE(painted.find("sealing for subnet '" + kShown + "' to '" + kShown + "'"), std::string::npos) << painted;
  EXPECT_NE(painted.find("first " + kShown), std::string::npos) << painted;
  // Rows wrap by what is shown.
  EXPECT_EQ(wrap_panel_text(kHostile, 10),
            (std::vector<std::string>{kShown.substr(0, 10), kShown.substr(10, 10), kShown.substr(20, 10),
                                      kShown.substr(30, 10), kShown.substr(40, 10), kShown.substr(50)}));

  for (const char* outcome : {"refused", "cancelled"}) {
    SCOPED_TRACE(outcome);
    CeremonyView open = v;
    const auto out = ceremony_result(open, {0, outcome, kHostile});
    EXPECT_FALSE(obeys_hostile(out.write)) << out.write;
    EXPECT_NE(out.write.find(kShown), std::string::npos) << out.write;
  }
}

}  // namespace
}  // namespace qel::cli::rc
