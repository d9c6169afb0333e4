// The records of an attach stream between the attach client and the serving brain:
// one `AttachRecord` per line of newline-delimited JSON, a union tagged by `kind`
// whose variant fields stand beside the tag.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_session.hpp"

namespace qel::wire::msg {

namespace json = proto::json;

// The attach client's description of itself.
struct AttachClientIdentity {
  std::string version;   // major.minor.patch
  std::string platform;  // the attach client writes its own platform name
  static const json::RecordDef<AttachClientIdentity>& json_def();
  bool operator==(const AttachClientIdentity&) const = default;
};

// Clients of the listed platforms and intents whose version is below the minimum are
// told the reason.
struct AttachClientPolicy {
  std::string minimum_version;
  std::vector<std::string> platforms;
  std::vector<AttachIntent> roles;
  std::string reason;
  static const json::RecordDef<AttachClientPolicy>& json_def();
  bool operator==(const AttachClientPolicy&) const = default;
};

namespace attach {

struct Request {
  static constexpr std::string_view tag = "request";
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  AttachIntent intent = AttachIntent::Control;
  std::optional<std::string> endpoint_id;  // non-empty: attach to that endpoint's session
  std::uint64_t gen = 0;                   // the client's wall clock in ms when built
  std::optional<std::string> code;         // bring-up ticket
  bool seal_ceremony = false;              // the client can show a seal ceremony
  std::optional<AttachClientIdentity> client;
  static const json::RecordDef<Request>& record_def();
  bool operator==(const Request&) const = default;
};

struct Output {
  static constexpr std::string_view tag = "output";
  std::uint64_t seq = 0;
  B64 data_b64;
  static const json::RecordDef<Output>& record_def();
  bool operator==(const Output&) const = default;
};

struct Input {
  static constexpr std::string_view tag = "input";
  B64 data_b64;
  std::uint64_t op_id = 0;
  static const json::RecordDef<Input>& record_def();
  bool operator==(const Input&) const = default;
};

struct Resize {
  static constexpr std::string_view tag = "resize";
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  static const json::RecordDef<Resize>& record_def();
  bool operator==(const Resize&) const = default;
};

struct Size {
  static constexpr std::string_view tag = "size";
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  static const json::RecordDef<Size>& record_def();
  bool operator==(const Size&) const = default;
};

struct Exit {
  static constexpr std::string_view tag = "exit";
  std::optional<std::int32_t> code;  // always written, null when unknown
  static const json::RecordDef<Exit>& record_def();
  bool operator==(const Exit&) const = default;
};

struct Notice {
  static constexpr std::string_view tag = "notice";
  std::string text;
  // The serving node's access rules refused the stream; a client that does not know the
  // field shows the text as any other notice.
  bool refused = false;
  static const json::RecordDef<Notice>& record_def();
  bool operator==(const Notice&) const = default;
};

struct ClientPolicy {
  static constexpr std::string_view tag = "client_policy";
  std::vector<AttachClientPolicy> policies;  // those the client is below; may be empty
  static const json::RecordDef<ClientPolicy>& record_def();
  bool operator==(const ClientPolicy&) const = default;
};

struct Displaced {
  static constexpr std::string_view tag = "displaced";
  std::string by;
  static const json::RecordDef<Displaced>& record_def();
  bool operator==(const Displaced&) const = default;
};

struct SealCeremony {
  static constexpr std::string_view tag = "seal_ceremony";
  std::uint64_t ceremony_id = 0;
  B64 content_b64;
  std::string subnet;
  std::optional<std::string> destination;
  std::optional<B64> payload_to_sign_b64;
  std::optional<std::string> fido2_node;
  bool offer_enroll = false;
  static const json::RecordDef<SealCeremony>& record_def();
  bool operator==(const SealCeremony&) const = default;
};

struct SealCeremonyCode {
  static constexpr std::string_view tag = "seal_ceremony_code";
  std::uint64_t ceremony_id = 0;
  std::optional<std::string> code;
  std::optional<std::string> signature_hex;
  std::optional<std::string> enroll_pubkey_hex;
  std::optional<std::string> enroll_backend_kind;
  static const json::RecordDef<SealCeremonyCode>& record_def();
  bool operator==(const SealCeremonyCode&) const = default;
};

struct SealCeremonyResult {
  static constexpr std::string_view tag = "seal_ceremony_result";
  std::uint64_t ceremony_id = 0;
  std::string outcome;  // "admitted", "refused", "cancelled" or "throttled"
  std::string detail;
  static const json::RecordDef<SealCeremonyResult>& record_def();
  bool operator==(const SealCeremonyResult&) const = default;
};

}  // namespace attach

struct AttachRecord {
  using Variant = std::variant<attach::Request, attach::Output, attach::Input, attach::Resize,
                               attach::Size, attach::Exit, attach::Notice, attach::ClientPolicy,
                               attach::Displaced, attach::SealCeremony, attach::SealCeremonyCode,
                               attach::SealCeremonyResult>;
  Variant v;

  std::string_view kind() const;
  bool operator==(const AttachRecord&) const = default;
};

// The record as compact JSON, without the line feed; cannot fail.
std::string write_attach_record(const AttachRecord& rec);

// Reads one record from one line of JSON text: faults met while the line is parsed
// and its tag found carry " at line L column C"; faults in the variant's fields do
// not.
qel::Result<AttachRecord, json::Error> read_attach_record(std::string_view line);

// Reads one record from a JSON value already parsed (no positions).
qel::Result<AttachRecord, json::Error> attach_record_from_value(const json::JsonValue& v);

}  // namespace qel::wire::msg

namespace qel::wire::version {

// The policies a hosting node holds attach clients to.
std::vector<msg::AttachClientPolicy> attach_client_policies();

// Whether a client (its identity and the intent of its request) is below a policy:
// its platform is listed, its intent is listed (take counts as control), the reason
// is not blank, both versions read as major.minor.patch and its version is lower.
bool client_below_minimum(const msg::AttachClientIdentity& client, msg::AttachIntent intent,
                          const msg::AttachClientPolicy& policy);

// Reads "major.minor.patch": three non-empty runs of ASCII digits that fit u64.
std::optional<std::array<std::uint64_t, 3>> parse_triple(std::string_view v);

}  // namespace qel::wire::version
