/*
 * Checks how a release is accepted or refused: hex decoding of keys and signatures, loading of the
 * node's trusted keys, and the chain of checks on a signed release or update set and its artifact.
 * The verification tests sign metadata with a ReleaseSigner, alter the release or the node's key
 * set, and compare the text of the refusal, so the wording and the order of the checks are both
 * under test. Where several things are wrong at once, the expected text shows which check runs
 * first. The key-loading tests work through a temporary home, two environment settings and
 * captured stderr.
 */
#include "client/update/update_verify.hpp"

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/release_signer.hpp"
#include "support/temp_home.hpp"

namespace qel::client::update_verify {
namespace {

using test::ReleaseSigner;

// The expiry cases below spell this number out, as a clock value and inside the expected text, so
// it has to change together with them.
constexpr std::uint64_t kExpiry = 2000000000000ull;

// An even length lets the digits be read from the left: "zz0G" is refused for its first character,
// 0x7a, and not for the G at its end.
TEST(DecodeHex, LengthThenFirstBadDigitInTextOrder) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
    std::string error;
  };
  // The literal "00\xff" "0" stays in two parts because a hex escape takes in every hex digit that
  // follows it; written as one, \xff0 would be a single escape too large for a char.
  const std::vector<Case> cases = {
      {"", std::string(), ""},
      {"0aFf", std::string("\x0a\xff", 2), ""},
      {"abc", std::nullopt, "hex length 3 is odd"},
      {"ag", std::nullopt, "non-hex byte 0x67"},
      {"g", std::nullopt, "hex length 1 is odd"},  // the length is judged before any digit
      {"zz0G", std::nullopt, "non-hex byte 0x7a"},
      {"00\xff" "0", std::nullopt, "non-hex byte 0xff"},
  };
  for (const auto& c : cases) {
    auto r = decode_hex(c.text);
    if (c.bytes) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.bytes);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// "abcd" is four digits, hence the 2 bytes in the text. The last key has 64 digits and so passes
// the length check, failing only when its bytes are read as a curve point.
TEST(PublicKeyHex, LengthAndCurvePointAreChecked) {
  ReleaseSigner s;
  ASSERT_TRUE(parse_public_key_hex(s.public_hex()));
  EXPECT_EQ(parse_public_key_hex("abcd").error().text(), "malformed release: public key is 2 bytes, want 32");
  // y = 2 has no x on the curve.
  EXPECT_EQ(parse_public_key_hex("02" + std::string(62, '0')).error().text(), "malformed release: signature error");
}

// The 126 digits decode to 63 bytes, and the text counts bytes, not digits. A well-formed
// signature of another message is a different kind of error, BadSignature, from the malformed ones
// above it.
TEST(SignatureHex, DecodingAndLengthBeforeTheCheck) {
  ReleaseSigner s;
  auto key = *parse_public_key_hex(s.public_hex());
  EXPECT_TRUE(verify_signature_hex("msg", s.sign_hex("msg"), key));
  EXPECT_EQ(verify_signature_hex("msg", std::string(126, 'a'), key).error().text(),
            "malformed release: signature is 63 bytes, want 64");
  EXPECT_EQ(verify_signature_hex("msg", "a", key).error().text(), "malformed release: hex length 1 is odd");
  EXPECT_TRUE(verify_signature_hex("msg2", s.sign_hex("msg"), key).error().is<ReleaseVerifyError::BadSignature>());
}

// The home is declared before the file path because members are initialised in declaration order
// and the path is built from it. Both settings are overridden with null so that the expectations
// of an empty key set do not depend on the environment the tests run in.
class KeySet : public ::testing::Test {
 protected:
  test::TempHome home;
  test::ScopedEnv primary{"QEL_RELEASE_KEY_PRIMARY", nullptr};
  test::ScopedEnv recovery{"QEL_RELEASE_KEY_RECOVERY", nullptr};
  std::filesystem::path file = home.path() / "identity" / "release-keys.json";

