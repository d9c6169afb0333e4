// The broker's seal ceremonies over real broker connections: one client hosts the
// overlay as the session's controller, others ask for seals and enrollments.
#include "daemon/broker/seal_ceremony.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "client/brain_requests.hpp"
#include "daemon/session_fixture.hpp"
#include "net/pairing/totp.hpp"
#include "net/registry/registry.hpp"
#include "platform/clipboard.hpp"
#include "platform/clock.hpp"
#include "store/trust/enrollments.hpp"
#include "store/trust/gate_ledger.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/seals.hpp"
#include "store/trust/subnet.hpp"
#include "support/files.hpp"

namespace qel::daemon::testing {
namespace {
namespace seal_ceremony_test {

namespace msg = wire::msg;

// An RSA key whose public half (DER SubjectPublicKeyInfo, hex) is kPubkey.
constexpr std::string_view kPrivatePem = R"(-----BEGIN PRIVATE KEY-----
MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBAPTmTbGppehq/Dmk
b29WmcXjFgyABkWL5JQTxCY1qgvKF68OuY1act+coryhOza0UGwmq6HZtooxTQAo
EjexWOckyqV4p8wXuCJG0qU/406FVjYhPq/i6jENxWZIM6MNlVIz0lJxu1+T8CZK
oVjPsFye55vWRq5/2weNLfvMs/7PAgMBAAECgYEAwkjS6ldEH5aActpY7WMuqyb0
nwYR86p/tFnaCtYYCTJSh7aOze0rpOqG0E64wzVZd/NVxhkKD6f9BlrD2RsBAxGA
z0fEXhol7eNG1XBgAPmWGfyOEx2FqkY3Sbu5nmi2CizQ/or+XqsFl+9p62BTcydW
vh2m4uzI31Nx0weglUECQQD+NY0iN6o+rLQ4BK0ND2aNSSFydichjLfwRWCnGG5r
ss9hiG+IeY/7Z7ZdBBlpy/xs5KcftcXI5+VGZ8P3Z1/rAkEA9p/2iaDANKXDLNYe
r+fe3KPFnNIlq4nyOPKcFjzVsHoSdxVmxYFrLqE9IQKL9mIDz3xzBHTIAJdzmNHE
XzpHrQJADe3TQOe57Vs7OMKQ1OFeJim2qnXs6Pqz7Xdvt1gwXLhcgqSeL+UxTX4+
UNRzrAdgWnsg6SzlnH+QYY43/6trZwJBAPJP8sQAbDiOETjRXC9K633vby6Ijzh+
fb4UKOX0eaQ+HDxii6pMYQncpBn1zZyTatkGll9vej6Sj6I7n+xMb7UCQDtbhLrw
zpYh3LeACW7wceVjGMUkYAze0Lzlzk8nB1Cw16ykLUpYy9BoYvCJoCJDqYq5KMnb
Zga39Soevo9nJMQ=
-----END PRIVATE KEY-----
)";
constexpr std::string_view kPubkey =
    "30819f300d06092a864886f70d010101050003818d0030818902818100f4e64db1a9a5e86afc39a46f6f5699c5e3160c8006458be4941"
    "3c42635aa0bca17af0eb98d5a72df9ca2bca13b36b4506c26aba1d9b68a314d00281237b158e724caa578a7cc17b82246d2a53fe34e85"
    "5636213eafe2ea310dc5664833a30d955233d25271bb5f93f0264aa158cfb05c9ee79bd646ae7fdb078d2dfbccb3fecf0203010001";

store::Seed seed(std::uint8_t fill) {
  store::Seed s{};
  s.fill(fill);
  return s;
}

class SealBroker : public SessionBrokerTest {
 protected:
  void SetUp() override {
    SessionBrokerTest::SetUp();
    if (HasFatalFailure()) return;
    broker::seal_ceremony::register_seal_handlers(*broker_);
    store::SubnetStore subnets;
    for (auto [name, fill] : {std::pair{"lab", 7}, std::pair{"lab2", 9}}) {
      store::SubnetRecord r;
      r.name = name;
      r.seed_hex = store::subnet::seed_hex(seed(static_cast<std::uint8_t>(fill)));
      r.created = "1";
      subnets.subnets.push_back(r);
    }
    ASSERT_TRUE(store::subnet::save_store(subnets));
    auto key = store::identity::load_or_mint_node_key();
    ASSERT_TRUE(key);
    node_ = net::registry::short_id(proto::identity::to_hex(key->public_key()));
    make_perch("alpha");
    auto a = client();
    auto sp = client::spawn_session(a, shell("sleep 60", "alpha"));
    ASSERT_TRUE(sp) << sp.error().text;
    session_ = sp->session_id;
  }

