// The adapter digest proof's sorting of an extractor's output: contract records kept
// in line order, every other non-blank line dropped with the reader's reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "live/projection.hpp"

namespace qel::cli {

struct DroppedLine {
  std::uint64_t line = 0;  // from 1 over every input line, blank ones included
  std::string text;        // as received, untrimmed
  std::string error;
  bool operator==(const DroppedLine&) const = default;
};

struct DigestProof {
  std::vector<live::projection::Turn> digest;
  std::vector<DroppedLine> dropped;
  std::uint64_t parsed = 0;
};

// Never fails and prints nothing. Blank lines keep their number but are neither parsed
// nor dropped; the others are read untrimmed.
DigestProof run_digest_proof(const std::vector<std::string>& lines, const live::projection::ProjectionParams& options);

}  // namespace qel::cli
