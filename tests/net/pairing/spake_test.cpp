/*
 * Runs both sides of a SPAKE2 pairing in one process, handing each side's output straight to the
 * other. The initiator's start gives one message and two states; the responder answers with its
 * own message, a key and a tag; finishing a state checks that tag and yields the joiner's tag,
 * which the responder verifies last. A wrong code or differing context therefore goes unnoticed
 * until the tags are compared, whereas a malformed message is refused at once. Fixed seeds make
 * the known-answer run repeatable, and the other exchanges use the ordinary start and respond
 * calls.
 */
#include "net/pairing/spake.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/hex.hpp"

namespace qel::net::pairing {
namespace {

// The seed is one byte repeated 32 times, so equal fills give equal keys and the tests need no
// stored key pairs.
proto::identity::PublicKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(fill);
  return proto::identity::keypair_from_seed(secret).public_key();
}

// The known answers depend on these values; changing one invalidates the frozen hex below.
PairingContext kat_context() { return PairingContext{"lab", 3, 58000000, key_of(1), key_of(2)}; }

// Bytes 100 to 131, all different, so a seed read in the wrong order would change the results.
ScalarSeed kat_seed() {
  ScalarSeed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(100 + i);
  return s;
}

// Each call starts again at 0, which makes the responder's output repeatable. A real exchange
// needs random bytes here.
crypto::spake2::ByteSource counting_source() {
  return [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
  };
}

// Frozen: every value was computed by an independent implementation of the same rules.
TEST(SpakeTest, KnownAnswers) {
  auto ctx = kat_context();
  EXPECT_EQ(crypto::hex::lower(key_of(1).span()), "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c");
  auto id_a = spake2_transcript_id(ctx, Role::Initiator);
  // The transcript id is pinned byte for byte, so a change in its layout shows here directly and
  // not just as a different key later.
  EXPECT_EQ(id_a.size(), 135u + 3u);
  EXPECT_EQ(crypto::hex::lower(id_a),
            "71656c2d636f72652f70616972696e672f69642f763100000009696e69746961746f72000000036c61620000000800000000000000"
            "03000000080000000003750280000000208a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c000000"
            "208139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394");

  auto start = initiator_start_seeded(ctx, "123456", kat_seed());
  ASSERT_TRUE(start);
  // A message is 33 bytes, led by a side byte: 0x41 ('A') from the initiator, 0x42 ('B') in the
  // responder's reply.
  EXPECT_EQ(crypto::hex::lower(start->message_a), "41f73443dfadb30bbc31cfb08764d7da94bcf03bd4aa5fa98859eac1644e9c6b57");

  auto resp = responder_respond(ctx, "123456", start->message_a, counting_source());
  ASSERT_TRUE(resp);
  EXPECT_EQ(crypto::hex::lower(resp->message_b), "42304f5bdacdc252b2b0f95a21a3aa73080dcc32e5041cc5431e1e37123b82288d");
  EXPECT_EQ(crypto::hex::lower(resp->key), "65434a5575eb75dbbdc49183658e3875483cd01b77612eab964eed79bf46a04a");
  EXPECT_EQ(crypto::hex::lower(resp->tag), "8e029915bce029775f181f63813404c45f6b57ea16266a594938b1f599b253e5");

  // Finishing takes the state by move and checks the responder's tag before giving out the key.
  // Equal keys on both sides are then checked directly.
  auto done = initiator_finish(std::move(start->first), resp->message_b, resp->tag);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->key, resp->key);
  EXPECT_EQ(done->responder_key, ctx.responder_key);
  EXPECT_EQ(crypto::hex::lower(done->joiner_tag), "e156effcdee8785d22907219dd9c19107bb4e1ee6828cd897f4e1af45b02417b");
  // The last leg: the responder learns from the joiner's tag that the initiator holds the same
  // key, and returns the initiator's key from its own context.
  auto verified = responder_verify_confirm(*resp, done->joiner_tag);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->initiator_key, ctx.initiator_key);
}

TEST(SpakeTest, ScalarSourceStreamsHashBlocks) {
  auto src = initiator_scalar_source(kat_seed());
  std::array<std::uint8_t, 40> first{};
  src(first);
  auto again = initiator_scalar_source(kat_seed());
  std::array<std::uint8_t, 20> a{}, b{};
  again(a);
  again(b);  // the stream goes on across calls and across block 0's end
  // One 40-byte read must equal two 20-byte reads from a second source with the same seed. A
  // source that restarted on each call would pass for a and fail for b.
  EXPECT_TRUE(std::equal(a.begin(), a.end(), first.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), first.begin() + 20));
}

