/*
 * Maps the terminal session records to JSON: spawning, input, output, resizing, subscribing,
 * listing and teardown. Most records describe themselves with a field table built on first use.
 * SubscribedReply instead has a handwritten codec, because its outcome is spread over the keys
 * role and by in the reply's own object. The functions near the end take plain values, fill the
 * matching record and wrap it with envelope_of, so that callers need not build events by hand.
 */
#include "wire/local/msg_session.hpp"

#include "wire/codec/codec_util_impl.hpp"

// The subscribe outcome stands flattened in the reply's own object, so the reply
// has a reader of its own: object form only, `session_id` and `note` read where
// they stand, every other key held back for the outcome.
namespace qel::proto::json {

// This specialization has to stand before the codec line for SubscribedReply at the end of the
// file, since a specialization must be declared before anything instantiates the template for that
// type.
template <>
struct Codec<wire::msg::SubscribedReply> {
  using Rec = wire::msg::SubscribedReply;
  using OKind = wire::msg::SubscribeOutcome::Kind;
  // Part of the error text when the value is not an object.
  static constexpr std::string_view expected = "struct SubscribedReply";

  // Accepts the role as a word or as its index in the list: "viewer" and 1 both give Viewer.
  static Result<OKind> read_role(const Node& v) {
    // names and kinds are parallel and their order is part of the protocol, because a role may
    // come as an index. Add new roles at the end of both, and give spelling() the same word.
    static const std::vector<std::string_view> names = {"controller", "viewer", "busy_controlled",
                                                        "took_control"};
    static const OKind kinds[] = {OKind::Controller, OKind::Viewer, OKind::BusyControlled,
                                  OKind::TookControl};
    if (v.kind == Kind::String) {
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == v.text) return kinds[i];
      // The whole list goes along so that the error can name the accepted words.
      return std::unexpected(unknown_variant(v.end, v.text, names));
    }
    if (v.kind == Kind::Number && v.number_kind == NumberKind::PosInt) {
      // A PosInt is never negative, so the upper bound is the only check needed: 3 gives
      // TookControl and 4 is an error.
      if (v.u < names.size()) return kinds[v.u];
      // The 4 in the text is a literal and has to follow the length of names.
      return std::unexpected(custom(v.end, "invalid value: integer `" + std::to_string(v.u) +
                                               "`, expected variant index 0 <= i < 4"));
    }
    // Negative and fractional numbers end up here too, together with null, booleans, arrays and
    // objects.
    return std::unexpected(invalid_type(v, "variant identifier"));
  }

