/*
 * Checks how a machine id is derived: a value from a system file, or else from a file under the
 * home that is made on first use, is trimmed, prefixed and hashed with SHA-256. The id handed out
 * is the hash, not the value in the file.
 */
#include "store/identity/machine_id.hpp"

#include <gtest/gtest.h>

#include "crypto/hashing.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace qel::store::identity {
namespace {

bool lower_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(MachineId, SystemValueTrimmedAndHashedWhateverTheHome) {
  test::TempDir sys{"qel-sys"};
  auto file = test::put(sys.path() / "machine-id", "  0123abcd \n");
  std::optional<std::string> first;
  // Each round has a new home with another value in it, so equal ids show that the home's file has
  // no say while a system file gives a value.
  for (int i = 0; i < 2; ++i) {
    test::TempHome home;
    test::put(home.path() / "identity" / "machine-id", "home-value-" + std::to_string(i));
    auto id = machine_id_from({sys.path() / "absent", file});
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, crypto::hashing::sha256_hex("qel-machine-id:0123abcd"));
    if (first) {
      EXPECT_EQ(*id, *first);
    }
    first = id;
  }
  EXPECT_EQ(machine_id_from_value("0123abcd"), *first);
}

TEST(MachineId, FallbackFileIsMadeOnceAndBlankOneReplaced) {
  test::TempHome home;
  const auto file = home.path() / "identity" / "machine-id";
  for (const std::optional<std::string>& before : {std::optional<std::string>{}, std::optional<std::string>{" \n\t"}}) {
    if (before) test::put(file, *before);
    else std::filesystem::remove_all(home.path() / "identity");
    auto id = machine_id_from({});
    ASSERT_TRUE(id);
    const std::string value = test::slurp(file);
    EXPECT_TRUE(lower_hex64(value)) << value;  // no line feed after it
    EXPECT_EQ(*id, machine_id_from_value(value));
    EXPECT_TRUE(lower_hex64(*id));
    EXPECT_NE(*id, value);
    // The second call finds the file the first one wrote, which keeps the id the same.
    EXPECT_EQ(machine_id_from({}), id);
  }
}

TEST(MachineId, NothingWhenTheFallbackCannotBeWritten) {
  test::TempHome home;
  test::put(home.path() / "identity", "a file where the directory should be");
  EXPECT_EQ(machine_id_from({}), std::nullopt);
}

}  // namespace
}  // namespace qel::store::identity
