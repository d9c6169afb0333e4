// What the subnet verbs share: bringing the daemon online, saving a freshly minted
// subnet with its captured mode and home-subnet backfill, the captured-mode text and
// the verdict of a failed join.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/access/access_records.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/trust/subnet_records.hpp"
#include "wire/local/msg_pair.hpp"

namespace qel::cli {

// Seconds since the Unix epoch; 0 before 1970.
std::uint64_t unix_now_secs();

// 0 at once when the daemon runs; else starts it and prints where this node stands in
// its subnets (0), or "DAEMON_START_FAIL: ..." (1).
int wait_daemon_online();

// When subnet.json is there but cannot be read: prints "SUBNET_DEGRADED: {error}" and,
// for a command that would write, "SUBNET_UNCHANGED: nothing was written", and gives
// status 1. None when the store reads (or is missing).
std::optional<int> refuse_damaged_subnet_store(bool writes);

// When `held` already holds the most subnets a node may (net::pairhost::kMaxSubnets),
// the refusal of one more, `name`, by create or join (`joining`); none while there is
// room.
std::optional<std::string> subnet_bound_refusal(const store::SubnetStore& held, std::string_view name, bool joining);

// The summary block of wait_daemon_online: "qel subnets joined", a rule, one line per
// subnet ("detached", else "attached" when connected, else "no connection"), a rule.
std::string subnets_joined_text(const store::SubnetStore& store, const store::SubnetDetachments& detached,
                                bool connected);

// "NOW THE SYNC HOME FOR: a, b" on standard error; nothing for no names.
void print_sync_home_for(const std::vector<std::string>& names);

// Adds a freshly minted subnet to the store as it is at that moment, under its lock,
// captures its declared mode in the access store (a failure is the CAPTURE_FAIL
// warning) and backfills the home subnet of endpoints that have none. The names
// backfilled; or, with nothing added, exit code 1 after SAVE_FAIL or SUBNET_LIMIT, 2
// after SUBNET_EXISTS (the name taken meanwhile).
struct PersistFailed {
  int exit_code = 1;
};
qel::Result<std::vector<std::string>, PersistFailed> persist_minted_subnet(const store::SubnetRecord& minted);
// The first of `held`'s subnets becomes the home of endpoints without one, under the
// visibility store's lock; the names given one.
std::vector<std::string> backfill_home_subnets(const store::SubnetStore& held);

// The blanket mode, with a closed one's surface notes in parentheses; none when the
// row sets no mode.
std::optional<std::string> subnet_modes_text(const store::Modes& modes);

// "open", "closed" or "(unstated)".
std::string_view mode_label(const std::optional<store::Mode>& mode);
// The typed answer trimmed and compared ASCII case-insensitively; none when invalid.
std::optional<store::Mode> parse_mode_answer(const std::optional<std::string>& answer);

// The lines a failed join prints for the reply's class (each with its line feed).
std::string join_failure_text(std::string_view subnet, const wire::msg::PairJoinReply& reply);
// A code given with the join (`given_at`, Unix seconds) that the member refused once
// the answer came (`answered_at`) two steps or more later: the words that the code may
// have expired while the member was looked for. None when the answer came sooner.
std::optional<std::string> code_outlived_text(std::string_view subnet, std::uint64_t given_at,
                                              std::uint64_t answered_at);
void print_join_failure(std::string_view subnet, const wire::msg::PairJoinReply& reply);

// The subnet a subnet-wide command targets: the target when held, else the issuer's
// anchor when held; else the refusal text.
qel::Result<std::string, std::string> resolve_anchor_subnet(const store::SubnetStore& store,
                                                            const std::optional<std::string>& target,
                                                            const std::optional<std::string>& anchor);

// The text of one progress line of the member search.
std::string search_progress_line(std::uint64_t elapsed_secs);
// Until `stop` is set: a progress line every 3 s, the flag looked at every 250 ms.
void search_progress_ticker(const std::atomic<bool>& stop);

}  // namespace qel::cli
