/*
 * Defines how the seal ceremony and process supervision records map to JSON, and builds the text
 * an enrollment ceremony shows. Each json_def fills its field table on first use and hands out
 * that same table afterwards; the codec lines at the end name the same thirteen records. A field
 * with no read option must be present, while R::Defaulted and R::OptionalDefaultNone let its key
 * be missing. The write options decide whether an absent or default value leaves its key out. Key
 * names are what the peer sees, so renaming one changes the protocol even though the code still
 * compiles.
 */
#include "wire/local/msg_seal.hpp"

#include "crypto/hashing.hpp"
#include "wire/codec/codec_util_impl.hpp"

namespace qel::wire::msg {

using json::field;
using R = json::Read;
using W = json::Write;

// All four keys are required: a request that lacks one fails to decode instead of going on with an
// empty value.
const json::RecordDef<SealEnrollReq>& SealEnrollReq::json_def() {
  using T = SealEnrollReq;
  // A function-local static is initialized once, even when several threads make the first call
  // together, so the returned reference can be kept and shared.
  static const json::RecordDef<T> d{"SealEnrollReq",
                                    {field("endpoint", &T::endpoint), field("subnet", &T::subnet),
                                     field("pubkey_hex", &T::pubkey_hex),
                                     field("backend_kind", &T::backend_kind)}};
  return d;
}

const json::RecordDef<SealCeremonyReq>& SealCeremonyReq::json_def() {
  using T = SealCeremonyReq;
  // With no destination the key is left out, and a missing key reads back as none, so the optional
  // survives a round trip.
  static const json::RecordDef<T> d{
      "SealCeremonyReq",
      {field("endpoint", &T::endpoint), field("subnet", &T::subnet), field("content_b64", &T::content_b64),
       field("destination", &T::destination, R::OptionalDefaultNone, W::SkipNone)}};
  return d;
}

const json::RecordDef<SealCeremonyOpenEvent>& SealCeremonyOpenEvent::json_def() {
  using T = SealCeremonyOpenEvent;
  // The first four keys always stand in the event; the others appear only when they carry
  // something. An offer_enroll of false leaves no key, and a missing key reads as false.
  static const json::RecordDef<T> d{
      "SealCeremonyOpenEvent",
      {
          field("session_id", &T::session_id),
          field("ceremony_id", &T::ceremony_id),
          field("content_b64", &T::content_b64),
          field("subnet", &T::subnet),
          field("destination", &T::destination, R::OptionalDefaultNone, W::SkipNone),
          field("payload_to_sign_b64", &T::payload_to_sign_b64, R::OptionalDefaultNone, W::SkipNone),
          field("fido2_node", &T::fido2_node, R::OptionalDefaultNone, W::SkipNone),
          field("offer_enroll", &T::offer_enroll, R::Defaulted, W::SkipDefault),
      }};
  return d;
}

const json::RecordDef<SealCeremonyCodeReq>& SealCeremonyCodeReq::json_def() {
  using T = SealCeremonyCodeReq;
  // Only the parts that the answer has are written. A cancel of ceremony 7 is therefore just
  // ceremony_id 7, and a code answer adds the code key to it.
  static const json::RecordDef<T> d{
      "SealCeremonyCodeReq",
      {
          field("ceremony_id", &T::ceremony_id),
          field("code", &T::code, R::OptionalDefaultNone, W::SkipNone),
          field("signature_hex", &T::signature_hex, R::OptionalDefaultNone, W::SkipNone),
          field("enroll_pubkey_hex", &T::enroll_pubkey_hex, R::OptionalDefaultNone, W::SkipNone),
          field("enroll_backend_kind", &T::enroll_backend_kind, R::OptionalDefaultNone, W::SkipNone),
      }};
  return d;
}

const json::RecordDef<SealCeremonyResultEvent>& SealCeremonyResultEvent::json_def() {
  using T = SealCeremonyResultEvent;
  // An empty detail is still written, but a sender may leave it out; outcome has no fallback and
  // must be there.
  static const json::RecordDef<T> d{"SealCeremonyResultEvent",
                                    {field("session_id", &T::session_id), field("ceremony_id", &T::ceremony_id),
                                     field("outcome", &T::outcome), field("detail", &T::detail, R::Defaulted)}};
  return d;
}

const json::RecordDef<SealCeremonyReply>& SealCeremonyReply::json_def() {
  using T = SealCeremonyReply;
  // The token key appears only when there is a token, while detail is written even when empty.
  static const json::RecordDef<T> d{"SealCeremonyReply",
                                    {field("outcome", &T::outcome), field("detail", &T::detail, R::Defaulted),
                                     field("token", &T::token, R::OptionalDefaultNone, W::SkipNone)}};
  return d;
}

// Gives six lines with no line feed after the last. The subnet stands twice, once as a labelled
// value and once in the closing line that says whose code admits the enrollment.
std::string enrollment_statement(std::string_view node_short_id, std::string_view subnet,
                                 std::string_view backend_kind, std::string_view pubkey_hex) {
  // The digest covers the hex text as passed, not the decoded key bytes. The same key in upper and
  // lower case gives two digests, so anyone comparing them must hash the same spelling.
  const std::string sha = crypto::hashing::sha256_hex(pubkey_hex);
  // The dash is one character but three bytes in UTF-8, so s.size() is larger than the number of
  // characters shown.
  std::string s =
      "ENROLL AUTHENTICATOR — not a seal: admitting this ceremony enrolls a platform-authenticator "
      "public key into subnet security material.";
  s += "\nnode: ";
  s += node_short_id;
  s += "\nsubnet: ";
  s += subnet;
  s += "\nbackend: ";
  s += backend_kind;
  s += "\npubkey-sha256: ";
  s += sha;
  s += "\nA member-or-admin code of '";
  s += subnet;
  s += "' admits this enrollment; Esc cancels.";
  return s;
}

const json::RecordDef<BrokerImageReply>& BrokerImageReply::json_def() {
  using T = BrokerImageReply;
  // The pids have a read option but no write option, which is what makes an absent pid go out as
  // null instead of vanishing.
  static const json::RecordDef<T> d{"BrokerImageReply",
                                    {field("version", &T::version, R::Defaulted),
                                     field("supervisor_pid", &T::supervisor_pid, R::OptionalDefaultNone),
                                     field("broker_pid", &T::broker_pid, R::OptionalDefaultNone)}};
  return d;
}

const json::RecordDef<CoordinatorImageReply>& CoordinatorImageReply::json_def() {
  static const json::RecordDef<CoordinatorImageReply> d{
      "CoordinatorImageReply", {field("version", &CoordinatorImageReply::version, R::OptionalDefaultNone)}};
  return d;
}

const json::RecordDef<CoordinatorImageAnnounce>& CoordinatorImageAnnounce::json_def() {
  using T = CoordinatorImageAnnounce;
  // Both keys may be missing: the record then holds an empty version and generation 0, and
  // decoding still succeeds.
  static const json::RecordDef<T> d{
      "CoordinatorImageAnnounce",
      {field("version", &T::version, R::Defaulted), field("generation", &T::generation, R::Defaulted)}};
  return d;
}

const json::RecordDef<CoordinatorImageAnnounceReply>& CoordinatorImageAnnounceReply::json_def() {
  // A reply without the key reads as not accepted, so acceptance has to be stated.
  static const json::RecordDef<CoordinatorImageAnnounceReply> d{
      "CoordinatorImageAnnounceReply",
      {field("accepted", &CoordinatorImageAnnounceReply::accepted, R::Defaulted)}};
  return d;
}

const json::RecordDef<BrainRestarted>& BrainRestarted::json_def() {
  // A missing key reads as not honored.
  static const json::RecordDef<BrainRestarted> d{"BrainRestarted",
                                                 {field("honored", &BrainRestarted::honored, R::Defaulted)}};
  return d;
}

const json::RecordDef<StallEvictsReply>& StallEvictsReply::json_def() {
  using T = StallEvictsReply;
  // Missing keys read as 0, the same as a reply that reports no evictions.
  static const json::RecordDef<T> d{
      "StallEvictsReply",
      {field("count", &T::count, R::Defaulted), field("last_ms", &T::last_ms, R::Defaulted)}};
  return d;
}

const json::RecordDef<AdapterApplyReq>& AdapterApplyReq::json_def() {
  using T = AdapterApplyReq;
  // No field has a fallback, since an apply with an unnamed adapter or directory would have no
  // meaning.
  static const json::RecordDef<T> d{"AdapterApplyReq",
                                    {field("adapter", &T::adapter), field("staging_dir", &T::staging_dir),
                                     field("install_dir", &T::install_dir)}};
  return d;
}

}  // namespace qel::wire::msg

// A new record needs a line here as well as its json_def. The lines stand outside the namespace,
// hence the full names.
QEL_WIRE_CODEC(qel::wire::msg::SealEnrollReq);
QEL_WIRE_CODEC(qel::wire::msg::SealCeremonyReq);
QEL_WIRE_CODEC(qel::wire::msg::SealCeremonyOpenEvent);
QEL_WIRE_CODEC(qel::wire::msg::SealCeremonyCodeReq);
QEL_WIRE_CODEC(qel::wire::msg::SealCeremonyResultEvent);
QEL_WIRE_CODEC(qel::wire::msg::SealCeremonyReply);
QEL_WIRE_CODEC(qel::wire::msg::BrokerImageReply);
QEL_WIRE_CODEC(qel::wire::msg::CoordinatorImageReply);
QEL_WIRE_CODEC(qel::wire::msg::CoordinatorImageAnnounce);
QEL_WIRE_CODEC(qel::wire::msg::CoordinatorImageAnnounceReply);
QEL_WIRE_CODEC(qel::wire::msg::BrainRestarted);
QEL_WIRE_CODEC(qel::wire::msg::StallEvictsReply);
QEL_WIRE_CODEC(qel::wire::msg::AdapterApplyReq);
