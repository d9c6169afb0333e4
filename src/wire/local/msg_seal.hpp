// Broker pipe records of seal ceremonies (an operator admits a sealed directive or
// an authenticator enrollment at an attached terminal) and of the supervision of
// the daemon's own processes (images, brain restart, stall count, adapter apply).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/envelope.hpp"

namespace qel::wire::msg {

namespace json = proto::json;

// Asks for an authenticator key to be enrolled in a subnet. The record itself checks neither the
// hex nor the backend name.
struct SealEnrollReq {
  // The kind is a static constant and not one of the fields in json_def, so it is no part of the
  // record's own keys or of its equality.
  static constexpr std::string_view kind = "seal-enroll";
  std::string endpoint;
  std::string subnet;
  std::string pubkey_hex;
  std::string backend_kind;  // "hello-kcm-rs256" for the platform authenticator
  static const json::RecordDef<SealEnrollReq>& json_def();
  // Compares member by member. In records with optionals, none and a present but empty string are
  // therefore different.
  bool operator==(const SealEnrollReq&) const = default;
};

// Asks for a statement to be sealed; an enrollment has its own request and is not sent this way.
struct SealCeremonyReq {
  static constexpr std::string_view kind = "seal-ceremony";
  std::string endpoint;
  std::string subnet;
  B64 content_b64;  // UTF-8 statement of 1 to 500 characters
  // None when no destination was named, which is not the same as an empty one.
  std::optional<std::string> destination;
  static const json::RecordDef<SealCeremonyReq>& json_def();
  bool operator==(const SealCeremonyReq&) const = default;
};

// Tells the attached terminal what it is to show and which ways of answering it has.
struct SealCeremonyOpenEvent {
  static constexpr std::string_view kind = "seal-ceremony-open";
  std::uint64_t session_id = 0;
  // Ties the exchange together: SealCeremonyCodeReq sends back this number alone, without the
  // session, and SealCeremonyResultEvent repeats it.
  std::uint64_t ceremony_id = 0;
  B64 content_b64;
  std::string subnet;
  std::optional<std::string> destination;
  // Present only when there is something to sign; without it the key is left out altogether.
  std::optional<B64> payload_to_sign_b64;
  std::optional<std::string> fido2_node;
  // False is not written, so an event that makes no such offer looks the same as one from a sender
  // without the field.
  bool offer_enroll = false;
  static const json::RecordDef<SealCeremonyOpenEvent>& json_def();
  bool operator==(const SealCeremonyOpenEvent&) const = default;
};

// A signature, else a code, else the operator's cancel.
struct SealCeremonyCodeReq {
  // With code and signature_hex both none the record means cancel. A sender that fails to fill in
  // its answer thus cancels instead of raising a decoding error.
  static constexpr std::string_view kind = "seal-ceremony-code";
  std::uint64_t ceremony_id = 0;
  std::optional<std::string> code;
  std::optional<std::string> signature_hex;
  // These two travel beside the answer and do not count as one: a record that has them but neither
  // code nor signature is still a cancel.
  std::optional<std::string> enroll_pubkey_hex;
  std::optional<std::string> enroll_backend_kind;
  static const json::RecordDef<SealCeremonyCodeReq>& json_def();
  bool operator==(const SealCeremonyCodeReq&) const = default;
};

// Ends what SealCeremonyOpenEvent began and carries the same two numbers, so the terminal can
// match it to the open prompt.
struct SealCeremonyResultEvent {
  static constexpr std::string_view kind = "seal-ceremony-result";
  std::uint64_t session_id = 0;
  std::uint64_t ceremony_id = 0;
  // Plain text instead of an enum: an outcome word unknown to the reader still decodes, and the
  // reader must handle it.
  std::string outcome;
  std::string detail;
  static const json::RecordDef<SealCeremonyResultEvent>& json_def();
  bool operator==(const SealCeremonyResultEvent&) const = default;
};

// Has the outcome and detail of the result event but no session or ceremony number.
struct SealCeremonyReply {
  static constexpr std::string_view kind = "seal-ceremony-reply";
  std::string outcome;
  std::string detail;
  std::optional<std::string> token;
  static const json::RecordDef<SealCeremonyReply>& json_def();
  bool operator==(const SealCeremonyReply&) const = default;
};

// Outcome words of the ceremony records.
inline constexpr std::string_view seal_admitted = "admitted";
// Compared as exact text, so sender and reader should both use these constants; a misspelled
// literal would compile and never match.
inline constexpr std::string_view seal_refused = "refused";
inline constexpr std::string_view seal_cancelled = "cancelled";
inline constexpr std::string_view seal_throttled = "throttled";

// The statement an enrollment ceremony shows, its lines joined by line feeds.
std::string enrollment_statement(std::string_view node_short_id, std::string_view subnet,
                                 std::string_view backend_kind, std::string_view pubkey_hex);

// Both pid keys are written, as null when absent.
struct BrokerImageReply {
  static constexpr std::string_view kind = "broker-image-reply";
  std::string version;
  // Optional, so that an unknown pid is null and cannot be mistaken for process 0.
  std::optional<std::uint32_t> supervisor_pid;
  std::optional<std::uint32_t> broker_pid;
  static const json::RecordDef<BrokerImageReply>& json_def();
  bool operator==(const BrokerImageReply&) const = default;
};

// Adds no fields: the kind is the whole request.
struct BrokerImageReq : Bare {
  static constexpr std::string_view kind = "broker-image";
};

// `version` always written, null when absent.
struct CoordinatorImageReply {
  static constexpr std::string_view kind = "coordinator-image-reply";
  std::optional<std::string> version;
  static const json::RecordDef<CoordinatorImageReply>& json_def();
  bool operator==(const CoordinatorImageReply&) const = default;
};

struct CoordinatorImageReq : Bare {
  static constexpr std::string_view kind = "coordinator-image";
};

// Sent with both values and answered by CoordinatorImageAnnounceReply.
struct CoordinatorImageAnnounce {
  static constexpr std::string_view kind = "coordinator-image-announce";
  std::string version;
  // 0 is also what a missing key gives, so a reader cannot tell the two apart.
  std::uint64_t generation = 0;
  static const json::RecordDef<CoordinatorImageAnnounce>& json_def();
  bool operator==(const CoordinatorImageAnnounce&) const = default;
};

struct CoordinatorImageAnnounceReply {
  static constexpr std::string_view kind = "coordinator-image-announce-reply";
  bool accepted = false;
  static const json::RecordDef<CoordinatorImageAnnounceReply>& json_def();
  bool operator==(const CoordinatorImageAnnounceReply&) const = default;
};

struct BrainRestarted {
  static constexpr std::string_view kind = "brain-restarted";
  // False until set, so a default-built reply claims nothing.
  bool honored = false;
  static const json::RecordDef<BrainRestarted>& json_def();
  bool operator==(const BrainRestarted&) const = default;
};

struct BrainRestartReq : Bare {
  static constexpr std::string_view kind = "brain-restart";
};

// Both numbers start at 0; last_ms has meaning only when it is not 0.
struct StallEvictsReply {
  static constexpr std::string_view kind = "stall-evicts-reply";
  std::uint64_t count = 0;
  std::uint64_t last_ms = 0;  // ms since the Unix epoch; 0 when none
  static const json::RecordDef<StallEvictsReply>& json_def();
  bool operator==(const StallEvictsReply&) const = default;
};

struct StallEvictsReq : Bare {
  static constexpr std::string_view kind = "stall-evicts";
};

// Names an adapter and two directories, one staged and one installed. They are plain strings, kept
// exactly as received.
struct AdapterApplyReq {
  static constexpr std::string_view kind = "adapter-apply";
  std::string adapter;
  std::string staging_dir;
  std::string install_dir;
  static const json::RecordDef<AdapterApplyReq>& json_def();
  bool operator==(const AdapterApplyReq&) const = default;
};

}  // namespace qel::wire::msg