  // Takes the controls of alpha's session, declaring the ceremony capability or not.
  void control(client::BrokerClient& c, bool capable) {
    ASSERT_TRUE(subscribe(c, session_, 0, AttachIntent::Control, 1, "operator", std::nullopt, capable));
    ASSERT_TRUE(take<msg::SubscribedReply>(c, seen_));
  }
  msg::SealCeremonyOpenEvent wait_open(client::BrokerClient& c) {
    auto e = take<msg::SealCeremonyOpenEvent>(c, seen_);
    EXPECT_TRUE(e);
    if (!e) return {};
    auto ev = wire::read_msg<msg::SealCeremonyOpenEvent>(e->payload);
    EXPECT_TRUE(ev);
    return ev ? *ev : msg::SealCeremonyOpenEvent{};
  }
  msg::SealCeremonyResultEvent wait_result(client::BrokerClient& c) {
    auto e = take<msg::SealCeremonyResultEvent>(c, seen_);
    EXPECT_TRUE(e);
    if (!e) return {};
    auto ev = wire::read_msg<msg::SealCeremonyResultEvent>(e->payload);
    return ev ? *ev : msg::SealCeremonyResultEvent{};
  }
  static msg::SealCeremonyReply wait_reply(client::BrokerClient& r) {
    auto e = wait_for<msg::SealCeremonyReply>(r);
    EXPECT_TRUE(e);
    if (!e) return {};
    auto ev = wire::read_msg<msg::SealCeremonyReply>(e->payload);
    return ev ? *ev : msg::SealCeremonyReply{};
  }
  static void ask(client::BrokerClient& r, std::string content, std::string subnet = "lab") {
    ASSERT_TRUE(r.request(msg::SealCeremonyReq{"alpha", std::move(subnet), wire::B64::of(content), "bob"}));
  }
  static void code(client::BrokerClient& c, std::uint64_t id, std::optional<std::string> code,
                   std::optional<std::string> signature = std::nullopt,
                   std::optional<std::pair<std::string, std::string>> enroll = std::nullopt) {
    ASSERT_TRUE(client::seal_ceremony_code(c, id, std::move(code), std::move(signature), std::move(enroll)));
  }
  static std::string current(std::uint8_t fill) {
    return net::totp::current_code(seed(fill), platform::clock::now_ms() / 1000);
  }

