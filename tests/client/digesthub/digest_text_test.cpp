#include "client/digesthub/digest_text.hpp"

#include <gtest/gtest.h>

namespace qel::client::digesthub {
namespace {

using wire::msg::DigestEntry;
using wire::msg::Turn;
using E = DigestEntry;

TEST(DigestText, EachEntryKindRendersAsItsLine) {
  struct Case {
    std::string_view name;
    Turn turn;
    std::string_view want;
  } cases[] = {
      {"input folded", Turn{"  two\n words ", {}, 1, false}, "» two words\n"},
      {"blank input still shows", Turn{"   ", {}, {}, false}, "» \n"},
      {"agent folded", Turn{{}, {E{E::Agent{" a\tb ", {}, {}}}}, {}, false}, "  a b\n"},
      {"blank agent silent", Turn{{}, {E{E::Agent{" \n ", {}, {}}}, E{E::Agent{"", {}, {}}}}, {}, false}, ""},
      {"sprint", Turn{{}, {E{E::ToolSprint{{{"Bash", "ls  -la"}, {"Read", ""}}, {}, {}}}}, {}, false},
       "  used: Bash(ls  -la), Read\n"},
      {"boundary", Turn{{}, {E{E::Boundary{"compact", {}}}}, {}, false}, "── /compact ──\n"},
      {"context", Turn{{}, {E{E::Context{"vun_message", " hi\nthere ", {}}}}, {}, false},
       "  + [vun_message] hi there\n"},
      {"context with empty body", Turn{{}, {E{E::Context{"k", "", {}}}}, {}, false}, "  + [k] \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_digest_text({c.turn}), c.want) << c.name;
  EXPECT_EQ(render_digest_text({}), "");
  EXPECT_EQ(render_digest_text({Turn{"q", {E{E::Agent{"a", 1, {}}}}, 0, false}, Turn{"r", {}, 2, false}}),
            "» q\n  a\n» r\n");
}

TEST(DigestText, JsonForms) {
  EXPECT_EQ(update_to_json({7, 2, {}}), R"({"version":7,"from":2,"turns":[]})");
  EXPECT_EQ(digest_to_pretty_json({{Turn{{}, {}, {}, false}}}),
            "{\n  \"turns\": [\n    {\n      \"input\": null,\n      \"entries\": []\n    }\n  ]\n}");
}

}  // namespace
}  // namespace qel::client::digesthub
