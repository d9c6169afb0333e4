#include "wire/files/roster_snapshot.hpp"

#include "proto/json_build.hpp"
#include "proto/overload.hpp"
#include "proto/text.hpp"
#include "wire/codec/codec_util_impl.hpp"

namespace qel::wire {

namespace json = proto::json;

std::string write_roster_snapshot(const RosterSnapshot& snap) {
  auto o = json::make_object();
  json::set(o, "by_id", json::to_json_value(snap.by_id));
  json::set(o, "node_labels", json::to_json_value(snap.node_labels));
  return json::to_pretty(o);
}

namespace {

std::string with_text(std::string_view name, const std::string& text) {
  std::string s(name);
  s += '(';
  s += proto::text::debug_str(text);
  s += ')';
  return s;
}

}  // namespace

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
                          return "Answered { subnet: " + proto::text::debug_str(x.subnet) +
                                 ", serving: " + (x.serving ? "true" : "false") + " }";
                        },
                        [](const O::BadRequest& x) { return with_text("BadRequest", x.text); },
                    },
                    o.v);
}

}  // namespace qel::wire
