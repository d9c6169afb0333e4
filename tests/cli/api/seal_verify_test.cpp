#include <gtest/gtest.h>

#include "cli/api/verbs/seal_render.hpp"
#include "store/trust/enrollments.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/seals.hpp"
#include "support/temp_home.hpp"

namespace qel::cli {
namespace {
namespace seal_verify_test {

// An RSA key (DER SubjectPublicKeyInfo) and its RS256 signature over the signing text
// of "signed words" minted by main:alpha@0123abcd at 42 ms.
constexpr std::string_view kPubkey =
    "30819f300d06092a864886f70d010101050003818d0030818902818100f4e64db1a9a5e86afc39a46f6f5699c5e3160c8006458be4941"
    "3c42635aa0bca17af0eb98d5a72df9ca2bca13b36b4506c26aba1d9b68a314d00281237b158e724caa578a7cc17b82246d2a53fe34e85"
    "5636213eafe2ea310dc5664833a30d955233d25271bb5f93f0264aa158cfb05c9ee79bd646ae7fdb078d2dfbccb3fecf0203010001";
constexpr std::string_view kSignature =
    "0557563872def21ff61a34bc1e685ef5ab2dec872edf742ae867ceea947d6a49254d471e4ecfd14c48148a0310efd6deb81bb7ee628ada3"
    "f80b419f3fc512d5faff743ede8d82b53942a88d60fb15e42082ef15c2651199959603ba46217be4931507c0aa8d5802e455161b858c75"
    "6a389c2c6d42faad11de48c1c392436051b";

class SealVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.made());
    auto rec = [](std::string token, std::string content, std::string minter, std::string kind,
                  std::optional<std::string> sig) {
      return store::SealRecord{std::move(token), store::seal::content_hash(content), std::move(minter), 42,
                               std::move(kind), std::move(sig)};
    };
    store::SealStore seals;
    seals.records = {
        rec("ttptkn2222", "ship it", "main:alpha@0123abcd", "totp", std::nullopt),
        rec("fdtkn22222", "signed words", "main:alpha@0123abcd", "fido2", std::string(kSignature)),
        rec("fdnsg22222", "signed words", "main:alpha@0123abcd", "fido2", std::nullopt),
        rec("fdthr22222", "signed words", "side:alpha@0123abcd", "fido2", std::string(kSignature)),
        rec("fdnwk22222", "signed words", "new:alpha@0123abcd", "fido2", std::string(kSignature)),
        rec("fdbdm22222", "signed words", "nowhere", "fido2", std::string(kSignature)),
    };
    ASSERT_TRUE(store::seal::save_store(seals));
    store::EnrollStore e;
    e.records = {{std::string(kPubkey), "0123abcd", "main", 1, "hello-kcm-rs256"},
                 {std::string(kPubkey), "0123abcd", "new", 1, "pqc-next"}};
    ASSERT_TRUE(store::enroll::save(e));
  }
  qel::test::TempHome home_;
};

TEST_F(SealVerify, Verdicts) {
  const std::string tail = "\nminter: main:alpha@0123abcd\nminted_at: ";
  struct Case {
    std::string token, content;
    int code;
    std::string out_prefix, err;
  };
  const std::string hash = store::seal::content_hash("ship it");
  const std::vector<Case> cases = {
      {"ttptkn2222", "ship it", 0, "SEAL_BOUND:ttptkn2222" + tail, ""},
      // The trailing line feed goes on the second try; the presented hash is of the bytes as given.
      {"ttptkn2222", "ship it\n", 0, "SEAL_BOUND:ttptkn2222" + tail, ""},
      {"ttptkn2222", "ship it!\n", 1,
       "SEAL_NOT_BOUND:ttptkn2222: sealed content_hash " + hash + ", presented " +
           store::seal::content_hash("ship it!\n") + tail,
       ""},
      {"ttptkn2222", "", 1, "",
       "SEAL_VERIFY_NO_CONTENT: seal verify takes the content on stdin; to read the record without content, use: qel "
       "api seal describe ttptkn2222"},
      {"fdtkn22222", "signed words", 0, "SEAL_BOUND:fdtkn22222" + tail, ""},
      {"fdnsg22222", "signed words", 1,
       "SEAL_NOT_BOUND:fdnsg22222: a fido2 record with no signature cannot be verified" + tail, ""},
      {"fdthr22222", "signed words", 1, "",
       "SEAL_VERIFY_NO_ENROLLMENT:fdthr22222: no enrollment record for node 0123abcd x subnet 'side' on this node's "
       "replicated store — the signature has no enrolled pubkey to verify against"},
      {"fdnwk22222", "signed words", 1, "",
       "SEAL_VERIFY_UNKNOWN_BACKEND:fdnwk22222: no verifier for backend kind 'pqc-next' — a newer qel knows this "
       "backend"},
      {"fdbdm22222", "signed words", 1, "",
       "SEAL_VERIFY_NO_ENROLLMENT:fdbdm22222: the record's minter does not parse to a (node, subnet) pair to look the "
       "enrollment up under"},
  };
  for (const auto& c : cases) {
    auto out = api::seal_verify_output(c.token, c.content);
    EXPECT_EQ(out.code, c.code) << c.token << " " << c.content;
    EXPECT_TRUE(out.stdout_text.starts_with(c.out_prefix)) << out.stdout_text;
    if (c.out_prefix.empty()) {
      EXPECT_EQ(out.stdout_text, "");
    }
    EXPECT_EQ(out.stderr_text, c.err);
    EXPECT_EQ(out.stdout_text.find("content_hash:"), std::string::npos);
  }
  // The signed record's signature is shown by its length; a changed signature does not verify.
  auto bound = api::seal_verify_output("fdtkn22222", "signed words");
  EXPECT_TRUE(bound.stdout_text.ends_with("\nsignature: present (256 hex chars)")) << bound.stdout_text;
  auto seals = store::seal::load_store();
  seals.records[1].signature_hex = std::string(kSignature).replace(0, 2, "ff");
  ASSERT_TRUE(store::seal::save_store(seals));
  auto forged = api::seal_verify_output("fdtkn22222", "signed words");
  EXPECT_EQ(forged.code, 1);
  EXPECT_TRUE(forged.stdout_text.starts_with(
      "SEAL_NOT_BOUND:fdtkn22222: the fido2 signature does not verify (the signature does not verify)\n"))
      << forged.stdout_text;
}

