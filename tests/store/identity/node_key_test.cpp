/*
 * Follows the node's key file through minting, loading, damage and loss. load_or_mint_node_key
 * makes a key only where there is none, while read_node_key and own_node_hex just read and give
 * nothing on failure. A file with malformed text is Corrupt, one that cannot be read or made is
 * Io, and neither is replaced by a new key, since that would change the node's identity. The tests
 * therefore compare the file's content before and after.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "store/identity/node_key.hpp"
#include "store/perch/perch.hpp"
#include "support/temp_home.hpp"
#include "store/trust_test_util.hpp"
#include "support/files.hpp"

namespace {

using namespace qel::store::identity;
namespace fs = std::filesystem;
using qel::test::put;
using qel::test::slurp;

const std::string kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Works on its own copy. The cast to unsigned char is needed because toupper is undefined for
// negative values, which a plain char may hold.
std::string key_upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every test starts with a fresh home and so with no key file.
class NodeKey : public ::testing::Test {
 protected:
  fs::path key() const { return home_.path() / "identity" / "node.key"; }
  qel::test::TempHome home_;
};

TEST_F(NodeKey, FirstUseMintsAndLaterUsesLoadTheSameKey) {
  // If the code used another path, each later check on key() would look at the wrong file, so the
  // test stops here when they differ.
  ASSERT_EQ(qel::store::perch::node_key_path(), key());
  EXPECT_FALSE(read_node_key());
  EXPECT_FALSE(own_node_hex());
  EXPECT_FALSE(fs::exists(key())) << "the readers never mint";

  auto minted = load_or_mint_node_key();
  ASSERT_TRUE(minted);
  const std::string text = slurp(key());
  ASSERT_EQ(text.size(), 64u);
  EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  // The file holds the secret as 64 lower-case digits with no line feed after them.
  EXPECT_EQ(text, to_hex(minted->secret()));

  auto again = load_or_mint_node_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), minted->public_key());
  EXPECT_EQ(slurp(key()), text);
  EXPECT_EQ(own_node_hex(), to_hex(minted->public_key()));
  ASSERT_TRUE(read_node_key());
  EXPECT_EQ(read_node_key()->public_key(), minted->public_key());
}

// The public key is kept between calls, but only while the file reads the same: a key
// replaced, made corrupt or removed in between is seen at once.
TEST_F(NodeKey, OwnHexFollowsTheFileFromOneCallToTheNext) {
  auto first = load_or_mint_node_key();
  ASSERT_TRUE(first);
  EXPECT_EQ(own_node_hex(), to_hex(first->public_key()));
  EXPECT_EQ(own_node_hex(), to_hex(first->public_key()));
  put(key(), kSeedHex);
  EXPECT_EQ(own_node_hex(), to_hex(keypair_from_seed(*decode_seed_hex(kSeedHex)).public_key()));
  // With 63 digits the file is one short, and the key kept from the call before must not stand in
  // for it.
  put(key(), kSeedHex.substr(0, 63));
  EXPECT_FALSE(own_node_hex());
  // The secret is the seed the pair is made from, so writing its digits back restores the first
  // public key.
  put(key(), to_hex(first->secret()));
  EXPECT_EQ(own_node_hex(), to_hex(first->public_key()));
  fs::remove(key());
  EXPECT_FALSE(own_node_hex());
}

TEST_F(NodeKey, ReaderAcceptsSurroundingWhiteSpaceAndEitherCase) {
  const auto expected = keypair_from_seed(*decode_seed_hex(kSeedHex)).public_key();
  // The last text begins with U+3000, the ideographic space, so trimming has to know white space
  // beyond ASCII.
  for (const std::string& text : {kSeedHex + "\r\n", "  \t" + key_upper(kSeedHex) + "\n",
                                  "\xE3\x80\x80" + kSeedHex}) {
    SCOPED_TRACE(text);
    put(key(), text);
    auto loaded = load_or_mint_node_key();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->public_key(), expected);
    EXPECT_EQ(read_node_key()->public_key(), expected);
    EXPECT_EQ(slurp(key()), text) << "an existing file is never rewritten";
  }
}

TEST_F(NodeKey, MalformedFilesAreCorruptAndLeftAlone) {
  const std::string shape = "; a key is exactly 64 hexadecimal digits";
  struct Case {
    std::string text;
    std::string why;
  };
  // Positions in the messages count from 1: after 62 good digits, the g of 0g sits at index 63 and
  // is reported as character 64. White space is trimmed only at the ends, so the blank at index 32
  // is a bad digit, character 33.
  const Case cases[] = {
      {"", "the file holds no key" + shape},
      {"  \n", "the file holds no key" + shape},
      {kSeedHex.substr(0, 63), "it holds 63 characters after trimming white space" + shape},
      {kSeedHex + "0", "it holds 65 characters after trimming white space" + shape},
      {kSeedHex.substr(0, 62) + "0g", "character 64 ('g') is not a hexadecimal digit" + shape},
      {kSeedHex.substr(0, 62) + "\xC3\xA9", "byte 63 is not ASCII" + shape},  // 64 bytes, one non-ASCII letter
      {kSeedHex.substr(0, 32) + " " + kSeedHex.substr(33), "character 33 (0x20) is not a hexadecimal digit" + shape},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(key(), c.text);
    auto r = load_or_mint_node_key();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NodeKeyError::Kind::Corrupt);
    EXPECT_EQ(fmt_node_key_error(r.error()),
              "node.key exists but is corrupt; restore it (or delete it to deliberately mint a "
              "NEW node identity \xE2\x80\x94 old trust/registry rows will not recognize this "
              "node) \xE2\x80\x94 refused: " + c.why);
    // The readers give no reason: a corrupt key looks to them the same as a missing one.
    EXPECT_FALSE(read_node_key());
    EXPECT_FALSE(own_node_hex());
    EXPECT_EQ(slurp(key()), c.text);
  }
}

TEST_F(NodeKey, AFileFarTooLargeIsCorruptWithoutBeingReadWhole) {
  put(key(), "");
  fs::resize_file(key(), 64u << 20);  // sparse: 64 MiB of zeros
  auto r = load_or_mint_node_key();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NodeKeyError::Kind::Corrupt);
  EXPECT_TRUE(fmt_node_key_error(r.error()).ends_with(
      " \xE2\x80\x94 refused: the file is larger than 4 MiB; a key is exactly 64 hexadecimal digits"))
      << fmt_node_key_error(r.error());
  EXPECT_EQ(fs::file_size(key()), 64u << 20) << "never replaced";
}

TEST_F(NodeKey, AMintedKeyIsTheOwnersAloneWhateverTheMask) {
  // With a mask of 0 no permission bits are taken away, so 0600 can only come from the minting
  // code. The mask belongs to the whole process and is put back before an ASSERT can leave the
  // test.
  const mode_t old = ::umask(0);
  auto minted = load_or_mint_node_key();
  ::umask(old);
  ASSERT_TRUE(minted);
  struct stat st {};
  ASSERT_EQ(::stat(key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(NodeKey, TighteningNarrowsAKeyOthersMayRead) {
  struct Case {
    mode_t mode;
    std::optional<std::string> line;
  };
  // Any right for group or others triggers the narrowing. A mode without such rights is left as it
  // is, so 0400 stays 0400 and is not widened to 0600.
  const Case cases[] = {
      {0644, "NODE_KEY_TIGHTENED: " + key().string() + " was readable by group or others (mode 0644); narrowed to 0600"},
      {0604, "NODE_KEY_TIGHTENED: " + key().string() + " was readable by group or others (mode 0604); narrowed to 0600"},
      {0660, "NODE_KEY_TIGHTENED: " + key().string() + " was readable by group or others (mode 0660); narrowed to 0600"},
      {0600, std::nullopt},
      {0400, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    put(key(), kSeedHex);
    ASSERT_EQ(::chmod(key().c_str(), c.mode), 0);
    EXPECT_EQ(tighten_node_key_mode(key()), c.line);
    struct stat st {};
    ASSERT_EQ(::stat(key().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.line ? 0600u : c.mode);
    EXPECT_EQ(slurp(key()), kSeedHex);
  }
  // This also frees the name for the link made below, which could not be created over an existing
  // file.
  fs::remove(key());
  EXPECT_EQ(tighten_node_key_mode(key()), std::nullopt) << "no key, nothing to narrow";
  // A link is never followed: whatever it points at is not ours to change.
  const auto target = home_.path() / "elsewhere";
  put(target, kSeedHex);
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fs::create_symlink(target, key());
  EXPECT_EQ(tighten_node_key_mode(key()), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(NodeKey, ReadFailuresAndMintFailuresAreIoErrors) {
  // The byte 0xff occurs nowhere in UTF-8, so reading the text already fails and the error is Io.
  // A non-ASCII letter in valid UTF-8 gets past the reading and is Corrupt instead.
  put(key(), "\xff" + kSeedHex.substr(1));
  auto bad = load_or_mint_node_key();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, NodeKeyError::Kind::Io);
  EXPECT_EQ(fmt_node_key_error(bad.error()), "node.key io: stream did not contain valid UTF-8");

  fs::remove_all(home_.path() / "identity");
  // A plain file under the directory's name keeps the directory from being made, so minting fails.
  put(home_.path() / "identity", "a file where the directory should be");
  auto blocked = load_or_mint_node_key();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, NodeKeyError::Kind::Io);
  EXPECT_TRUE(fmt_node_key_error(blocked.error()).starts_with("node.key io: "));

  fs::remove_all(home_.path() / "identity");
  // Something exists at the key's path but cannot be read as a file. That must not pass for a
  // missing key, or the code would try to mint one.
  fs::create_directories(key());  // the key's own path is a directory
  auto unreadable = load_or_mint_node_key();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, NodeKeyError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(key()));
}

TEST(NodeKeySeed, DecodeRule) {
  EXPECT_TRUE(decode_seed_hex(kSeedHex));
  EXPECT_EQ(decode_seed_hex(kSeedHex), decode_seed_hex(key_upper(kSeedHex)));
  // Byte 31 is the last of 32 and comes from the final two digits, 1f.
  EXPECT_EQ((*decode_seed_hex(kSeedHex))[31], 0x1f);
  EXPECT_FALSE(decode_seed_hex(kSeedHex + "\n")) << "trimming is the reader's, not the decoder's";
  EXPECT_FALSE(decode_seed_hex(""));
  // The plus sign replaces a digit, so the length is still 64 and only the check of each character
  // can refuse it. Some number parsers would accept such a sign.
  EXPECT_FALSE(decode_seed_hex("+" + kSeedHex.substr(1)));
}

}  // namespace
