/*
 * Pins the stored form of two kinds of custody record, then drives the custody functions against a
 * temporary directory and reads the files back. The codec table needs no disk. The fixture tests
 * build on files that earlier steps left behind, so the order of steps within a test matters.
 * Expected states come from comparing a recorded pid and creation time with this running test
 * process, while pid 0 plays a holder that cannot be proven.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/proc/proc.hpp"
#include "store/perch/custody.hpp"
#include "support/files.hpp"
#include "support/proc_views.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace qel::store;
using custody::CustodyState;
namespace fs = std::filesystem;
using qel::test::put;
using qel::test::slurp;

TEST(CustodyRecords, ReadAndWriteTable) {
  struct Case {
    std::string text;
    std::optional<ResumeCustody> rec;
    std::string error;  // start of the message when refused
  };
  // 4294967296 is 2^32, one past a 32-bit pid, and -1 is below an unsigned time: numbers of the
  // right kind but out of range, so "invalid value". 7.5 and null are the wrong kind, so "invalid
  // type". The array form may leave off its third element, which then reads as false, although the
  // length message still asks for 3.
  const Case cases[] = {
      {R"({"pid":7,"started_at":9})", ResumeCustody{7, 9, false}, ""},
      {R"({"extra":[1,{"x":null}],"pid":7,"started_at":9,"deferred_unproven":true})", ResumeCustody{7, 9, true}, ""},
      {"[7,9]", ResumeCustody{7, 9, false}, ""},
      {"[7,9,true]  \n", ResumeCustody{7, 9, true}, ""},
      {"[7]", std::nullopt, "invalid length 1, expected struct ResumeCustody with 3 elements"},
      {"[7,9,true,1]", std::nullopt, ""},
      {R"({"pid":4294967296,"started_at":9})", std::nullopt, "invalid value"},
      {R"({"pid":7,"started_at":-1})", std::nullopt, "invalid value"},
      {R"({"pid":7.5,"started_at":9})", std::nullopt, "invalid type"},
      {R"({"pid":null,"started_at":9})", std::nullopt, "invalid type"},
      {R"({"pid":7,"pid":8,"started_at":9})", std::nullopt, "duplicate field `pid`"},
      {R"({"started_at":9})", std::nullopt, "missing field `pid`"},
      {R"({"pid":7})", std::nullopt, "missing field `started_at`"},
      {R"({"pid":7,"started_at":9} x)", std::nullopt, ""},
      {"\"text\"", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = parse_resume_custody(c.text);
    if (c.rec) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, *c.rec);
      // Rows given as arrays are stored as objects, so this also checks that both forms read to
      // equal records.
      EXPECT_EQ(parse_resume_custody(to_stored(*r)).value(), *r) << "round trip";
    } else {
      ASSERT_FALSE(r) << c.text;
      // An empty expected text is a prefix of whatever comes, so those rows pin the refusal and
      // leave the wording open.
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.text << ": " << r.error().message;
    }
  }
  // The mark is written even when false, and the session id below keeps its spaces: storing does
  // not trim.
  EXPECT_EQ(to_stored(ResumeCustody{7, 9, false}), R"({"pid":7,"started_at":9,"deferred_unproven":false})");
  EXPECT_EQ(to_stored(PsycheCustody{" s "}), R"({"session_id":" s "})");
  auto short_psyche = parse_psyche_custody("[]");
  ASSERT_FALSE(short_psyche);
  EXPECT_TRUE(short_psyche.error().message.starts_with("invalid length 0, expected struct PsycheCustody with 1 element"))
      << short_psyche.error().message;
  EXPECT_TRUE(parse_psyche_custody("null").error().message.find("struct PsycheCustody") != std::string::npos);
}

class Custody : public ::testing::Test {
 protected:
  // Names a path without creating it, so the write functions have to make the missing parents
  // themselves.
  fs::path vunery() const { return dir_.path() / "vunery"; }
  qel::test::TempDir dir_{"qel-cust"};
};

TEST_F(Custody, PsycheCustodyIsRecordedAndFoundBySession) {
  const auto p = vunery() / "a" / "nested" / "a-psyche";
  EXPECT_EQ(custody::read_psyche_custody(p), std::nullopt);
  ASSERT_TRUE(custody::write_psyche_custody(p, "  sess-1 "));
  EXPECT_EQ(slurp(p / "psyche-custody.json"), R"({"session_id":"  sess-1 "})");
  // Trimming happens on reading, since the file above still holds the spaces. The search compares
  // the trimmed id with its argument as given, which is why " sess-1" finds nothing below.
  EXPECT_EQ(custody::read_psyche_custody(p), "sess-1");
  EXPECT_EQ(custody::find_psyche_by_session(vunery(), "sess-1"), "a-psyche");
  EXPECT_EQ(custody::find_psyche_by_session(vunery(), " sess-1"), std::nullopt);
  EXPECT_EQ(custody::find_psyche_by_session(vunery(), "other"), std::nullopt);
  put(vunery() / "plainfile", "");  // a file at the top is skipped
  // Only one level inside nested counts.
  ASSERT_TRUE(custody::write_psyche_custody(vunery() / "b" / "nested" / "x" / "deeper", "sess-2"));
  EXPECT_EQ(custody::find_psyche_by_session(vunery(), "sess-2"), std::nullopt);

  // The stored id is a space, a tab and a space; trimmed it is empty, which counts as no custody
  // rather than as an empty id.
  put(p / "psyche-custody.json", R"({"session_id":" \t "})");
  EXPECT_EQ(custody::read_psyche_custody(p), std::nullopt);
  ASSERT_TRUE(custody::remove_psyche_custody(p));
  ASSERT_TRUE(custody::remove_psyche_custody(p));  // already gone
  EXPECT_FALSE(fs::exists(p / "psyche-custody.json"));

  const auto id = custody::fresh_session_id();
  ASSERT_EQ(id.size(), 36u);
  // In the 36-character text form of a UUID, index 14 holds the version digit and index 19 the
  // variant, which is 8, 9, a or b for a random (version 4) id.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(id, custody::fresh_session_id());
}

TEST_F(Custody, ResumeCustodyFollowsItsHolder) {
  const auto p = vunery() / "ep";
  const auto me = static_cast<std::uint32_t>(::getpid());
  put(p / "resume.pid", "123");
  EXPECT_EQ(custody::resume_custody_state(p), std::make_pair(CustodyState::None, 0u));
  EXPECT_FALSE(fs::exists(p / "resume.pid"));  // a leftover goes even with no record

  ASSERT_TRUE(custody::claim_resume_custody(p, me));
  auto rec = parse_resume_custody(slurp(p / "resume-custody.json")).value();
  EXPECT_EQ(rec.pid, me);
  // The claim must store the creation time the platform reports, because later checks use it to
  // tell this process from another one with the same pid.
  EXPECT_EQ(rec.started_at, *qel::platform::proc::creation_time(me));
  EXPECT_EQ(custody::check_resume_custody(p), std::make_pair(true, me));

  // The same pid with another creation time is somebody else.
  ASSERT_TRUE(custody::write_resume_custody(p, ResumeCustody{me, rec.started_at + 1, false}));
  EXPECT_EQ(custody::resume_custody_state(p), std::make_pair(CustodyState::Released, me));
  EXPECT_FALSE(fs::exists(p / "resume-custody.json"));

  // A holder that cannot be proven gets one deferral, then is released.
  ASSERT_TRUE(custody::write_resume_custody(p, ResumeCustody{0, 5, false}));
  // Asking changes the file: the first call turns {0,5,false} into {0,5,true}, and the next one
  // sees the mark and removes the record. These lines therefore cannot be reordered.
  EXPECT_EQ(custody::resume_custody_state(p), std::make_pair(CustodyState::Deferred, 0u));
  EXPECT_EQ(parse_resume_custody(slurp(p / "resume-custody.json")).value(), (ResumeCustody{0, 5, true}));
  EXPECT_EQ(custody::check_resume_custody(p), std::make_pair(false, 0u));
  EXPECT_FALSE(fs::exists(p / "resume-custody.json"));

  // A proven holder keeps a deferral mark: only a new claim clears it.
  ASSERT_TRUE(custody::write_resume_custody(p, ResumeCustody{me, rec.started_at, true}));
  EXPECT_EQ(custody::resume_custody_state(p).first, CustodyState::Held);
  EXPECT_TRUE(parse_resume_custody(slurp(p / "resume-custody.json")).value().deferred_unproven);
}

// A step of the wall clock leaves a live holder holding, and a claim an older build
// recorded (the wall-clock form of the identity) still names its live holder.
TEST_F(Custody, AClockStepOrAnOlderRecordKeepsALiveHoldersCustody) {
  const auto p = vunery() / "ep";
  const auto me = static_cast<std::uint32_t>(::getpid());
  ASSERT_TRUE(custody::claim_resume_custody(p, me));
  // Starts as None, which differs from the expected Held, so a callback that did not run could not
  // pass. The assertion waits until after the skip check.
  std::pair<CustodyState, std::uint32_t> stepped{CustodyState::None, 0};
  auto skip = qel::test::with_boot_time_moved(1, [&] { stepped = custody::resume_custody_state(p); });
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(stepped, std::make_pair(CustodyState::Held, me));

  ASSERT_TRUE(custody::write_resume_custody(p, ResumeCustody{me, *qel::platform::proc::start_wall_time(me), false}));
  EXPECT_EQ(custody::resume_custody_state(p), std::make_pair(CustodyState::Held, me));
}

TEST_F(Custody, AResumeCustodyIsReadAsItStandsWithoutBeingChecked) {
  const auto p = vunery() / "ep";
  EXPECT_EQ(custody::read_resume_custody(p), std::nullopt);
  // A holder long gone is read as recorded, and the record stays.
  ASSERT_TRUE(custody::write_resume_custody(p, ResumeCustody{0, 5, true}));
  // ResumeCustodyFollowsItsHolder shows check_resume_custody deleting this same {0,5,true}; the
  // plain read must leave it in place.
  EXPECT_EQ(custody::read_resume_custody(p), (ResumeCustody{0, 5, true}));
  EXPECT_TRUE(fs::exists(p / "resume-custody.json"));
  put(p / "resume.pid", "1");
  put(p / "resume-custody.json", "[1]");
  // "[1]" is refused by the parser, yet neither it nor resume.pid is cleaned up, as
  // resume_custody_state would do with a leftover pid file.
  EXPECT_EQ(custody::read_resume_custody(p), std::nullopt);
  EXPECT_TRUE(fs::exists(p / "resume-custody.json"));
  EXPECT_TRUE(fs::exists(p / "resume.pid"));
}

TEST_F(Custody, UnusableRecordsAndVanishedClaimants) {
  const auto p = vunery() / "ep";
  // Readable text that is no valid record (the pid is 2^32) is released and deleted, in contrast
  // to the bytes below, which are not UTF-8 and give None with the file kept.
  put(p / "resume-custody.json", R"({"pid":4294967296,"started_at":1})");
  EXPECT_EQ(custody::resume_custody_state(p).first, CustodyState::Released);
  EXPECT_FALSE(fs::exists(p / "resume-custody.json"));

  put(p / "resume-custody.json", "\xff{}");  // not UTF-8: unreadable, and kept
  EXPECT_EQ(custody::resume_custody_state(p).first, CustodyState::None);
  EXPECT_TRUE(fs::exists(p / "resume-custody.json"));

  // A claimant that cannot be opened leaves nothing behind, and that is success.
  put(p / "resume.pid", "1");
  ASSERT_TRUE(custody::claim_resume_custody(p, 0));
  EXPECT_FALSE(fs::exists(p / "resume-custody.json"));
  EXPECT_FALSE(fs::exists(p / "resume.pid"));
  // Both files are already gone here, so releasing nothing must succeed too.
  ASSERT_TRUE(custody::release_resume_custody(p));
}

}  // namespace
