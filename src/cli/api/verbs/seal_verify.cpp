// `qel api seal verify`: content on standard input checked against a seal.
#include "cli/api/api_state.hpp"
#include "cli/api/verbs/api_verbs.hpp"
#include "cli/api/verbs/seal_render.hpp"
#include "cli/core/output.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/trust/enrollments.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SealVerify>& verb_form(std::type_identity<SealVerify>) {
  static const auto f = argparse::form<SealVerify>(
      argparse::cmd("verify")
          .about("Verify content against a seal: the content arrives on **stdin**, its hash is recomputed over the "
                 "bytes received less the white space around them (the sealed send seals its body trimmed the same "
                 "way), and the verdict is BOUND or NOT-BOUND with the record's fields. Exit 0 only when BOUND. "
                 "With no content on stdin this refuses and points at `describe`"),
      {Arg::pos("token", 1, &SealVerify::token).required().help("The seal token to verify against")});
  return f;
}

namespace api {

namespace {

// Byte-wise trim for content that is not valid UTF-8. For "  ab\n" b is 2 and e is 3, giving the
// two bytes "ab". Input of white space alone returns early, as substr with npos would throw.
std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = "\t\n\f\r ";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

CommandOutput not_bound(const std::string& token, const std::string& why, const store::SealRecord& r) {
  return {"SEAL_NOT_BOUND:" + token + ": " + why + "\n" + render_record(r, RenderMode::Verify, describe_node_labels()), 1, {}};
}

}  // namespace

// Checks run from cheap to specific: content present, token known, hash equal, then the signature
// for a fido2 record. A NOT_BOUND verdict carries the record's fields in the first output field; a
// refusal, where no verdict is reached, uses the third. Both exit with 1.
CommandOutput seal_verify_output(const std::string& token, const std::string& content) {
  auto seals = store::seal::load_store();
  auto enrollments = store::enroll::load();
  // This comes before the token check, so empty input gives the no-content refusal even for a
  // malformed token. White space alone is not empty and goes on to be hashed.
  if (content.empty())
    return {{}, 1,
            "SEAL_VERIFY_NO_CONTENT: seal verify takes the content on stdin; to read the record without content, use: "
            "qel api seal describe " + token};
  if (auto refusal = token_refusal(seals, token)) return *refusal;
  const store::SealRecord& r = *seals.find(token);
  const std::string presented = store::seal::content_hash(content);
  if (presented != r.content_hash) {
    // The bytes are tried as received first and trimmed only on a mismatch. A seal over "ab"
    // therefore also matches "ab\n", while a seal whose hash covers the outer white space matches
    // on the first try. The message below quotes the untrimmed hash.
    std::string_view trimmed = proto::text::is_valid_utf8(content) ? proto::text::trim(content) : trim_ascii(content);
    if (store::seal::content_hash(trimmed) != r.content_hash)
      return not_bound(token, "sealed content_hash " + r.content_hash + ", presented " + presented, r);
  }
  // For a record of another kind the content hash alone decides, and control goes straight to
  // SEAL_BOUND.
  if (r.ceremony_kind == store::seal::kFido2) {
    if (!r.signature_hex) return not_bound(token, "a fido2 record with no signature cannot be verified", r);
    auto addr = r.minter_address();
    // The enrollment is looked up by node and subnet together, so both parts must be there before
    // they are dereferenced.
    if (!addr || !addr->subnet || !addr->node)
      return {{}, 1,
              "SEAL_VERIFY_NO_ENROLLMENT:" + token +
                  ": the record's minter does not parse to a (node, subnet) pair to look the enrollment up under"};
    auto* e = store::enroll::find(enrollments, *addr->node, *addr->subnet);
    if (!e)
      return {{}, 1,
              "SEAL_VERIFY_NO_ENROLLMENT:" + token + ": no enrollment record for node " + *addr->node + " x subnet '" +
                  *addr->subnet +
                  "' on this node's replicated store — the signature has no enrolled pubkey to verify against"};
    // The payload is rebuilt from the record's own hash, minter and mint time. The presented
    // content needs no part in it, as the step above has already tied it to that hash.
    auto payload = store::seal::fido2_signing_payload(r.content_hash, r.minter, r.minted_at);
    if (auto v = store::enroll::verify_signature(e->backend_kind, e->pubkey_hex, payload, *r.signature_hex); !v) {
      // A missing verifier means the signature was not judged, so this is a refusal and not a
      // NOT_BOUND verdict.
      if (v.error().kind == store::VerifyError::Kind::NoVerifier)
        return {{}, 1,
                "SEAL_VERIFY_UNKNOWN_BACKEND:" + token + ": no verifier for backend kind '" + e->backend_kind +
                    "' — a newer qel knows this backend"};
      return not_bound(token, "the fido2 signature does not verify (" + store::enroll::fmt_verify_error(v.error()) + ")",
                       r);
    }
  }
  return {"SEAL_BOUND:" + token + "\n" + render_record(r, RenderMode::Verify, describe_node_labels()), 0, {}};
}

// A failed read is reported apart from empty input, and ends before the stores are loaded.
int seal_verify(const std::string& token) {
  auto content = read_stdin_checked();
  if (!content) {
    proto::oneline::emit("SEAL_VERIFY_STDIN:" + content.error());
    return 1;
  }
  return seal::print_output(seal_verify_output(token, *content));
}

}  // namespace api

int verb_run(const SealVerify& r, const api::ApiInvocation&) { return api::seal_verify(r.token); }

}  // namespace qel::cli
