#include "client/shell/drive_client.hpp"

#include "client/ipc.hpp"
#include "platform/result.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::client::drivehub {

using wire::msg::DriveClearReq;
using wire::msg::DriveResult;
using wire::msg::DriveTakeReq;
using wire::msg::DriveWriteReq;

namespace {

template <class T>
qel::Result<void, platform::IoError> one_way(std::string_view pipe, const T& rec) {
  return ipc::tell(pipe, wire::envelope_of(rec));
}

}  // namespace

qel::Result<DriveResult, platform::IoError> drive_take(std::string_view pipe, std::string owner,
                                                         std::string shell_id, std::string token) {
  auto env = ipc::ask(pipe, wire::envelope_of(DriveTakeReq{std::move(owner), std::move(shell_id), std::move(token)}));
  if (!env) return std::unexpected(env.error());
  auto res = wire::read_msg<DriveResult>(env->payload);
  if (!res) return std::unexpected(platform::io_error(platform::IoKind::InvalidData, res.error().text()));
  return std::move(*res);
}

qel::Result<void, platform::IoError> drive_write(std::string_view pipe, std::string owner, std::string shell_id,
                                                   std::string token, std::string payload) {
  return one_way(pipe, DriveWriteReq{std::move(owner), std::move(shell_id), std::move(token), std::move(payload)});
}

qel::Result<void, platform::IoError> activity_write(std::string_view pipe, std::string owner,
                                                      std::string shell_id, std::string token, std::string payload) {
  return one_way(pipe, wire::msg::ActivityWriteReq{
                           {std::move(owner), std::move(shell_id), std::move(token), std::move(payload)}});
}

qel::Result<void, platform::IoError> attach_write(std::string_view pipe, std::string owner, std::string shell_id,
                                                    std::string token, std::string payload) {
  return one_way(pipe, wire::msg::AttachWriteReq{
                           {std::move(owner), std::move(shell_id), std::move(token), std::move(payload)}});
}

qel::Result<void, platform::IoError> drive_clear(std::string_view pipe, std::string owner, std::string shell_id) {
  return one_way(pipe, DriveClearReq{std::move(owner), std::move(shell_id)});
}

}  // namespace qel::client::drivehub
