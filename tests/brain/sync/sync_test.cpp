// The pieces of git bundle sync that need no peer: what a serve may show to a peer,
// scratch file names, the outcome's text, and the puller's receive file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "brain/sync/sync.hpp"
#include "wire/mesh/feed_records.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace sy = qel::brain::sync;
using qel::platform::IoKind;

TEST(SyncPolicy, RefsAreShownOnlyToLiveMembersAndSyncedUnhiddenEndpoints) {
  sy::OriginPolicy p;
  p.subnets = {{"ops", false}, {"lab", true}};
  p.roster.record_member("ops", "peer", "p", "m", std::nullopt, "1", 1);
  p.roster.record_member("lab", "peer", "p", "m", std::nullopt, "1", 1);
  p.roster.record_member("ops", "gone", "g", "m", std::nullopt, "1", 1);
  p.roster.tombstones.push_back({"gone", "ops", "2"});
  p.roster.record_member("elsewhere", "stranger", "s", "m", std::nullopt, "1", 1);
  p.roster.record_member("lab", "labpeer", "l", "m", std::nullopt, "1", 1);
  p.visibility.sync_subnets = {{"alpha", {"ops"}}, {"quiet", {"ops"}}, {"labonly", {"lab"}},
                               {"shown", {"lab"}}, {"unsynced", {}}, {"hid", {"ops"}}};
  p.visibility.overrides["quiet"]["ops"] = true;   // hidden in ops
  p.visibility.overrides["shown"]["lab"] = false;  // shown in lab despite its hide-new flag
  p.visibility.default_hide["hid"] = true;

  struct Case {
    const char* ref;
    const char* origin;
    bool visible;
  };
  for (const auto& c : std::vector<Case>{
           {"a-alpha", "peer", true},
           {"a-quiet", "peer", false},     // override hides it
           {"a-labonly", "peer", false},   // lab hides new endpoints
           {"a-shown", "peer", true},      // the override wins over the flag
           {"a-unsynced", "peer", false},  // not synced to any subnet
           {"a-hid", "peer", false},       // hidden by default
           {"a-nobody", "peer", false},
           {"a-alpha", "gone", false},  // tombstoned
           {"a-alpha", "stranger", false},
           {"p-proj", "peer", true},
           {"p-proj", "gone", false},
           {"p-proj", "stranger", false},
           {"main", "peer", false},
           {"a", "peer", false},
           {"", "peer", false},
           {"a-", "peer", false},             // the empty endpoint syncs nowhere
           {"A-alpha", "peer", false},        // prefixes compare exactly
           {"P-proj", "peer", false},
           {"a-alpha", "labpeer", false},     // alpha syncs to ops only; labpeer shares only lab
           {"a-shown", "labpeer", true},
           {"p-anything", "labpeer", true},
       })
    EXPECT_EQ(sy::ref_visible_to(p, c.ref, c.origin), c.visible) << c.ref << " to " << c.origin;
}

TEST(SyncNames, FileStemsAndOutcomeTexts) {
  EXPECT_EQ(sy::sanitize_file_stem("pull-7"), "pull-7");
  EXPECT_EQ(sy::sanitize_file_stem("a b/c"), "a_b_c");
  EXPECT_EQ(sy::sanitize_file_stem("x.y\xc3\xa9z"), "x_y_z");  // one '_' per character, not per byte
  EXPECT_EQ(sy::sanitize_file_stem("../../etc"), "______etc");

  EXPECT_EQ((sy::SyncServeOutcome{sy::Sent{12, {"a-x"}, {"p-y"}}}.debug()),
            "Sent { bytes: 12, refs: [\"a-x\"], denied: [\"p-y\"] }");
  EXPECT_EQ((sy::SyncServeOutcome{sy::UpToDate{}}.debug()), "UpToDate { denied: [] }");
  EXPECT_EQ((sy::SyncServeOutcome{sy::Failed{"no \"git\""}}.debug()), "Failed(\"no \\\"git\\\"\")");
  EXPECT_EQ((sy::SyncServeOutcome{sy::Detached{}}.debug()), "Detached");
}

TEST(SyncSend, ABundleGoesInPiecesOfAtMost64KiB) {
  qel::test::TempDir dir{"qel-sync-send"};
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537}, std::size_t{3 * 65536 + 5}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
    const auto file = qel::test::put(dir.path() / "serve.bundle", bytes);
    std::vector<std::pair<std::uint64_t, std::size_t>> pieces;
    std::string again;
    ASSERT_TRUE(sy::read_chunks(file, [&](std::uint64_t offset, std::string_view b) -> qel::Result<void, qel::platform::IoError> {
      pieces.emplace_back(offset, b.size());
      again += b;
      return {};
    }));
    EXPECT_EQ(again, bytes);
    std::vector<std::pair<std::uint64_t, std::size_t>> want;
    for (std::size_t at = 0; at < size; at += 65536) want.emplace_back(at, std::min<std::size_t>(65536, size - at));
    EXPECT_EQ(pieces, want);
  }
}