  std::string node_;
  std::uint64_t session_ = 0;
  std::vector<wire::Envelope> seen_;
};

TEST_F(SealBroker, SurfaceControllerOnlyAndDisconnects) {
  auto ctl = client(30s);
  control(ctl, false);
  auto req = client(30s);
  ask(req, "hello");
  EXPECT_EQ(wait_reply(req).detail,
            "SEAL_NO_CEREMONY_SURFACE: 'alpha' has an attached controller, but its rc client predates the seal "
            "ceremony (it did not declare the capability) — pushing the overlay would hang the mint on records that "
            "client cannot decode. Update qel there, re-attach, and retry.");
  control(ctl, true);
  // Words a terminal would act on rather than show are never put before the operator.
  ask(req, "sign this\x1b[2K\rsomething else");
  EXPECT_EQ(wait_reply(req).detail,
            "SEAL_CEREMONY_CONTENT_CONTROL: ceremony content holds the control character U+001B (character 10) — a "
            "terminal acts on it instead of showing it, so the overlay could not show the human exactly what they "
            "seal (the content is refused whole).");
  ASSERT_TRUE(req.request(msg::SealCeremonyReq{"alpha", "lab", wire::B64::of("x"), "b\aob"}));
  EXPECT_TRUE(wait_reply(req).detail.starts_with(
      "SEAL_CEREMONY_CONTENT_CONTROL: the destination holds the control character U+0007 (character 2) — "));
  ask(req, "line one\r\nline\ttwo");
  auto plain = wait_open(ctl);
  EXPECT_EQ(plain.ceremony_id, 1u) << "refusals take no id";
  code(ctl, plain.ceremony_id, std::nullopt);
  EXPECT_EQ(wait_reply(req).outcome, "cancelled");
  EXPECT_EQ(wait_result(ctl).outcome, "cancelled");
  ask(req, "hello");
  auto open = wait_open(ctl);
  EXPECT_EQ(open.ceremony_id, 2u);
  EXPECT_EQ(open.content_b64.decode().value_or(""), "hello");
  EXPECT_EQ(open.destination, "bob");
  EXPECT_TRUE(open.offer_enroll);
  EXPECT_FALSE(open.payload_to_sign_b64);

  // Only the controller's connection advances the ceremony.
  code(req, open.ceremony_id, current(7));
  auto err = wait_for<msg::ErrorEvent>(req);
  ASSERT_TRUE(err);
  EXPECT_EQ(message_of(*err),
            "seal-ceremony-code for ceremony 2 is honored only from the controller conn that hosts its overlay");

  // The requester goes away: the overlay is told, nothing is minted.
  { client::BrokerClient gone = std::move(req); }
  auto aborted = wait_result(ctl);
  EXPECT_EQ(aborted.outcome, "cancelled");
  EXPECT_EQ(aborted.detail, "the seal ceremony was aborted — a participant disconnected.");

  // The controller goes away: the requester is told.
  auto req2 = client(30s);
  ask(req2, "second");
  auto open2 = wait_open(ctl);
  EXPECT_EQ(open2.ceremony_id, 3u);
  { client::BrokerClient gone = std::move(ctl); }
  auto r = wait_reply(req2);
  EXPECT_EQ(r.outcome, "cancelled");
  EXPECT_EQ(r.detail,
            "the controller detached mid-ceremony — nothing was minted, nothing was spent. Have the operator re-attach "
            "and retry.");
  EXPECT_TRUE(store::seal::load_store().records.empty());
}

TEST_F(SealBroker, CodeGateCountsWaitsAndAdmits) {
  auto ctl = client(30s);
  control(ctl, true);
  auto req = client(30s);
  ask(req, "ship it");
  auto open = wait_open(ctl);
  code(ctl, open.ceremony_id, "999999x");
  auto miss = wait_result(ctl);
  EXPECT_EQ(miss.outcome, "refused");
  EXPECT_EQ(miss.detail, "wrong code (1 counted) — try again, or Esc to cancel.");

  // With five misses just now the gate is shut for 16 s: even the right code ends it.
  const auto gate = store::perch::seal_ceremony_gate_path();
  const store::GateLedger shut{5, platform::clock::now_ms()};
  ASSERT_TRUE(store::engine_room::write_gate_to(shut, gate));
  code(ctl, open.ceremony_id, current(7));
  auto throttled = wait_reply(req);
  EXPECT_EQ(throttled.outcome, "throttled");
  EXPECT_TRUE(throttled.detail.starts_with("the seal gate is shut after repeated wrong codes — retry in 1"))
      << throttled.detail;
  EXPECT_TRUE(throttled.detail.ends_with("s. Nothing was spent on this attempt.")) << throttled.detail;
  EXPECT_EQ(store::engine_room::read_gate_from(gate), shut);
  EXPECT_EQ(wait_result(ctl).outcome, "throttled");

  // Open again: the right code mints and clears the ledger.
  ASSERT_TRUE(store::engine_room::write_gate_to({}, gate));
  ask(req, "ship it");
  auto again = wait_open(ctl);
  code(ctl, again.ceremony_id, " " + current(7) + "\n");
  auto minted = wait_reply(req);
  ASSERT_EQ(minted.outcome, "admitted") << minted.detail;
  ASSERT_TRUE(minted.token);
  EXPECT_EQ(minted.detail, "seal " + *minted.token + " minted by lab:alpha@" + node_ + ".");
  auto admitted = wait_result(ctl);
  EXPECT_EQ(admitted.outcome, "admitted");
  const auto seals = store::seal::load_store();
  auto* rec = seals.find(*minted.token);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->content_hash, store::seal::content_hash("ship it"));
  EXPECT_EQ(rec->ceremony_kind, "totp");
  EXPECT_EQ(store::engine_room::read_gate_from(gate), store::GateLedger{});