// The member answer and the admin answer are each finished with their own state.
TEST(SpakeTest, TwoStatesAnswerMemberAndAdminIndependently) {
  auto ctx = kat_context();
  auto start = initiator_start(ctx, "111111");
  ASSERT_TRUE(start);
  // A single message goes out to both responders, so both states must have been made for that same
  // message.
  EXPECT_EQ(std::vector<std::uint8_t>(start->first.spake.message().begin(), start->first.spake.message().end()),
            std::vector<std::uint8_t>(start->second.spake.message().begin(), start->second.spake.message().end()));
  auto member = responder_respond(ctx, "999999", start->message_a);
  auto admin = responder_respond(ctx, "111111", start->message_a);
  ASSERT_TRUE(member && admin);
  // The member used another code, so this fails and uses up the first state; the second is
  // untouched and can still finish with the admin's answer.
  auto first = initiator_finish(std::move(start->first), member->message_b, member->tag);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, SpakeError::Kind::ConfirmationFailed);
  auto second = initiator_finish(std::move(start->second), admin->message_b, admin->tag);
  ASSERT_TRUE(second);
  EXPECT_TRUE(responder_verify_confirm(*admin, second->joiner_tag));
  // The joiner's tag comes from the key shared with the admin, so the member, holding another key,
  // cannot accept it.
  EXPECT_FALSE(responder_verify_confirm(*member, second->joiner_tag));
}

TEST(SpakeTest, AnyContextDifferenceFailsConfirmation) {
  std::vector<std::pair<std::string, std::function<void(PairingContext&)>>> changes = {
      {"subnet", [](PairingContext& c) { c.subnet = "lac"; }},
      {"epoch", [](PairingContext& c) { c.epoch += 1; }},
      {"step", [](PairingContext& c) { c.step -= 1; }},
      {"initiator key", [](PairingContext& c) { c.initiator_key = key_of(9); }},
      {"responder key", [](PairingContext& c) { c.responder_key = key_of(9); }},
  };
  // Each case alters one field on the responder's side alone, for example epoch 3 to 4 or step
  // 58000000 to 57999999. The code is the same on both sides, so the context is the sole cause of
  // failure.
  for (auto& [name, change] : changes) {
    auto joiner = kat_context();
    auto responder = kat_context();
    change(responder);
    auto start = initiator_start(joiner, "246810");
    ASSERT_TRUE(start);
    auto resp = responder_respond(responder, "246810", start->message_a);
    // Responding still succeeds, as the responder cannot see the difference in the joiner's
    // message.
    ASSERT_TRUE(resp) << name;
    auto done = initiator_finish(std::move(start->first), resp->message_b, resp->tag);
    ASSERT_FALSE(done) << name;
    EXPECT_EQ(done.error().display(), "key confirmation failed \u2014 pairing aborted") << name;
    // Nor would the responder take a joiner tag made under the joiner's context.
    auto forged = confirmation_tag(resp->key, joiner, Role::Initiator, resp->message_a, resp->message_b);
    EXPECT_FALSE(responder_verify_confirm(*resp, forged)) << name;
  }
}

TEST(SpakeTest, WrongCodeIsAConfirmationFailureNotAHandshakeOne) {
  auto ctx = kat_context();
  auto start = initiator_start(ctx, "123456");
  auto resp = responder_respond(ctx, "123457", start->message_a);
  // The responder cannot tell a wrong code from the message, so it answers normally and the
  // mismatch appears when the initiator checks the tag.
  ASSERT_TRUE(resp);
  auto done = initiator_finish(std::move(start->first), resp->message_b, resp->tag);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, SpakeError::Kind::ConfirmationFailed);
}

// A code pasted with white space around it is the code.
TEST(SpakeTest, JoinerCodeIsTrimmed) {
  auto ctx = kat_context();
  for (std::string typed : {" 123456", "123456\n", "\t123456 \r\n"}) {
    // Just the initiator gets the padded text. The responder has the bare code, so the exchange
    // succeeds only if the padding is stripped before the code is used.
    auto start = initiator_start(ctx, typed);
    auto resp = responder_respond(ctx, "123456", start->message_a);
    ASSERT_TRUE(resp);
    EXPECT_TRUE(initiator_finish(std::move(start->first), resp->message_b, resp->tag)) << "'" << typed << "'";
  }
}

TEST(SpakeTest, TagsOfTheWrongLengthOrWrongSideAreRefused) {
  auto ctx = kat_context();
  auto start = initiator_start(ctx, "123456");
  auto resp = responder_respond(ctx, "123456", start->message_a);
  ASSERT_TRUE(resp);
  std::vector<std::uint8_t> short_tag(resp->tag.begin(), resp->tag.end() - 1);
  // Finishing consumes a state, so the first two tries work on copies and the last one moves the
  // original.
  auto cut = initiator_finish(InitiatorState(start->first), resp->message_b, short_tag);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, SpakeError::Kind::ConfirmationFailed);
  std::vector<std::uint8_t> long_tag(resp->tag.begin(), resp->tag.end());
  // The first 32 bytes are still the right tag; a comparison that stopped there would accept it.
  long_tag.push_back(0);
  EXPECT_FALSE(initiator_finish(InitiatorState(start->first), resp->message_b, long_tag));
  EXPECT_FALSE(responder_verify_confirm(*resp, short_tag));

  auto as_a = resp->message_b;
  // A reply marked as coming from the initiator's own side is refused as a handshake error, even
  // though the tag passed with it is the right one.
  as_a[0] = 'A';
  auto wrong = initiator_finish(std::move(start->first), as_a, resp->tag);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "SPAKE2 handshake failed: wrong side byte");

  auto bad_a = start->message_a;
  // One byte short of 33, hence the 32 in the error text.
  bad_a.pop_back();
  auto r = responder_respond(ctx, "123456", bad_a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "SPAKE2 handshake failed: bad message length 32");
}

}  // namespace
}  // namespace qel::net::pairing
