/*
 * Appends dispatch outcomes to a file of JSON lines and reads them back, with json_def naming the
 * fields of a row. Writing stops at the first failure, while reading passes over a line that does
 * not parse, so a bad line costs only itself.
 */
#include "store/iolog/dispatchlog.hpp"

#include "platform/fs/fs.hpp"
#include "proto/json_codec.hpp"
#include "proto/text.hpp"
#include "store/util/store_enums_codec.hpp"

namespace qel::store {

using proto::json::field;
using proto::json::Read;
using proto::json::RecordDef;
using proto::json::Write;

const RecordDef<DispatchResult>& DispatchResult::json_def() {
  static const RecordDef<DispatchResult> d{
      "DispatchResult",
      {field("from", &DispatchResult::from),
       field("target", &DispatchResult::target, Read::OptionalDefaultNone, Write::SkipNone),
       field("status", &DispatchResult::status), field("at_ms", &DispatchResult::at_ms)}};
  return d;
}

namespace dispatchlog {

qel::Result<void, std::string> append_results(const std::filesystem::path& dir,
                                              const std::vector<DispatchResult>& rows) {
  if (rows.empty()) return {};
  if (auto made = platform::fs::create_dirs(dir); !made) return std::unexpected(made.error().text);
  // Each row is an append of its own: if the third of five fails, the first two are in the file,
  // and sending the whole list again would repeat them.
  for (const auto& r : rows)
    if (auto w = platform::fs::append_file(dir / kFileName, proto::store_json::to_compact(r) + "\n"); !w)
      return std::unexpected(w.error().text);
  return {};
}

std::vector<DispatchResult> read_results(const std::filesystem::path& dir) {
  std::vector<DispatchResult> out;
  auto text = platform::fs::read_file(dir / kFileName);
  if (!text) return out;
  // rest and line are views into this string, so it must outlive the loop.
  const std::string valid = proto::text::to_valid_utf8(*text);
  std::string_view rest = valid;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = proto::text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (auto row = proto::store_json::parse_record<DispatchResult>(line)) out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace dispatchlog
}  // namespace qel::store
