#include "wire/mesh/mesh_records.hpp"

#include "platform/result.hpp"
#include "wire/codec/codec_util_impl.hpp"
#include "wire/codec/tagged_union_impl.hpp"

namespace qel::wire {

using json::field;
using json::Read;
using json::RecordDef;
using json::Write;

namespace {

constexpr std::string_view kWebName = "WebRecord";
constexpr std::string_view kAppliedName = "AppliedRecord";

}  // namespace

namespace web {
const RecordDef<Web>& Web::record_def() {
  static const RecordDef<Web> d{
      "WebRecord::Web",
      {field("path", &Web::path),
       field("query", &Web::query, Read::OptionalDefaultNone, Write::SkipNone),
       field("head", &Web::head, Read::Defaulted, Write::Always),
       field("range", &Web::range, Read::OptionalDefaultNone, Write::SkipNone)},
      false, false, "struct variant WebRecord::Web"};
  return d;
}
const RecordDef<ServeFor>& ServeFor::record_def() {
  static const RecordDef<ServeFor> d{
      "WebRecord::ServeFor",
      {field("path", &ServeFor::path), field("audience", &ServeFor::audience),
       field("ttl_ms", &ServeFor::ttl_ms),
       field("origin", &ServeFor::origin, Read::OptionalDefaultNone, Write::SkipNone)},
      false, false, "struct variant WebRecord::ServeFor"};
  return d;
}
const RecordDef<ServeForReply>& ServeForReply::record_def() {
  static const RecordDef<ServeForReply> d{
      "WebRecord::ServeForReply",
      {field("url", &ServeForReply::url), field("served_name", &ServeForReply::served_name)},
      false, false, "struct variant WebRecord::ServeForReply"};
  return d;
}
const RecordDef<WebReply>& WebReply::record_def() {
  static const RecordDef<WebReply> d{
      "WebRecord::WebReply",
      {field("status", &WebReply::status),
       codec::field_as<codec::TextPairs>("headers", &WebReply::headers)},
      false, false, "struct variant WebRecord::WebReply"};
  return d;
}
const RecordDef<WebChunk>& WebChunk::record_def() {
  static const RecordDef<WebChunk> d{"WebRecord::WebChunk",
                                     {field("data_b64", &WebChunk::data_b64)},
                                     false, false, "struct variant WebRecord::WebChunk"};
  return d;
}
const RecordDef<WebDone>& WebDone::record_def() {
  static const RecordDef<WebDone> d{"WebRecord::WebDone", {}, false, false,
                                    "struct variant WebRecord::WebDone"};
  return d;
}
const RecordDef<WebErr>& WebErr::record_def() {
  static const RecordDef<WebErr> d{
      "WebRecord::WebErr",
      {field("message", &WebErr::message),
       field("refused", &WebErr::refused, Read::Defaulted, Write::Always)},
      false, false, "struct variant WebRecord::WebErr"};
  return d;
}
}  // namespace web

std::string write_web_record(const WebRecord& rec) {
  return json::to_compact(tagged::write(rec.v, "kind"));
}

qel::Result<WebRecord, json::Error> read_web_record(std::string_view line) {
  auto r = tagged::parse<WebRecord::Variant>(line, "kind", kWebName);
  if (!r) return std::unexpected(r.error());
  return WebRecord{std::move(*r)};
}

namespace applied {
const RecordDef<AppliedPending>& AppliedPending::record_def() {
  static const RecordDef<AppliedPending> d{
      "AppliedRecord::AppliedPending",
      {field("version", &AppliedPending::version),
       field("rollback_binary", &AppliedPending::rollback_binary),
       field("candidate_started_ms", &AppliedPending::candidate_started_ms),
       // Always written, as null when none.
       field("prior_version", &AppliedPending::prior_version, Read::OptionalDefaultNone,
             Write::Always)},
      false, false, "struct variant AppliedRecord::AppliedPending"};
  return d;
}
const RecordDef<Applied>& Applied::record_def() {
  static const RecordDef<Applied> d{"AppliedRecord::Applied",
                                    {field("version", &Applied::version)},
                                    false, false, "struct variant AppliedRecord::Applied"};
  return d;
}
const RecordDef<RolledBack>& RolledBack::record_def() {
  static const RecordDef<RolledBack> d{
      "AppliedRecord::RolledBack",
      {field("quarantine_version", &RolledBack::quarantine_version),
       field("running_version", &RolledBack::running_version),
       field("rollback_binary", &RolledBack::rollback_binary)},
      false, false, "struct variant AppliedRecord::RolledBack"};
  return d;
}
}  // namespace applied

std::string write_applied_record(const AppliedRecord& rec) {
  return json::to_compact(tagged::write(rec.v, "phase"));
}

qel::Result<AppliedRecord, json::Error> read_applied_record(std::string_view text) {
  auto r = tagged::parse<AppliedRecord::Variant>(text, "phase", kAppliedName);
  if (!r) return std::unexpected(r.error());
  return AppliedRecord{std::move(*r)};
}

// ---- KeyCmd ----
namespace {
template <class V, class M>
RecordDef<V> one_field(std::string_view record, std::string_view key, M V::*member) {
  return RecordDef<V>{record, {field(key, member)}, false, true};
}
const RecordDef<KeyCmd::Key>& key_def() {
  static const auto d = one_field("KeyCmd::Key", "key", &KeyCmd::Key::key);
  return d;
}
const RecordDef<KeyCmd::Text>& text_def() {
  static const auto d = one_field("KeyCmd::Text", "text", &KeyCmd::Text::text);
  return d;
}
const RecordDef<KeyCmd::Delay>& delay_def() {
  static const auto d = one_field("KeyCmd::Delay", "delay_ms", &KeyCmd::Delay::delay_ms);
  return d;
}
const RecordDef<KeyCmd::Commit>& commit_def() {
  static const auto d = one_field("KeyCmd::Commit", "commit", &KeyCmd::Commit::commit);
  return d;
}

template <class V>
std::function<json::Result<KeyCmd>(const json::Node&)> variant_reader(const RecordDef<V>& def) {
  return [&def](const json::Node& n) -> json::Result<KeyCmd> {
    auto r = json::read_record<V>(n, def);
    if (!r) return std::unexpected(r.error());
    return KeyCmd{std::move(*r)};
  };
}
}  // namespace

qel::Result<KeyCmd, json::Error> read_key_cmd(std::string_view line) {
  static const std::vector<std::function<json::Result<KeyCmd>(const json::Node&)>> variants = {
      variant_reader(key_def()), variant_reader(text_def()), variant_reader(delay_def()),
      variant_reader(commit_def())};
  json::Doc d = json::parse_doc(line);
  if (d.root) {
    auto r = json::read_untagged<KeyCmd>(*d.root, "KeyCmd", variants);
    if (r) {
      if (!d.syntax) return std::move(*r);
    } else if (d.root->complete && (!d.syntax || *d.syntax->offset >= d.root->end)) {
      // Tried on the whole value: the text names no position.
      return std::unexpected(json::Error{r.error().message, false, 0, 0});
    }
  }
  return std::unexpected(d.locate(*d.syntax));
}

// ---- DeadlineAnchor ----
const RecordDef<DeadlineAnchor>& DeadlineAnchor::json_def() {
  static const RecordDef<DeadlineAnchor> d{
      "DeadlineAnchor",
      {field("anchor_ms", &DeadlineAnchor::anchor_ms),
       field("interval_ms", &DeadlineAnchor::interval_ms)}};
  return d;
}

qel::Result<DeadlineAnchor, json::Error> read_deadline_anchor(std::string_view text) {
  return json::parse_record<DeadlineAnchor>(text);
}

std::string write_deadline_anchor(const DeadlineAnchor& a) { return json::to_compact_record(a); }

// ---- hello check ----
qel::Result<void, std::string> check_hello(const Hello& hello, Role expected) {
  if (hello.protocol_version < min_supported_version)
    return std::unexpected("peer protocol version " + std::to_string(hello.protocol_version) +
                           " below minimum supported " + std::to_string(min_supported_version));
  if (hello.role != expected)
    return std::unexpected("expected peer role " + std::string(role_display(expected)) +
                           ", got " + std::string(role_display(hello.role)));
  return {};
}

}  // namespace qel::wire

namespace qel::proto::json {
template <>
struct Codec<wire::WebRecord> {
  static constexpr std::string_view expected = "internally tagged enum WebRecord";
  static Result<wire::WebRecord> read(const Node& n) {
    auto r = wire::tagged::read<wire::WebRecord::Variant>(n, "kind", "WebRecord");
    if (!r) return std::unexpected(r.error());
    return wire::WebRecord{std::move(*r)};
  }
  static ordered_json write(const wire::WebRecord& v) { return wire::tagged::write(v.v, "kind"); }
};
}  // namespace qel::proto::json

namespace qel::wire {
qel::Result<WebRecord, json::Error> web_record_from_value(const json::JsonValue& v) {
  return json::from_value<WebRecord>(v);
}
}  // namespace qel::wire
