// What the knock verbs share: who knocks, which surfaces, fresh ids, the store loaded
// or refused, the notice to an endpoint, where a knock waits, and what approving one
// takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "store/access/access_records.hpp"
#include "store/knock/knock_records.hpp"

namespace qel::cli::knock {

// With a name: that endpoint when its perch info.json reads here, else the
// KNOCK_NO_SUCH_ENDPOINT refusal. Without: the calling session's endpoint, none for
// a person at a bare terminal, or the KNOCK_UNPROVEN refusal.
qel::Result<std::optional<std::string>, std::string> resolve_knocker(const std::optional<std::string>& for_name);

// None, blank-trimmed "all" in any case: every surface (the empty list). Otherwise the
// comma pieces, trimmed, blanks dropped, canonicalised; the first unknown one is
// refused with KNOCK_NO_SUCH_SURFACE.
qel::Result<std::vector<std::string>, std::string> parse_surfaces(const std::optional<std::string>& text);

// The refusal when a verb's --send-only and --send-receive are both given or both
// missing ("KNOCK_DIRECTIONALITY_BOTH: ...", "KNOCK_DIRECTIONALITY_UNSTATED: ..."); none
// when exactly one is. An empty verb names the bare `qel knock`.
std::optional<std::string> directionality_refusal(std::string_view verb, bool send_only, bool send_receive);

// 2 x min(n, 32) lower-case hexadecimal digits of fresh random bytes.
std::string random_hex_id(std::size_t n);
// "k-" and 12 digits.
std::string new_knock_id();

// Prints the verdict line on standard error; the status of a refusal, 1.
int refuse(std::string_view line);

// The knock store, or 1 after printing KNOCK_DEGRADED and KNOCK_UNCHANGED.
qel::Result<store::KnockStore, int> load_knocks_or_refuse();

// Notifies `recipient`; a failure is printed as KNOCK_NOTICE_UNPRODUCED and changes
// nothing else.
void send_knock_notice(std::string_view recipient, std::string_view sender, std::string_view body);

// A node as views show it: its label from the registry snapshots and its short id.
std::string node_display(std::string_view node);
// The knocker as the listings name it: a node's 64-hex key by that node's name (its
// label, or the first digits of its id), any other knocker as it is.
std::string knocker_shown(std::string_view knocker);

// The target text, read as an address, names an endpoint with a perch info.json on
// this machine, and its node qualifier (if any) is this node.
bool target_is_local_endpoint(std::string_view target);

// Where a knock ended up waiting.
struct WaitsRemote {
  std::string node;
};
struct WaitsLocal {};
struct WaitsNowhere {};
using WaitingWhere = std::variant<WaitsRemote, WaitsLocal, WaitsNowhere>;
std::string waiting_where_line(const WaitingWhere& where, std::string_view target);

// What approving the knock on `surfaces` (none: what it asked for) takes.
struct NothingMore {};
struct AdmitNode {
  std::string node;
};
struct EngineRoomOnly {};
struct Unknown {};
using ApprovalNeed = std::variant<NothingMore, AdmitNode, EngineRoomOnly, Unknown>;
ApprovalNeed approval_needs(const store::AccessStore& access, const store::Knock& k,
                            const std::optional<std::vector<std::string>>& surfaces, bool bare_terminal,
                            bool admit_node);

// Records `text` as `mind`'s standing note about `subject` (origin knock-approve) and
// prints what came of it; a note about the subject that the mind holds already is kept.
void impart_monic(std::string_view mind, std::string_view subject, std::string_view text);

}  // namespace qel::cli::knock
