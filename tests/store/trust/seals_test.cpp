/*
 * Pins the rules for seals, for the enrolled keys that verify signatures, and for the back-off
 * after wrong codes. Minting or inserting fills a SealStore, which is saved to and read back from
 * a file under a temporary home. The signing payload built for a seal is the message that
 * verify_signature checks against a public key, so a change in its layout breaks the fixed
 * signature below. Enrollments are unique per node and subnet. The gate decision is worked out
 * from the ledger, the time and the attempt passed in, so its cases need neither files nor a real
 * clock.
 */
#include "store/trust/seals.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "proto/json.hpp"
#include "proto/json_codec.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/enrollments.hpp"
#include "store/trust/gate_ledger.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace qel::store {
namespace {

// An RSA key (DER SubjectPublicKeyInfo) and its RS256 signature over kPayload.
constexpr std::string_view kPubkey =
    "30819f300d06092a864886f70d010101050003818d0030818902818100f4e64db1a9a5e86afc39a46f6f5699c5e3160c8006458be4941"
    "3c42635aa0bca17af0eb98d5a72df9ca2bca13b36b4506c26aba1d9b68a314d00281237b158e724caa578a7cc17b82246d2a53fe34e85"
    "5636213eafe2ea310dc5664833a30d955233d25271bb5f93f0264aa158cfb05c9ee79bd646ae7fdb078d2dfbccb3fecf0203010001";
// This matches one message, the payload that VerifiesRs256Signatures builds with time 42. Changing
// that payload's text means making a new signature with the private half of kPubkey.
constexpr std::string_view kSignature =
    "a4e8d08bdbb50e868ac5b3a4a0f6d3ef9582a0baf49d61620ab224a6bd7e331f6ca6afe0517a90d5f02098967f93e77e90fb079506577"
    "aa481e9ae65cec76a37c956c25b683bfc757dec179ec40f55b769e938710cdbe869a59c7b41853691fbfb0229914be20f107e954d064e42"
    "92dda86f76f6659f2790b912ee00bdff4065";

TEST(SealStore, MintsDistinctTokensAndRefusesBadInput) {
  SealStore s;
  std::set<std::string> tokens;
  for (int i = 0; i < 200; ++i) {
    // The inputs are the same on each pass, so distinct tokens cannot come from the content,
    // minter or time. mint_plain also adds the record to the store itself, which is why the store
    // holds 200 afterwards.
    auto r = seal::mint_plain(s, "go ahead", "main:alpha@0123abcd", seal::kTotp, 42);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->token.size(), 10u);
    EXPECT_TRUE(seal::valid_token_text(r->token)) << r->token;
    EXPECT_EQ(r->token.find_first_of("01ilou"), std::string::npos);
    tokens.insert(r->token);
  }
  EXPECT_EQ(tokens.size(), 200u);
  EXPECT_EQ(s.records.size(), 200u);
  EXPECT_EQ(s.records[0].content_hash, seal::content_hash("go ahead"));

  auto empty = seal::mint_plain(s, "", "main:alpha@0123abcd", seal::kTotp, 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "refusing to seal empty content");
  // The first minter lacks the subnet and the second lacks the node. A partial name is refused,
  // not completed from some default.
  for (const char* minter : {"alpha@0123abcd", "main:alpha"}) {
    auto r = seal::mint_plain(s, "x", minter, seal::kTotp, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "minter must be fully qualified subnet:endpoint@node (a qualifier is missing)");
  }
  // Both qualifiers are present here but the endpoint is empty, which gives a different reason.
  // Only the start of the message is compared, so the detail after "invalid" may change.
  auto bad = seal::mint_plain(s, "x", "main:@node", seal::kTotp, 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("minter must be fully qualified subnet:endpoint@node (invalid "))
      << bad.error().text();
  // Refused calls leave the store as it was, with the 200 records from the loop.
  EXPECT_EQ(s.records.size(), 200u);
}

