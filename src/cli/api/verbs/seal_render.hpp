// How `api seal describe` and `verify` show a seal record: its fields line by line, the
// minter with its machine's label (describe) and the mint time in local time.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "cli/commands/seal/seal_common.hpp"
#include "cli/core/text_pieces.hpp"
#include "store/trust/seals.hpp"

namespace qel::cli::api {

enum class RenderMode : std::uint8_t { Describe, Verify };
using NodeLabels = std::map<std::string, std::string>;

// The roster's labels (and this machine's own), with the snapshots' labels over them.
NodeLabels describe_node_labels();
using cli::time_text;
// SEAL_BAD_TOKEN or SEAL_UNKNOWN_TOKEN, or none when the store holds the token.
std::optional<CommandOutput> token_refusal(const store::SealStore& store, const std::string& token);
std::string render_record(const store::SealRecord& r, RenderMode mode, const NodeLabels& labels);

// The verdict of `api seal verify` for a token and the bytes given on standard input.
CommandOutput seal_verify_output(const std::string& token, const std::string& content);

}  // namespace qel::cli::api
