// Invite codes on the command line: minting one, and redeeming one here or on the
// node that minted it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/knock/knock_records.hpp"

namespace qel::cli::knock {

// The lines that tell where a code points: local only, one subnet, or several.
std::vector<std::string> code_route_note(const std::vector<std::string>& sealed_to);

// What a redemption that reached `target` prints first.
std::vector<std::string> redeem_success_lines(std::string_view target, const std::vector<std::string>& granted,
                                              bool admit_node, bool two_way);

// The minter asks to be reached back: a pending knock from it waits in the local
// endpoint's inbox (nothing is kept for a bare terminal). The lines to print.
std::vector<std::string> record_reverse_request(store::KnockStore& store, std::string_view requester,
                                                std::string_view requester_node,
                                                const std::optional<std::string>& endpoint,
                                                const std::vector<std::string>& surfaces, std::uint64_t now_ms);

// Redeems a code minted on this machine; the exit status.
int redeem_local(std::string_view code, bool open_own_side);

int cmd_new_code(const std::optional<std::string>& surfaces, bool for_node, bool admit_node,
                 const std::vector<std::string>& subnets, const std::optional<std::string>& monic);
int cmd_redeem(std::string_view code, bool send_only, bool send_receive);

}  // namespace qel::cli::knock
