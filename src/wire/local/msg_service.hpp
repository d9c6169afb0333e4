// Service pipe records of the adapter service host: the status of declared services
// and the reconciliation of an adapter's services to their declared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::wire::msg {

namespace json = proto::json;

// Relaunch suppression in force. A name this build does not know (from a newer
// daemon) reads as Unrecognized instead of failing.
enum class ServiceLatch : std::uint8_t { None, GaveUp, StartupFault, Unrecognized };
// "none", "gave_up", "startup_fault", "unrecognized".
std::string_view spelling(ServiceLatch l);

// What the host did with an option's service; unknown names read as Unrecognized.
enum class ServiceOutcome : std::uint8_t {
  Started,
  AlreadyRunning,
  Held,
  BindDeferred,
  Latched,
  StartupFault,
  Unrecognized,
};
// "started", "already_running", "held", "bind_deferred", "latched", "startup_fault",
// "unrecognized".
std::string_view spelling(ServiceOutcome o);

// Reads a spelling the lenient way: any other text is Unrecognized.
ServiceLatch service_latch_from(std::string_view s);
ServiceOutcome service_outcome_from(std::string_view s);

struct AdapterServiceStatusReq {
  static constexpr std::string_view kind = "adapter_service_status";
  std::optional<std::string> only;  // one adapter option, or every declared one
  static const json::RecordDef<AdapterServiceStatusReq>& json_def();
  bool operator==(const AdapterServiceStatusReq&) const = default;
};

struct ServiceStatus {
  std::string option;
  std::optional<std::string> start;  // "boot" or "bind"; none when no longer declared
  bool supervised = false;
  bool held = false;
  ServiceLatch latch = ServiceLatch::None;
  std::optional<std::string> detail;
  std::optional<std::string> advisory;
  static const json::RecordDef<ServiceStatus>& json_def();
  bool operator==(const ServiceStatus&) const = default;
};

struct AdapterServiceStatusReport {
  static constexpr std::string_view kind = "adapter_service_status_report";
  std::vector<ServiceStatus> services;
  static const json::RecordDef<AdapterServiceStatusReport>& json_def();
  bool operator==(const AdapterServiceStatusReport&) const = default;
};

struct AdapterServiceReconcileReq {
  static constexpr std::string_view kind = "adapter_service_reconcile";
  std::string adapter;
  static const json::RecordDef<AdapterServiceReconcileReq>& json_def();
  bool operator==(const AdapterServiceReconcileReq&) const = default;
};

struct OptionOutcome {
  std::string option;
  ServiceOutcome outcome = ServiceOutcome::Started;
  std::optional<std::string> detail;
  static const json::RecordDef<OptionOutcome>& json_def();
  bool operator==(const OptionOutcome&) const = default;
};

struct AdapterServiceReconciled {
  static constexpr std::string_view kind = "adapter_service_reconciled";
  std::vector<OptionOutcome> outcomes;
  static const json::RecordDef<AdapterServiceReconciled>& json_def();
  bool operator==(const AdapterServiceReconciled&) const = default;
};

// The status client's failure texts.
inline constexpr std::string_view service_control_timeout =
    "the daemon did not answer within the service-control budget";
inline constexpr std::string_view service_control_no_reply =
    "the service-control call ended without a reply";

}  // namespace qel::wire::msg
