/*
 * Saves, reads back and deletes one CommuneIntent record as a JSON file in a perch directory. All
 * three operations take the file name from path_in, so they agree on the place.
 */
#include "store/context/commune_intent.hpp"

#include "platform/fs/fs.hpp"
#include "proto/json_codec.hpp"
#include "store/util/util.hpp"

namespace qel::store {

using namespace proto::json;

// These field names are the stored format; renaming one changes what files already on disk are
// read as.
const RecordDef<CommuneIntent>& CommuneIntent::json_def() {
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

std::filesystem::path path_in(const std::filesystem::path& perch) { return perch / "commune-intent.json"; }

qel::Result<void, std::string> write(const std::filesystem::path& perch, const CommuneIntent& intent) {
  // The directory has to exist before the save. Either step's error is reduced to its text, so the
  // caller gets no error kind to branch on.
  if (auto d = platform::fs::create_dirs(perch); !d) return std::unexpected(d.error().text);
  if (auto w = save_state(path_in(perch), to_stored(intent), false); !w) return std::unexpected(w.error().text);
  return {};
}

std::optional<CommuneIntent> read(const std::filesystem::path& perch) {
  auto text = store::read_state(path_in(perch));
  if (!text) return std::nullopt;
  auto rec = parse_commune_intent(*text);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

// Dropping the result lets a caller clear without first asking whether an intent exists.
void clear(const std::filesystem::path& perch) { (void)platform::fs::remove_file(path_in(perch)); }

}  // namespace qel::store::commune_intent
