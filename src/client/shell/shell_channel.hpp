// Shell channel records: the EVENT texts that travel to a shell instance (and the one
// a shell emits toward its owner), link-tagged rows of the instance spool, re-tagging
// when the link token changes, the check of a cmd operation against the adapter's
// capabilities, and delivery of spooled rows into the shell's terminal.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/shell/shell_instances.hpp"
#include "platform/result.hpp"
#include "runtime/manifest/manifest.hpp"

namespace qel::client {

namespace shellhost {

// Makes sure a daemon serves this state home through the services' daemon_autostart;
// without one, only checks that the broker pipe answers. The error is shown after
// "daemon start: ".
qel::Result<void, std::string> daemon_autostart();

// Opens (creating when needed) the instance spool and enqueues one row; the error is
// "spool: {}".
qel::Result<void, std::string> spool_to_shell(const Path& vunery, std::string_view owner,
                                                std::string_view shell_id, std::string_view text);

}  // namespace shellhost

namespace shelllink {

inline constexpr std::size_t kIoTextLimit = 16384;

std::string tag_record(const LinkKey& key, std::string_view record);
// The record part of a tagged text (after the first space) when it verifies.
bool verifies(const LinkKey& key, std::string_view tagged);

std::string retag_for_current_link(const Path& dir, const LinkKey& current, std::string_view body);
std::size_t retag_pending(const Path& dir, const LinkKey& old_key, const LinkKey& new_key);

std::string encode_io_record(std::string_view from, std::string_view kind, std::string_view body,
                             std::optional<std::uint64_t> seq, bool truncated, bool mid);
std::string encode_boundary_record(std::string_view from, std::string_view kind, std::optional<std::uint64_t> seq);
std::string encode_command_record(std::string_view owner, std::string_view op, std::string_view args_json);
std::string encode_text_record(std::string_view from, std::string_view text);
std::string encode_file_record(std::string_view from, std::string_view xfer_id, std::string_view path,
                               std::string_view body);
std::string encode_attach_record(std::string_view from, bool controlled, std::optional<std::string> controller_node,
                                 std::uint32_t viewers, const std::vector<std::string>& viewer_nodes,
                                 std::optional<std::string> changed);
std::string encode_activity_record(std::string_view from, bool idle, std::uint64_t since);
std::string encode_sensory_record(std::string_view from, std::string_view sensory_type, std::string_view payload);
std::string encode_drive_record(std::string_view from, std::string_view drive_type, std::string_view payload);
std::string encode_close_record(std::string_view from, std::string_view instruction);

// The argument object of a cmd operation as compact JSON, or the refusal text.
qel::Result<std::string, std::string> check_cmd_vocabulary(const runtime::manifest::Shell& shell,
                                                             std::string_view op,
                                                             const std::vector<std::string>& args);

// Types the undelivered rows of the instance spool into its hosted session, one row
// at a time, each marked delivered once the broker has applied it.
qel::Result<std::size_t, std::string> deliver_to_shell(std::string_view broker_pipe, const Path& vunery,
                                                         std::string_view owner, std::string_view shell_id);
// deliver_to_shell on this state home's broker, after making sure the daemon runs.
qel::Result<std::size_t, std::string> deliver_via_daemon(const Path& vunery, std::string_view owner,
                                                           std::string_view shell_id);

}  // namespace shelllink
}  // namespace qel::client
