#include "client/psyche/turn_output.hpp"

#include <gtest/gtest.h>

#include "live/deliver.hpp"
#include "store/db/spool.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "support/temp_home.hpp"

namespace qel::client::psyche {
namespace {

TEST(PsycheOutput, BoundsTheTextAndDeliversMessagesToTheTarget) {
  qel::test::TempHome home;
  OutputContext c;
  c.sender = "alpha-psyche";
  // No target: a message touches nothing.
  EXPECT_EQ(deliver_output(c, {false, "hello"}).code, 4);
  c.target = "  ";
  EXPECT_EQ(deliver_output(c, {false, "hello"}).code, 4);
  EXPECT_EQ(deliver_output(c, {false, " \n\t "}).code, 5);
  EXPECT_EQ(deliver_output(c, {true, std::string(kMaxOutputBytes + 1, 'x')}).code, 6);
  // A notice with no store to post it in fails, and says so.
  EXPECT_EQ(deliver_output(c, {true, "note"}).code, 3);

  // Exactly the limit, white space around it not counted, lands in the spool trimmed.
  c.target = "alpha";
  store::InfoJson rec;
  rec.id = "alpha";
  std::filesystem::create_directories(store::perch::endpoint_dir("alpha"));
  ASSERT_TRUE(store::info_json::write(store::perch::endpoint_dir("alpha"), rec));
  ASSERT_TRUE(store::spool::enqueue(store::perch::endpoint_dir("alpha"), "seed", "first"));
  const std::string body(kMaxOutputBytes, 'y');
  auto out = deliver_output(c, {false, "  " + body + "\n"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.detail, static_cast<std::uint8_t>(live::DeliverOutcome::Spooled));
  auto rows = store::spool::audit_rows(store::perch::endpoint_dir("alpha"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].from_id, "alpha-psyche");
}

}  // namespace
}  // namespace qel::client::psyche
