#include "wire/local/serve.hpp"

#include <algorithm>

#include "platform/result.hpp"
#include "wire/codec/codec_util_impl.hpp"
#include "wire/codec/tagged_union_impl.hpp"

namespace qel::wire::serve {

using json::field;
using json::RecordDef;
using R = json::Read;

namespace {

constexpr std::string_view kOp = "op";
constexpr std::string_view kOutcome = "outcome";


template <class V>
const RecordDef<V>& unit_def(std::string_view expected) {
  static const RecordDef<V> d{"", {}, false, false, expected};
  return d;
}

}  // namespace

namespace req {

const RecordDef<Add>& Add::record_def() {
  static const RecordDef<Add> d{"Add",
                                {field("path", &Add::path), field("as_name", &Add::as_name, R::Optional),
                                 field("origin", &Add::origin, R::Optional)},
                                false, false, "struct variant ServeRequest::Add"};
  return d;
}
const RecordDef<Attach>& Attach::record_def() {
  static const RecordDef<Attach> d{"Attach",
                                   {field("path", &Attach::path), field("as_name", &Attach::as_name, R::Optional),
                                    field("origin", &Attach::origin, R::Optional), field("ttl_ms", &Attach::ttl_ms),
                                    field("audience", &Attach::audience, R::Optional)},
                                   false, false, "struct variant ServeRequest::Attach"};
  return d;
}
const RecordDef<AddScoped>& AddScoped::record_def() {
  static const RecordDef<AddScoped> d{
      "AddScoped",
      {field("path", &AddScoped::path), field("as_name", &AddScoped::as_name, R::Optional),
       field("origin", &AddScoped::origin, R::Optional), field("ttl_ms", &AddScoped::ttl_ms),
       field("audience", &AddScoped::audience)},
      false, false, "struct variant ServeRequest::AddScoped"};
  return d;
}
const RecordDef<Remove>& Remove::record_def() {
  static const RecordDef<Remove> d{
      "Remove", {field("name_or_id", &Remove::name_or_id)}, false, false, "struct variant ServeRequest::Remove"};
  return d;
}
const RecordDef<List>& List::record_def() {
  static const RecordDef<List> d{"List",
                                 {field("after", &List::after, R::OptionalDefaultNone, json::Write::SkipNone)},
                                 false, false, "struct variant ServeRequest::List"};
  return d;
}
const RecordDef<Reconcile>& Reconcile::record_def() {
  return unit_def<Reconcile>("unit variant ServeRequest::Reconcile");
}
const RecordDef<DocsStatus>& DocsStatus::record_def() {
  return unit_def<DocsStatus>("unit variant ServeRequest::DocsStatus");
}
const RecordDef<LanBootstrap>& LanBootstrap::record_def() {
  static const RecordDef<LanBootstrap> d{"LanBootstrap",
                                         {field("port", &LanBootstrap::port, R::Optional)},
                                         false, false, "struct variant ServeRequest::LanBootstrap"};
  return d;
}
const RecordDef<LanStop>& LanStop::record_def() { return unit_def<LanStop>("unit variant ServeRequest::LanStop"); }
const RecordDef<LanStatus>& LanStatus::record_def() {
  return unit_def<LanStatus>("unit variant ServeRequest::LanStatus");
}

}  // namespace req

namespace res {

const RecordDef<Entry>& Entry::record_def() {
  static const RecordDef<Entry> d{"Entry", {field("entry", &Entry::entry)}, false, false,
                                  "struct variant ServeResult::Entry"};
  return d;
}
const RecordDef<Attached>& Attached::record_def() {
  static const RecordDef<Attached> d{"Attached",
                                     {field("entry", &Attached::entry), field("bytes", &Attached::bytes)},
                                     false, false, "struct variant ServeResult::Attached"};
  return d;
}
const RecordDef<Removed>& Removed::record_def() {
  static const RecordDef<Removed> d{"Removed", {field("entry", &Removed::entry)}, false, false,
                                    "struct variant ServeResult::Removed"};
  return d;
}
const RecordDef<Listed>& Listed::record_def() {
  static const RecordDef<Listed> d{
      "Listed",
      {field("entries", &Listed::entries), field("more", &Listed::more, R::Defaulted, json::Write::SkipDefault)},
      false, false, "struct variant ServeResult::Listed"};
  return d;
}
const RecordDef<Refused>& Refused::record_def() {
  static const RecordDef<Refused> d{"Refused", {field("error", &Refused::error)}, false, false,
                                    "struct variant ServeResult::Refused"};
  return d;
}
const RecordDef<DocsStatus>& DocsStatus::record_def() {
  static const RecordDef<DocsStatus> d{
      "DocsStatus",
      {field("port", &DocsStatus::port, R::Optional),
       field("unbound", &DocsStatus::unbound, R::OptionalDefaultNone, json::Write::SkipNone)},
      false, false, "struct variant ServeResult::DocsStatus"};
  return d;
}
const RecordDef<LanUp>& LanUp::record_def() {
  static const RecordDef<LanUp> d{"LanUp",
                                  {field("url", &LanUp::url), codec::field_as<codec::TextPairs>("shas", &LanUp::shas),
                                   field("port", &LanUp::port), field("already_up", &LanUp::already_up),
                                   field("binder", &LanUp::binder, R::Optional)},
                                  false, false, "struct variant ServeResult::LanUp"};
  return d;
}
const RecordDef<LanStopped>& LanStopped::record_def() {
  static const RecordDef<LanStopped> d{"LanStopped", {field("code", &LanStopped::code, R::Optional)},
                                       false, false, "struct variant ServeResult::LanStopped"};
  return d;
}
const RecordDef<LanRefused>& LanRefused::record_def() {
  static const RecordDef<LanRefused> d{"LanRefused", {field("code", &LanRefused::code)}, false, false,
                                       "struct variant ServeResult::LanRefused"};
  return d;
}

}  // namespace res

std::string_view ServeRequest::op() const {
  return std::visit([](const auto& x) { return std::decay_t<decltype(x)>::tag; }, v);
}
std::string_view ServeResult::outcome() const {
  return std::visit([](const auto& x) { return std::decay_t<decltype(x)>::tag; }, v);
}

}  // namespace qel::wire::serve