TEST(SealStore, TokenTextAndSigningPayload) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Lengths 8, 9 and 10 pass, while 7 and 11 fail. Upper case is refused, not folded, and one
  // excluded letter such as "o" is enough to refuse a text of valid length.
  for (auto c : std::initializer_list<Case>{{"23456789", true}, {"abcdefghj", true}, {"zyxwvtsrqp", true},
                                            {"2345678", false}, {"23456789abc", false}, {"ABCDEFGH", false},
                                            {"2345678o", false}, {"", false}})
    EXPECT_EQ(seal::valid_token_text(c.text), c.ok) << c.text;
  // Signatures cover these exact bytes, including the newline after the last field. Changing the
  // first line, the field order or the number format would make existing signatures stop
  // verifying.
  EXPECT_EQ(seal::fido2_signing_payload("abc", "main:alpha@0123abcd", 42),
            "qel-seal-fido2-v1\nabc\nmain:alpha@0123abcd\n42\n");
}

TEST(SealStore, InsertTellsDuplicateFromConflict) {
  SealStore s;
  SealRecord r{"abcdefghjk", std::string(64, 'a'), "main:alpha@0123abcd", 5, "totp", std::nullopt};
  EXPECT_EQ(s.insert(r), SealInsertOutcome::Inserted);
  // The token identifies a record. Inserting an identical record again is harmless and reported as
  // such, but the same token with any differing field, here a signature where there was none, is a
  // conflict. Neither outcome adds a record.
  EXPECT_EQ(s.insert(r), SealInsertOutcome::AlreadyPresent);
  auto other = r;
  other.signature_hex = "00";
  EXPECT_EQ(s.insert(other), SealInsertOutcome::Conflict);
  EXPECT_EQ(s.records.size(), 1u);
}

TEST(SealStore, FileFormAndUnreadableFiles) {
  qel::test::TempHome home;
  SealStore s;
  // Pushing straight into records bypasses the checks made when minting, so "h" can stand in for a
  // real content hash. Saving and loading do not check it either.
  s.records.push_back({"abcdefghjk", "h", "main:alpha@0123abcd", 5, "totp", std::nullopt});
  s.records.push_back({"bcdefghjkm", "h", "main:alpha@0123abcd", 6, "fido2", std::string("beef")});
  ASSERT_TRUE(seal::save_store(s));
  const auto text = qel::test::slurp(perch::seals_path());
  EXPECT_EQ(text.find("signature_hex"), text.rfind("signature_hex")) << "only the fido2 record carries it";
  EXPECT_LT(text.find("\"token\""), text.find("\"content_hash\""));
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(seal::load_store(), s);

  // A reader sees an empty store; a writer is refused rather than overwrite the file.
  home.write("identity/trust/seals.json", "{not json");
  EXPECT_TRUE(seal::load_store().records.empty());
  auto w = seal::load_store_for_update();
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().find("does not parse"), std::string::npos) << w.error();
  // A missing file is not an error for a writer, unlike a damaged one. Otherwise the first seal
  // could not be saved on a new home.
  std::filesystem::remove(perch::seals_path());
  EXPECT_TRUE(seal::load_store_for_update());
}

