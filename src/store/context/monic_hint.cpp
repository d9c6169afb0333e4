/*
 * Builds one shell line that pipes a note into the monic command. The trigger list in it is
 * written by to_compact, in the JSON form that Trigger::read_list parses.
 */
#include "store/context/monic_hint.hpp"

#include "proto/addr.hpp"
#include "store/context/monic_records.hpp"

namespace qel::store::monic {

std::optional<std::string> command_hint(std::string_view verb, std::string_view target, std::string_view note) {
  if (!proto::identity::check_endpoint_id(target)) return std::nullopt;
  const std::string triggers = to_compact(std::vector<Trigger>{Trigger{TriggerKind::Sender, std::string(target), false}});
  std::string out = "printf '%s' \"";
  out += note;
  out += "\" | qel endpoint monic ";
  out += verb;
  out += " --target ";
  out += target;
  out += " --triggers '";
  out += triggers;
  out += "'";
  return out;
}

}  // namespace qel::store::monic
