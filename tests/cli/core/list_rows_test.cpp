// The list rows as text and as JSON: field order, nulls for absent values, the display
// names of the adapter enums, the gc classes and their remedies, the unlisted rows and
// the digest entries after a cut-off.
#include "cli/core/list_rows.hpp"

#include <gtest/gtest.h>

#include "cli/commands/endpoint/cmd_endpoint_digest.hpp"
#include "cli/commands/endpoint/cmd_endpoint_unlisted.hpp"
#include "cli/commands/endpoint/gc_records.hpp"
#include "cli/core/enum_names.hpp"
#include "proto/json.hpp"
#include "support/temp_home.hpp"

namespace qel::cli {
namespace {

using proto::json::to_compact;

TEST(ListRows, GrantAndShellRowsWriteNullsForAbsentValues) {
  // A missing qualifier is written in two ways: as null in JSON, and as * in the text line, so
  // wide reads "spawn-shell:a1:*".
  store::GrantRow wide{"spawn-shell", "a1", "n1", std::nullopt};
  store::GrantRow narrow{"spawn-shell", "a1", "n1", "bash"};
  EXPECT_EQ(to_compact(grant_row_json(wide)), R"({"capability":"spawn-shell","agent":"a1","node":"n1","qualifier":null})");
  EXPECT_EQ(to_compact(grant_row_json(narrow)),
            R"({"capability":"spawn-shell","agent":"a1","node":"n1","qualifier":"bash"})");
  EXPECT_EQ(grant_row_line(wide), "spawn-shell:a1:* @ n1");
  EXPECT_EQ(grant_row_line(narrow), "spawn-shell:a1:bash @ n1");

  store::ShellInfo info;
  info.adapter_name = "bash";
  info.status = "online";
  // The id is passed in beside the ShellInfo, and the row is built anew after the alias is set.
  EXPECT_EQ(to_compact(shell_row_json(shell_row("alice-sh-1", info))),
            R"({"id":"alice-sh-1","alias":null,"adapter":"bash","status":"online"})");
  info.alias = "build";
  EXPECT_EQ(to_compact(shell_row_json(shell_row("alice-sh-1", info))),
            R"({"id":"alice-sh-1","alias":"build","adapter":"bash","status":"online"})");
}

TEST(ListRows, AdapterRowsAndEnumNames) {
  using runtime::manifest::AdapterKind;
  using runtime::registry::RecordMode;
  EXPECT_EQ(display_name(AdapterKind::Harness), "Harness");
  EXPECT_EQ(display_name(AdapterKind::Shell), "Shell");
  EXPECT_EQ(display_name(RecordMode::Copy), "Copy");
  EXPECT_EQ(display_name(RecordMode::Pointer), "Pointer");
  using client::update_verify::CompatVerdict;
  EXPECT_EQ(display_name(CompatVerdict::BrainOnly), "BrainOnly");
  EXPECT_EQ(display_name(CompatVerdict::BrokerCompatible), "BrokerCompatible");
  // Reached by number and not by enumerator, as Dormant is below, so the check also fixes where
  // the value stands in its enum and a reordering would fail it.
  EXPECT_EQ(display_name(static_cast<CompatVerdict>(2)), "BrokerBreaking");
  using daemon::rest::RestState;
  EXPECT_EQ(display_name(RestState::Active), "Active");
  EXPECT_EQ(display_name(static_cast<RestState>(1)), "Dormant");
  EXPECT_EQ(display_name(RestState::Suspended), "Suspended");

  // A registered adapter whose manifest cannot be loaded still gets its row.
  qel::test::TempDir root("qel-adrow");
  // The source directory is not expected to exist and nothing is put into the temporary root, so
  // there is no manifest to give a version. Kind and mode still come from the record. Its last
  // field, false, shows as "active":false in JSON and as "deregistered" in the text line.
  runtime::registry::AdapterRecord rec{"gone", AdapterKind::Harness, RecordMode::Pointer, "/nowhere/gone", 1, false};
  auto row = adapter_row(root.path(), rec);
  EXPECT_FALSE(row.version);
  EXPECT_EQ(to_compact(adapter_row_json(row)),
            R"({"name":"gone","kind":"Harness","mode":"Pointer","version":null,"source_dir":"/nowhere/gone","active":false})");
  EXPECT_EQ(adapter_row_line(row), "gone: Harness Pointer deregistered (from /nowhere/gone)");
}

TEST(ListRows, MonicRowsReadableOrNot) {
  store::Monic m;
  m.id = "m1";
  m.triggers = {store::Trigger{store::TriggerKind::Sender, "bob", false}};
  m.text = "prefers short replies";
  m.set_ms = 42;
  m.origin = store::MonicOrigin::KnockApprove;
  auto readable = to_compact(monic_row_json({"m1", m}));
  // Only the start and the end are compared, which leaves the JSON of a trigger open; the end
  // still fixes "imparted at a knock" as the text for KnockApprove.
  EXPECT_TRUE(readable.starts_with(R"({"id":"m1","triggers":[{)")) << readable;
  EXPECT_TRUE(readable.ends_with(
      R"(],"text":"prefers short replies","origin":"imparted at a knock","set_ms":42,"unreadable":false})"))
      << readable;
  // With no record, the id is all there is to show: the other values are null and unreadable is
  // true.
  EXPECT_EQ(to_compact(monic_row_json({"broken", std::nullopt})),
            R"({"id":"broken","triggers":null,"text":null,"origin":null,"set_ms":null,"unreadable":true})");
  EXPECT_EQ(monic_origin_text(store::MonicOrigin::Manual), "written here");
  EXPECT_EQ(monic_origin_text(store::MonicOrigin::Clone), "inherited by clone");
  // Sixteen characters are cut to the first eight plus one ellipsis character.
  EXPECT_EQ(short_node_label("0123456789abcdef"), "01234567\u2026");
}

TEST(ListRows, GcRecordsNameTheClassAndItsRemedy) {
  using store::perchgc::Verdict;
  store::perchgc::CensusRow reapable{"/h/vunery/x", "x", 1, true, Verdict::ResidueReapable};
  // A reaped row has nothing left to do by hand, so its remedy is null; the empty directory below
  // was not reaped and carries advice instead.
  EXPECT_EQ(to_compact(gc_record_json(reapable)),
            R"({"id":"x","path":"/h/vunery/x","depth":1,"class":"RESIDUE-REAPABLE","reaped":true,"remedy":null})");
  store::perchgc::CensusRow empty{"/h/vunery/e", "e", 0, false, Verdict::ResidueEmpty};
  EXPECT_EQ(to_compact(gc_record_json(empty)),
            R"({"id":"e","path":"/h/vunery/e","depth":0,"class":"RESIDUE-EMPTY","reaped":false,"remedy":"empty, and )"
            R"(an empty dir is also what a bringup owns mid-create — remove it by hand only when no endpoint of that )"
            R"(id is starting"})");
  // Only the three refused residue classes carry a remedy.
  for (int v = 0; v <= 10; ++v) {
    // Classes are tried by number so that those without a remedy are covered too, and the number
    // is printed on failure. A class numbered above 10 would go untested until the bound is
    // raised.
    const auto verdict = static_cast<Verdict>(v);
    const bool has = verdict == Verdict::ResidueWithSpool || verdict == Verdict::ResidueEmpty ||
                     verdict == Verdict::ShieldedByRefusedParent;
    EXPECT_EQ(gc_remedy(verdict).has_value(), has) << v;
  }
  // The expected text has a closing parenthesis directly before a quote, which would end a plain
  // raw string early, hence the x delimiter.
  EXPECT_EQ(to_compact(gc_failure_json({"/h/vunery/x", "Permission denied (os error 13)"})),
            R"x({"path":"/h/vunery/x","error":"Permission denied (os error 13)"})x");
}