  // Makes one pass over the members, decoding session_id and note at once and only remembering
  // where role and by stand. Those two are decoded after the loop, because whether by matters
  // depends on the role, and the role may come after it. The order of the checks decides which
  // fault is reported when there are several.
  static Result<Rec> read(const Node& n) {
    if (n.kind != Kind::Object) return std::unexpected(invalid_type(n, expected));
    if (n.too_deep) return std::unexpected(cut(n));
    Rec rec;
    // Flags are needed because the values cannot show whether a key was seen: session_id may be 0
    // and note may be null.
    bool have_session = false, have_note = false;
    // These point into the members of n, which stay put for the whole call.
    const Member* role = nullptr;
    const Member* by = nullptr;
    // A second by is only noted here, since it is a fault for one role and ignored for the others.
    bool by_twice = false;
    for (const Member& m : n.members) {
      // Tested before the key is looked at, so a value that is a placeholder is reported as a cut
      // and not as a wrong type.
      if (is_placeholder(*m.value)) return std::unexpected(cut(*m.value));
      if (m.key == "session_id") {
        // Checked before the value is decoded: a repeated key is reported as a duplicate even if
        // its second value is also of the wrong type.
        if (have_session) return std::unexpected(duplicate_field(key_fault_offset(n, m), "session_id"));
        auto r = Codec<std::uint64_t>::read(*m.value);
        if (!r) return std::unexpected(r.error());
        rec.session_id = *r;
        have_session = true;
      } else if (m.key == "note") {
        if (have_note) return std::unexpected(duplicate_field(key_fault_offset(n, m), "note"));
        // A null note is accepted and reads as none, the same as a missing key.
        auto r = Codec<std::optional<std::string>>::read(*m.value);
        if (!r) return std::unexpected(r.error());
        rec.note = std::move(*r);
        have_note = true;
      } else if (m.key == "role") {
        // The repeat is reported at once, although the role is decoded later. With an unknown role
        // word and a repeated role key, the duplicate is what the caller sees.
        if (role) return std::unexpected(duplicate_field(key_fault_offset(n, m), "role"));
        role = &m;
      } else if (m.key == "by") {
        if (by) by_twice = true;
        else by = &m;
      }
      // Runs for unknown keys as well, and it ensures that the role and by values kept for later
      // are complete when they are decoded.
      if (!m.value->complete) return std::unexpected(cut(*m.value));
    }
    // Has to come before the missing-field checks: in an object that was cut short, the absent key
    // may have been in the lost part.
    if (!n.complete) return std::unexpected(cut(n));
    // With both keys missing, session_id is the one reported.
    if (!have_session) return std::unexpected(missing_field(n.end, "session_id"));
    if (!role) return std::unexpected(missing_field(n.end, "role"));
    auto k = read_role(*role->value);
    if (!k) return std::unexpected(k.error());
    rec.outcome.kind = *k;
    // Only this role carries a holder. For session 5 with role "viewer", a by of any type, even
    // given twice, is ignored and outcome.by keeps its initial value.
    if (*k == OKind::BusyControlled) {
      // The fault is placed at the object's end, because the position of the second key was not
      // kept.
      if (by_twice) return std::unexpected(duplicate_field(n.end, "by"));
      if (!by) return std::unexpected(missing_field(n.end, "by"));
      auto b = Codec<std::string>::read(*by->value);
      if (!b) return std::unexpected(b.error());
      rec.outcome.by = std::move(*b);
    }
    return rec;
  }

  // The counterpart of read, in object form. ordered_json keeps the insertion order, so the keys
  // come out as session_id, role, by, note.
  static ordered_json write(const Rec& r) {
    ordered_json o = ordered_json::object();
    o["session_id"] = r.session_id;
    o["role"] = std::string(wire::msg::spelling(r.outcome.kind));
    // Follows the same condition as read: a holder set on another kind of outcome is not sent.
    if (r.outcome.kind == OKind::BusyControlled) o["by"] = r.outcome.by;
    if (r.note) o["note"] = *r.note;
    return o;
  }
};

}  // namespace qel::proto::json


