#include "platform/services.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

using qel::platform::NodeServices;
using qel::platform::services;
using qel::platform::ServicesScope;

namespace {

// The errno the rename hook in force answers; 0 when none is in force.
int hook_answer() {
  auto s = services();
  return s->rename_hook ? s->rename_hook("a", "b", 1) : 0;
}

NodeServices answering(int err) {
  NodeServices s;
  s.rename_hook = [err](const auto&, const auto&, int) { return err; };
  return s;
}

}  // namespace

TEST(Services, ScopesNestAndRestoreInReverseOrder) {
  ASSERT_EQ(hook_answer(), 0);
  struct Step {
    std::optional<int> push;  // a scope answering this, or none to pop the innermost
    int expected;
  };
  const Step steps[] = {
      {EIO, EIO}, {EACCES, EACCES}, {EBUSY, EBUSY}, {std::nullopt, EACCES},
      {EPERM, EPERM}, {std::nullopt, EACCES}, {std::nullopt, EIO}, {std::nullopt, 0},
  };
  std::vector<std::unique_ptr<ServicesScope>> open;
  for (const auto& step : steps) {
    if (step.push)
      open.push_back(std::make_unique<ServicesScope>(answering(*step.push)));
    else
      open.pop_back();
    EXPECT_EQ(hook_answer(), step.expected);
  }
  EXPECT_TRUE(open.empty());
}

TEST(Services, AReaderKeepsTheSetItTookAfterItsScopeEnds) {
  std::shared_ptr<const NodeServices> taken;
  {
    ServicesScope scope(answering(EIO));
    taken = services();
  }
  ASSERT_TRUE(taken->rename_hook);
  EXPECT_EQ(taken->rename_hook("a", "b", 1), EIO);
  EXPECT_FALSE(services()->rename_hook);
}
