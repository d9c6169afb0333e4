#include "store/knock/knock_records.hpp"

#include <memory>
#include <utility>

#include "platform/result.hpp"
#include "proto/json_codec.hpp"
#include "store/perch/perch.hpp"
#include "store/access/rule_match.hpp"
#include "store/util/store_lock.hpp"
#include "store/trust/trust_files.hpp"
#include "store/util/store_file.hpp"

namespace qel::store {

using proto::json::field;
using proto::json::Kind;
using proto::json::Node;
using proto::json::Read;
using proto::json::RecordDef;
using proto::json::Result;
using proto::json::Write;

const RecordDef<Knock>& Knock::json_def() {
  static const RecordDef<Knock> d{
      "Knock",
      {field("id", &Knock::id), field("knocker", &Knock::knocker),
       field("knocker_node", &Knock::knocker_node), field("target", &Knock::target),
       field("tier", &Knock::tier),
       field("surfaces", &Knock::surfaces, Read::Defaulted, Write::SkipEmpty),
       field("mutual", &Knock::mutual, Read::Defaulted, Write::SkipDefault),
       field("outbound", &Knock::outbound, Read::Defaulted, Write::SkipDefault),
       field("target_node", &Knock::target_node, Read::OptionalDefaultNone, Write::SkipNone),
       field("receipt_ms", &Knock::receipt_ms, Read::OptionalDefaultNone, Write::SkipNone),
       field("as_user", &Knock::as_user, Read::Defaulted, Write::SkipDefault),
       field("created_ms", &Knock::created_ms), field("expires_ms", &Knock::expires_ms),
       field("state", &Knock::state),
       field("answered", &Knock::answered, Read::OptionalDefaultNone, Write::SkipNone),
       field("provenance", &Knock::provenance, Read::Defaulted, Write::Always)}};
  return d;
}

const RecordDef<MonicImprint>& MonicImprint::json_def() {
  static const RecordDef<MonicImprint> d{
      "MonicImprint", {field("owner", &MonicImprint::owner), field("text", &MonicImprint::text)}};
  return d;
}

const RecordDef<KnockCode>& KnockCode::json_def() {
  static const RecordDef<KnockCode> d{
      "KnockCode",
      {field("code", &KnockCode::code), field("target", &KnockCode::target),
       field("tier", &KnockCode::tier),
       field("surfaces", &KnockCode::surfaces, Read::Defaulted, Write::SkipEmpty),
       field("created_ms", &KnockCode::created_ms), field("expires_ms", &KnockCode::expires_ms),
       field("consumed_by", &KnockCode::consumed_by, Read::OptionalDefaultNone, Write::SkipNone),
       field("monic", &KnockCode::monic, Read::OptionalDefaultNone, Write::SkipNone),
       field("directionality", &KnockCode::directionality, Read::Defaulted, Write::Always),
       field("form", &KnockCode::form, Read::Defaulted, Write::Always),
       field("admit_node", &KnockCode::admit_node, Read::Defaulted, Write::Always)}};
  return d;
}

const RecordDef<ArrivalRow>& ArrivalRow::json_def() {
  static const RecordDef<ArrivalRow> d{
      "ArrivalRow", {field("node", &ArrivalRow::node), field("ts_ms", &ArrivalRow::ts_ms)}};
  return d;
}

const RecordDef<MutualPreAuth>& MutualPreAuth::json_def() {
  static const RecordDef<MutualPreAuth> d{
      "MutualPreAuth",
      {field("kind", &MutualPreAuth::kind, Read::Defaulted, Write::Always),
       field("key_id", &MutualPreAuth::key_id),
       field("side", &MutualPreAuth::side, Read::Defaulted, Write::Always),
       field("owner", &MutualPreAuth::owner), field("subject", &MutualPreAuth::subject),
       field("surfaces", &MutualPreAuth::surfaces, Read::Defaulted, Write::SkipEmpty),
       field("answerer_node", &MutualPreAuth::answerer_node, Read::Defaulted, Write::SkipEmpty),
       field("consumed", &MutualPreAuth::consumed, Read::Defaulted, Write::SkipDefault)}};
  return d;
}

const RecordDef<ConsumedExchange>& ConsumedExchange::json_def() {
  static const RecordDef<ConsumedExchange> d{
      "ConsumedExchange",
      {field("code", &ConsumedExchange::code), field("rec_id", &ConsumedExchange::rec_id),
       field("redeemer", &ConsumedExchange::redeemer),
       field("origin_node", &ConsumedExchange::origin_node),
       field("reverse_requested", &ConsumedExchange::reverse_requested)}};
  return d;
}

namespace {

Node copy_node(const Node& n) {
  Node c;
  c.kind = n.kind;
  c.boolean = n.boolean;
  c.number_kind = n.number_kind;
  c.u = n.u;
  c.i = n.i;
  c.f = n.f;
  c.text = n.text;
  c.items.reserve(n.items.size());
  for (auto& it : n.items) c.items.push_back(copy_node(it));
  c.members.reserve(n.members.size());
  for (auto& m : n.members)
    c.members.push_back(
        proto::json::Member{m.key, m.key_end, std::make_unique<Node>(copy_node(*m.value))});
  c.begin = n.begin;
  c.end = n.end;
  c.complete = n.complete;
  c.src = n.src;
  c.too_deep = n.too_deep;
  return c;
}

// The older reading name of `key_id` counts as the same field, so a record holding
// both is refused as a duplicate by the record reader itself.
Result<MutualPreAuth> read_pre_auth(const Node& n) {
  if (n.kind == Kind::Object) {
    bool aliased = false;
    for (auto& m : n.members) aliased |= (m.key == "knock_id");
    if (aliased) {
      Node renamed = copy_node(n);
      for (auto& m : renamed.members)
        if (m.key == "knock_id") m.key = "key_id";
      return proto::json::read_record(renamed, MutualPreAuth::json_def());
    }
  }
  return proto::json::read_record(n, MutualPreAuth::json_def());
}

Result<std::vector<MutualPreAuth>> read_pre_auth_list(const Node& n) {
  if (n.kind != Kind::Array) return std::unexpected(proto::json::invalid_type(n, "a sequence"));
  std::vector<MutualPreAuth> out;
  out.reserve(n.items.size());
  for (auto& it : n.items) {
    auto r = read_pre_auth(it);
    if (!r) return std::unexpected(r.error());
    if (!it.complete) return std::unexpected(proto::json::cut(it));
    out.push_back(std::move(*r));
  }
  if (!n.complete) return std::unexpected(proto::json::cut(n));
  return out;
}

// A stand-in whose only job is to carry one pre-authorisation through parse_record.
struct PreAuthDoc {
  MutualPreAuth value;
};

}  // namespace

const RecordDef<KnockStore>& KnockStore::json_def() {
  static const RecordDef<KnockStore> d = [] {
    auto pre_auths = field("pre_auths", &KnockStore::pre_auths, Read::Defaulted, Write::SkipEmpty);
    pre_auths.read_fn = [](const proto::json::FieldBase&, const Node& n, void* rec) -> Result<void> {
      auto list = read_pre_auth_list(n);
      if (!list) return std::unexpected(list.error());
      static_cast<KnockStore*>(rec)->pre_auths = std::move(*list);
      return {};
    };
    return RecordDef<KnockStore>{
        "KnockStore",
        {field("knocks", &KnockStore::knocks, Read::Defaulted, Write::SkipEmpty),
         field("codes", &KnockStore::codes, Read::Defaulted, Write::SkipEmpty),
         field("arrivals", &KnockStore::arrivals, Read::Defaulted, Write::SkipEmpty),
         std::move(pre_auths),
         field("consumed_exchanges", &KnockStore::consumed_exchanges, Read::Defaulted,
               Write::SkipEmpty)}};
  }();
  return d;
}

qel::Result<KnockStore, proto::json::Error> parse_knock_store(std::string_view text) {
  return read_store_record<KnockStore>(text);
}

std::string knock_store_text(const KnockStore& s) { return proto::store_json::to_pretty(s); }

}  // namespace qel::store