namespace qel::wire::msg {

using json::field;
using json::Read;
using json::Write;
using R = Read;
using W = Write;

// The argument's value is not used; its type alone picks the overload.
const json::EnumDef<AttachIntent>& enum_def(AttachIntent) {
  static const json::EnumDef<AttachIntent> d{
      "AttachIntent",
      {{AttachIntent::Viewer, "viewer"}, {AttachIntent::Control, "control"}, {AttachIntent::Take, "take"}}};
  return d;
}

// Repeats the words of the table above as plain text, so a new intent must be added in both
// places.
std::string_view intent_text(AttachIntent i) {
  switch (i) {
    case AttachIntent::Viewer: return "viewer";
    case AttachIntent::Control: return "control";
    case AttachIntent::Take: return "take";
  }
  // Reached only by a value outside the enum; it falls back to the intent that SubscribeReq
  // assumes when none is given.
  return "control";
}

const json::RecordDef<KillReq>& KillReq::json_def() {
  static const json::RecordDef<KillReq> d{"KillReq", {field("session_id", &KillReq::session_id)}};
  return d;
}

const json::RecordDef<SpawnReq>& SpawnReq::json_def() {
  using T = SpawnReq;
  // Only program, rows and cols are required. Empty args and endpoint are still written, whereas
  // an empty env or adapter leaves its key out.
  static const json::RecordDef<T> d{
      "SpawnReq",
      {
          field("program", &T::program),
          field("args", &T::args, R::Defaulted),
          field("rows", &T::rows),
          field("cols", &T::cols),
          field("endpoint", &T::endpoint, R::Defaulted),
          field("cwd", &T::cwd, R::OptionalDefaultNone, W::SkipNone),
          field("env", &T::env, R::Defaulted, W::SkipEmpty),
          field("translation_binary", &T::translation_binary, R::OptionalDefaultNone, W::SkipNone),
          field("adapter", &T::adapter, R::Defaulted, W::SkipEmpty),
          field("install_dir", &T::install_dir, R::OptionalDefaultNone, W::SkipNone),
      }};
  return d;
}

const json::RecordDef<Spawned>& Spawned::json_def() {
  // An absent pid goes out as null here, while SessionInfo leaves the key out; readers should
  // accept both forms.
  static const json::RecordDef<Spawned> d{
      "Spawned",
      {field("session_id", &Spawned::session_id), field("pid", &Spawned::pid, R::OptionalDefaultNone)}};
  return d;
}

const json::RecordDef<SpawnConflict>& SpawnConflict::json_def() {
  static const json::RecordDef<SpawnConflict> d{
      "SpawnConflict",
      {field("endpoint", &SpawnConflict::endpoint, R::Defaulted),
       field("session_id", &SpawnConflict::session_id)}};
  return d;
}

const json::RecordDef<InputReq>& InputReq::json_def() {
  using T = InputReq;
  // The ack flag defaults to true, so a sender that does not know the field is treated as asking
  // for an acknowledgement. It is always written, which makes a false explicit.
  static const json::RecordDef<T> d{"InputReq",
                                    {
                                        field("session_id", &T::session_id),
                                        field("data_b64", &T::data_b64),
                                        field("op_id", &T::op_id, R::OptionalDefaultNone, W::SkipNone),
                                        field("minter", &T::minter, R::OptionalDefaultNone, W::SkipNone),
                                        field("ack", &T::ack, R::Defaulted, W::Always, true),
                                    }};
  return d;
}

const json::RecordDef<AppliedEvent>& AppliedEvent::json_def() {
  using T = AppliedEvent;
  static const json::RecordDef<T> d{"AppliedEvent",
                                    {field("session_id", &T::session_id), field("op_id", &T::op_id),
                                     field("applied_now", &T::applied_now, R::Defaulted)}};
  return d;
}

const json::RecordDef<ResizeReq>& ResizeReq::json_def() {
  using T = ResizeReq;
  static const json::RecordDef<T> d{
      "ResizeReq", {field("session_id", &T::session_id), field("rows", &T::rows), field("cols", &T::cols)}};
  return d;
}

const json::RecordDef<SizeEvent>& SizeEvent::json_def() {
  using T = SizeEvent;
  static const json::RecordDef<T> d{
      "SizeEvent", {field("session_id", &T::session_id), field("rows", &T::rows), field("cols", &T::cols)}};
  return d;
}

const json::RecordDef<SubscribeReq>& SubscribeReq::json_def() {
  using T = SubscribeReq;
  // A request without an intent asks for control, not just for viewing. The intent is always
  // written, so the default matters only for senders that omit it.
  static const json::RecordDef<T> d{
      "SubscribeReq",
      {
          field("session_id", &T::session_id),
          field("from_seq", &T::from_seq),
          field("intent", &T::intent, R::Defaulted, W::Always, AttachIntent::Control),
          field("by", &T::by, R::OptionalDefaultNone, W::SkipNone),
          field("gen", &T::gen, R::Defaulted),
          field("code", &T::code, R::OptionalDefaultNone, W::SkipNone),
          field("seal_ceremony", &T::seal_ceremony, R::Defaulted, W::SkipDefault),
      }};
  return d;
}

// Supplies the role word for the reply's writer and must agree with the names that read_role
// accepts.
std::string_view spelling(SubscribeOutcome::Kind k) {
  switch (k) {
    case SubscribeOutcome::Kind::Controller: return "controller";
    case SubscribeOutcome::Kind::Viewer: return "viewer";
    case SubscribeOutcome::Kind::BusyControlled: return "busy_controlled";
    case SubscribeOutcome::Kind::TookControl: return "took_control";
  }
  return {};
}

const json::RecordDef<UnsubscribeReq>& UnsubscribeReq::json_def() {
  using T = UnsubscribeReq;
  // An absent gen stays none and can be told from a given one; in SubscribeReq a missing gen turns
  // into the default value instead.
  static const json::RecordDef<T> d{
      "UnsubscribeReq",
      {field("session_id", &T::session_id), field("gen", &T::gen, R::OptionalDefaultNone, W::SkipNone)}};
  return d;
}

const json::RecordDef<OutputEvent>& OutputEvent::json_def() {
  using T = OutputEvent;
  // Ordinary output carries no sync key, which keeps the frequent case short; only sync output has
  // it.
  static const json::RecordDef<T> d{"OutputEvent",
                                    {
                                        field("session_id", &T::session_id),
                                        field("seq", &T::seq),
                                        field("data_b64", &T::data_b64),
                                        field("sync", &T::sync, R::Defaulted, W::SkipDefault),
                                    }};
  return d;
}

const json::RecordDef<ExitEvent>& ExitEvent::json_def() {
  using T = ExitEvent;
  // An exit without a code is written as null, so the key is there either way.
  static const json::RecordDef<T> d{
      "ExitEvent", {field("session_id", &T::session_id), field("code", &T::code, R::OptionalDefaultNone)}};
  return d;
}

const json::RecordDef<DisplacedEvent>& DisplacedEvent::json_def() {
  using T = DisplacedEvent;
  static const json::RecordDef<T> d{"DisplacedEvent",
                                    {field("session_id", &T::session_id), field("by", &T::by)}};
  return d;
}

const json::RecordDef<ViewerEvictedEvent>& ViewerEvictedEvent::json_def() {
  using T = ViewerEvictedEvent;
  static const json::RecordDef<T> d{"ViewerEvictedEvent", {field("session_id", &T::session_id)}};
  return d;
}

const json::RecordDef<ErrorEvent>& ErrorEvent::json_def() {
  static const json::RecordDef<ErrorEvent> d{"ErrorEvent", {field("message", &ErrorEvent::message)}};
  return d;
}

const json::RecordDef<SessionInfo>& SessionInfo::json_def() {
  using T = SessionInfo;
  // An absent controller_by is written as null, but an absent pid or an empty adapter drops its
  // key.
  static const json::RecordDef<T> d{
      "SessionInfo",
      {
          field("session_id", &T::session_id),
          field("endpoint", &T::endpoint, R::Defaulted),
          field("resume_seq", &T::resume_seq, R::Defaulted),
          field("controller_by", &T::controller_by, R::OptionalDefaultNone),
          field("pid", &T::pid, R::OptionalDefaultNone, W::SkipNone),
          field("adapter", &T::adapter, R::Defaulted, W::SkipEmpty),
          field("spawned_ms_ago", &T::spawned_ms_ago, R::Defaulted),
      }};
  return d;
}

const json::RecordDef<SessionsReply>& SessionsReply::json_def() {
  using T = SessionsReply;
  // The sessions list is written even when empty, while bringing_up appears only when it has
  // entries.
  static const json::RecordDef<T> d{"SessionsReply",
                                    {field("sessions", &T::sessions, R::Defaulted),
                                     field("bringing_up", &T::bringing_up, R::Defaulted, W::SkipEmpty)}};
  return d;
}

const json::RecordDef<TeardownReq>& TeardownReq::json_def() {
  using T = TeardownReq;
  // Either key may select the target and both may be missing or null, so a record naming neither
  // still decodes; the receiver has to deal with that case.
  static const json::RecordDef<T> d{"TeardownReq",
                                    {field("session_id", &T::session_id, R::OptionalDefaultNone),
                                     field("endpoint", &T::endpoint, R::OptionalDefaultNone)}};
  return d;
}

const json::RecordDef<BringUpReq>& BringUpReq::json_def() {
  using T = BringUpReq;
  static const json::RecordDef<T> d{
      "BringUpReq",
      {field("endpoint", &T::endpoint), field("code", &T::code, R::OptionalDefaultNone, W::SkipNone)}};
  return d;
}

const json::RecordDef<BroughtUpReply>& BroughtUpReply::json_def() {
  using T = BroughtUpReply;
  // Only outcome is required, so a short reply that gives nothing else can still be read.
  static const json::RecordDef<T> d{"BroughtUpReply",
                                    {
                                        field("outcome", &T::outcome),
                                        field("detail", &T::detail, R::Defaulted),
                                        field("session_id", &T::session_id, R::Defaulted),
                                        field("admit", &T::admit, R::OptionalDefaultNone, W::SkipNone),
                                    }};
  return d;
}

const json::RecordDef<EndpointInputReq>& EndpointInputReq::json_def() {
  using T = EndpointInputReq;
  static const json::RecordDef<T> d{"EndpointInputReq",
                                    {field("endpoint", &T::endpoint), field("data_b64", &T::data_b64),
                                     field("native", &T::native, R::Defaulted)}};
  return d;
}

// The record is filled by position. Rows come before columns and both have the same type, so
// swapping them would compile unnoticed.
Envelope size_event(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols) {
  return envelope_of(SizeEvent{session_id, rows, cols});
}

// Takes raw bytes, since terminal output need not be valid UTF-8 and could not stand in a JSON
// string unencoded.
Envelope output_event(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes) {
  return envelope_of(OutputEvent{session_id, seq, B64::of(bytes), false});
}

// Differs from output_event only in the sync flag, which is what makes the key appear.
Envelope output_sync_event(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes) {
  return envelope_of(OutputEvent{session_id, seq, B64::of(bytes), true});
}

Envelope applied_event(std::uint64_t session_id, std::uint64_t op_id, bool applied_now) {
  return envelope_of(AppliedEvent{session_id, op_id, applied_now});
}

Envelope viewer_evicted_event(std::uint64_t session_id) {
  return envelope_of(ViewerEvictedEvent{session_id});
}

// The label goes through clean_text before it is sent; it is the only text treated that way among
// these builders.
Envelope displaced_event(std::uint64_t session_id, std::string_view label) {
  return envelope_of(DisplacedEvent{session_id, clean_text(label)});
}

// Takes the outcome and note by value and moves them on, so a caller can hand over its strings
// without a copy.
Envelope subscribed_reply(std::uint64_t session_id, SubscribeOutcome outcome,
                          std::optional<std::string> note) {
  return envelope_of(SubscribedReply{session_id, std::move(outcome), std::move(note)});
}

Envelope error_event(std::string message) { return envelope_of(ErrorEvent{std::move(message)}); }

}  // namespace qel::wire::msg