TEST(SealRecordCodec, ReadingRules) {
  auto seal = [](std::string_view text) {
    return SealRecord::from_value(proto::json::parse_value(text).value_or(proto::json::JsonValue{}));
  };
  const SealRecord plain{"t", "h", "m", 1, "totp", std::nullopt};
  EXPECT_EQ(seal(R"({"token":"t","content_hash":"h","minter":"m","minted_at":1,"ceremony_kind":"totp"})"), plain);
  // Unknown keys are skipped, and a null signature_hex reads the same as an absent one.
  EXPECT_EQ(seal(R"({"x":[1],"token":"t","content_hash":"h","minter":"m","minted_at":1,"ceremony_kind":"totp",)"
                 R"("signature_hex":null})"),
            plain);
  // In the array form fields go by position, so the field order is part of the format. The
  // optional signature comes last and may be left out.
  EXPECT_EQ(seal(R"(["t","h","m",1,"totp"])"), plain);
  auto fido = plain;
  fido.signature_hex = "ab";
  EXPECT_EQ(seal(R"(["t","h","m",1,"totp","ab"])"), fido);
  // In order: a missing ceremony_kind, null for a required string, a negative time, a fractional
  // time, an array one element short, and a bare string. Null stands for "absent" in the optional
  // field but not in a required one.
  for (std::string_view bad : {R"({"token":"t","content_hash":"h","minter":"m","minted_at":1})",
                               R"({"token":null,"content_hash":"h","minter":"m","minted_at":1,"ceremony_kind":"totp"})",
                               R"({"token":"t","content_hash":"h","minter":"m","minted_at":-1,"ceremony_kind":"totp"})",
                               R"({"token":"t","content_hash":"h","minter":"m","minted_at":1.5,"ceremony_kind":"totp"})",
                               R"(["t","h","m",1])", R"("t")"})
    EXPECT_FALSE(seal(bad)) << bad;
  auto enr = EnrollmentRecord::from_value(
      proto::json::parse_value(R"(["ab","0123abcd","main",5,"hello-kcm-rs256"])").value_or(proto::json::JsonValue{}));
  ASSERT_TRUE(enr);
  EXPECT_EQ(enr->enrolled_at, 5u);
  // Here the backend kind, the fifth element of the array above, is missing. It has no default.
  EXPECT_FALSE(EnrollmentRecord::from_value(
      proto::json::parse_value(R"({"pubkey_hex":"ab","node":"0123abcd","subnet":"main","enrolled_at":5})")
          .value_or(proto::json::JsonValue{})));
  // A key given twice is refused where the text is read.
  EXPECT_FALSE(proto::store_json::parse_record<SealRecord>(
      R"({"token":"t","token":"u","content_hash":"h","minter":"m","minted_at":1,"ceremony_kind":"totp"})"));
  // The list of records may be absent, and both stores then read as empty.
  EXPECT_EQ(proto::store_json::parse_record<SealStore>("{}"), SealStore{});
  EXPECT_EQ(proto::store_json::parse_record<EnrollStore>("{}"), EnrollStore{});
}

TEST(EnrollStore, AddRefusalsInOrder) {
  EnrollStore s;
  struct Case {
    std::string_view pubkey, node, subnet;
    std::string text;
  };
  // The third case has a bad pubkey as well as an empty subnet, and the subnet is the one
  // reported, so that check must stay ahead of the pubkey check. Upper-case hex is refused rather
  // than converted, for node and pubkey alike.
  const std::vector<Case> cases = {
      {"ab", "0123ABCD", "main", "the node half must be the node-key short hex (8 lowercase hex chars), got '0123ABCD'"},
      {"ab", "0123abc", "main", "the node half must be the node-key short hex (8 lowercase hex chars), got '0123abc'"},
      {"XY", "0123abcd", "", "refusing an enrollment scoped to no subnet"},
      {"AB", "0123abcd", "main", "the pubkey must be non-empty lowercase hex"},
      {"", "0123abcd", "main", "the pubkey must be non-empty lowercase hex"},
  };
  for (const auto& c : cases) {
    auto r = enroll::add_enrollment(s, c.pubkey, c.node, c.subnet, enroll::kHelloBackend, 1);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(enroll::fmt_enroll_error(r.error()), c.text);
  }
  ASSERT_TRUE(enroll::add_enrollment(s, "ab", "0123abcd", "main", enroll::kHelloBackend, 7));
  // Node and subnet together form the key, so a different pubkey does not make this a new
  // enrollment. The message names the stored key "ab", not the offered "cd", and the time stays 7.
  auto again = enroll::add_enrollment(s, "cd", "0123abcd", "main", enroll::kHelloBackend, 8);
  ASSERT_FALSE(again);
  EXPECT_EQ(enroll::fmt_enroll_error(again.error()),
            "this node x subnet is already enrolled (pubkey ab); records are immutable in v1 — re-enrollment or "
            "revocation needs an operator ruling");
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_EQ(enroll::find(s, "0123abcd", "main")->enrolled_at, 7u);
  EXPECT_EQ(enroll::store_text(EnrollStore{}), "{\n  \"records\": []\n}");
}

