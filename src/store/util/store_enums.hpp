// The closed value sets of the stored records, with their JSON spellings.
//
// Every set is written as the JSON string of its spelling and read by the record
// codecs (proto/json_codec.hpp finds `enum_def` by ADL). Declaration order matters:
// a defaulted field takes the first value, and the unknown-value message lists the
// spellings in this order.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/result.hpp"
#include "proto/served_entry.hpp"

namespace qel::proto::json {
template <class E>
struct EnumDef;
}  // namespace qel::proto::json

namespace qel::store {

enum class Mode : std::uint8_t { Open, Closed };
enum class RuleOrigin : std::uint8_t { Any, User, Agent };
enum class RuleProvenance : std::uint8_t { Manual, KnockApprove, CodeRedeem };
enum class RuleDecision : std::uint8_t { Allow, Deny };
enum class KnockState : std::uint8_t { Pending, Approved, Denied, Expired };
enum class KnockTier : std::uint8_t { Endpoint, Node };
enum class Directionality : std::uint8_t { OneWay, Mutual };
enum class KnockProvenance : std::uint8_t { HandshakeStamped, RedeemMutualRequest };
enum class KnockCodeForm : std::uint8_t { Legacy, Sealed };
enum class PreAuthKind : std::uint8_t { Knock, Code };
enum class PreAuthSide : std::uint8_t { OpensOwnSide, RequestsReverse };
enum class MonicOrigin : std::uint8_t { Manual, KnockApprove, Clone };
enum class TriggerKind : std::uint8_t { Sender, Content, Json, UserInput, AgentOutput };
enum class ContactDirection : std::uint8_t { Inbound, Outbound };
using ServedKind = proto::ServedKind;  // shared with the serve control records
enum class SessionTrigger : std::uint8_t { Boot, Clear, Compact };
enum class PidRole : std::uint8_t { Relay, Binder };

// Other names the stores use for the same sets.
using Decision = RuleDecision;
using Provenance = RuleProvenance;
using CodeForm = KnockCodeForm;

const proto::json::EnumDef<Mode>& enum_def(Mode);
const proto::json::EnumDef<RuleOrigin>& enum_def(RuleOrigin);
const proto::json::EnumDef<RuleProvenance>& enum_def(RuleProvenance);
const proto::json::EnumDef<RuleDecision>& enum_def(RuleDecision);
const proto::json::EnumDef<KnockState>& enum_def(KnockState);
const proto::json::EnumDef<KnockTier>& enum_def(KnockTier);
const proto::json::EnumDef<Directionality>& enum_def(Directionality);
const proto::json::EnumDef<KnockProvenance>& enum_def(KnockProvenance);
const proto::json::EnumDef<KnockCodeForm>& enum_def(KnockCodeForm);
const proto::json::EnumDef<PreAuthKind>& enum_def(PreAuthKind);
const proto::json::EnumDef<PreAuthSide>& enum_def(PreAuthSide);
const proto::json::EnumDef<MonicOrigin>& enum_def(MonicOrigin);
const proto::json::EnumDef<TriggerKind>& enum_def(TriggerKind);
const proto::json::EnumDef<ContactDirection>& enum_def(ContactDirection);
const proto::json::EnumDef<SessionTrigger>& enum_def(SessionTrigger);
const proto::json::EnumDef<PidRole>& enum_def(PidRole);

// The spelling of a value, exactly as stored. Defined for every set above.
template <class E>
std::string_view spelling_of(E value);

// The value spelled exactly `text` (no trimming, no case folding), or the
// unknown-value message: "unknown variant `{text}`, expected ...".
template <class E>
qel::Result<E, std::string> parse_spelling(std::string_view text);

// The outcome of one dispatch (dispatch-results.jsonl). Externally tagged: the
// variants without fields are written as their spelling, the two with fields as
// a one-member object {"not_delivered":{"code":-3}}.
struct DispatchStatus {
  struct Delivered {
    bool operator==(const Delivered&) const = default;
  };
  struct NoPerch {
    bool operator==(const NoPerch&) const = default;
  };
  struct NotDelivered {
    std::int32_t code = 0;
    bool operator==(const NotDelivered&) const = default;
  };
  struct SealMinted {
    bool operator==(const SealMinted&) const = default;
  };
  struct SealRefused {
    std::string reason;
    bool operator==(const SealRefused&) const = default;
  };
  using Value = std::variant<Delivered, NoPerch, NotDelivered, SealMinted, SealRefused>;

  Value value;

  DispatchStatus() = default;
  template <class V>
    requires std::is_constructible_v<Value, V&&>
  DispatchStatus(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit by design

  // "delivered", "no_perch", "not_delivered", "seal_minted", "seal_refused".
  std::string_view spelling() const;
  bool operator==(const DispatchStatus&) const = default;
};

}  // namespace qel::store
