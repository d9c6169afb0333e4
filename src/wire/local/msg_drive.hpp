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

struct DriveTakeReq {
  static constexpr std::string_view kind = "drive_take";
  std::string owner;
  std::string shell_id;
  std::string token;
  static const json::RecordDef<DriveTakeReq>& json_def();
  bool operator==(const DriveTakeReq&) const = default;
};

// The kind names the slot: drive, activity (below) or attach.
struct DriveWriteReq {
  static constexpr std::string_view kind = "drive_write";
  std::string owner;
  std::string shell_id;
  std::string token;
  std::string frame;
  static const json::RecordDef<DriveWriteReq>& json_def();
  bool operator==(const DriveWriteReq&) const = default;
};

struct ActivityWriteReq : DriveWriteReq {
  static constexpr std::string_view kind = "activity_write";
  using payload_record = DriveWriteReq;
};

struct AttachWriteReq : DriveWriteReq {
  static constexpr std::string_view kind = "attach_write";
  using payload_record = DriveWriteReq;
};

struct DriveClearReq {
  static constexpr std::string_view kind = "drive_clear";
  std::string owner;
  std::string shell_id;
  static const json::RecordDef<DriveClearReq>& json_def();
  bool operator==(const DriveClearReq&) const = default;
};

struct DriveResult {
  static constexpr std::string_view kind = "drive_result";
  std::optional<std::string> frame;
  std::optional<std::string> activity;
  std::optional<std::string> attach;
  static const json::RecordDef<DriveResult>& json_def();
  bool operator==(const DriveResult&) const = default;
};

struct ShellLaunchReq {
  static constexpr std::string_view kind = "shell_launch";
  std::string owner;
  std::string shell_id;
  std::string vunery;  // the caller's vunery directory; must be the daemon's own
  static const json::RecordDef<ShellLaunchReq>& json_def();
  bool operator==(const ShellLaunchReq&) const = default;
};

struct ShellLaunchAck {
  static constexpr std::string_view kind = "shell_launch_ack";
  bool accepted = false;
  std::optional<std::string> reason;
  static const json::RecordDef<ShellLaunchAck>& json_def();
  bool operator==(const ShellLaunchAck&) const = default;
};

// Exactly one of the two is written.
struct ShellLaunchResult {
  static constexpr std::string_view kind = "shell_launch_result";
  std::optional<std::uint32_t> pid;
  std::optional<std::string> error;
  static const json::RecordDef<ShellLaunchResult>& json_def();
  bool operator==(const ShellLaunchResult&) const = default;
};

}  // namespace qel::wire::msg