  // Gives the loaded set together with what the load wrote to stderr. The 3 and 4 passed here come
  // back as version_floor and now_ms, which the first test below relies on.
  std::pair<TrustedKeySet, std::string> load() {
    ::testing::internal::CaptureStderr();
    auto set = load_node_release_keys(3, 4);
    return {set, ::testing::internal::GetCapturedStderr()};
  }
};

// Two of the texts name channel "beta" beside a bad "keys" member, yet "stable" is expected: a
// file with a member of the wrong type is dropped as a whole, not read in part.
TEST_F(KeySet, MissingOrUnreadableFilePinsStableAndPrintsNothing) {
  for (const std::optional<std::string>& text :
       std::vector<std::optional<std::string>>{std::nullopt, "not json", R"({"keys":{"a":5},"channel":"beta"})",
                                               R"({"keys":null,"channel":"beta"})", "{}"}) {
    // The case without a file has to stay first, since nothing removes the file once a later case
    // has written it.
    if (text) test::put(file, *text);
    auto [set, err] = load();
    EXPECT_TRUE(set.keys.empty()) << text.value_or("<none>");
    EXPECT_TRUE(set.revoked.empty());
    EXPECT_EQ(set.pinned_channel, "stable");
    EXPECT_EQ(set.version_floor, 3u);
    EXPECT_EQ(set.now_ms, 4u);
    EXPECT_EQ(err, "");
  }
}

// These two guards are nested inside the fixture's own for the same variables and end before them,
// so the settings are undone in reverse order.
TEST_F(KeySet, BuiltInKeysComeFromSettingsAndFileKeysOverrideThem) {
  ReleaseSigner builtin, file_key;
  test::ScopedEnv p{"QEL_RELEASE_KEY_PRIMARY", builtin.public_hex().c_str()};
  test::ScopedEnv r{"QEL_RELEASE_KEY_RECOVERY", "nothex"};
  // One load covers several rules: the file's key replaces the built-in one under the same id, "z"
  // holds one byte and is skipped, and the repeated revoked id collapses in the set. Built-in
  // complaints are expected on stderr before those about the file.
  test::put(file, R"({"keys":{"rel-primary-2026":")" + file_key.public_hex() + R"(","z":"00"},"revoked":["x","x"],"channel":""})");
  auto [set, err] = load();
  ASSERT_EQ(set.keys.size(), 1u);
  EXPECT_EQ(crypto::hex::lower(set.keys.at("rel-primary-2026")), file_key.public_hex());
  EXPECT_EQ(set.revoked, std::set<std::string>{"x"});
  EXPECT_EQ(set.pinned_channel, "");  // an empty channel pins the empty channel
  EXPECT_EQ(err,
            "RELEASE_KEY_BAD:builtin:rel-recovery-2026 \u2014 skipped (not a valid key)\n"
            "RELEASE_KEY_BAD:z \u2014 skipped (not a valid key)\n");

  // A bad file key under a built-in id keeps the built-in key.
  test::put(file, R"({"keys":{"rel-primary-2026":"zz"}})");
  // The recovery setting is still "nothex", so its complaint is printed again on this second load.
  auto [kept, err2] = load();
  EXPECT_EQ(crypto::hex::lower(kept.keys.at("rel-primary-2026")), builtin.public_hex());
  EXPECT_EQ(err2,
            "RELEASE_KEY_BAD:builtin:rel-recovery-2026 \u2014 skipped (not a valid key)\n"
            "RELEASE_KEY_BAD:rel-primary-2026 \u2014 skipped (not a valid key)\n");
}

// One trusted signer; each case changes one thing about the release or the node.
struct Fixture {
  ReleaseSigner signer{"k1"};
  TrustedKeySet keys;
  std::string artifact = "binary bytes";
  Fixture() {
    keys.keys["k1"] = *parse_public_key_hex(signer.public_hex());
    // Far below kExpiry, so a release counts as expired only in a case that moves this clock.
    keys.now_ms = 1000;
    // One below the version 5 that the cases sign, the smallest step that passes.
    keys.version_floor = 4;
  }
};

TEST(VerifyRelease, EachRefusalHasItsText) {
  struct Case {
    std::string name;
    // The function gets the text and signature after signing. A case that alters the metadata and
    // wants to get past the signature check must sign it again itself.
    std::function<void(Fixture&, std::string& metadata, std::string& sig, std::string& artifact)> change;
    std::string error;  // empty: verifies
  };
  // Has to be the digest of the same bytes as Fixture::artifact, because it is expected as the
  // signed digest in the artifact case.
  const std::string sha = crypto::hashing::sha256_hex("binary bytes");
  // The order of checks shows in the mixed cases: the revoked key comes with signature "zz", which
  // is not even hex, and is still refused as revoked. The limits are strict: now 2000000000001 is
  // past the expiry and 2000000000000 is not, while a candidate 5 at floor 5 is refused. The added
  // space leaves the JSON's meaning alone but breaks the signature, which covers the text as it
  // was sent.
  const std::vector<Case> cases = {
      {"good", [](auto&, auto&, auto&, auto&) {}, ""},
      {"re-serialised text", [](auto&, std::string& m, auto&, auto&) { m.insert(1, " "); },
       "signature did not verify"},
      {"signature of other bytes", [](Fixture& f, auto&, std::string& s, auto&) { s = f.signer.sign_hex("x"); },
       "signature did not verify"},
      {"untrusted key", [](Fixture& f, auto&, auto&, auto&) { f.keys.keys.clear(); },
       "unknown signing key id k1"},
      {"other key under the trusted id",
       [](Fixture& f, auto&, auto&, auto&) { f.keys.keys["k1"] = *parse_public_key_hex(ReleaseSigner().public_hex()); },
       "signature did not verify"},
      {"revoked though held", [](Fixture& f, auto&, std::string& s, auto&) { f.keys.revoked.insert("k1"); s = "zz"; },
       "revoked signing key id k1"},
      {"channel", [](Fixture& f, auto&, auto&, auto&) { f.keys.pinned_channel = "Stable"; },
       "channel stable does not match pinned Stable"},
      {"expired", [](Fixture& f, auto&, auto&, auto&) { f.keys.now_ms = 2000000000001ull; },
       "release metadata expired (2000000000001 > 2000000000000)"},
      {"expiry equal to now", [](Fixture& f, auto&, auto&, auto&) { f.keys.now_ms = 2000000000000ull; }, ""},
      {"clock zero", [](Fixture& f, auto&, auto&, auto&) { f.keys.now_ms = 0; }, ""},
      {"older", [](Fixture& f, auto&, auto&, auto&) { f.keys.version_floor = 5; },
       "rollback rejected: candidate 5 not greater than current 5"},
      {"artifact", [](auto&, auto&, auto&, std::string& a) { a += "!"; },
       "artifact digest mismatch: signed " + sha + ", actual " + crypto::hashing::sha256_hex("binary bytes!")},
      {"missing channel before any key lookup",
       [](Fixture& f, std::string& m, std::string& s, auto&) {
         // The unknown key id, the expiry of 1 and the empty digest would each be grounds for
         // refusal too, so the expected text proves that the fields are read before any of them is
         // judged.
         m = R"({"version":5,"expires_at_ms":1,"key_id":"nobody","artifact_sha256":"","brain_ipc_version":1,"broker_resource_abi":1})";
         s = f.signer.sign_hex(m);
       },
       "malformed release: missing field `channel`"},
      {"member given twice",
       [](Fixture& f, std::string& m, std::string& s, auto&) {
         // Position 1 is just after the opening brace, so the object holds version 99 and then
         // version 5. It is signed again so that the signature cannot be the reason for the
         // refusal.
         m.insert(1, R"("version":99,)");
         s = f.signer.sign_hex(m);
       },
       "malformed release: duplicate field `version`"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps a revoked key or a moved clock from reaching the next one.
    Fixture f;
    std::string metadata = test::single_metadata("k1", 5, f.artifact, kExpiry);
    std::string sig = f.signer.sign_hex(metadata);
    std::string artifact = f.artifact;
    c.change(f, metadata, sig, artifact);
    auto r = verify_release_and_artifact(running_abi, wire::SignedRelease{metadata, sig}, artifact, f.keys);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->verdict, CompatVerdict::BrainOnly) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // The reader's own position may follow its message.
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.name << ": " << r.error().text();
    }
  }
}

