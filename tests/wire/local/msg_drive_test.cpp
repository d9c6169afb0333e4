#include "wire/local/msg_drive.hpp"

#include <gtest/gtest.h>

#include "wire/msg_test_util.hpp"

namespace qel::wire::msg {
namespace {

using testing::fails_with;
using testing::reads_as;
using testing::round_trip;

TEST(DriveRecords, RoundTrip) {
  round_trip(DriveTakeReq{"o", "s", "t"}, R"({"owner":"o","shell_id":"s","token":"t"})");
  round_trip(DriveWriteReq{"o", "s", "t", "f"}, R"({"owner":"o","shell_id":"s","token":"t","frame":"f"})");
  round_trip(DriveClearReq{"o", "s"}, R"({"owner":"o","shell_id":"s"})");
  round_trip(DriveResult{}, R"({})");
  round_trip(DriveResult{"f", "a", "n"}, R"({"frame":"f","activity":"a","attach":"n"})");
  round_trip(ShellLaunchReq{"o", "s", "/h/vunery"}, R"({"owner":"o","shell_id":"s","vunery":"/h/vunery"})");
  round_trip(ShellLaunchAck{true, {}}, R"({"accepted":true})");
  round_trip(ShellLaunchAck{false, "LAUNCH_REFUSED_UNRESOLVED: x"},
             R"({"accepted":false,"reason":"LAUNCH_REFUSED_UNRESOLVED: x"})");
  round_trip(ShellLaunchResult{42, {}}, R"({"pid":42})");
  round_trip(ShellLaunchResult{{}, "boom"}, R"({"error":"boom"})");
}

TEST(DriveRecords, ReadRules) {
  reads_as(R"({"frame":null})", DriveResult{});
  reads_as(R"([])", DriveResult{});
  reads_as(R"([null,null,null])", DriveResult{});
  reads_as(R"([null,"a"])", DriveResult{{}, "a", {}});
  reads_as(R"({"owner":"o","shell_id":"s","token":"t","frame":"f","more":1})", DriveWriteReq{"o", "s", "t", "f"});
  reads_as(R"(["o","s","t","f"])", DriveWriteReq{"o", "s", "t", "f"});
  reads_as(R"([false])", ShellLaunchAck{false, {}});
  reads_as(R"({})", ShellLaunchResult{});
  reads_as(R"({"pid":4294967295})", ShellLaunchResult{4294967295u, {}});
  fails_with<DriveWriteReq>({{R"({"owner":"o","shell_id":"s","token":"t"})", "missing field `frame`"}});
  fails_with<ShellLaunchAck>({
      {R"([])", "invalid length 0, expected struct ShellLaunchAck with 2 elements"},
      {R"({"reason":"x"})", "missing field `accepted`"},
      {R"({"accepted":null})", "invalid type: null, expected a boolean"},
  });
  fails_with<ShellLaunchResult>({
      {R"({"pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"pid":-1})", "invalid value: integer `-1`, expected u32"},
  });
  fails_with<ShellLaunchReq>({{R"({"owner":"o","shell_id":"s"})", "missing field `vunery`"}});
  fails_with<DriveTakeReq>({{R"(["o","s"])", "invalid length 2, expected struct DriveTakeReq with 3 elements"}});
}

}  // namespace
}  // namespace qel::wire::msg