  // A code for the other subnet's seed is a miss.
  ask(req, "ship it");
  auto third = wait_open(ctl);
  code(ctl, third.ceremony_id, current(9));
  EXPECT_EQ(wait_result(ctl).detail, "wrong code (1 counted) — try again, or Esc to cancel.");

  // A ledger that cannot be written refuses even the right code.
  fs::remove(gate);
  fs::create_directories(gate / "in-the-way");
  code(ctl, third.ceremony_id, current(7));
  auto unwritable = wait_reply(req);
  EXPECT_EQ(unwritable.outcome, "refused");
  EXPECT_EQ(unwritable.detail,
            "the seal attempt ledger could not be written, and a limit that cannot be recorded is not a limit — "
            "nothing was minted.");
  EXPECT_EQ(store::seal::load_store().records.size(), 1u);
}

TEST_F(SealBroker, EnrollmentThenSignedSeal) {
  auto ctl = client(30s);
  control(ctl, true);
  auto req = client(30s);
  ASSERT_TRUE(req.request(msg::SealEnrollReq{"alpha", "lab", std::string(kPubkey), "hello-kcm-rs256"}));
  auto open = wait_open(ctl);
  EXPECT_TRUE(open.content_b64.decode().value_or("").starts_with(
      "ENROLL AUTHENTICATOR — not a seal: admitting this ceremony enrolls a platform-authenticator public key into "
      "subnet security material.\nnode: " + node_ + "\nsubnet: lab\nbackend: hello-kcm-rs256\npubkey-sha256: "));
  EXPECT_FALSE(open.offer_enroll);
  code(ctl, open.ceremony_id, current(7));
  auto enrolled = wait_reply(req);
  ASSERT_EQ(enrolled.outcome, "admitted") << enrolled.detail;
  EXPECT_FALSE(enrolled.token);
  EXPECT_TRUE(enrolled.detail.starts_with("SEAL_ENROLLED\npubkey_hex: " + std::string(kPubkey) + "\nnode: " + node_ +
                                          "\nsubnet: lab\nenrolled_at: "))
      << enrolled.detail;
  ASSERT_TRUE(store::enroll::find(store::enroll::load(), node_, "lab"));
  EXPECT_EQ(wait_result(ctl).outcome, "admitted");

  // Records are immutable: a second enrollment is refused before any ceremony opens.
  ASSERT_TRUE(req.request(msg::SealEnrollReq{"alpha", "lab", "abcd", "hello-kcm-rs256"}));
  EXPECT_EQ(wait_reply(req).detail, "SEAL_ENROLL_ALREADY_ENROLLED: node " + node_ + " x subnet 'lab' already holds pubkey " +
                                        std::string(kPubkey) +
                                        " (hello-kcm-rs256); records are immutable in v1 — re-enrollment or revocation "
                                        "needs an operator ruling.");

  // Now a seal in lab offers the authenticator a text to sign.
  ask(req, "signed words");
  auto offered = wait_open(ctl);
  ASSERT_TRUE(offered.payload_to_sign_b64);
  EXPECT_EQ(offered.fido2_node, node_);
  const std::string payload = offered.payload_to_sign_b64->decode().value_or("");
  ASSERT_TRUE(payload.starts_with("qel-seal-fido2-v1\n" + store::seal::content_hash("signed words") + "\nlab:alpha@" +
                                  node_ + "\n"));
  code(ctl, offered.ceremony_id, std::nullopt, std::string("00ff"));
  auto bad = wait_result(ctl);
  EXPECT_EQ(bad.outcome, "refused");
  EXPECT_EQ(bad.detail, "SEAL_FIDO2_PROOF_REFUSED: the signature does not verify — fall back to the TOTP code.");

  // The key's own signature over the pinned text admits it.
  if (!platform::run_captured({"openssl", "version"}, 5000ms)) GTEST_SKIP() << "no openssl to sign with";
  std::ofstream(dir_ / "key.pem") << kPrivatePem;
  std::ofstream(dir_ / "payload", std::ios::binary) << payload;
  auto signed_ = platform::run_captured({"openssl", "dgst", "-sha256", "-sign", (dir_ / "key.pem").string(), "-hex",
                                         "-r", (dir_ / "payload").string()},
                                        10000ms);
  ASSERT_TRUE(signed_);
  const std::string sig = signed_->out.substr(0, signed_->out.find(' '));
  code(ctl, offered.ceremony_id, std::nullopt, sig);
  auto minted = wait_reply(req);
  ASSERT_EQ(minted.outcome, "admitted") << minted.detail;
  ASSERT_TRUE(minted.token);
  EXPECT_EQ(minted.detail, "seal " + *minted.token + " minted by lab:alpha@" + node_ + " (fido2).");
  const auto seals = store::seal::load_store();
  auto* rec = seals.find(*minted.token);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ceremony_kind, "fido2");
  EXPECT_EQ(rec->signature_hex, sig);
  EXPECT_EQ(store::seal::fido2_signing_payload(rec->content_hash, rec->minter, rec->minted_at), payload)
      << "the record keeps the pinned minter and time";
}