// A chunk's line is the codec's line byte for byte, for any id, offset and bytes; on
// reading, only that exact form is taken, and every other spelling of the same record
// is left to the codec.
TEST(SyncChunkLine, WrittenAsTheCodecWritesAndReadOnlyInThatForm) {
  namespace ws = qel::wire::sync;
  using qel::wire::ndjson::encode_sync_record;
  struct Case {
    std::string id;
    std::uint64_t offset;
    std::string bytes;
  } cases[] = {
      {"pull-7", 0, ""},
      {"pull-7", 65536, std::string(65536, '\xff')},
      {"pull-18446744073709551615", 18446744073709551615ull, "ab"},
      {"a \"quoted\" \\ id\n", 3, "xyz"},
      {"QUJD", 12, "ABC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto codec = encode_sync_record({ws::Chunk{c.id, c.offset, qel::wire::B64::of(c.bytes)}});
    auto line = sy::ChunkLine::for_id(c.id);
    if (!line) {
      // Only an id that holds the values it is cut around goes to the codec instead.
      EXPECT_TRUE(c.id.find("18446744073709551615") != std::string::npos || c.id.find("QUJD") != std::string::npos);
      continue;
    }
    EXPECT_EQ(line->write(c.offset, c.bytes), codec);
    auto got = line->read(std::string_view(codec).substr(0, codec.size() - 1));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->offset, c.offset);
    EXPECT_EQ(got->data_b64, qel::wire::B64::of(c.bytes).text);
  }

  const auto line = *sy::ChunkLine::for_id("pull-7");
  const std::string canonical = R"({"kind":"chunk","sync_id":"pull-7","offset":5,"data_b64":"QUJD"})";
  ASSERT_EQ(encode_sync_record({ws::Chunk{"pull-7", 5, qel::wire::B64{"QUJD"}}}), canonical + "\n");
  ASSERT_TRUE(line.read(canonical));
  for (const std::string other : {
           R"({"kind":"chunk","sync_id":"pull-7","offset":05,"data_b64":"QUJD"})",
           R"({"kind":"chunk","sync_id":"pull-7","offset":,"data_b64":"QUJD"})",
           R"({"kind":"chunk","sync_id":"pull-7","offset":99999999999999999999,"data_b64":"QUJD"})",
           R"({"kind":"chunk","sync_id":"pull-7","offset":5, "data_b64":"QUJD"})",
           R"({"kind":"chunk","sync_id":"pull-7","offset":5,"data_b64":"QUJ\/"})",
           R"({"kind":"chunk","sync_id":"pull-7","offset":5,"data_b64":"QUJD","x":1})",
           R"({"kind":"chunk","sync_id":"pull-8","offset":5,"data_b64":"QUJD"})",
           R"({"kind":"chunk","offset":5,"sync_id":"pull-7","data_b64":"QUJD"})",
       })
    EXPECT_FALSE(line.read(other)) << other;
}

// The receive file takes pieces only where the last one ended and only up to the cap;
// anything else is the incomplete-bundle error and leaves no file behind.
TEST(SyncReceive, ChunksMustFollowEachOtherAndStayUnderTheCap) {
  qel::test::TempDir dir{"qel-sync-recv"};
  struct Step {
    std::uint64_t offset;
    std::string bytes;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t total;
    std::string error;  // empty: the file holds the bytes
  };
  const std::vector<Case> cases = {
      {"in order", {{0, "abc"}, {3, "de"}}, 5, ""},
      {"gap", {{0, "abc"}, {4, "de"}}, 6, "bundle incomplete: chunk at offset 4 after 3 bytes"},
      {"overlap", {{0, "abc"}, {2, "de"}}, 5, "bundle incomplete: chunk at offset 2 after 3 bytes"},
      {"first not at zero", {{1, "abc"}}, 4, "bundle incomplete: chunk at offset 1 after 0 bytes"},
      {"over the cap", {{0, "0123456789"}, {10, "x"}}, 11, "bundle incomplete: more than the 10-byte cap"},
      {"short of total", {{0, "abc"}}, 4, "bundle incomplete: 3 of 4 bytes"},
      {"past total", {{0, "abcd"}}, 3, "bundle incomplete: 4 of 3 bytes"},
      {"total over the cap", {}, 11, "bundle incomplete: 0 of 11 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sy::BundleReceiver r(dir.path() / "recv-x.bundle", 10);
    ASSERT_TRUE(r.open());
    qel::Result<void, qel::platform::IoError> last;
    for (const auto& s : c.steps)
      if (last) last = r.accept(s.offset, s.bytes);
    if (last) last = r.finish(c.total);
    if (c.error.empty()) {
      ASSERT_TRUE(last) << last.error().text;
      EXPECT_EQ(qel::test::slurp(r.path()), "abcde");
      continue;
    }
    ASSERT_FALSE(last);
    EXPECT_TRUE(last.error().is(IoKind::UnexpectedEof));
    EXPECT_EQ(last.error().text, c.error);
    EXPECT_FALSE(fs::exists(r.path()));
  }
}

}  // namespace
