#include "client/rest/rest_state_display.hpp"

#include <gtest/gtest.h>

namespace {

using qel::client::rest::RestState;

TEST(RestStateDisplay, NamesAreCapitalisedWhileStoredTextsStayLowerCase) {
  const std::pair<RestState, const char*> cases[] = {
      {RestState::Active, "Active"}, {RestState::Dormant, "Dormant"}, {RestState::Suspended, "Suspended"}};
  for (auto [s, name] : cases) {
    EXPECT_EQ(qel::client::rest::display_name(s), name);
    EXPECT_EQ(qel::client::rest::parse_state(qel::client::rest::state_text(s)), s);
    EXPECT_NE(qel::client::rest::state_text(s), name);
  }
}

}  // namespace
