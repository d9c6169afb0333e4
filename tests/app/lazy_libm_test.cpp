// The maths library behind the executable's trampolines: each function reaches the
// library's own with its arguments and result intact, on the first call (which opens
// the library) as on later ones; and the executable's start maps no maths library.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "e2e/e2e_home.hpp"

namespace {

using Unary = double (*)(double);
using Binary = double (*)(double, double);

struct UnaryCase {
  const char* name;
  Unary f;
  double x, want;
};

struct BinaryCase {
  const char* name;
  Binary f;
  double x, y, want;
};

// Through pointers, so that the compiler folds none of the calls.
const std::vector<UnaryCase>& unary_cases() {
  constexpr double pi = std::numbers::pi;
  static const std::vector<UnaryCase> cases = {
      {"acos", ::acos, 0.5, pi / 3},
      {"acosh", ::acosh, 1.0, 0.0},
      {"asin", ::asin, 0.5, pi / 6},
      {"asinh", ::asinh, 0.0, 0.0},
      {"atan", ::atan, 1.0, pi / 4},
      {"atanh", ::atanh, 0.5, 0.5493061443340548},
      {"cos", ::cos, 0.0, 1.0},
      {"cosh", ::cosh, 0.0, 1.0},
      {"exp", ::exp, 1.0, std::numbers::e},
      {"log", ::log, std::numbers::e, 1.0},
      {"log10", ::log10, 1000.0, 3.0},
      {"sin", ::sin, pi / 2, 1.0},
      {"sinh", ::sinh, 0.0, 0.0},
      {"sqrt", ::sqrt, 2.0, std::numbers::sqrt2},
      {"tan", ::tan, pi / 4, 1.0},
      {"tanh", ::tanh, 0.0, 0.0},
      {"trunc", ::trunc, -2.7, -2.0},
  };
  return cases;
}

const std::vector<BinaryCase>& binary_cases() {
  static const std::vector<BinaryCase> cases = {
      {"atan2", ::atan2, 1.0, -1.0, 3 * std::numbers::pi / 4},
      {"fmod", ::fmod, 7.5, 2.0, 1.5},
      {"pow", ::pow, 2.0, 10.0, 1024.0},
  };
  return cases;
}

// The first call in this process is one with two arguments, in both registers the
// library's loading must keep.
TEST(LazyLibm, FirstCallKeepsBothArguments) {
  Binary pow = ::pow;
  volatile double base = 3.0, exponent = 4.0;
  EXPECT_EQ(pow(base, exponent), 81.0);
  Binary atan2 = ::atan2;
  EXPECT_NEAR(atan2(-1.0, 0.0), -std::numbers::pi / 2, 1e-15);
}

TEST(LazyLibm, EveryFunctionGivesTheLibrarysResult) {
  for (const auto& c : unary_cases()) EXPECT_NEAR(c.f(c.x), c.want, 1e-15) << c.name << "(" << c.x << ")";
  for (const auto& c : binary_cases())
    EXPECT_NEAR(c.f(c.x, c.y), c.want, 1e-15) << c.name << "(" << c.x << ", " << c.y << ")";
  // Errors still come back as the library reports them.
  Unary log = ::log;
  EXPECT_TRUE(std::isinf(log(0.0)));
  Unary sqrt = ::sqrt;
  EXPECT_TRUE(std::isnan(sqrt(-1.0)));
}

TEST(LazyLibm, RoundingModeIsTheLibrarysOwn) {
  int (*get)() = ::fegetround;
  int (*set)(int) = ::fesetround;
  int before = get();
  ASSERT_EQ(set(FE_UPWARD), 0);
  EXPECT_EQ(get(), FE_UPWARD);
  EXPECT_EQ(std::fegetround(), FE_UPWARD);
  ASSERT_EQ(set(before), 0);
  EXPECT_EQ(get(), before);
}

// What the loader maps at the executable's start, from its own account.
TEST(ExecutableStart, VersionMapsNoMathsLibrary) {
  qel::test::TempDir scratch("qel-app-start");
  ASSERT_FALSE(scratch.path().empty());
  auto r = qel::e2e::shell_run("env LD_DEBUG=files", {"--version"}, scratch.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("libc.so.6"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("libm.so"), std::string::npos) << r.err;
}

}  // namespace