QEL_WIRE_CODEC(qel::wire::msg::KillReq);
QEL_WIRE_CODEC(qel::wire::msg::SpawnReq);
QEL_WIRE_CODEC(qel::wire::msg::Spawned);
QEL_WIRE_CODEC(qel::wire::msg::SpawnConflict);
QEL_WIRE_CODEC(qel::wire::msg::InputReq);
QEL_WIRE_CODEC(qel::wire::msg::AppliedEvent);
QEL_WIRE_CODEC(qel::wire::msg::ResizeReq);
QEL_WIRE_CODEC(qel::wire::msg::SizeEvent);
QEL_WIRE_CODEC(qel::wire::msg::SubscribeReq);
// Uses the handwritten codec above, not a field table.
QEL_WIRE_CODEC(qel::wire::msg::SubscribedReply);
QEL_WIRE_CODEC(qel::wire::msg::UnsubscribeReq);
QEL_WIRE_CODEC(qel::wire::msg::OutputEvent);
QEL_WIRE_CODEC(qel::wire::msg::ExitEvent);
QEL_WIRE_CODEC(qel::wire::msg::DisplacedEvent);
QEL_WIRE_CODEC(qel::wire::msg::ViewerEvictedEvent);
QEL_WIRE_CODEC(qel::wire::msg::ErrorEvent);
QEL_WIRE_CODEC(qel::wire::msg::SessionInfo);
QEL_WIRE_CODEC(qel::wire::msg::SessionsReply);
QEL_WIRE_CODEC(qel::wire::msg::TeardownReq);
QEL_WIRE_CODEC(qel::wire::msg::BringUpReq);
QEL_WIRE_CODEC(qel::wire::msg::BroughtUpReply);
QEL_WIRE_CODEC(qel::wire::msg::EndpointInputReq);
