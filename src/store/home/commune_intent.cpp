/*
 * Keeps one CommuneIntent record per endpoint directory as a JSON file. Writing, reading and
 * clearing all build the path through the same helper, so they address the same file. Failures
 * stay inside: writing and clearing drop them, and reading turns them into an empty optional.
 */
#include "store/home/commune_intent.hpp"

#include "platform/fs.hpp"
#include "proto/json_codec.hpp"
#include "store/home/util.hpp"

namespace qel::store {

using namespace proto::json;

const RecordDef<CommuneIntent>& CommuneIntent::json_def() {
  // The function-local static is built once, on first use, and the returned reference stays valid
  // for later callers.
  static const RecordDef<CommuneIntent> d{"CommuneIntent",
                                          {
                                              field("trigger", &CommuneIntent::trigger),
                                              field("started_ms", &CommuneIntent::started_ms),
                                              field("budget_secs", &CommuneIntent::budget_secs),
                                          }};
  return d;
}

qel::Result<CommuneIntent, Error> parse_commune_intent(std::string_view text) {
  return parse_record<CommuneIntent>(text);
}
std::string to_stored(const CommuneIntent& r) { return to_pretty_record(r); }

}  // namespace qel::store

namespace qel::store::commune_intent {

namespace {
std::filesystem::path file(const std::filesystem::path& dir) { return dir / "commune-intent.json"; }
}  // namespace

void write(const std::filesystem::path& endpoint_dir, const CommuneIntent& intent) {
  if (!platform::fs::create_dirs(endpoint_dir)) return;
  (void)write_file_atomic(file(endpoint_dir), to_stored(intent), false);
}

std::optional<CommuneIntent> read(const std::filesystem::path& endpoint_dir) {
  auto text = platform::fs::read_state_file(file(endpoint_dir));
  if (!text) return std::nullopt;
  auto rec = parse_commune_intent(*text);
  // A file that does not parse gives the same answer as an absent one, so callers cannot tell the
  // two apart.
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

void clear(const std::filesystem::path& endpoint_dir) { (void)platform::fs::remove_file(file(endpoint_dir)); }

}  // namespace qel::store::commune_intent
