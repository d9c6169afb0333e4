/*
 * Turns a node id and its addresses into multicast DNS records and reads them back. Outgoing,
 * query_for() names one instance and advert() builds a PTR and TXT pair; incoming, sightings()
 * reads responses and asked() reads queries, each ignoring the other's kind. answer() joins the
 * two sides: it sees what a query asks for, builds the advert and holds it back when the query
 * already lists the wanted records.
 */
#include "wire/mdns/node_records.hpp"

#include <algorithm>

#include "proto/base32.hpp"
#include "wire/local/node_address.hpp"

namespace qel::wire::mdns {

namespace {

constexpr std::string_view kAddrKey = "addr=";

std::string lower_text(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string upper_text(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool asks_for(std::uint16_t type, RrType want) {
  return type == static_cast<std::uint16_t>(want) || type == static_cast<std::uint16_t>(RrType::Any);
}

}  // namespace

Name service_name() { return {"_qel", "_udp", "local"}; }

Name instance_name(const NodeId& id) {
  Name n = service_name();
  n.insert(n.begin(), lower_text(proto::base32::encode(id)));
  return n;
}

std::optional<NodeId> instance_id(const Name& name) {
  // The count comes first because the suffix is cut from the second label on. Further down, 52 is
  // what 256 bits need at 5 bits a character (51.2, rounded up).
  if (name.size() != 4) return std::nullopt;
  if (!same_name(Name(name.begin() + 1, name.end()), service_name())) return std::nullopt;
  if (name[0].size() != 52) return std::nullopt;
  auto bytes = proto::base32::decode(upper_text(name[0]));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  NodeId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

Message query_for(const NodeId& id) {
  Message m;
  m.questions.push_back(Question{instance_name(id), static_cast<std::uint16_t>(RrType::Txt), kClassIn, false});
  return m;
}

Message advert(const NodeId& id, const std::vector<std::string>& addrs, std::uint32_t ttl) {
  Message m;
  m.flags = kResponseFlags;
  std::vector<std::string> texts{"v=1"};
  for (const auto& a : addrs) {
    // `texts` already holds the version string, so with a limit of 16 the loop stops at 17
    // strings, that is at 16 addresses.
    if (texts.size() > kMaxAddrsPerNode) break;
    texts.push_back(std::string(kAddrKey) + a);
  }
  m.answers.push_back(ptr_record(service_name(), instance_name(id), ttl));
  m.answers.push_back(txt_record(instance_name(id), std::move(texts), ttl, true));
  return m;
}

std::vector<Sighting> sightings(const Message& m) {
  std::vector<Sighting> out;
  if (!m.is_response() || !m.is_standard()) return out;
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& r : *section) {
      if (r.type != static_cast<std::uint16_t>(RrType::Txt) || r.klass != kClassIn) continue;
      auto id = instance_id(r.name);
      if (!id) continue;
      Sighting s{*id, {}, r.ttl};
      for (const auto& t : r.texts) {
        // The limit counts distinct addresses that parsed, not strings: bad or repeated ones use
        // up no place. A record left with no address still gives a sighting, so a TTL of 0 gets
        // through as a goodbye.
        if (s.addrs.size() >= kMaxAddrsPerNode) break;
        if (t.rfind(kAddrKey, 0) != 0) continue;
        auto addr = msg::parse_socket_addr(std::string_view(t).substr(kAddrKey.size()));
        if (addr && std::find(s.addrs.begin(), s.addrs.end(), *addr) == s.addrs.end()) s.addrs.push_back(*addr);
      }
      out.push_back(std::move(s));
    }
  }
  return out;
}

Asked asked(const Message& m) {
  Asked out;
  if (m.is_response() || !m.is_standard()) return out;
  for (const auto& q : m.questions) {
    if (q.klass != kClassIn && q.klass != 255) continue;
    if (asks_for(q.type, RrType::Ptr) && same_name(q.name, service_name())) {
      out.browse = true;
      continue;
    }
    if (!asks_for(q.type, RrType::Txt)) continue;
    if (auto id = instance_id(q.name); id && std::find(out.ids.begin(), out.ids.end(), *id) == out.ids.end())
      out.ids.push_back(*id);
  }
  return out;
}

bool known(const Message& query, const Record& record) {
  // TXT strings must match in order and byte for byte, while PTR targets compare without case.
  // `rdata` cannot decide for these two, as advert() leaves it empty.
  auto same_data = [&](const Record& k) {
    switch (static_cast<RrType>(record.type)) {
      case RrType::Ptr: return same_name(k.target, record.target);
      case RrType::Txt: return k.texts == record.texts;
      default: return k.rdata == record.rdata;
    }
  };
  // For a TTL of 120, a known copy with 60 left counts (120 >= 120) and one with 59 does not
  // (118). The product is 64-bit so that a large TTL cannot wrap.
  return std::any_of(query.answers.begin(), query.answers.end(), [&](const Record& k) {
    return k.type == record.type && k.klass == record.klass && std::uint64_t{k.ttl} * 2 >= record.ttl &&
           same_name(k.name, record.name) && same_data(k);
  });
}

std::optional<Message> answer(const Message& query, const NodeId& id, const std::vector<std::string>& addrs) {
  if (addrs.empty()) return std::nullopt;
  const Asked a = asked(query);
  const bool named = std::find(a.ids.begin(), a.ids.end(), id) != a.ids.end();
  if (!a.browse && !named) return std::nullopt;
  Message m = advert(id, addrs, kRecordTtl);
  // Relies on the order in which advert() adds its records.
  const Record& ptr = m.answers[0];
  const Record& txt = m.answers[1];
  // One wanted record lacking is enough to send both.
  if ((a.browse && !known(query, ptr)) || (named && !known(query, txt))) return m;
  return std::nullopt;
}

}  // namespace qel::wire::mdns
