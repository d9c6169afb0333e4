// A state file is written no larger than its readers take, and a reader that meets a
// larger one says so instead of going on as if it were empty.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/fs/fs.hpp"
#include "store/perch/transfer.hpp"
#include "store/serving/name_room.hpp"
#include "store/serving/serving.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "store/trust/visibility.hpp"
#include "store/util/util.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace st = qel::store;
using qel::platform::fs::state_file_limit;

// A store with a field of `n` bytes, saved through the store's own save; the error's
// words when it is refused.
struct Store {
  const char* name;
  fs::path file;
  std::function<std::optional<std::string>(const fs::path&, std::size_t)> save_with_field_of;
  std::function<bool(const fs::path&)> reads_empty;
};

std::vector<Store> stores() {
  return {
      {"roster", "roster.json",
       [](const fs::path& p, std::size_t n) -> std::optional<std::string> {
         st::RosterStore s;
         st::RosterEntry e;
         e.pubkey_hex = std::string(64, 'a');
         e.subnet = "home";
         e.label = std::string(n, 'l');
         s.members.push_back(e);
         if (auto r = st::roster::save_at(p, s); !r) return r.error();
         return std::nullopt;
       },
       [](const fs::path& p) { return st::roster::read_at(p).members.empty(); }},
      {"subnet", "subnets.json",
       [](const fs::path& p, std::size_t n) -> std::optional<std::string> {
         st::SubnetStore s;
         st::SubnetRecord r;
         r.name = "home";
         r.seed_hex = std::string(40, '0');
         r.user = std::string(n, 'u');
         s.subnets.push_back(r);
         if (auto w = st::subnet::save_store_at(p, s); !w) return w.error().text();
         return std::nullopt;
       },
       [](const fs::path& p) { return st::subnet::read_store_at(p).subnets.empty(); }},
      {"visibility", "visibility.json",
       [](const fs::path& p, std::size_t n) -> std::optional<std::string> {
         st::VisibilityStore s;
         s.default_hide[std::string(n, 's')] = true;
         if (auto w = st::visibility::save_at(p, s); !w) return w.error().text();
         return std::nullopt;
       },
       [](const fs::path& p) { return st::visibility::read_at(p).default_hide.empty(); }},
  };
}

// A change that would pass the bound is refused in words, and the file keeps what it
// held: it is never written larger than its readers take.
TEST(StateFileBound, AStoreChangePastTheBoundIsRefusedAndTheFileKeepsWhatItHeld) {
  for (const auto& s : stores()) {
    SCOPED_TRACE(s.name);
    qel::test::TempHome home;
    const fs::path p = home.path() / s.file;
    ASSERT_EQ(s.save_with_field_of(p, 1000), std::nullopt);
    const std::string before = qel::test::marked::slurp(p);
    auto refused = s.save_with_field_of(p, state_file_limit);
    ASSERT_TRUE(refused.has_value()) << "a " << fs::file_size(p) << "-byte file was written";
    EXPECT_NE(refused->find(p.string() + " would be "), std::string::npos) << *refused;
    EXPECT_NE(refused->find("past the 4 MiB its readers take — nothing was kept"), std::string::npos) << *refused;
    EXPECT_EQ(qel::test::marked::slurp(p), before);
    EXPECT_FALSE(s.reads_empty(p));
  }
}

// Exactly the bound is written and read back; one byte past it is refused with nothing
// kept, the old file left as it was.
TEST(StateFileBound, ExactlyTheBoundIsSavedAndReadAndOneBytePastItIsNot) {
  qel::test::TempDir dir;
  const fs::path p = dir.path() / "record.json";
  const std::string whole(state_file_limit, 'x');
  ASSERT_TRUE(st::save_state(p, whole, false));
  auto back = st::read_state(p);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->size(), state_file_limit);

  ASSERT_TRUE(st::save_state(p, "{}", true));
  auto past = st::save_state(p, whole + "x", false);
  ASSERT_FALSE(past);
  EXPECT_TRUE(qel::platform::fs::is_too_large(past.error()));
  EXPECT_EQ(past.error().text, p.string() + " would be 4194305 bytes, past the 4 MiB its readers take — nothing was kept");
  EXPECT_EQ(qel::test::marked::slurp(p), "{}");
  // A bound of the caller's own.
  EXPECT_TRUE(st::save_state(p, "12345", false, 5));
  EXPECT_FALSE(st::save_state(p, "123456", false, 5));
  EXPECT_EQ(qel::test::marked::slurp(p), "12345");
}

