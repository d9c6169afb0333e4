// What every shell verb shares: the owner it acts for, the remote form of a
// reference ("ref@node"), the verdict of a failed local action, the approval prompts
// and the report of how a spooled payload reaches the shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/shell/shell_consent.hpp"
#include "client/shell/shell_instances.hpp"
#include "runtime/manifest/manifest.hpp"
#include "store/access/access_records.hpp"

namespace qel::cli::shell {

using Path = std::filesystem::path;

// Every verdict of the shell verbs: one line on standard error.
void line(std::string_view text);

// --owner as given (an empty value included), else the calling session's endpoint.
// None after a line: `no_self` (code 1), or the refusal of an owner that would name a
// directory outside the state home (code 2).
std::optional<std::string> resolve_owner(const std::optional<std::string>& given, std::string_view no_self,
                                         int& code);

// The split of a remote reference at its first "@": (reference, node), or none.
std::optional<std::pair<std::string, std::string>> split_remote(std::string_view reference);

// The action run on the owner's node; prints one line and returns 0 or 1.
int shell_remote_action(std::string_view owner, std::string_view node, std::string_view reference,
                        std::string_view action, const std::vector<std::string>& args, bool force);

// One line for a failed local action; the caller ends with 1.
void report_shell_link_error(std::string_view tag, std::string_view reference, std::string_view owner,
                             const client::ShellActionError& error);

// The answer line of an approval prompt: once, always (only when offered) or deny.
client::consent::Answer parse_consent_answer(std::string_view answer, bool offer_always);

// The per-spawn and the per-act approval prompts: 0 when the act may go ahead.
// With no console to ask on: a consent notification on the agent's anchor subnet (or
// the node's only one), with its CONSENT_NOTIF / CONSENT_NOTIF_FAIL line.
void post_consent_notif(std::string_view prompt_text, const store::GrantRow& row);
int consent_prompt(const store::GrantRow& row, bool offer_always, std::string_view text);
int consent_prompt_with_qualifier(const store::GrantRow& row, bool offer_always, std::string_view text);

// How a spooled payload reaches the shell binary; prints one line.
void report_shell_delivery(const Path& vunery, std::string_view owner, std::string_view shell_id,
                           std::optional<runtime::manifest::CommandReceipt> receipt, std::string_view summary);

}  // namespace qel::cli::shell

namespace qel::cli {

// Of `shell send --file`: the name a transferred file keeps ("blob" for a path without
// one), its progress record and where that record lives.
std::string default_file_name(const std::filesystem::path& path);
std::string transfer_progress_json(std::string_view xfer_id, std::string_view rel_path, std::uint64_t total,
                                   std::string_view state, std::uint64_t done);
std::filesystem::path transfer_progress_path(std::string_view xfer_id);

}  // namespace qel::cli