TEST(EnrollStore, VerifiesRs256Signatures) {
  const std::string payload = seal::fido2_signing_payload("abc", "main:alpha@0123abcd", 42);
  EXPECT_TRUE(enroll::verify_signature(enroll::kHelloBackend, kPubkey, payload, kSignature));
  struct Case {
    std::string_view kind, key, message, sig;
    std::string text;
  };
  // One digit differs from the signed payload, 43 instead of 42, which is enough for verification
  // to fail.
  const std::string other = seal::fido2_signing_payload("abc", "main:alpha@0123abcd", 43);
  // Each row spoils one input. The backend kind is compared exactly, so a trailing space makes it
  // unknown. Dropping one digit of the signature leaves odd-length hex, which is reported as key
  // material although the key is fine. "00" is valid hex but not a DER key; its empty text means
  // that only the start of the message is compared.
  for (const auto& c : std::vector<Case>{
           {"hello-kcm-rs256 ", kPubkey, payload, kSignature,
            "no verifier for backend kind 'hello-kcm-rs256 ' — a newer qel knows this backend"},
           {enroll::kHelloBackend, kPubkey, other, kSignature, "the signature does not verify"},
           {enroll::kHelloBackend, kPubkey, payload, kSignature.substr(1), "unverifiable key material: odd-length hex"},
           {enroll::kHelloBackend, "00", payload, kSignature, ""},
       }) {
    auto v = enroll::verify_signature(c.kind, c.key, c.message, c.sig);
    ASSERT_FALSE(v);
    if (c.text.empty())
      EXPECT_TRUE(enroll::fmt_verify_error(v.error()).starts_with("unverifiable key material: not a DER "
                                                                  "SubjectPublicKeyInfo ("))
          << enroll::fmt_verify_error(v.error());
    else
      EXPECT_EQ(enroll::fmt_verify_error(v.error()), c.text);
  }
}

TEST(GateLedger, BackOffWindows) {
  using engine_room::gate_decision;
  EXPECT_EQ(gate_decision({}, 5, GateAttempt::ValidCode), GateDecision(gate::Admit{}));
  EXPECT_EQ(gate_decision({}, 5, GateAttempt::WrongCode), GateDecision(gate::RecordFailure{1, 1000, false}));
  // The ledger holds a failure count and the time of the last failure. One failure at 5 shuts the
  // gate for 1000 ms, and a valid code has to wait too. At 1005 the full window has passed and the
  // gate is open, so the end point counts as open.
  EXPECT_EQ(gate_decision({1, 5}, 5, GateAttempt::ValidCode), GateDecision(gate::Wait{1000}));
  EXPECT_EQ(gate_decision({1, 5}, 1005, GateAttempt::ValidCode), GateDecision(gate::Admit{}));
  // Three failures give a window of 4000 ms, which has just ended at time 4000. The wrong code is
  // therefore judged, not told to wait, and the fourth failure doubles the window to 8000.
  EXPECT_EQ(gate_decision({3, 0}, 4000, GateAttempt::WrongCode), GateDecision(gate::RecordFailure{4, 8000, true}));
  // The window is 1000 ms doubled for each failure after the first: 12 failures give 1000 * 2^11 =
  // 2,048,000. The next doubling would be 4,096,000, so the cap of 3,600,000 applies from 13 on.
  EXPECT_EQ(engine_room::gate_window_ms(12), 2'048'000u);
  EXPECT_EQ(engine_room::gate_window_ms(13), 3'600'000u);
  // Doubling this many times would overflow, so the cap has to hold without computing the full
  // power.
  EXPECT_EQ(engine_room::gate_window_ms(4'294'967'295u), 3'600'000u);
  // A clock stepped back keeps the gate shut for the whole window.
  EXPECT_EQ(gate_decision({2, 10'000}, 5, GateAttempt::ValidCode), GateDecision(gate::Wait{2000}));
  // The count stays at its 32-bit maximum. Wrapping to 0 would wipe out the back-off. The time,
  // 2^40 ms, is far beyond the capped window, so the attempt is judged instead of made to wait.
  EXPECT_EQ(gate_decision({4'294'967'295u, 0}, 1ull << 40, GateAttempt::WrongCode),
            GateDecision(gate::RecordFailure{4'294'967'295u, 3'600'000, true}));
}

}  // namespace
}  // namespace qel::store