// A store's file past the bound (written by hand, or by an older build) reads as the
// empty store, as ever, but its reader says so: once as it first meets it, and again
// only after the file read meanwhile.
TEST(StateFileBound, AReaderMeetingAFilePastItsBoundSaysSoOnceUntilItReadsAgain) {
  for (const auto& s : stores()) {
    SCOPED_TRACE(s.name);
    qel::test::TempHome home;
    const fs::path p = home.path() / s.file;
    ASSERT_EQ(s.save_with_field_of(p, 1000), std::nullopt);
    std::string text = qel::test::marked::slurp(p);
    const std::string small = text;
    // At the bound, padded with white space: read whole, nothing said.
    text.resize(state_file_limit, ' ');
    qel::test::put(p, text);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(s.reads_empty(p));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    qel::test::put(p, text + " ");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(s.reads_empty(p));
    EXPECT_TRUE(s.reads_empty(p));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "STATE_FILE_TOO_LARGE: " + p.string() +
                        " is larger than 4 MiB, too large for a state file; not read — what it holds is left out "
                        "until the file is made smaller or removed\n");
    // Its damage is named to whoever asks (node status, the daemon's log at its start).
    std::optional<std::string> damage = s.file == "roster.json"  ? st::roster::damage_at(p)
                                        : s.file == "subnets.json" ? st::subnet::damage_at(p)
                                                                   : st::visibility::damage_at(p);
    ASSERT_TRUE(damage);
    EXPECT_NE(damage->find("is larger than 4 MiB"), std::string::npos) << *damage;

    qel::test::put(p, small);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(s.reads_empty(p));
    qel::test::put(p, text + " ");
    EXPECT_TRUE(s.reads_empty(p));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("STATE_FILE_TOO_LARGE: " + p.string()), std::string::npos);
  }
}

// The other records a node keeps: a save past the bound is refused with nothing kept, and
// a reader that meets a file past it says so and does not take it for an empty record.
struct Record {
  const char* name;
  const char* file;
  std::function<std::optional<std::string>(const fs::path&, std::size_t)> save_with_field_of;
  std::function<bool(const fs::path&)> read;
};

std::optional<std::string> refusal(const qel::Result<void, qel::platform::IoError>& r) {
  if (r) return std::nullopt;
  return r.error().text;
}

std::vector<Record> records() {
  return {
      {"serving registry", "serving/registry.json",
       [](const fs::path& p, std::size_t n) {
         st::serving::ServingRegistry reg;
         return refusal(st::serving::save_registry_text(reg, st::serving::registry_text(reg) + std::string(n, ' '), p));
       },
       [](const fs::path& p) { return st::serving::read_registry_at(p).has_value(); }},
      {"subnet detachments", "attachments.json",
       [](const fs::path& p, std::size_t n) {
         return refusal(st::subnet_detachments::save_at(p, st::subnet_detachments::from_names({std::string(n, 's')})));
       },
       [](const fs::path& p) {
         auto s = st::subnet_detachments::read_at(p);
         return !s.every && s.detached.empty();
       }},
      {"transfer progress", "transfers/x",
       [](const fs::path& p, std::size_t n) {
         st::TransferProgress t;
         t.xfer_id = "x1";
         t.path = std::string(n, 'p');
         t.state = "sending";
         return refusal(st::transfer::write_progress(p.parent_path(), false, t));
       },
       nullptr},
      {"released names", "serving/released", nullptr,
       [](const fs::path& p) { return st::serving::read_released(p).released_at_ms.empty(); }},
  };
}

TEST(StateFileBound, EachRecordIsRefusedPastTheBoundAndSaidWhenReadPastIt) {
  for (const auto& r : records()) {
    SCOPED_TRACE(r.name);
    qel::test::TempHome home;
    fs::path p = home.path() / r.file;
    if (r.save_with_field_of) {
      ASSERT_EQ(r.save_with_field_of(p, 100), std::nullopt);
      if (std::string(r.name) == "transfer progress") p = st::transfer::file_path(p.parent_path(), "x1", false);
      const std::string before = qel::test::marked::slurp(p);
      auto refused = r.save_with_field_of(home.path() / r.file, state_file_limit);
      ASSERT_TRUE(refused.has_value()) << "a " << fs::file_size(p) << "-byte file was written";
      EXPECT_NE(refused->find(p.string() + " would be "), std::string::npos) << *refused;
      EXPECT_NE(refused->find("past the 4 MiB its readers take — nothing was kept"), std::string::npos) << *refused;
      EXPECT_EQ(qel::test::marked::slurp(p), before);
    }
    if (!r.read) continue;
    fs::create_directories(p.parent_path());
    qel::test::put(p, "{" + std::string(state_file_limit, ' ') + "}");
    testing::internal::CaptureStderr();
    (void)r.read(p);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("STATE_FILE_TOO_LARGE: " + p.string() + " is larger than 4 MiB"), std::string::npos) << said;
  }
}

}  // namespace
