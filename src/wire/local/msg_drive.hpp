// Drive pipe records: pending text values left for a shell instance (drive,
// activity and attach slots), taken by the shell side, and shell launches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::wire::msg {

namespace json = proto::json;

// Kind "drive_take".
struct DriveTakeReq {
  std::string owner;
  std::string shell_id;
  std::string token;
  static const json::RecordDef<DriveTakeReq>& json_def();
  bool operator==(const DriveTakeReq&) const = default;
};

// Kinds "drive_write", "activity_write" and "attach_write": the kind names the slot.
struct DriveWriteReq {
  std::string owner;
  std::string shell_id;
  std::string token;
  std::string frame;
  static const json::RecordDef<DriveWriteReq>& json_def();
  bool operator==(const DriveWriteReq&) const = default;
};

// Kind "drive_clear".
struct DriveClearReq {
  std::string owner;
  std::string shell_id;
  static const json::RecordDef<DriveClearReq>& json_def();
  bool operator==(const DriveClearReq&) const = default;
};

// Kind "drive_result".
struct DriveResult {
  std::optional<std::string> frame;
  std::optional<std::string> activity;
  std::optional<std::string> attach;
  static const json::RecordDef<DriveResult>& json_def();
  bool operator==(const DriveResult&) const = default;
};

// Kind "shell_launch".
struct ShellLaunchReq {
  std::string owner;
  std::string shell_id;
  std::string vunery;  // the caller's vunery directory; must be the daemon's own
  static const json::RecordDef<ShellLaunchReq>& json_def();
  bool operator==(const ShellLaunchReq&) const = default;
};

// Kind "shell_launch_ack".
struct ShellLaunchAck {
  bool accepted = false;
  std::optional<std::string> reason;
  static const json::RecordDef<ShellLaunchAck>& json_def();
  bool operator==(const ShellLaunchAck&) const = default;
};

// Kind "shell_launch_result": exactly one of the two is written.
struct ShellLaunchResult {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> error;
  static const json::RecordDef<ShellLaunchResult>& json_def();
  bool operator==(const ShellLaunchResult&) const = default;
};

}  // namespace qel::wire::msg
