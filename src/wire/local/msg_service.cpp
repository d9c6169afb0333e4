/*
 * Maps the service host's status and reconcile records to JSON and converts latches and outcomes
 * to and from their wire words. Each of the two enums has one spelling table, used both by its
 * lenient codec and by spelling(), so reading and writing cannot drift apart. An unknown word
 * becomes Unrecognized and does not fail the whole message.
 */
#include "wire/local/msg_service.hpp"

#include "wire/codec/codec_util_impl.hpp"

namespace qel::wire::msg {

using json::field;
using R = json::Read;
using W = json::Write;

namespace {

// A new enumerator needs a row here; without one it is written as "unrecognized" and its word is
// not understood on reading.
const std::vector<std::pair<ServiceLatch, std::string_view>> kLatchSpellings = {
    {ServiceLatch::None, "none"},
    {ServiceLatch::GaveUp, "gave_up"},
    {ServiceLatch::StartupFault, "startup_fault"},
    {ServiceLatch::Unrecognized, "unrecognized"},
};

// "startup_fault" is a word in both tables, so a word has meaning only together with the field it
// came from.
const std::vector<std::pair<ServiceOutcome, std::string_view>> kOutcomeSpellings = {
    {ServiceOutcome::Started, "started"},
    {ServiceOutcome::AlreadyRunning, "already_running"},
    {ServiceOutcome::Held, "held"},
    {ServiceOutcome::BindDeferred, "bind_deferred"},
    {ServiceOutcome::Latched, "latched"},
    {ServiceOutcome::StartupFault, "startup_fault"},
    {ServiceOutcome::Unrecognized, "unrecognized"},
};

using LatchCodec = codec::LenientEnum<ServiceLatch, kLatchSpellings, ServiceLatch::Unrecognized>;
using OutcomeCodec = codec::LenientEnum<ServiceOutcome, kOutcomeSpellings, ServiceOutcome::Unrecognized>;

// Linear search, first match wins. A value outside the table, such as one cast from 9, gives
// "unrecognized".
template <class E>
std::string_view spell(const std::vector<std::pair<E, std::string_view>>& table, E e) {
  for (auto& [v, s] : table)
    if (v == e) return s;
  return "unrecognized";
}

}  // namespace

std::string_view spelling(ServiceLatch l) { return spell(kLatchSpellings, l); }
std::string_view spelling(ServiceOutcome o) { return spell(kOutcomeSpellings, o); }
// The unchecked dereference relies on the lenient codec giving a value for any text: "paused"
// yields Unrecognized, not an error.
ServiceLatch service_latch_from(std::string_view s) { return *LatchCodec::from_name(s); }
ServiceOutcome service_outcome_from(std::string_view s) { return *OutcomeCodec::from_name(s); }

const json::RecordDef<AdapterServiceStatusReq>& AdapterServiceStatusReq::json_def() {
  static const json::RecordDef<AdapterServiceStatusReq> d{
      "AdapterServiceStatusReq",
      {field("only", &AdapterServiceStatusReq::only, R::OptionalDefaultNone, W::SkipNone)}};
  return d;
}

const json::RecordDef<ServiceStatus>& ServiceStatus::json_def() {
  using T = ServiceStatus;
  // The latch has two different fallbacks: a missing key means None, while a word that is not in
  // the table means Unrecognized. The option, supervised and held keys must be present.
  static const json::RecordDef<T> d{
      "ServiceStatus",
      {
          field("option", &T::option),
          field("start", &T::start, R::OptionalDefaultNone, W::SkipNone),
          field("supervised", &T::supervised),
          field("held", &T::held),
          codec::field_as<LatchCodec>("latch", &T::latch, R::Defaulted, W::Always, ServiceLatch::None),
          field("detail", &T::detail, R::OptionalDefaultNone, W::SkipNone),
          field("advisory", &T::advisory, R::OptionalDefaultNone, W::SkipNone),
      }};
  return d;
}

const json::RecordDef<AdapterServiceStatusReport>& AdapterServiceStatusReport::json_def() {
  // A report without the key reads as an empty list, the same as one with no services.
  static const json::RecordDef<AdapterServiceStatusReport> d{
      "AdapterServiceStatusReport", {field("services", &AdapterServiceStatusReport::services, R::Defaulted)}};
  return d;
}

const json::RecordDef<AdapterServiceReconcileReq>& AdapterServiceReconcileReq::json_def() {
  static const json::RecordDef<AdapterServiceReconcileReq> d{
      "AdapterServiceReconcileReq", {field("adapter", &AdapterServiceReconcileReq::adapter)}};
  return d;
}

const json::RecordDef<OptionOutcome>& OptionOutcome::json_def() {
  using T = OptionOutcome;
  // Unlike the latch, the outcome has no default: an unknown word is tolerated, but a missing key
  // fails.
  static const json::RecordDef<T> d{"OptionOutcome",
                                    {
                                        field("option", &T::option),
                                        codec::field_as<OutcomeCodec>("outcome", &T::outcome),
                                        field("detail", &T::detail, R::OptionalDefaultNone, W::SkipNone),
                                    }};
  return d;
}

const json::RecordDef<AdapterServiceReconciled>& AdapterServiceReconciled::json_def() {
  static const json::RecordDef<AdapterServiceReconciled> d{
      "AdapterServiceReconciled", {field("outcomes", &AdapterServiceReconciled::outcomes, R::Defaulted)}};
  return d;
}

}  // namespace qel::wire::msg

QEL_WIRE_CODEC(qel::wire::msg::AdapterServiceStatusReq);
// ServiceStatus and OptionOutcome have no kind, because they travel only inside the lists of other
// records, yet they need codecs all the same.
QEL_WIRE_CODEC(qel::wire::msg::ServiceStatus);
QEL_WIRE_CODEC(qel::wire::msg::AdapterServiceStatusReport);
QEL_WIRE_CODEC(qel::wire::msg::AdapterServiceReconcileReq);
QEL_WIRE_CODEC(qel::wire::msg::OptionOutcome);
QEL_WIRE_CODEC(qel::wire::msg::AdapterServiceReconciled);
