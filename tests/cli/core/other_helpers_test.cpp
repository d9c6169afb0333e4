// Small routines other commands lean on: the sync-home line and search ticker of
// `subnet join`, lower-case hexadecimal, and how the release records match member
// names (exactly; anything else is skipped, never an error).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cli/commands/subnet/subnet_common.hpp"
#include "crypto/hex.hpp"
#include "wire/files/release_records.hpp"

namespace qel::cli {
namespace {

std::string stderr_of(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

TEST(JoinHelpers, SyncHomeLineAndTickerText) {
  EXPECT_EQ(stderr_of([] { print_sync_home_for({}); }), "");
  EXPECT_EQ(stderr_of([] { print_sync_home_for({"alice"}); }), "NOW THE SYNC HOME FOR: alice\n");
  EXPECT_EQ(stderr_of([] { print_sync_home_for({"alice", "bob"}); }), "NOW THE SYNC HOME FOR: alice, bob\n");
  EXPECT_EQ(search_progress_line(6), "  \u2026still searching (6s elapsed, ~75s deadline) \u2014 Ctrl-C to stop\n");
  // A search that is over before the first line was due leaves none.
  std::atomic<bool> stop{false};
  EXPECT_EQ(stderr_of([&] {
              std::thread t([&] { search_progress_ticker(stop); });
              stop = true;
              t.join();
            }),
            "");
}

TEST(HexLower, TwoDigitsPerByteHighHalfFirst) {
  const std::uint8_t bytes[] = {0x00, 0xff, 0x0a};
  EXPECT_EQ(crypto::hex::lower(bytes), "00ff0a");
  EXPECT_EQ(crypto::hex::lower(std::span<const std::uint8_t>{}), "");
}

TEST(ReleaseFieldNames, ExactNamesOnlyAndUnknownMembersSkipped) {
  const std::string release =
      R"({"version":5,"channel":"stable","expires_at_ms":1,"key_id":"k","artifact_sha256":"a","brain_ipc_version":1,)"
      R"("broker_resource_abi":2,"product_version":"0.69.0")";
  // Near misses and the other record's names are skipped, whatever value they hold.
  for (const std::string extra : {R"("Version":"x")", R"(" version":[1,2])", R"("artifacts":{"p":1})",
                                  R"("provenance":null)", R"("docs":{"a":[]})"}) {
    auto m = wire::ReleaseMetadata::from_json(release + "," + extra + "}");
    ASSERT_TRUE(m) << extra << ": " << m.error().text();
    EXPECT_EQ(m->version, 5u);
    EXPECT_EQ(m->product_version, "0.69.0");
  }
  const std::string set =
      R"({"version":3,"channel":"s","expires_at_ms":1,"key_id":"k","artifacts":{},"provenance":{},"docs":null,)"
      R"("product_version":"0.69.0")";
  for (const std::string extra : {R"("artifact_sha256":7)", R"("brain_ipc_version":"x")",
                                  R"("broker_resource_abi":{})", R"("Docs":1)"}) {
    auto m = wire::UpdateSetMetadata::from_json(set + "," + extra + "}");
    ASSERT_TRUE(m) << extra << ": " << m.error().text();
    EXPECT_EQ(m->product_version, "0.69.0");
  }
}

}  // namespace
}  // namespace qel::cli
