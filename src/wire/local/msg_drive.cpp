#include "wire/local/msg_drive.hpp"

#include "wire/codec/codec_util_impl.hpp"

namespace qel::wire::msg {

using json::field;
using R = json::Read;
using W = json::Write;

const json::RecordDef<DriveTakeReq>& DriveTakeReq::json_def() {
  using T = DriveTakeReq;
  static const json::RecordDef<T> d{
      "DriveTakeReq",
      {field("owner", &T::owner), field("shell_id", &T::shell_id), field("token", &T::token)}};
  return d;
}

const json::RecordDef<DriveWriteReq>& DriveWriteReq::json_def() {
  using T = DriveWriteReq;
  static const json::RecordDef<T> d{"DriveWriteReq",
                                    {field("owner", &T::owner), field("shell_id", &T::shell_id),
                                     field("token", &T::token), field("frame", &T::frame)}};
  return d;
}

const json::RecordDef<DriveClearReq>& DriveClearReq::json_def() {
  using T = DriveClearReq;
  static const json::RecordDef<T> d{"DriveClearReq",
                                    {field("owner", &T::owner), field("shell_id", &T::shell_id)}};
  return d;
}

const json::RecordDef<DriveResult>& DriveResult::json_def() {
  using T = DriveResult;
  static const json::RecordDef<T> d{"DriveResult",
                                    {
                                        field("frame", &T::frame, R::OptionalDefaultNone, W::SkipNone),
                                        field("activity", &T::activity, R::OptionalDefaultNone, W::SkipNone),
                                        field("attach", &T::attach, R::OptionalDefaultNone, W::SkipNone),
                                    }};
  return d;
}

const json::RecordDef<ShellLaunchReq>& ShellLaunchReq::json_def() {
  using T = ShellLaunchReq;
  static const json::RecordDef<T> d{
      "ShellLaunchReq",
      {field("owner", &T::owner), field("shell_id", &T::shell_id), field("vunery", &T::vunery)}};
  return d;
}

const json::RecordDef<ShellLaunchAck>& ShellLaunchAck::json_def() {
  using T = ShellLaunchAck;
  static const json::RecordDef<T> d{
      "ShellLaunchAck",
      {field("accepted", &T::accepted), field("reason", &T::reason, R::OptionalDefaultNone, W::SkipNone)}};
  return d;
}

const json::RecordDef<ShellLaunchResult>& ShellLaunchResult::json_def() {
  using T = ShellLaunchResult;
  static const json::RecordDef<T> d{"ShellLaunchResult",
                                    {field("pid", &T::pid, R::OptionalDefaultNone, W::SkipNone),
                                     field("error", &T::error, R::OptionalDefaultNone, W::SkipNone)}};
  return d;
}

}  // namespace qel::wire::msg

QEL_WIRE_CODEC(qel::wire::msg::DriveTakeReq);
QEL_WIRE_CODEC(qel::wire::msg::DriveWriteReq);
QEL_WIRE_CODEC(qel::wire::msg::DriveClearReq);
QEL_WIRE_CODEC(qel::wire::msg::DriveResult);
QEL_WIRE_CODEC(qel::wire::msg::ShellLaunchReq);
QEL_WIRE_CODEC(qel::wire::msg::ShellLaunchAck);
QEL_WIRE_CODEC(qel::wire::msg::ShellLaunchResult);