// The candidate must be greater than the floor, so even a node at floor 0 refuses version 0 and
// takes version 1.
TEST(VerifyRelease, VersionZeroIsRefusedAtFloorZero) {
  Fixture f;
  f.keys.version_floor = 0;
  for (std::uint64_t v : {0, 1}) {
    auto m = test::single_metadata("k1", v, f.artifact, kExpiry);
    auto r = verify_single_release({m, f.signer.sign_hex(m)}, f.keys);
    if (v == 0) EXPECT_EQ(r.error().text(), "rollback rejected: candidate 0 not greater than current 0");
    else EXPECT_TRUE(r);
  }
}

TEST(VerifyRelease, UpperCaseDigestMatchesAndMismatchShowsItAsWritten) {
  Fixture f;
  std::string upper = crypto::hashing::sha256_hex(f.artifact);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  wire::ReleaseMetadata m;
  m.artifact_sha256 = upper;
  EXPECT_TRUE(check_release_artifact(m, f.artifact));
  EXPECT_EQ(check_release_artifact(m, "other").error().text(),
            "artifact digest mismatch: signed " + upper + ", actual " + crypto::hashing::sha256_hex("other"));
}

// The platform name is matched exactly, so a capital X is enough to find no artifact. With the
// broker ABI at 1, brain IPC 1 or 2 gives BrainOnly and 0 gives BrokerCompatible; broker ABI 2
// gives BrokerBreaking.
TEST(VerifySet, PlatformDigestAndVerdicts) {
  struct Case {
    std::string platform;  // the set's only entry
    std::uint32_t broker_abi, brain_ipc;
    std::string error;
    CompatVerdict verdict = CompatVerdict::BrainOnly;
  };
  const std::vector<Case> cases = {
      {std::string(platform_key), 1, 1, ""},
      {std::string(platform_key), 1, 2, ""},
      {std::string(platform_key), 1, 0, "", CompatVerdict::BrokerCompatible},
      {std::string(platform_key), 2, 0, "", CompatVerdict::BrokerBreaking},
      {"x86_64-pc-windows-msvc", 1, 1, "no artifact for platform x86_64-unknown-linux-gnu"},
      {"X86_64-unknown-linux-gnu", 1, 1, "no artifact for platform x86_64-unknown-linux-gnu"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto m = test::set_metadata("k1", 5, c.platform, f.artifact, kExpiry, "stable", c.broker_abi, c.brain_ipc);
    wire::SignedUpdateSet s{m, f.signer.sign_hex(m)};
    auto r = verify_set_and_artifact(running_abi, s, platform_key, f.artifact, f.keys);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.platform << ": " << r.error().text();
      EXPECT_EQ(r->verdict, c.verdict);
      EXPECT_EQ(r->broker_resource_abi, c.broker_abi);
      EXPECT_EQ(r->brain_ipc_version, c.brain_ipc);
    } else {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // The set's checks run in the same order as a single release's.
  Fixture f;
  auto m = test::set_metadata("k1", 4, std::string(platform_key), f.artifact, kExpiry);
  EXPECT_EQ(verify_signed_update_set({m, f.signer.sign_hex(m)}, f.keys).error().text(),
            "rollback rejected: candidate 4 not greater than current 4");
  // This set still has version 4 at floor 4, so it would be refused as a rollback as well; the
  // signature is judged first.
  EXPECT_EQ(verify_set_and_artifact(running_abi, {m, f.signer.sign_hex("x")}, platform_key, f.artifact, f.keys)
                .error()
                .text(),
            "signature did not verify");
}

// A set without a docs entry is refused as malformed, which keeps it apart from a bundle whose
// digest differs from its entry.
TEST(VerifySet, DocsBundleAgainstItsEntry) {
  wire::UpdateSetMetadata m;
  EXPECT_EQ(check_set_docs(m, "x").error().text(), "malformed release: set carries no docs entry");
  m.docs = wire::UpdateDocsMetadata{"docs.tar.gz", crypto::hashing::sha256_hex("docs")};
  EXPECT_TRUE(check_set_docs(m, "docs"));
  EXPECT_TRUE(check_set_docs(m, "doc").error().is<ReleaseVerifyError::ArtifactMismatch>());
}

TEST(VerifyWithKey, ChecksOnlyTheSignature) {
  Fixture f;
  // Against the fixture's key set this release would fail on its key id, version 0, expiry 1 and
  // channel. Given a bare key, none of that is looked at, so a caller must not take success here
  // as approval of the release.
  auto m = test::single_metadata("unlisted", 0, f.artifact, 1, "nightly");
  auto key = *parse_public_key_hex(f.signer.public_hex());
  auto r = verify_release_with_key({m, f.signer.sign_hex(m)}, key);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->channel, "nightly");
  EXPECT_TRUE(verify_release_with_key({m, f.signer.sign_hex(m + " ")}, key).error().is<ReleaseVerifyError::BadSignature>());
}

}  // namespace
}  // namespace qel::client::update_verify
