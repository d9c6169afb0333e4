#include "live/monic_about.hpp"

#include <regex>
#include <system_error>

#include "platform/fs.hpp"
#include "proto/addr.hpp"
#include "proto/text.hpp"
#include "store/context/monic_records.hpp"

namespace qel::live {

namespace {

// Regex: anywhere in the text, case-sensitive; a pattern that does not compile
// matches nothing. Plain: a case-blind substring test.
bool trigger_matches(const store::Trigger& t, std::string_view text) {
  if (t.regex) {
    try {
      return std::regex_search(text.begin(), text.end(), std::regex(t.pattern));
    } catch (const std::regex_error&) {
      return false;
    }
  }
  return proto::text::to_lower(text).find(proto::text::to_lower(t.pattern)) != std::string::npos;
}

}  // namespace

bool has_sender_monic(const std::filesystem::path& tracked, std::string_view endpoint, std::string_view sender) {
  if (!proto::addr::check_endpoint_id(endpoint) || !proto::addr::check_endpoint_id(sender)) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it(tracked / "agents" / std::string(endpoint) / "monics", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto text = platform::fs::read_state_file(it->path());
    if (!text) continue;
    auto m = store::read_monic_document(*text);
    if (!m) continue;
    for (const auto& t : m->triggers)
      if (t.kind == store::TriggerKind::Sender && trigger_matches(t, sender)) return true;
  }
  return false;
}

}  // namespace qel::live
