/*
 * Gathers the damage reports of the separate state files into one list. damaged_stores asks about
 * each file in turn and passes the answer to `note`, which adds an entry only when there is
 * damage, so the order of the calls is the order of the list. Some stores report through their own
 * damage function; for the others the text is built here from a cause.
 */
#include "store/util/store_damage.hpp"

#include "platform/fs/fs.hpp"
#include "store/access/access.hpp"
#include "store/access/access_records.hpp"
#include "store/access/rule_match.hpp"
#include "store/identity/peer_addrs.hpp"
#include "store/knock/knock_records.hpp"
#include "store/perch/perch.hpp"
#include "store/serving/serving.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/trust/enrollments.hpp"
#include "store/trust/grants.hpp"
#include "store/trust/rotation.hpp"
#include "store/trust/seals.hpp"
#include "store/trust/visibility.hpp"
#include "store/util/store_file.hpp"

namespace qel::store {

namespace store_damage_list {

// A trust file's text: UTF-8 first, as its readers take it.
std::optional<std::string> utf8_first(std::string_view text) {
  // Tested before the parse, so a file with invalid bytes is reported with this cause and not with
  // a parser's message.
  if (!platform::fs::is_utf8(text)) return std::string("stream did not contain valid UTF-8");
  return std::nullopt;
}

// Gives no value when the text reads as a T. It is handed over as the checking function for the
// access, seal, enrollment and knock files, which differ only in the record type.
template <class T>
std::optional<std::string> trust_record_cause(std::string_view text) {
  if (auto bad = utf8_first(text)) return bad;
  if (auto r = read_store_record<T>(text); !r) return r.error().text();
  return std::nullopt;
}

}  // namespace store_damage_list

std::vector<DamagedStore> damaged_stores() {
  using namespace store_damage_list;
  std::vector<DamagedStore> out;
  // Takes the damage by value so that its text can be moved into the entry.
  auto note = [&](const char* name, std::optional<std::string> damage, const char* fallback) {
    if (damage) out.push_back({name, std::move(*damage), fallback});
  };
  {
    const auto path = access::store_path();
    // This yields the bare cause; AccessStoreError then adds the path and the wording.
    auto cause = unreadable_cause(path, trust_record_cause<AccessStore>);
    note("access", cause ? std::optional(AccessStoreError{path.string(), *cause}.text()) : std::nullopt,
         "other nodes are refused, this node's own deliveries admitted");
  }
  note("attachment", subnet_detachments::damage(),
       "served as every subnet detached, so that no detach it holds is undone: this node takes part in no "
       "subnet's traffic");
  note("visibility", visibility::damage(), "served as empty");
  note("grants", grants::damage(), "served as empty");
  note("rotation-pending", rotation::damage(), "served as empty (no rotation is due)");
  note("seals", store_file_damage(perch::seals_path(), "seal store", trust_record_cause<SealStore>),
       "served as empty");
  note("enrollments",
       store_file_damage(perch::enrollments_path(), "enrollment store", trust_record_cause<EnrollStore>),
       "served as empty");
  {
    const auto path = knock::store_path();
    auto cause = unreadable_cause(path, trust_record_cause<KnockStore>);
    note("knocks", cause ? std::optional(access::unreadable_knock_store_text(path.string(), *cause)) : std::nullopt,
         "no knock is listed or answered");
  }
  {
    // Only a book past its bound is kept from being written; a malformed one is rebuilt.
    const auto path = peer_addrs::path();
    // The check accepts any content, so only a cause found before the content is judged can be
    // reported.
    auto cause = unreadable_cause(path, [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    note("peer-addrs", cause ? std::optional("address book unreadable at " + path.string() + ": " + *cause) : std::nullopt,
         "peers are dialled at their roster addresses and found by discovery; the addresses learned meanwhile are "
         "not kept");
  }
  {
    const auto path = perch::serve_registry_path();
    std::optional<std::string> damage;
    // A registry that does not exist is not damage, so it is read only when something is at the
    // path.
    if (platform::fs::exists_no_follow(path))
      if (auto reg = serving::read_registry_at(path); !reg) damage = "serving registry unreadable at " + path.string() + ": " + reg.error().text;
    note("serving", std::move(damage), "nothing is served from it");
  }
  return out;
}

}  // namespace qel::store