TEST(SealRender, TimeTextAndDescribeMinter) {
  EXPECT_EQ(api::time_text(~0ull), std::to_string(~0ull));
  const std::string epoch = api::time_text(0);
  EXPECT_EQ(epoch.size(), std::string("1970-01-01 00:00 +00:00").size()) << epoch;
  store::SealRecord r{"abcdefghjk", "h", "main:alpha@ABCDEF01", 0, "totp", std::nullopt};
  api::NodeLabels labels = {{"abcdef0123456789", "desk"}};
  auto text = api::render_record(r, api::RenderMode::Describe, labels);
  EXPECT_NE(text.find("\nminter: main:alpha@desk (ABCDEF01…)\n"), std::string::npos) << text;
  labels["abcdef01ffff"] = "laptop";
  text = api::render_record(r, api::RenderMode::Describe, labels);
  EXPECT_NE(text.find("\nminter: main:alpha@ABCDEF01\n"), std::string::npos) << "two keys match: unchanged";
  EXPECT_EQ(text.rfind("token: abcdefghjk\ncontent_hash: h\nminter: ", 0), 0u);
  EXPECT_TRUE(text.ends_with("\nceremony_kind: totp"));
}

// A verdict names the minter's node by the label this node knows it by, as describe does.
TEST_F(SealVerify, AVerdictNamesTheMintersNodeByItsLabel) {
  store::RosterStore roster;
  roster.record_member("main", "0123abcd" + std::string(56, 'e'), "lab", "", std::nullopt, "1", 1);
  ASSERT_TRUE(store::roster::save(roster));
  for (const auto& [content, code] : std::vector<std::pair<std::string, int>>{{"ship it", 0}, {"other", 1}}) {
    auto out = api::seal_verify_output("ttptkn2222", content);
    EXPECT_EQ(out.code, code) << content;
    EXPECT_NE(out.stdout_text.find("\nminter: main:alpha@lab (0123abcd\u2026)\nminted_at: "), std::string::npos)
        << out.stdout_text;
  }
}

// A minter's node label is another node's text: described in its visible form.
TEST(SealRender, AHostileMinterLabelIsShownNotObeyed) {
  store::SealRecord r{"abcdefghjk", "h", "main:alpha@ABCDEF01", 0, "totp", std::nullopt};
  const api::NodeLabels labels = {{"abcdef0123456789", "desk\x1b]0;PWN\a\u202e\u009b2J"}};
  const auto text = api::render_record(r, api::RenderMode::Describe, labels);
  EXPECT_NE(text.find("\nminter: main:alpha@desk\\u{1b}]0;PWN\\u{7}\\u{202e}\\u{9b}2J (ABCDEF01\u2026)\n"),
            std::string::npos)
      << text;
  for (const char* raw : {"\x1b", "\a", "\u202e", "\u009b"}) EXPECT_EQ(text.find(raw), std::string::npos) << text;
}

}  // namespace seal_verify_test
}  // namespace
}  // namespace qel::cli
