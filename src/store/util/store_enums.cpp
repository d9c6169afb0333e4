/*
 * Ties the store's enums to their text spellings and converts DispatchStatus to and from JSON.
 * Each enum_def overload holds one enum's table, and parse_spelling takes the accepted names for
 * its error from the same table. DispatchStatus is a variant, not an enum: its alternatives
 * without data are plain strings, and the two with data are objects with one member named after
 * the alternative. Its spellings stand in several places below, which must agree.
 */
#include "store/util/store_enums.hpp"

#include <array>
#include <optional>
#include <vector>

#include "platform/result.hpp"
#include "store/util/store_enums_codec.hpp"

namespace qel::store {

using proto::json::EnumDef;

// The unnamed parameter only selects the overload by type; its value is ignored. The table is a
// function-local static, built on the first call, so the returned reference stays good for later
// use. The other overloads work the same way, and a new enumerator needs a row in its table.
const EnumDef<Mode>& enum_def(Mode) {
  static const EnumDef<Mode> d{"Mode", {{Mode::Open, "open"}, {Mode::Closed, "closed"}}};
  return d;
}
const EnumDef<RuleOrigin>& enum_def(RuleOrigin) {
  static const EnumDef<RuleOrigin> d{
      "RuleOrigin",
      {{RuleOrigin::Any, "any"}, {RuleOrigin::User, "user"}, {RuleOrigin::Agent, "agent"}}};
  return d;
}
// The spelling is data, independent of the C++ name: renaming KnockApprove changes nothing stored,
// while changing "knock-approve" changes the text written for it.
const EnumDef<RuleProvenance>& enum_def(RuleProvenance) {
  static const EnumDef<RuleProvenance> d{"RuleProvenance",
                                         {{RuleProvenance::Manual, "manual"},
                                          {RuleProvenance::KnockApprove, "knock-approve"},
                                          {RuleProvenance::CodeRedeem, "code-redeem"}}};
  return d;
}
const EnumDef<RuleDecision>& enum_def(RuleDecision) {
  static const EnumDef<RuleDecision> d{
      "RuleDecision", {{RuleDecision::Allow, "allow"}, {RuleDecision::Deny, "deny"}}};
  return d;
}
const EnumDef<KnockState>& enum_def(KnockState) {
  static const EnumDef<KnockState> d{"KnockState",
                                     {{KnockState::Pending, "pending"},
                                      {KnockState::Approved, "approved"},
                                      {KnockState::Denied, "denied"},
                                      {KnockState::Expired, "expired"}}};
  return d;
}
const EnumDef<KnockTier>& enum_def(KnockTier) {
  static const EnumDef<KnockTier> d{
      "KnockTier", {{KnockTier::Endpoint, "endpoint"}, {KnockTier::Node, "node"}}};
  return d;
}
const EnumDef<Directionality>& enum_def(Directionality) {
  static const EnumDef<Directionality> d{
      "Directionality",
      {{Directionality::OneWay, "one-way"}, {Directionality::Mutual, "mutual"}}};
  return d;
}
const EnumDef<KnockProvenance>& enum_def(KnockProvenance) {
  static const EnumDef<KnockProvenance> d{
      "KnockProvenance",
      {{KnockProvenance::HandshakeStamped, "handshake-stamped"},
       {KnockProvenance::RedeemMutualRequest, "redeem-mutual-request"}}};
  return d;
}
const EnumDef<KnockCodeForm>& enum_def(KnockCodeForm) {
  static const EnumDef<KnockCodeForm> d{
      "KnockCodeForm", {{KnockCodeForm::Legacy, "legacy"}, {KnockCodeForm::Sealed, "sealed"}}};
  return d;
}
const EnumDef<PreAuthKind>& enum_def(PreAuthKind) {
  static const EnumDef<PreAuthKind> d{
      "PreAuthKind", {{PreAuthKind::Knock, "knock"}, {PreAuthKind::Code, "code"}}};
  return d;
}
const EnumDef<PreAuthSide>& enum_def(PreAuthSide) {
  static const EnumDef<PreAuthSide> d{"PreAuthSide",
                                      {{PreAuthSide::OpensOwnSide, "opens-own-side"},
                                       {PreAuthSide::RequestsReverse, "requests-reverse"}}};
  return d;
}
// Shares "manual" and "knock-approve" with RuleProvenance. The tables are separate, so the type
// asked for decides which enum the text becomes.
const EnumDef<MonicOrigin>& enum_def(MonicOrigin) {
  static const EnumDef<MonicOrigin> d{"MonicOrigin",
                                      {{MonicOrigin::Manual, "manual"},
                                       {MonicOrigin::KnockApprove, "knock-approve"},
                                       {MonicOrigin::Clone, "clone"}}};
  return d;
}
const EnumDef<TriggerKind>& enum_def(TriggerKind) {
  static const EnumDef<TriggerKind> d{"TriggerKind",
                                      {{TriggerKind::Sender, "sender"},
                                       {TriggerKind::Content, "content"},
                                       {TriggerKind::Json, "json"},
                                       {TriggerKind::UserInput, "user-input"},
                                       {TriggerKind::AgentOutput, "agent-output"}}};
  return d;
}
const EnumDef<ContactDirection>& enum_def(ContactDirection) {
  static const EnumDef<ContactDirection> d{
      "ContactDirection",
      {{ContactDirection::Inbound, "inbound"}, {ContactDirection::Outbound, "outbound"}}};
  return d;
}
const EnumDef<SessionTrigger>& enum_def(SessionTrigger) {
  static const EnumDef<SessionTrigger> d{"SessionTrigger",
                                         {{SessionTrigger::Boot, "boot"},
                                          {SessionTrigger::Clear, "clear"},
                                          {SessionTrigger::Compact, "compact"}}};
  return d;
}
const EnumDef<PidRole>& enum_def(PidRole) {
  static const EnumDef<PidRole> d{"PidRole", {{PidRole::Relay, "relay"}, {PidRole::Binder, "binder"}}};
  return d;
}

// Defined in this source file, so other files can link only against the types instantiated in the
// list below.
template <class E>
std::string_view spelling_of(E value) {
  return proto::json::spelling(value);
}

template <class E>
qel::Result<E, std::string> parse_spelling(std::string_view text) {
  if (auto v = proto::json::from_spelling<E>(text)) return *v;
  // Reached only when no spelling matched: the names are collected in table order for the error
  // message.
  std::vector<std::string_view> names;
  // E{} is the zero value and serves only to pick the overload; it need not be a listed
  // enumerator.
  for (auto& [v, s] : enum_def(E{}).values) names.push_back(s);
  // Only the message is kept from the error, as the caller gets a plain string.
  return std::unexpected(proto::json::unknown_variant(0, text, names).message);
}

// Emits both templates for one enum. An enum whose spelling functions are used from another source
// file needs its own line in the list, or the program does not link.
#define QEL_STORE_ENUM_INSTANCES(E)                  \
  template std::string_view spelling_of<E>(E value); \
  template qel::Result<E, std::string> parse_spelling<E>(std::string_view text);

QEL_STORE_ENUM_INSTANCES(Mode)
QEL_STORE_ENUM_INSTANCES(RuleOrigin)
QEL_STORE_ENUM_INSTANCES(RuleProvenance)
QEL_STORE_ENUM_INSTANCES(RuleDecision)
QEL_STORE_ENUM_INSTANCES(KnockState)
QEL_STORE_ENUM_INSTANCES(KnockTier)
QEL_STORE_ENUM_INSTANCES(Directionality)
QEL_STORE_ENUM_INSTANCES(KnockProvenance)
QEL_STORE_ENUM_INSTANCES(KnockCodeForm)
QEL_STORE_ENUM_INSTANCES(PreAuthKind)
QEL_STORE_ENUM_INSTANCES(PreAuthSide)
QEL_STORE_ENUM_INSTANCES(MonicOrigin)
QEL_STORE_ENUM_INSTANCES(TriggerKind)
QEL_STORE_ENUM_INSTANCES(ContactDirection)
QEL_STORE_ENUM_INSTANCES(ServedKind)
QEL_STORE_ENUM_INSTANCES(SessionTrigger)
QEL_STORE_ENUM_INSTANCES(PidRole)
#undef QEL_STORE_ENUM_INSTANCES

// ---- DispatchStatus ----

namespace {

using proto::json::Kind;
using proto::json::Node;
using proto::json::OffsetError;
using proto::json::ordered_json;
using proto::json::Read;
using proto::json::RecordDef;
using proto::json::Result;

// Indexed by the variant's alternative number, so the order must be that of the alternatives in
// DispatchStatus::value: index 1 gives "no_perch". A reordering on one side alone would still
// compile and give wrong names.
constexpr std::array<std::string_view, 5> kDispatchNames{
    "delivered", "no_perch", "not_delivered", "seal_minted", "seal_refused"};

// Used for both directions, by the reader in dispatch_variants and by write_dispatch_status, so
// the member name "code" cannot differ between them.
const RecordDef<DispatchStatus::NotDelivered>& not_delivered_def() {
  static const RecordDef<DispatchStatus::NotDelivered> d{
      "NotDelivered",
      {proto::json::field("code", &DispatchStatus::NotDelivered::code)},
      false,
      false,
      "struct variant DispatchStatus::NotDelivered"};
  return d;
}

// Same pattern as not_delivered_def, with "reason" as the member.
const RecordDef<DispatchStatus::SealRefused>& seal_refused_def() {
  static const RecordDef<DispatchStatus::SealRefused> d{
      "SealRefused",
      {proto::json::field("reason", &DispatchStatus::SealRefused::reason)},
      false,
      false,
      "struct variant DispatchStatus::SealRefused"};
  return d;
}

// Each row fills one of two functions and leaves the other empty: the first makes an alternative
// that carries no data, the second reads the data from a node. The names must match kDispatchNames
// and the keys in write_dispatch_status, or a written status would not read back.
const std::vector<proto::json::ExternalVariant<DispatchStatus>>& dispatch_variants() {
  using V = proto::json::ExternalVariant<DispatchStatus>;
  static const std::vector<V> vs{
      V{"delivered", [] { return DispatchStatus{DispatchStatus::Delivered{}}; }, {}},
      V{"no_perch", [] { return DispatchStatus{DispatchStatus::NoPerch{}}; }, {}},
      V{"not_delivered", {},
        [](const Node& n) -> Result<DispatchStatus> {
          // Reads the inner record, not the object around it; its error is passed on unchanged.
          auto r = proto::json::read_record(n, not_delivered_def());
          if (!r) return std::unexpected(r.error());
          return DispatchStatus{std::move(*r)};
        }},
      V{"seal_minted", [] { return DispatchStatus{DispatchStatus::SealMinted{}}; }, {}},
      V{"seal_refused", {},
        [](const Node& n) -> Result<DispatchStatus> {
          auto r = proto::json::read_record(n, seal_refused_def());
          if (!r) return std::unexpected(r.error());
          return DispatchStatus{std::move(*r)};
        }},
  };
  return vs;
}

}  // namespace

// Covers all five alternatives, including the two with data, for which it gives the bare name
// without the code or reason.
std::string_view DispatchStatus::spelling() const { return kDispatchNames[value.index()]; }

Result<DispatchStatus> read_dispatch_status(const Node& n) {
  return proto::json::read_externally_tagged(n, dispatch_variants());
}

ordered_json write_dispatch_status(const DispatchStatus& s) {
  // The lambda names its return type because its branches return different types, a JSON object
  // and a string, and std::visit needs one type for all alternatives.
  return std::visit(
      [&](const auto& v) -> ordered_json {
        using V = std::decay_t<decltype(v)>;
        // Chosen at compile time for each alternative, so write_record is only compiled with the
        // type its definition describes.
        if constexpr (std::is_same_v<V, DispatchStatus::NotDelivered>) {
          ordered_json o = ordered_json::object();
          // The record goes under the variant's name, giving the shape {"not_delivered": {"code":
          // ...}}.
          o["not_delivered"] = proto::json::write_record(v, not_delivered_def());
          return o;
        } else if constexpr (std::is_same_v<V, DispatchStatus::SealRefused>) {
          ordered_json o = ordered_json::object();
          o["seal_refused"] = proto::json::write_record(v, seal_refused_def());
          return o;
        } else {
          // The alternatives without data become a bare string: Delivered is written as
          // "delivered", not as an object. A new alternative with data needs its own branch above,
          // or its data would be dropped here.
          return std::string(s.spelling());
        }
      },
      s.value);
}

}  // namespace qel::store
