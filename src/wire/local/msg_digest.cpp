#include "wire/local/msg_digest.hpp"

#include "wire/codec/codec_util_impl.hpp"

// An entry is externally tagged: one key naming the variant, its value an object of
// the variant's fields (no array form there, and no unit variant).
namespace qel::proto::json {

template <>
struct Codec<wire::msg::DigestEntry> {
  using E = wire::msg::DigestEntry;
  static constexpr std::string_view expected = "string or map";

  // A variant's value is an object of its fields; it has no array form.
  template <class V>
  static ExternalVariant<E> variant(std::string_view name) {
    return {name, nullptr, [](const Node& v) -> Result<E> {
              if (v.kind != Kind::Object) return std::unexpected(invalid_type(v, "struct variant"));
              auto r = read_record(v, V::json_def());
              if (!r) return std::unexpected(r.error());
              return E{std::move(*r)};
            }};
  }

  static Result<E> read(const Node& n) {
    static const std::vector<ExternalVariant<E>> variants = {
        variant<E::Agent>("Agent"), variant<E::ToolSprint>("ToolSprint"), variant<E::Boundary>("Boundary"),
        variant<E::Context>("Context")};
    return read_externally_tagged(n, variants);
  }

  static ordered_json write(const E& e) {
    ordered_json o = ordered_json::object();
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          const char* tag = std::is_same_v<V, E::Agent>        ? "Agent"
                            : std::is_same_v<V, E::ToolSprint> ? "ToolSprint"
                            : std::is_same_v<V, E::Boundary>   ? "Boundary"
                                                               : "Context";
          o[tag] = write_record(v, V::json_def());
        },
        e.v);
    return o;
  }
};

}  // namespace qel::proto::json

namespace qel::wire::msg {

using json::field;
using R = json::Read;
using W = json::Write;

const json::RecordDef<ToolUse>& ToolUse::json_def() {
  static const json::RecordDef<ToolUse> d{"ToolUse",
                                          {field("name", &ToolUse::name), field("arg", &ToolUse::arg)}};
  return d;
}

const json::RecordDef<DigestEntry::Agent>& DigestEntry::Agent::json_def() {
  using T = DigestEntry::Agent;
  static const json::RecordDef<T> d{"DigestEntry::Agent",
                                    {field("text", &T::text),
                                     field("seq", &T::seq, R::OptionalDefaultNone, W::SkipNone),
                                     field("ts", &T::ts, R::OptionalDefaultNone, W::SkipNone)},
                                    false,
                                    true,
                                    "struct variant DigestEntry::Agent"};
  return d;
}

const json::RecordDef<DigestEntry::ToolSprint>& DigestEntry::ToolSprint::json_def() {
  using T = DigestEntry::ToolSprint;
  static const json::RecordDef<T> d{"DigestEntry::ToolSprint",
                                    {field("tools", &T::tools),
                                     field("seq", &T::seq, R::OptionalDefaultNone, W::SkipNone),
                                     field("ts", &T::ts, R::OptionalDefaultNone, W::SkipNone)},
                                    false,
                                    true,
                                    "struct variant DigestEntry::ToolSprint"};
  return d;
}

const json::RecordDef<DigestEntry::Boundary>& DigestEntry::Boundary::json_def() {
  using T = DigestEntry::Boundary;
  static const json::RecordDef<T> d{"DigestEntry::Boundary",
                                    {field("kind", &T::kind), field("ts", &T::ts, R::OptionalDefaultNone)},
                                    false,
                                    true,
                                    "struct variant DigestEntry::Boundary"};
  return d;
}

const json::RecordDef<DigestEntry::Context>& DigestEntry::Context::json_def() {
  using T = DigestEntry::Context;
  static const json::RecordDef<T> d{
      "DigestEntry::Context",
      {field("kind", &T::kind), field("body", &T::body), field("ts", &T::ts, R::OptionalDefaultNone)},
      false,
      true,
      "struct variant DigestEntry::Context"};
  return d;
}

const json::RecordDef<Turn>& Turn::json_def() {
  // `input` and `input_seq` must stand in the array form (null for none).
  using T = Turn;
  static const json::RecordDef<T> d{"Turn",
                                    {
                                        field("input", &T::input, R::Optional),
                                        field("entries", &T::entries),
                                        field("input_seq", &T::input_seq, R::Optional, W::SkipNone),
                                        field("partial", &T::partial, R::Defaulted, W::SkipDefault),
                                    }};
  return d;
}

const json::RecordDef<Digest>& Digest::json_def() {
  static const json::RecordDef<Digest> d{"Digest", {field("turns", &Digest::turns)}};
  return d;
}

const json::RecordDef<DigestOverride>& DigestOverride::json_def() {
  using T = DigestOverride;
  static const json::RecordDef<T> d{
      "DigestOverride",
      {
          field("window_turns", &T::window_turns, R::OptionalDefaultNone, W::SkipNone),
          field("arg_truncation", &T::arg_truncation, R::OptionalDefaultNone, W::SkipNone),
          field("sprint_collapse", &T::sprint_collapse, R::OptionalDefaultNone, W::SkipNone),
      }};
  return d;
}

const json::RecordDef<DigestReq>& DigestReq::json_def() {
  using T = DigestReq;
  static const json::RecordDef<T> d{"DigestReq",
                                    {field("id", &T::id), field("from_version", &T::from_version, R::Defaulted),
                                     field("over", &T::over, R::Defaulted)}};
  return d;
}

const json::RecordDef<DigestResult>& DigestResult::json_def() {
  using T = DigestResult;
  static const json::RecordDef<T> d{"DigestResult",
                                    {field("digest", &T::digest, R::OptionalDefaultNone, W::SkipNone),
                                     field("version", &T::version, R::Defaulted)}};
  return d;
}

const json::RecordDef<DigestUpdate>& DigestUpdate::json_def() {
  using T = DigestUpdate;
  static const json::RecordDef<T> d{
      "DigestUpdate", {field("version", &T::version), field("from", &T::from), field("turns", &T::turns)}};
  return d;
}

const json::RecordDef<SnapshotPayload>& SnapshotPayload::json_def() {
  using T = SnapshotPayload;
  static const json::RecordDef<T> d{"SnapshotPayload",
                                    {field("digest", &T::digest), field("version", &T::version)}};
  return d;
}

}  // namespace qel::wire::msg

QEL_WIRE_CODEC(qel::wire::msg::SnapshotPayload);
QEL_WIRE_CODEC(qel::wire::msg::ToolUse);
QEL_WIRE_CODEC(qel::wire::msg::DigestEntry);
QEL_WIRE_CODEC(qel::wire::msg::Turn);
QEL_WIRE_CODEC(qel::wire::msg::Digest);
QEL_WIRE_CODEC(qel::wire::msg::DigestOverride);
QEL_WIRE_CODEC(qel::wire::msg::DigestReq);
QEL_WIRE_CODEC(qel::wire::msg::DigestResult);
QEL_WIRE_CODEC(qel::wire::msg::DigestUpdate);
