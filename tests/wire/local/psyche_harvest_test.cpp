#include "wire/local/psyche_harvest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::wire::psyche {
namespace {

// Stand-ins for the turn's own outcomes.
enum class NotRun { BlankOutput, RunFailed };
struct Delivered {
  EventKind kind;
  std::string body;
  bool ok;
  bool operator==(const Delivered&) const = default;
};

using H = Harvest<Delivered, NotRun>;

H harvest(ResumeOutcome<NotRun> step, std::vector<HarvestedEvent>* seen = nullptr) {
  return resume_and_harvest<Delivered, NotRun>(
      [&] { return step; },
      [&](const HarvestedEvent& ev) {
        if (seen) seen->push_back(ev);
        // A failed delivery is only that event's outcome.
        return Delivered{ev.kind, ev.body, ev.body != "fails"};
      });
}

TEST(PsycheHarvest, DeliversNotifyAndReplyEventsInLineOrder) {
  const std::string out =
      "<EVENT type=\"notify\">disk &lt;90%</EVENT>\n"
      "thinking about it\n"
      "<EVENT type=\"reply\" to=\"x\">fails</EVENT>\r\n"
      "<EVENT type=\"msg\" from=\"a@b\">not for the harvest</EVENT>\n"
      "<EVENT type=\"reply\">done</EVENT>";
  std::vector<HarvestedEvent> seen;
  H h = harvest(out, &seen);
  ASSERT_EQ(h.index(), 0u);
  EXPECT_EQ(std::get<0>(h), (std::vector<Delivered>{{EventKind::Notify, "disk <90%", true},
                                                    {EventKind::Reply, "fails", false},
                                                    {EventKind::Reply, "done", true}}));
  EXPECT_EQ(seen.size(), 3u);
}

TEST(PsycheHarvest, NoEventsIsAnEmptyHarvestAndOtherOutcomesPassThrough) {
  H none = harvest(std::string("just words\n<EVENT type=\"msg\">x</EVENT>\n"));
  ASSERT_EQ(none.index(), 0u);
  EXPECT_TRUE(std::get<0>(none).empty());

  for (NotRun n : {NotRun::BlankOutput, NotRun::RunFailed}) {
    std::vector<HarvestedEvent> seen;
    H h = harvest(ResumeOutcome<NotRun>(std::in_place_index<1>, n), &seen);
    ASSERT_EQ(h.index(), 1u);
    EXPECT_EQ(std::get<1>(h), n);
    EXPECT_TRUE(seen.empty());
  }
}

TEST(PsycheHarvest, ParsesLinesAsEvents) {
  struct Case {
    std::string output;
    std::vector<HarvestedEvent> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n\n", {}},
      {"<EVENT type=\"notify\">a</EVENT>\r\n<EVENT type=\"reply\">b</EVENT>\n",
       {{EventKind::Notify, "a"}, {EventKind::Reply, "b"}}},
      {"<EVENT type=\"Notify\">a</EVENT>", {}},
      {"<EVENT from=\"x\">no type</EVENT>", {}},
      {"<EVENT type=\"reply\">two<br>lines</EVENT>", {{EventKind::Reply, "two\nlines"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(turn::parse_psyche_events(c.output), c.want) << c.output;
}

}  // namespace
}  // namespace qel::wire::psyche