namespace qel::proto::json {
template <>
struct Codec<wire::serve::ServeRequest> {
  static constexpr std::string_view expected = "internally tagged enum ServeRequest";
  static Result<wire::serve::ServeRequest> read(const Node& n) {
    auto r = wire::tagged::read<wire::serve::ServeRequest::Variant>(n, "op", "ServeRequest");
    if (!r) return std::unexpected(r.error());
    return wire::serve::ServeRequest{std::move(*r)};
  }
  static ordered_json write(const wire::serve::ServeRequest& v) { return wire::tagged::write(v.v, "op"); }
};
template <>
struct Codec<wire::serve::ServeResult> {
  static constexpr std::string_view expected = "internally tagged enum ServeResult";
  static Result<wire::serve::ServeResult> read(const Node& n) {
    auto r = wire::tagged::read<wire::serve::ServeResult::Variant>(n, "outcome", "ServeResult");
    if (!r) return std::unexpected(r.error());
    return wire::serve::ServeResult{std::move(*r)};
  }
  static ordered_json write(const wire::serve::ServeResult& v) { return wire::tagged::write(v.v, "outcome"); }
};
}  // namespace qel::proto::json

namespace qel::wire::serve {


qel::Result<ServeRequest, json::Error> read_serve_request(const json::JsonValue& payload) {
  return json::from_value<ServeRequest>(payload);
}
qel::Result<ServeResult, json::Error> read_serve_result(const json::JsonValue& payload) {
  return json::from_value<ServeResult>(payload);
}
qel::Result<ServeRequest, json::Error> parse_serve_request(std::string_view text) {
  return json::parse_record<ServeRequest>(text);
}
qel::Result<ServeResult, json::Error> parse_serve_result(std::string_view text) {
  return json::parse_record<ServeResult>(text);
}
json::JsonValue write_serve_request(const ServeRequest& r) {
  return json::JsonValue(json::Codec<ServeRequest>::write(r));
}
json::JsonValue write_serve_result(const ServeResult& r) { return json::JsonValue(json::Codec<ServeResult>::write(r)); }

qel::Result<res::Listed, std::string> list_page(const std::vector<ServedEntry>& all,
                                                const std::optional<std::string>& after, std::size_t page_bytes) {
  std::size_t at = 0;
  if (after) {
    auto it = std::find_if(all.begin(), all.end(), [&](const ServedEntry& e) { return e.id == *after; });
    if (it == all.end()) return std::unexpected(std::string(kListMovedText));
    at = static_cast<std::size_t>(it - all.begin()) + 1;
  }
  res::Listed page;
  std::size_t used = 0;
  for (; at < all.size(); ++at) {
    const std::size_t size = json::to_compact_record(all[at]).size() + 1;  // and its comma
    if (!page.entries.empty() && used + size > page_bytes) break;
    used += size;
    page.entries.push_back(all[at]);
  }
  page.more = at < all.size();
  return page;
}

}  // namespace qel::wire::serve
