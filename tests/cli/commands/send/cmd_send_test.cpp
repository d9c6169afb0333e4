#include "cli/commands/send/cmd_send.hpp"

#include <gtest/gtest.h>

namespace qel::cli {
namespace {

TEST(CrossNodeVerdict, NamesTheAnsweringNodeOnce) {
  const std::string id = "57360f78c5a3d1e0";
  struct Case {
    std::string target;
    std::string node;
    std::string address;
  } cases[] = {
      {"beta", id, "beta@" + id},
      {"beta@nodeB", id, "beta@" + id},        // a label
      {"beta@57360f78", id, "beta@" + id},     // an id prefix
      {"lab:beta@nodeB", id, "lab:beta@" + id},
      {"lab:beta", id, "lab:beta@" + id},
      {"beta@nodeB", "", "beta@nodeB"},        // no node answered: as typed
  };
  for (const auto& c : cases) EXPECT_EQ(answered_address(c.target, c.node), c.address) << c.target;
}

}  // namespace
}  // namespace qel::cli