TEST_F(SealBroker, MintAndEnrollInOneCeremony) {
  auto ctl = client(30s);
  control(ctl, true);
  auto req = client(30s);
  ask(req, "both at once", "lab2");
  auto open = wait_open(ctl);
  EXPECT_TRUE(open.offer_enroll);
  code(ctl, open.ceremony_id, current(9), std::nullopt,
       std::pair<std::string, std::string>{std::string(kPubkey), "hello-kcm-rs256"});
  auto r = wait_reply(req);
  ASSERT_EQ(r.outcome, "admitted") << r.detail;
  ASSERT_TRUE(r.token);
  EXPECT_EQ(r.detail, "seal " + *r.token + " minted by lab2:alpha@" + node_ + "; authenticator enrolled for node " +
                          node_ + " x subnet 'lab2' (hello-kcm-rs256).");
  EXPECT_TRUE(store::enroll::find(store::enroll::load(), node_, "lab2"));
  EXPECT_TRUE(store::seal::load_store().find(*r.token));

  // A node key that is there but a seals.json that does not read: refused, and the file kept.
  std::ofstream(store::perch::seals_path()) << "{broken";
  ask(req, "one more", "lab2");
  auto next = wait_open(ctl);
  code(ctl, next.ceremony_id, current(9));
  auto refused = wait_reply(req);
  EXPECT_EQ(refused.outcome, "refused");
  EXPECT_TRUE(refused.detail.starts_with("the seal store could not be written (")) << refused.detail;
  EXPECT_EQ(qel::test::slurp(store::perch::seals_path()), "{broken");
}

}  // namespace seal_ceremony_test
}  // namespace
}  // namespace qel::daemon::testing
