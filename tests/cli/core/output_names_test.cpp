// Names in command output: the display forms of the four enums, the short node label,
// the gc classes with their remedies, and the digest entries after a cut-off.
#include "cli/core/node_labels.hpp"

#include <gtest/gtest.h>

#include "cli/commands/endpoint/cmd_endpoint_digest.hpp"
#include "cli/commands/endpoint/gc_records.hpp"
#include "cli/core/enum_names.hpp"
#include "proto/json.hpp"

namespace qel::cli {
namespace {

using proto::json::to_compact;

TEST(EnumNames, DisplayFormsOfTheFourEnums) {
  using runtime::manifest::AdapterKind;
  using runtime::registry::RecordMode;
  EXPECT_EQ(display_name(AdapterKind::Harness), "Harness");
  EXPECT_EQ(display_name(AdapterKind::Shell), "Shell");
  EXPECT_EQ(display_name(RecordMode::Copy), "Copy");
  EXPECT_EQ(display_name(RecordMode::Pointer), "Pointer");
  using client::update_verify::CompatVerdict;
  EXPECT_EQ(display_name(CompatVerdict::BrainOnly), "BrainOnly");
  EXPECT_EQ(display_name(CompatVerdict::BrokerCompatible), "BrokerCompatible");
  EXPECT_EQ(display_name(static_cast<CompatVerdict>(2)), "BrokerBreaking");
  using client::rest::RestState;
  EXPECT_EQ(display_name(RestState::Active), "Active");
  EXPECT_EQ(display_name(static_cast<RestState>(1)), "Dormant");
  EXPECT_EQ(display_name(RestState::Suspended), "Suspended");
}

TEST(NodeLabels, ShortForm) {
  EXPECT_EQ(short_node_label("0123456789abcdef"), "01234567\u2026");
}

TEST(GcRecords, NameTheClassAndItsRemedy) {
  using store::perchgc::Verdict;
  store::perchgc::CensusRow reapable{"/h/vunery/x", "x", 1, true, Verdict::ResidueReapable};
  EXPECT_EQ(to_compact(gc_record_json(reapable)),
            R"({"id":"x","path":"/h/vunery/x","depth":1,"class":"RESIDUE-REAPABLE","reaped":true,"remedy":null})");
  store::perchgc::CensusRow empty{"/h/vunery/e", "e", 0, false, Verdict::ResidueEmpty};
  EXPECT_EQ(to_compact(gc_record_json(empty)),
            R"({"id":"e","path":"/h/vunery/e","depth":0,"class":"RESIDUE-EMPTY","reaped":false,"remedy":"empty, and )"
            R"(an empty dir is also what a bringup owns mid-create — remove it by hand only when no endpoint of that )"
            R"(id is starting"})");
  // Only the three refused residue classes carry a remedy.
  for (int v = 0; v <= 10; ++v) {
    const auto verdict = static_cast<Verdict>(v);
    const bool has = verdict == Verdict::ResidueWithSpool || verdict == Verdict::ResidueEmpty ||
                     verdict == Verdict::ShieldedByRefusedParent;
    EXPECT_EQ(gc_remedy(verdict).has_value(), has) << v;
  }
  EXPECT_EQ(to_compact(gc_failure_json({"/h/vunery/x", "Permission denied (os error 13)"})),
            R"x({"path":"/h/vunery/x","error":"Permission denied (os error 13)"})x");
}

TEST(DigestEntriesAfter, SequencedEntriesAboveTheCutOffAndEveryNote) {
  using wire::msg::DigestEntry;
  std::vector<DigestEntry> entries = {
      {DigestEntry::Agent{"old", 3, std::nullopt}},    {DigestEntry::Agent{"no seq", std::nullopt, std::nullopt}},
      {DigestEntry::Boundary{"clear", std::nullopt}},  {DigestEntry::ToolSprint{{}, 5, std::nullopt}},
      {DigestEntry::Agent{"at", 4, std::nullopt}},     {DigestEntry::Context{"note", "body", std::nullopt}},
      {DigestEntry::Agent{"new", 9, std::nullopt}},
  };
  auto kept = digest_entries_after(entries, 4);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0], entries[2]);
  EXPECT_EQ(kept[1], entries[3]);
  EXPECT_EQ(kept[2], entries[5]);
  EXPECT_EQ(kept[3], entries[6]);
  // Every sequenced entry older: only the notes stay.
  auto notes = digest_entries_after(entries, 100);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], entries[2]);
  EXPECT_EQ(notes[1], entries[5]);
}

}  // namespace
}  // namespace qel::cli
