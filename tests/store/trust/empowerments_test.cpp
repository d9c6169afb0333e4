// Session-seat empowerments on a temporary state home: the file's form, granting,
// revoking every other seat, and moving a seat's empowerments to a new session key.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <variant>

#include "store/perch/perch.hpp"
#include "store/trust/empowerments.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace qel::store;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so seats granted in one test are not seen
// by another.
class Empower : public ::testing::Test {
 protected:
  qel::test::TempHome home_{"qel-empower"};
};

TEST_F(Empower, GrantKeepsOneEntryAndWritesThePrettyForm) {
  // Granting the same subnet twice succeeds both times and leaves one row, as the file text below
  // shows.
  ASSERT_TRUE(empowerments::grant("sess:1", "lab"));
  ASSERT_TRUE(empowerments::grant("sess:1", "lab"));
  ASSERT_TRUE(empowerments::grant("sess:1", "ops"));
  // The session key is not used as it stands for the directory name: the colon of "sess:1" becomes
  // an underscore.
  EXPECT_EQ(qel::test::slurp(home_.path() / "sessions" / "sess_1" / "empowerments.json"),
            "{\n  \"subnets\": [\n    \"lab\",\n    \"ops\"\n  ]\n}");
  EXPECT_TRUE(empowerments::load("sess:1").contains("lab"));
  // Subnet names are compared with their case, so "LAB" is not covered by a grant for "lab".
  EXPECT_FALSE(empowerments::load("sess:1").contains("LAB"));
  // The file is valid JSON with the wrong type for the list. It loads as no empowerments, so
  // damage never grants anything here.
  home_.write("sessions/broken/empowerments.json", "{\"subnets\": 3}");
  EXPECT_TRUE(empowerments::load("broken").subnets.empty());
  EXPECT_EQ(empowerments::bringup_notice("lab"),
            "empowered for lab via admin bring-up \u2014 this seat may set that subnet's control-surface modes until "
            "the session ends or the controller detaches");
}

TEST_F(Empower, RevokingOtherSeatsLeavesOnlyTheCaller) {
  for (auto key : {"a", "b", "c"}) ASSERT_TRUE(empowerments::grant(key, "lab"));
  // Neither of these may be counted or stop the sweep: seat "d" has a directory without an
  // empowerments file, and "plain-file" is no directory at all. The count of 2 is made up of "a"
  // and "c".
  home_.write("sessions/d/other.txt", "x");
  home_.write("sessions/plain-file", "x");
  EXPECT_EQ(empowerments::revoke_other_seats("b"), 2u);
  EXPECT_TRUE(empowerments::load("b").contains("lab"));
  EXPECT_TRUE(empowerments::load("a").subnets.empty());
  EXPECT_TRUE(empowerments::load("c").subnets.empty());
  EXPECT_TRUE(perch::remove_session_empowerments("b"));
  EXPECT_TRUE(perch::remove_session_empowerments("b")) << "a missing file is success";
}

TEST_F(Empower, TransferMovesRetiresOrReportsWhatWasLeft) {
  // The same directory after sanitising: nothing to do.
  ASSERT_TRUE(empowerments::grant("s:1", "lab"));
  // "s:1" and "s/1" end up in one directory. Treating this as a real move would retire the file
  // that had just been written.
  EXPECT_TRUE(std::holds_alternative<EmpowermentTransfer::Nothing>(empowerments::transfer("s:1", "s/1").v));
  // A seat without empowerments writes nothing at the new key.
  EXPECT_TRUE(std::holds_alternative<EmpowermentTransfer::Nothing>(empowerments::transfer("empty", "new").v));
  EXPECT_FALSE(fs::exists(empowerments::path_for("new")));

  // The grant for "lab" made at the start is still in place, because the transfer onto the same
  // directory left it alone. Afterwards the old file is gone and the new seat alone holds it.
  auto moved = empowerments::transfer("s:1", "s:2");
  ASSERT_TRUE(std::holds_alternative<EmpowermentTransfer::Moved>(moved.v));
  EXPECT_EQ(std::get<EmpowermentTransfer::Moved>(moved.v).subnets, std::vector<std::string>{"lab"});
  EXPECT_FALSE(std::get<EmpowermentTransfer::Moved>(moved.v).emptied);
  EXPECT_FALSE(fs::exists(empowerments::path_for("s:1")));
  EXPECT_TRUE(empowerments::load("s:2").contains("lab"));

  // The new seat's directory cannot be written: the old one is already retired.
  ASSERT_TRUE(empowerments::grant("s:3", "ops"));
  home_.write("sessions/blocked", "a file where the seat's directory should be");
  auto failed = empowerments::transfer("s:3", "blocked");
  // The old seat is retired before the new one is saved, so a failure in between leaves "ops" with
  // neither seat and never with both. A change of this order would let two seats hold it at once.
  EXPECT_TRUE(std::holds_alternative<EmpowermentTransfer::SaveFailed>(failed.v));
  EXPECT_TRUE(empowerments::load("s:3").subnets.empty());
}

}  // namespace
