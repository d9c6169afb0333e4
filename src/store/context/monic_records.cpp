/*
 * Maps triggers and monics to and from JSON. Each record type has a json_def naming its fields,
 * and the parse and write functions hand the work to the generic codec. read_monic_document is the
 * way in for stored files and turns the older one-peer form into a Monic, so the matching code
 * meets a single shape.
 */
#include "store/context/monic_records.hpp"

#include "proto/json_codec.hpp"
#include "store/util/store_enums_codec.hpp"

namespace qel::store {

using namespace proto::json;

// The table is a function-local static: built on the first call, and the reference stays valid for
// the rest of the program.
const RecordDef<Trigger>& Trigger::json_def() {
  static const RecordDef<Trigger> d{"Trigger",
                                    {
                                        field("kind", &Trigger::kind),
                                        field("pattern", &Trigger::pattern),
                                        field("regex", &Trigger::regex, Read::Defaulted),
                                    }};
  return d;
}

qel::Result<std::vector<Trigger>, Error> Trigger::read_list(std::string_view text) {
  return parse_record<std::vector<Trigger>>(text);
}

const RecordDef<MonicSpecJson>& MonicSpecJson::json_def() {
  static const RecordDef<MonicSpecJson> d{"MonicSpecJson",
                                          {
                                              field("id", &MonicSpecJson::id),
                                              field("triggers", &MonicSpecJson::triggers, Read::Defaulted),
                                              field("text", &MonicSpecJson::text),
                                          }};
  return d;
}

qel::Result<std::vector<MonicSpecJson>, Error> MonicSpecJson::read_list(std::string_view text) {
  return parse_record<std::vector<MonicSpecJson>>(text);
}

// A document without triggers reads as a monic with an empty list, which matches no text.
const RecordDef<Monic>& Monic::json_def() {
  static const RecordDef<Monic> d{"Monic",
                                  {
                                      field("id", &Monic::id),
                                      field("triggers", &Monic::triggers, Read::Defaulted),
                                      field("text", &Monic::text),
                                      field("set_ms", &Monic::set_ms),
                                      field("origin", &Monic::origin),
                                  }};
  return d;
}

const RecordDef<LegacyMonic>& LegacyMonic::json_def() {
  static const RecordDef<LegacyMonic> d{"LegacyMonic",
                                        {
                                            field("peer", &LegacyMonic::peer),
                                            field("text", &LegacyMonic::text),
                                            field("set_ms", &LegacyMonic::set_ms),
                                            field("origin", &LegacyMonic::origin),
                                        }};
  return d;
}

qel::Result<Monic, Error> parse_monic(std::string_view text) { return parse_record<Monic>(text); }
qel::Result<LegacyMonic, Error> parse_legacy_monic(std::string_view text) { return parse_record<LegacyMonic>(text); }

std::optional<Monic> read_monic_document(std::string_view text) {
  // The current form is tried first; the older reader runs on text that it refuses, and its error
  // is dropped, since the caller learns no more than none.
  if (auto m = parse_monic(text)) return std::move(*m);
  auto old = parse_legacy_monic(text);
  if (!old) return std::nullopt;
  // An old note with peer ann becomes id ann with one literal sender trigger ann; set_ms and
  // origin are carried over. The peer is used twice, so it is copied, while the text can be moved.
  return Monic{old->peer, {Trigger{TriggerKind::Sender, old->peer, false}}, std::move(old->text), old->set_ms,
               old->origin};
}

std::string monic_document(const Monic& m) { return to_pretty_record(m) + "\n"; }
std::string to_compact(const std::vector<Monic>& monics) { return to_compact_record(monics); }
std::string to_compact(const std::vector<Trigger>& triggers) { return to_compact_record(triggers); }

}  // namespace qel::store
