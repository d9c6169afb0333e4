/*
 * Writes a subnet's roster as pretty JSON and renders stream outcomes as short debug texts. The
 * roster writer turns each of its two maps into an ordered object through one helper, with the
 * rows and labels written by their codecs. The outcome functions each visit a variant and share a
 * helper for the alternatives that hold a single text.
 */
#include "wire/files/roster_snapshot.hpp"

#include <nlohmann/json.hpp>

#include "proto/json_build.hpp"
#include "proto/overload.hpp"
#include "proto/text.hpp"
#include "wire/codec/codec_util_impl.hpp"

namespace qel::wire {

namespace json = proto::json;

namespace {

// A map's members appended as they come: its keys are unique already, and the object's
// own insert looks each key up among those before it, which for a registry of N
// endpoints is N squared comparisons per write.
template <class V>
nlohmann::ordered_json object_of(const std::map<std::string, V>& m) {
  // Starting from an object rather than a default value makes an empty map come out as {} and not
  // as null.
  auto o = nlohmann::ordered_json::object();
  // The ordered object derives from its Container, a vector of pairs, and the cast reaches that
  // vector so that appending skips the key lookup. Nothing checks for duplicates on this path, so
  // the source must have unique keys.
  auto& members = static_cast<nlohmann::ordered_json::object_t::Container&>(o.get_ref<nlohmann::ordered_json::object_t&>());
  // The pairs have const keys, which would be copied each time the vector grew.
  members.reserve(m.size());
  for (const auto& [k, v] : m) members.emplace_back(k, json::Codec<V>::write(v));
  return o;
}

}  // namespace

std::string write_roster_snapshot(const RosterSnapshot& snap) {
  auto o = json::make_object();
  json::set(o, "by_id", json::JsonValue(object_of(snap.by_id)));
  json::set(o, "node_labels", json::JsonValue(object_of(snap.node_labels)));
  return json::to_pretty(o);
}

namespace {

// Adds only the parentheses; the quotes around the text come from debug_str, so Ok with the text
// done gives Ok("done").
std::string with_text(std::string_view name, const std::string& text) {
  std::string s(name);
  s += '(';
  s += proto::text::debug_str(text);
  s += ')';
  return s;
}

}  // namespace

// The visitor has no catch-all, so a new alternative in the variant does not compile until it gets
// a text here.
std::string outcome_text(const ShellLinkOutcome& o) {
  using O = ShellLinkOutcome;
  return std::visit(proto::Overload{
                        [](const O::Refused&) { return std::string("Refused"); },
                        [](const O::Ok& x) { return with_text("Ok", x.text); },
                        [](const O::Failed& x) { return with_text("Failed", x.text); },
                        [](const O::BadRequest& x) { return with_text("BadRequest", x.text); },
                    },
                    o.v);
}

std::string outcome_text(const DigestPullOutcome& o) {
  using O = DigestPullOutcome;
  return std::visit(proto::Overload{
                        [](const O::Ok& x) {
                          return "Ok { endpoint: " + proto::text::debug_str(x.endpoint) +
                                 ", turns: " + std::to_string(x.turns) + " }";
                        },
                        [](const O::NoDigest& x) { return with_text("NoDigest", x.text); },
                        [](const O::Failed& x) { return with_text("Failed", x.text); },
                        [](const O::Refused&) { return std::string("Refused"); },
                        [](const O::BadRequest& x) { return with_text("BadRequest", x.text); },
                    },
                    o.v);
}

std::string outcome_text(const ServeProbeOutcome& o) {
  using O = ServeProbeOutcome;
  return std::visit(proto::Overload{
                        [](const O::Answered& x) {
                          // The parentheses around the conditional are needed because + binds
                          // tighter than ?:. A subnet s that is not serving gives Answered {
                          // subnet: "s", serving: false }.
                          return "Answered { subnet: " + proto::text::debug_str(x.subnet) +
                                 ", serving: " + (x.serving ? "true" : "false") + " }";
                        },
                        [](const O::BadRequest& x) { return with_text("BadRequest", x.text); },
                    },
                    o.v);
}

}  // namespace qel::wire
