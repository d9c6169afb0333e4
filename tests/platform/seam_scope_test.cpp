#include "platform/seam_scope.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

// A seam of its own, as a layer declares one.
struct Probe {
  std::function<int()> answer;
};
using ProbeScope = qel::platform::SeamScope<Probe>;
// Another layer's, of the same shape: kept apart from the first.
struct OtherProbe {
  std::function<int()> answer;
};

// What the seam in force answers; 0 when none is in force.
int hook_answer() {
  auto s = ProbeScope::current();
  return s->answer ? s->answer() : 0;
}

Probe answering(int err) { return Probe{[err] { return err; }}; }

}  // namespace

TEST(SeamScope, ScopesNestAndRestoreInReverseOrder) {
  ASSERT_EQ(hook_answer(), 0);
  struct Step {
    std::optional<int> push;  // a scope answering this, or none to pop the innermost
    int expected;
  };
  const Step steps[] = {
      {EIO, EIO}, {EACCES, EACCES}, {EBUSY, EBUSY}, {std::nullopt, EACCES},
      {EPERM, EPERM}, {std::nullopt, EACCES}, {std::nullopt, EIO}, {std::nullopt, 0},
  };
  std::vector<std::unique_ptr<ProbeScope>> open;
  for (const auto& step : steps) {
    if (step.push)
      open.push_back(std::make_unique<ProbeScope>(answering(*step.push)));
    else
      open.pop_back();
    EXPECT_EQ(hook_answer(), step.expected);
  }
  EXPECT_TRUE(open.empty());
}

TEST(SeamScope, AReaderKeepsTheValueItTookAfterItsScopeEnds) {
  std::shared_ptr<const Probe> taken;
  {
    ProbeScope scope(answering(EIO));
    taken = ProbeScope::current();
    EXPECT_FALSE(qel::platform::SeamScope<OtherProbe>::current()->answer);
  }
  ASSERT_TRUE(taken->answer);
  EXPECT_EQ(taken->answer(), EIO);
  EXPECT_FALSE(ProbeScope::current()->answer);
}
