// Broker pipe records of session hosting: spawning, input, resize, attach
// (subscribe), session listing, teardown, engine-room bring-up and endpoint input,
// with the replies and the events that the broker pushes to attached clients.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/codec/codec_util.hpp"
#include "wire/local/envelope.hpp"
#include "wire/local/minter.hpp"

namespace qel::wire::msg {

namespace json = proto::json;

// What an attaching client wants.
enum class AttachIntent : std::uint8_t { Viewer, Control, Take };
const json::EnumDef<AttachIntent>& enum_def(AttachIntent);
// The intent's name as the wire and the logs spell it.
std::string_view intent_text(AttachIntent i);
// Whether the intent asks to drive the session rather than only watch it.
constexpr bool controls(AttachIntent i) { return i != AttachIntent::Viewer; }

struct KillReq {
  static constexpr std::string_view kind = "kill";
  std::uint64_t session_id = 0;
  static const json::RecordDef<KillReq>& json_def();
  bool operator==(const KillReq&) const = default;
};

struct SpawnReq {
  static constexpr std::string_view kind = "spawn";
  std::string program;
  std::vector<std::string> args{};
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string endpoint{};
  std::optional<std::string> cwd{};
  std::map<std::string, std::string> env{};
  std::optional<std::vector<std::string>> translation_binary{};
  std::string adapter{};
  std::optional<std::string> install_dir{};
  static const json::RecordDef<SpawnReq>& json_def();
  bool operator==(const SpawnReq&) const = default;
};

// The same request when an endpoint's live session must not be reused.
struct SpawnFreshReq : SpawnReq {
  static constexpr std::string_view kind = "spawn-fresh";
  using payload_record = SpawnReq;
};

struct Spawned {
  static constexpr std::string_view kind = "spawned";
  std::uint64_t session_id = 0;
  std::optional<std::uint32_t> pid;  // written as null when unknown
  static const json::RecordDef<Spawned>& json_def();
  bool operator==(const Spawned&) const = default;
};

struct SpawnConflict {
  static constexpr std::string_view kind = "spawn-conflict";
  std::string endpoint;
  std::uint64_t session_id = 0;
  static const json::RecordDef<SpawnConflict>& json_def();
  bool operator==(const SpawnConflict&) const = default;
};

struct InputReq {
  static constexpr std::string_view kind = "input";
  std::uint64_t session_id = 0;
  B64 data_b64;
  std::optional<std::uint64_t> op_id;
  std::optional<Minter> minter;  // none counts as legacy
  bool ack = true;
  static const json::RecordDef<InputReq>& json_def();
  bool operator==(const InputReq&) const = default;
};

struct AppliedEvent {
  static constexpr std::string_view kind = "applied";
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
  static const json::RecordDef<AppliedEvent>& json_def();
  bool operator==(const AppliedEvent&) const = default;
};

struct ResizeReq {
  static constexpr std::string_view kind = "resize";
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  static const json::RecordDef<ResizeReq>& json_def();
  bool operator==(const ResizeReq&) const = default;
};

struct SizeEvent {
  static constexpr std::string_view kind = "size";
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  static const json::RecordDef<SizeEvent>& json_def();
  bool operator==(const SizeEvent&) const = default;
};

struct SubscribeReq {
  static constexpr std::string_view kind = "subscribe";
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;  // 0 or too old: repaint first; u64 max: live only
  AttachIntent intent = AttachIntent::Control;
  std::optional<std::string> by;
  std::uint64_t gen = 0;
  std::optional<std::string> code;  // a bring-up ticket
  bool seal_ceremony = false;
  static const json::RecordDef<SubscribeReq>& json_def();
  bool operator==(const SubscribeReq&) const = default;
};

// What the broker granted an attaching client; travels flattened in
// SubscribedReply under the tag `role`.
struct SubscribeOutcome {
  enum class Kind : std::uint8_t { Controller, Viewer, BusyControlled, TookControl };
  Kind kind = Kind::Controller;
  std::string by;  // BusyControlled only: who holds the controller slot

