/*
 * Goes once over an extractor's lines, sets aside those that fail to parse with their number and
 * error, and projects the remaining records into the digest in a single call after the last line.
 */
#include "cli/commands/adapter/proof_records.hpp"

#include "proto/text.hpp"

namespace qel::cli {

namespace projection = live::projection;

DigestProof run_digest_proof(const std::vector<std::string>& lines, const projection::ProjectionParams& options) {
  DigestProof out;
  std::vector<projection::DigestRecord> records;
  std::uint64_t number = 0;
  for (const auto& line : lines) {
    ++number;
    if (proto::text::trim(line).empty()) continue;
    auto rec = projection::parse_record_line(line);
    if (!rec) {
      out.dropped.push_back({number, line, rec.error().text()});
      continue;
    }
    records.push_back(std::move(*rec));
    ++out.parsed;
  }
  out.digest = projection::project_records(records, options);
  return out;
}

}  // namespace qel::cli