namespace qel::proto::json {
template <>
struct Codec<store::PreAuthDoc> {
  static constexpr std::string_view expected = "struct MutualPreAuth";
  static Result<store::PreAuthDoc> read(const Node& n) {
    auto r = store::read_pre_auth(n);
    if (!r) return std::unexpected(r.error());
    return store::PreAuthDoc{std::move(*r)};
  }
};
}  // namespace qel::proto::json

namespace qel::store {

qel::Result<MutualPreAuth, proto::json::Error> parse_mutual_pre_auth(std::string_view text) {
  auto doc = proto::store_json::parse_record<PreAuthDoc>(text);
  if (!doc) return std::unexpected(doc.error());
  return std::move(doc->value);
}

}  // namespace qel::store

namespace qel::store::knock {

std::string KnockStoreError::text() const { return access::unreadable_knock_store_text(path, cause); }

Path store_path() { return perch::trust_dir() / "knocks.json"; }

qel::Result<KnockStore, KnockStoreError> load_store() { return read_store_at(store_path()); }

qel::Result<KnockStore, KnockStoreError> read_store_at(const Path& path) {
  auto text = trust_files::read_utf8(path);
  if (!text) {
    if (text.error().is(platform::IoKind::NotFound)) return KnockStore{};
    return std::unexpected(KnockStoreError{path.string(), text.error().text});
  }
  auto store = parse_knock_store(*text);
  if (!store) return std::unexpected(KnockStoreError{path.string(), store.error().text()});
  return std::move(*store);
}

IoResult<void> save_store(const KnockStore& store) { return save_store_at(store_path(), store); }

IoResult<void> save_store_at(const Path& path, const KnockStore& store) {
  return trust_files::save(path, knock_store_text(store), false);
}

qel::Result<void, std::string> modify(const Change& change) {
  return modify_at(store_path(), change);
}

qel::Result<void, std::string> modify_at(const Path& path, const Change& change) {
  auto lock = lock_for_update(path);
  if (!lock) return std::unexpected(lock.error().text);
  auto store = read_store_at(path);
  if (!store) return std::unexpected(store.error().text());
  auto changed = change(*store);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return {};
  if (auto w = save_store_at(path, *store); !w) return std::unexpected(w.error().text);
  return {};
}

}  // namespace qel::store::knock
