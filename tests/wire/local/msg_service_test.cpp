#include "wire/local/msg_service.hpp"

#include <gtest/gtest.h>

#include "wire/msg_test_util.hpp"

namespace qel::wire::msg {
namespace {

using testing::fails_with;
using testing::reads_as;
using testing::round_trip;

TEST(ServiceRecords, RoundTrip) {
  round_trip(AdapterServiceStatusReq{}, R"({})");
  round_trip(AdapterServiceStatusReq{"claude:fast"}, R"({"only":"claude:fast"})");
  round_trip(ServiceStatus{"a", {}, false, false, ServiceLatch::None, {}, {}},
             R"({"option":"a","supervised":false,"held":false,"latch":"none"})");
  round_trip(ServiceStatus{"a", "bind", true, true, ServiceLatch::StartupFault, "out", "note"},
             R"({"option":"a","start":"bind","supervised":true,"held":true,"latch":"startup_fault",)"
             R"("detail":"out","advisory":"note"})");
  round_trip(AdapterServiceStatusReport{}, R"({"services":[]})");
  round_trip(AdapterServiceReconcileReq{"claude"}, R"({"adapter":"claude"})");
  round_trip(AdapterServiceReconciled{}, R"({"outcomes":[]})");
  round_trip(AdapterServiceReconciled{{OptionOutcome{"a", ServiceOutcome::BindDeferred, {}},
                                       OptionOutcome{"b", ServiceOutcome::Latched, "gave up"}}},
             R"({"outcomes":[{"option":"a","outcome":"bind_deferred"},)"
             R"({"option":"b","outcome":"latched","detail":"gave up"}]})");
}

TEST(ServiceRecords, EnumsReadUnknownNamesAsUnrecognized) {
  const std::pair<ServiceOutcome, const char*> outcomes[] = {
      {ServiceOutcome::Started, "started"},           {ServiceOutcome::AlreadyRunning, "already_running"},
      {ServiceOutcome::Held, "held"},                 {ServiceOutcome::BindDeferred, "bind_deferred"},
      {ServiceOutcome::Latched, "latched"},           {ServiceOutcome::StartupFault, "startup_fault"},
      {ServiceOutcome::Unrecognized, "unrecognized"}};
  for (auto [o, s] : outcomes) {
    EXPECT_EQ(spelling(o), s);
    reads_as(std::string(R"({"option":"x","outcome":")") + s + R"("})", OptionOutcome{"x", o, {}});
  }
  reads_as(R"({"option":"x","outcome":"stalled"})", OptionOutcome{"x", ServiceOutcome::Unrecognized, {}});
  reads_as(R"({"option":"x","outcome":{"stalled":null}})", OptionOutcome{"x", ServiceOutcome::Unrecognized, {}});
  reads_as(R"({"option":"x","outcome":{"held":null}})", OptionOutcome{"x", ServiceOutcome::Held, {}});
  reads_as(R"({"option":"x","supervised":true,"held":false,"latch":"frozen"})",
           ServiceStatus{"x", {}, true, false, ServiceLatch::Unrecognized, {}, {}});
  EXPECT_EQ(service_latch_from("gave_up"), ServiceLatch::GaveUp);
  EXPECT_EQ(service_outcome_from("Started"), ServiceOutcome::Unrecognized);
  fails_with<ServiceStatus>({
      {R"({"option":"x","supervised":true,"held":false,"latch":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"option":"x","supervised":true,"held":false,"latch":null})", "invalid type: null, expected string or map"},
      {R"({"option":"x","supervised":true,"held":false,"latch":{}})", "invalid value: map, expected map with a single key"},
  });
  fails_with<OptionOutcome>({
      {R"({"option":"x","outcome":null})", "invalid type: null, expected string or map"},
      {R"({"option":"x"})", "missing field `outcome`"},
  });
}

TEST(ServiceRecords, ReadRules) {
  reads_as(R"({})", AdapterServiceStatusReq{});
  reads_as(R"({"only":null})", AdapterServiceStatusReq{});
  reads_as(R"([])", AdapterServiceStatusReq{});
  reads_as(R"({})", AdapterServiceStatusReport{});
  reads_as(R"({})", AdapterServiceReconciled{});
  reads_as(R"({"option":"a","supervised":true,"held":false})",
           ServiceStatus{"a", {}, true, false, ServiceLatch::None, {}, {}});
  reads_as(R"(["a",null,true,false])", ServiceStatus{"a", {}, true, false, ServiceLatch::None, {}, {}});
  reads_as(R"(["a","x"])", OptionOutcome{"a", ServiceOutcome::Unrecognized, {}});
  fails_with<ServiceStatus>({
      {R"({"option":"a","held":false})", "missing field `supervised`"},
      {R"({"option":"a","supervised":true})", "missing field `held`"},
      {R"(["a","boot",true])", "invalid length 3, expected struct ServiceStatus with 7 elements"},
  });
  fails_with<AdapterServiceReconciled>({{R"({"outcomes":null})", "invalid type: null, expected a sequence"}});
  fails_with<AdapterServiceStatusReport>({{R"({"services":null})", "invalid type: null, expected a sequence"}});
  fails_with<AdapterServiceReconcileReq>(
      {{R"([])", "invalid length 0, expected struct AdapterServiceReconcileReq with 1 element"}});
}

}  // namespace
}  // namespace qel::wire::msg
