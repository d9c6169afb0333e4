// Which standing notes count as a note about a sender when the receiving side decides
// whether a rule-admitted message is warned about.
#include <gtest/gtest.h>

#include "live/monic_about.hpp"
#include "store/context/monic_records.hpp"
#include "support/temp_home.hpp"

namespace {

using qel::store::Monic;
using qel::store::Trigger;
using qel::store::TriggerKind;

// Every row makes a round trip: the note is serialised to disk and has_sender_monic reads it back,
// so a change to the document format can fail rows here too.
TEST(SenderMonic, OnlyASenderTriggerMatchingTheSenderCounts) {
  struct Case {
    const char* name;
    std::vector<Trigger> triggers;
    const char* sender;
    bool about;
  };
  // The third Trigger field selects regex matching. The pattern "(" is paired with the sender "("
  // so that falling back to substring matching would show as true; likewise the Content row
  // repeats the sender's text, leaving the trigger kind alone to decide.
  const std::vector<Case> cases{
      {"plain, case-blind", {{TriggerKind::Sender, "Alpha", false}}, "alpha", true},
      {"plain substring", {{TriggerKind::Sender, "build", false}}, "ci-build-7", true},
      {"another sender", {{TriggerKind::Sender, "alpha", false}}, "zeta", false},
      {"regex", {{TriggerKind::Sender, "^ci-[0-9]+$", true}}, "ci-42", true},
      {"regex, case-sensitive", {{TriggerKind::Sender, "^CI", true}}, "ci-42", false},
      {"regex that does not compile", {{TriggerKind::Sender, "(", true}}, "(", false},
      {"content trigger only", {{TriggerKind::Content, "alpha", false}}, "alpha", false},
      {"no triggers", {}, "alpha", false},
      {"sender not an endpoint id", {{TriggerKind::Sender, "", false}}, "al pha", false},
  };
  for (const auto& c : cases) {
    // Made anew per row, so no earlier note can answer for this one.
    qel::test::TempDir tracked("qel-monic");
    Monic m;
    m.id = "n1";
    m.triggers = c.triggers;
    m.text = "note";
    tracked.write("agents/beta/monics/n1", qel::store::monic_document(m));
    // "beta" owns the notes and must match the directory written above.
    EXPECT_EQ(qel::live::has_sender_monic(tracked.path(), "beta", c.sender), c.about) << c.name;
  }
}

// The steps share one directory and build on each other, so their order matters.
TEST(SenderMonic, UnreadableDocumentsAndMissingStoresHoldNoNote) {
  qel::test::TempDir tracked("qel-monic");
  EXPECT_FALSE(qel::live::has_sender_monic(tracked.path(), "beta", "alpha"));
  tracked.write("agents/beta/monics/broken", "{not json");
  EXPECT_FALSE(qel::live::has_sender_monic(tracked.path(), "beta", "alpha"));
  // The older one-peer form still names its peer.
  tracked.write("agents/beta/monics/old", R"({"peer":"alpha","text":"t","set_ms":1,"origin":"manual"})");
  // The broken document is still present, so this also shows it does not hide a readable
  // neighbour.
  EXPECT_TRUE(qel::live::has_sender_monic(tracked.path(), "beta", "alpha"));
  EXPECT_FALSE(qel::live::has_sender_monic(tracked.path(), "../beta", "alpha"));
}

}  // namespace