TEST(ListRows, UnlistedRowsWriteNullForNoNodeAndNoAnswer) {
  UnlistedEndpoint u{"bob", "a knock you sent", std::nullopt, Provenance::InvitedOutbound, UnlistedPresence::NotAsked};
  EXPECT_EQ(to_compact(unlisted_json(u)),
            R"({"id":"bob","node":null,"provenance":"invited-outbound","state":"UNLISTED","evidence":"a knock you sent","presence":null})");
  // The evidence text stays as it was while the provenance changes, which shows that the two are
  // written independently. NotAsked gave a null presence; Busy gives "busy".
  u.node = "n1";
  u.presence = UnlistedPresence::Busy;
  u.provenance = Provenance::RecentTraffic;
  EXPECT_EQ(to_compact(unlisted_json(u)),
            R"({"id":"bob","node":"n1","provenance":"recent-traffic","state":"UNLISTED","evidence":"a knock you sent","presence":"busy"})");
}

TEST(DigestEntriesAfter, SequencedEntriesAboveTheCutOffAndEveryNote) {
  using wire::msg::DigestEntry;
  // With cut-off 4 the comparison is strict: 3 and 4 go, 5 and 9 stay. The Agent entry without a
  // number is dropped, whereas the Boundary and Context entries are kept at both cut-offs tried.
  std::vector<DigestEntry> entries = {
      {DigestEntry::Agent{"old", 3, std::nullopt}},    {DigestEntry::Agent{"no seq", std::nullopt, std::nullopt}},
      {DigestEntry::Boundary{"clear", std::nullopt}},  {DigestEntry::ToolSprint{{}, 5, std::nullopt}},
      {DigestEntry::Agent{"at", 4, std::nullopt}},     {DigestEntry::Context{"note", "body", std::nullopt}},
      {DigestEntry::Agent{"new", 9, std::nullopt}},
  };
  auto kept = digest_entries_after(entries, 4);
  // Stops the test on a wrong size, since the lines below index into kept.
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
