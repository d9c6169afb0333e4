// The refusal a node writes on a stream its access rules turn away: the stream kind's own
// reply, readable by the kind's reader, and the asking side's reading of it.
#include <gtest/gtest.h>

#include <string>

#include "wire/local/attach_record.hpp"
#include "wire/mesh/peer_records.hpp"
#include "wire/mesh/refusal.hpp"

namespace qel::wire {
namespace {

std::string body(const std::optional<std::string>& line) {
  EXPECT_TRUE(line && line->ends_with("\n"));
  return line ? line->substr(0, line->size() - 1) : std::string();
}

TEST(Refusal, EachKindsReplyCarriesTheOutcomeAndTheSurface) {
  const std::string why = "refused by the receiving node's access rules (";
  {
    auto r = DigestPullRecord::from_json_line(body(refusal::reply_line(StreamKind::DigestPull, "DIGEST")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->v, (DigestPullRecord::Variant{DigestPullReply{"refused", why + "DIGEST)"}}));
  }
  {
    auto r = RestRecord::from_json_line(body(refusal::reply_line(StreamKind::Rest, "SUSPEND")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->v, (RestRecord::Variant{RestReply{"refused", why + "SUSPEND)"}}));
  }
  {
    auto r = ShellLinkRecord::from_json_line(body(refusal::reply_line(StreamKind::ShellLink, "SHELL_LINK")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->v, (ShellLinkRecord::Variant{ShellLinkReply{"refused", why + "SHELL_LINK)"}}));
  }
  {
    auto r = ForkReply::from_json_line(body(refusal::reply_line(StreamKind::Fork, "FORK")));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (ForkReply{"refused", why + "FORK)"}));
  }
  {
    const std::string line = body(refusal::reply_line(StreamKind::Attach, "RC_VIEW"));
    auto r = msg::read_attach_record(line);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->v, (msg::AttachRecord::Variant{msg::attach::Notice{why + "RC_VIEW)", true}}));
    // A plain notice is written as before, without the flag.
    EXPECT_EQ(msg::write_attach_record({msg::attach::Notice{"hello", false}}), R"({"kind":"notice","text":"hello"})");
  }
  // Kinds without a reply of their own get none.
  EXPECT_FALSE(refusal::reply_line(StreamKind::Registry, "MSG"));
}

TEST(Refusal, TheAskingSideReadsTheSurfaceBackOnlyFromTheDetailItWrites) {
  struct Case {
    std::string detail, surface;
  };
  for (const auto& c : std::vector<Case>{{refusal::detail("RC_ATTACH"), "RC_ATTACH"},
                                         {refusal::detail("bad surface"), ""},
                                         {"refused", ""},
                                         {"", ""},
                                         {refusal::detail("WEB") + " extra", ""}})
    EXPECT_EQ(refusal::surface_of(c.detail), c.surface) << c.detail;
  EXPECT_EQ(refusal::by_rules_of("nodeB", "DIGEST"), "refused by nodeB's access rules (DIGEST)");
  EXPECT_EQ(refusal::by_rules_of("nodeB"), "refused by nodeB's access rules");
}

}  // namespace
}  // namespace qel::wire