  static SubscribeOutcome controller() { return {Kind::Controller, {}}; }
  static SubscribeOutcome viewer() { return {Kind::Viewer, {}}; }
  static SubscribeOutcome busy_controlled(std::string by) { return {Kind::BusyControlled, std::move(by)}; }
  static SubscribeOutcome took_control() { return {Kind::TookControl, {}}; }
  bool operator==(const SubscribeOutcome&) const = default;
};

// "controller", "viewer", "busy_controlled", "took_control".
std::string_view spelling(SubscribeOutcome::Kind k);

// Read from an object only.
struct SubscribedReply {
  static constexpr std::string_view kind = "subscribed";
  std::uint64_t session_id = 0;
  SubscribeOutcome outcome;
  std::optional<std::string> note;
  bool operator==(const SubscribedReply&) const = default;
};

struct UnsubscribeReq {
  static constexpr std::string_view kind = "unsubscribe";
  std::uint64_t session_id = 0;
  std::optional<std::uint64_t> gen;
  static const json::RecordDef<UnsubscribeReq>& json_def();
  bool operator==(const UnsubscribeReq&) const = default;
};

struct OutputEvent {
  static constexpr std::string_view kind = "output";
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  B64 data_b64;
  bool sync = false;  // a whole-screen repaint rather than live output
  static const json::RecordDef<OutputEvent>& json_def();
  bool operator==(const OutputEvent&) const = default;
};

struct ExitEvent {
  static constexpr std::string_view kind = "exit";
  std::uint64_t session_id = 0;
  std::optional<std::int32_t> code;  // written as null when unknown
  static const json::RecordDef<ExitEvent>& json_def();
  bool operator==(const ExitEvent&) const = default;
};

struct DisplacedEvent {
  static constexpr std::string_view kind = "displaced";
  std::uint64_t session_id = 0;
  std::string by;
  static const json::RecordDef<DisplacedEvent>& json_def();
  bool operator==(const DisplacedEvent&) const = default;
};

struct ViewerEvictedEvent {
  static constexpr std::string_view kind = "viewer_evicted";
  std::uint64_t session_id = 0;
  static const json::RecordDef<ViewerEvictedEvent>& json_def();
  bool operator==(const ViewerEvictedEvent&) const = default;
};

struct ErrorEvent {
  static constexpr std::string_view kind = "error";
  std::string message;
  static const json::RecordDef<ErrorEvent>& json_def();
  bool operator==(const ErrorEvent&) const = default;
};

struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;  // written as null when nobody controls
  std::optional<std::uint32_t> pid;
  std::string adapter;
  std::uint64_t spawned_ms_ago = 0;
  static const json::RecordDef<SessionInfo>& json_def();
  bool operator==(const SessionInfo&) const = default;
};

struct SessionsReply {
  static constexpr std::string_view kind = "sessions-reply";
  std::vector<SessionInfo> sessions;
  std::vector<std::string> bringing_up;
  static const json::RecordDef<SessionsReply>& json_def();
  bool operator==(const SessionsReply&) const = default;
};

struct SessionsReq : Bare {
  static constexpr std::string_view kind = "sessions";
};

// Both keys are written, as null when absent.
struct TeardownReq {
  static constexpr std::string_view kind = "session-teardown";
  std::optional<std::uint64_t> session_id;
  std::optional<std::string> endpoint;
  static const json::RecordDef<TeardownReq>& json_def();
  bool operator==(const TeardownReq&) const = default;
};

struct BringUpReq {
  static constexpr std::string_view kind = "bring-up";
  std::string endpoint;
  std::optional<std::string> code;
  static const json::RecordDef<BringUpReq>& json_def();
  bool operator==(const BringUpReq&) const = default;
};

struct BroughtUpReply {
  static constexpr std::string_view kind = "brought-up";
  std::string outcome;  // "admitted", "already-live" or "refused"
  std::string detail;
  std::uint64_t session_id = 0;
  std::optional<std::string> admit;
  static const json::RecordDef<BroughtUpReply>& json_def();
  bool operator==(const BroughtUpReply&) const = default;
};

struct EndpointInputReq {
  static constexpr std::string_view kind = "endpoint-input";
  std::string endpoint;
  B64 data_b64;
  bool native = false;
  static const json::RecordDef<EndpointInputReq>& json_def();
  bool operator==(const EndpointInputReq&) const = default;
};

// Event builders: version 1, the event's kind, the record as payload.
Envelope size_event(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols);
Envelope output_event(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes);
Envelope output_sync_event(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes);
Envelope applied_event(std::uint64_t session_id, std::uint64_t op_id, bool applied_now);
Envelope viewer_evicted_event(std::uint64_t session_id);
// `label` may be any bytes; invalid UTF-8 is replaced.
Envelope displaced_event(std::uint64_t session_id, std::string_view label);
Envelope subscribed_reply(std::uint64_t session_id, SubscribeOutcome outcome,
                          std::optional<std::string> note);
Envelope error_event(std::string message);

}  // namespace qel::wire::msg
