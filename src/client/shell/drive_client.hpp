// The drive pipe from a client's side: one connection per operation, no time limit,
// to the daemon's live slots of a shell instance (drive, activity, attach).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "wire/local/msg_drive.hpp"

namespace qel::client::drivehub {

qel::Result<wire::msg::DriveResult, platform::IoError> drive_take(std::string_view pipe, std::string owner,
                                                                    std::string shell_id, std::string token);
qel::Result<void, platform::IoError> drive_write(std::string_view pipe, std::string owner, std::string shell_id,
                                                   std::string token, std::string payload);
qel::Result<void, platform::IoError> activity_write(std::string_view pipe, std::string owner,
                                                      std::string shell_id, std::string token, std::string payload);
qel::Result<void, platform::IoError> attach_write(std::string_view pipe, std::string owner, std::string shell_id,
                                                    std::string token, std::string payload);
qel::Result<void, platform::IoError> drive_clear(std::string_view pipe, std::string owner, std::string shell_id);

}  // namespace qel::client::drivehub
