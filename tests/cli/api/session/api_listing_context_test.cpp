#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/api/session/api_listing_context.hpp"

namespace qel::cli::api {
namespace {

struct Entry {
  std::string name;
  std::string path;
};
struct Base {
  std::string adapter;
};

TEST(ShellListingContext, TakesThePathOfTheEntryNamedExactlyAndStartsTheRestAbsent) {
  const std::vector<Entry> entries{{"web", "/srv/web"}, {"Web", "/srv/upper"}, {"web", "/srv/second"}};
  struct Case {
    const char* name;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"web", "/srv/web"},     // the first of two with the name
      {"Web", "/srv/upper"},   // exact: case counts
      {"we", std::nullopt},    // no prefix match
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ctx = shell_listing_context(Base{"sh"}, candidate_path<Entry>(entries, c.name));
    EXPECT_EQ(ctx.path, c.path) << c.name;
    EXPECT_EQ(ctx.base.adapter, "sh");
    for (const auto& t : ctx.texts) EXPECT_FALSE(t.has_value());
    for (const auto& n : ctx.numbers) EXPECT_FALSE(n.has_value());
  }
  EXPECT_EQ(candidate_path<Entry>({}, "web"), std::nullopt);
}

}  // namespace
}  // namespace qel::cli::api
