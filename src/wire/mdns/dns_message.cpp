/*
 * Converts multicast DNS messages between bytes and `Message`. Decoding runs one Reader cursor
 * over the whole message: header counts first, then the questions, then the three record sections
 * in wire order, each step leaving the cursor where the next begins. Names are resolved against
 * the whole message because compression pointers are offsets from its start. Encoding appends to
 * one buffer in the same order and writes PTR and TXT data from the parsed fields, not from raw
 * bytes. The first failure in either direction ends the work, and no partial result is returned.
 */
#include "wire/mdns/dns_message.hpp"

#include <algorithm>

namespace qel::wire::mdns {

namespace {

std::unexpected<DecodeError> bad(std::string text) { return std::unexpected(DecodeError{std::move(text)}); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A cursor over the message. The fixed-width reads check no bounds of their own, so a caller first
// confirms with has() that the bytes are there; name() checks as it goes.
struct Reader {
  std::span<const std::uint8_t> b;
  std::size_t pos = 0;

  // Comparing `pos` first keeps the unsigned subtraction from wrapping, and subtracting instead of
  // adding `n` to `pos` rules out overflow.
  bool has(std::size_t n) const { return pos <= b.size() && b.size() - pos >= n; }
  std::uint16_t u16() {
    std::uint16_t v = static_cast<std::uint16_t>((b[pos] << 8) | b[pos + 1]);
    pos += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = (std::uint32_t{b[pos]} << 24) | (std::uint32_t{b[pos + 1]} << 16) |
                      (std::uint32_t{b[pos + 2]} << 8) | b[pos + 3];
    pos += 4;
    return v;
  }

  // A name at `pos`, pointers followed. Each pointer must point before where the labels
  // it continues began, so the places read only ever go down: no pointer chain loops.
  qel::Result<Name, DecodeError> name() {
    Name out;
    std::size_t at = pos;
    // `floor` is where the current run of labels began. For a name at 40 holding a 3-byte label
    // and then C0 0C, the pointer sits at 44 and its target 12 is below 40, so reading goes on at
    // 12 with `floor` now 12; a further pointer must go below that.
    std::size_t floor = pos;
    bool jumped = false;
    int jumps = 0;
    std::size_t wire = 0;
    for (;;) {
      if (at >= b.size()) return bad("name cut short");
      std::uint8_t len = b[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= b.size()) return bad("name pointer cut short");
        std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | b[at + 1];
        if (target >= floor) return bad("name pointer does not point back");
        if (++jumps > kMaxPointerJumps) return bad("too many name pointers");
        // Only the first pointer fixes where the caller resumes: right after its two bytes (46
        // when it sits at 44), wherever the later labels are read from.
        if (!jumped) pos = at + 2;
        jumped = true;
        at = floor = target;
        continue;
      }
      if ((len & 0xC0) != 0) return bad("reserved label type");
      // Counted across jumps and with the closing zero, so the limit holds for the expanded name,
      // not just for the bytes at one place.
      wire += 1u + len;
      if (wire > kMaxNameWire) return bad("name over 255 bytes");
      if (len == 0) {
        if (!jumped) pos = at + 1;
        return out;
      }
      if (at + 1 + len > b.size()) return bad("label cut short");
      out.emplace_back(reinterpret_cast<const char*>(b.data() + at + 1), len);
      at += 1u + len;
    }
  }
};

qel::Result<Record, DecodeError> read_record(Reader& r) {
  Record rec;
  auto name = r.name();
  if (!name) return std::unexpected(name.error());
  rec.name = std::move(*name);
  if (!r.has(10)) return bad("record cut short");
  rec.type = r.u16();
  std::uint16_t klass = r.u16();
  rec.cache_flush = (klass & kClassTopBit) != 0;
  rec.klass = klass & static_cast<std::uint16_t>(~kClassTopBit);
  rec.ttl = r.u32();
  std::size_t len = r.u16();
  if (!r.has(len)) return bad("record data cut short");
  const std::size_t start = r.pos, end = r.pos + len;
  rec.rdata.assign(r.b.begin() + static_cast<std::ptrdiff_t>(start), r.b.begin() + static_cast<std::ptrdiff_t>(end));
  // The raw data is kept for every type; PTR and TXT are parsed further, and a type without a
  // case, SRV among them, passes with its bytes alone.
  switch (static_cast<RrType>(rec.type)) {
    case RrType::A:
      if (len != 4) return bad("A record data is not 4 bytes");
      break;
    case RrType::Aaaa:
      if (len != 16) return bad("AAAA record data is not 16 bytes");
      break;
    case RrType::Ptr: {
      // Read within the message (it may point back into it), but it must end where
      // the record data does.
      Reader inner{r.b.first(end), start};
      // The view starts at the message's first byte so that pointer offsets stay right, and stops
      // at `end` so that no label runs into the next record.
      auto target = inner.name();
      if (!target) return std::unexpected(target.error());
      if (inner.pos != end) return bad("PTR record data is not one name");
      rec.target = std::move(*target);
      break;
    }
    case RrType::Txt: {
      std::size_t at = start;
      // Strings are length-prefixed and must fill the data exactly; empty data gives no strings
      // and is accepted.
      while (at < end) {
        std::size_t n = r.b[at];
        if (at + 1 + n > end) return bad("TXT string overruns its record");
        rec.texts.emplace_back(reinterpret_cast<const char*>(r.b.data() + at + 1), n);
        at += 1 + n;
      }
      break;
    }
    default: break;
  }
  r.pos = end;
  return rec;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Sizes are checked before anything is appended. An empty label is refused because its zero length
// octet would read as the end of the name. The count starts at 1 for that closing zero:
// _qel._udp.local takes 1 + 5 + 5 + 6 = 17 bytes.
qel::Result<void, std::string> put_name(std::vector<std::uint8_t>& out, const Name& n) {
  std::size_t wire = 1;
  for (const auto& l : n) {
    if (l.empty() || l.size() > kMaxLabel) return std::unexpected("label of " + std::to_string(l.size()) + " bytes");
    wire += 1 + l.size();
  }
  if (wire > kMaxNameWire) return std::unexpected(std::string("name over 255 bytes"));
  for (const auto& l : n) {
    out.push_back(static_cast<std::uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return {};
}

// For PTR and TXT `rdata` is ignored, so changing it there has no effect on what is sent; other
// types send it unchanged.
qel::Result<std::vector<std::uint8_t>, std::string> rdata_of(const Record& r) {
  std::vector<std::uint8_t> out;
  if (r.type == static_cast<std::uint16_t>(RrType::Ptr)) {
    if (auto ok = put_name(out, r.target); !ok) return std::unexpected(ok.error());
    return out;
  }
  if (r.type == static_cast<std::uint16_t>(RrType::Txt)) {
    for (const auto& t : r.texts) {
      if (t.size() > 255) return std::unexpected(std::string("TXT string over 255 bytes"));
      out.push_back(static_cast<std::uint8_t>(t.size()));
      out.insert(out.end(), t.begin(), t.end());
    }
    // A TXT record holds at least one string, if only the empty one.
    if (r.texts.empty()) out.push_back(0);
    return out;
  }
  return r.rdata;
}

}  // namespace

bool same_name(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t j = 0; j < a[i].size(); ++j)
      if (lower(a[i][j]) != lower(b[i][j])) return false;
  }
  return true;
}

std::string name_text(const Name& n) {
  std::string out;
  for (const auto& l : n) out += l + ".";
  return out.empty() ? "." : out;
}

qel::Result<Message, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxMessage) return bad("message over " + std::to_string(kMaxMessage) + " bytes");
  Reader r{bytes, 0};
  if (!r.has(12)) return bad("header cut short");
  Message m;
  m.id = r.u16();
  m.flags = r.u16();
  std::size_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
  if (qd + an + ns + ar > kMaxEntries) return bad("more than " + std::to_string(kMaxEntries) + " entries");
  // Each question takes at least 5 bytes and each record 11: a count the message cannot
  // hold is refused before anything is reserved for it.
  if (qd * 5 + (an + ns + ar) * 11 > bytes.size() - 12) return bad("counts larger than the message");
  m.questions.reserve(qd);
  for (std::size_t i = 0; i < qd; ++i) {
    Question q;
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    q.name = std::move(*name);
    if (!r.has(4)) return bad("question cut short");
    q.type = r.u16();
    std::uint16_t klass = r.u16();
    q.unicast_response = (klass & kClassTopBit) != 0;
    q.klass = klass & static_cast<std::uint16_t>(~kClassTopBit);
    m.questions.push_back(std::move(q));
  }
  // The cursor carries over from section to section, so this order must stay that of the header
  // counts.
  for (auto [count, section] : {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    section->reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto rec = read_record(r);
      if (!rec) return std::unexpected(rec.error());
      section->push_back(std::move(*rec));
    }
  }
  return m;
}

qel::Result<std::vector<std::uint8_t>, std::string> encode(const Message& m) {
  const std::size_t entries = m.questions.size() + m.answers.size() + m.authorities.size() + m.additionals.size();
  // This limit also keeps the four 16-bit count casts below from truncating.
  if (entries > kMaxEntries) return std::unexpected("more than " + std::to_string(kMaxEntries) + " entries");
  std::vector<std::uint8_t> out;
  put16(out, m.id);
  put16(out, m.flags);
  put16(out, static_cast<std::uint16_t>(m.questions.size()));
  put16(out, static_cast<std::uint16_t>(m.answers.size()));
  put16(out, static_cast<std::uint16_t>(m.authorities.size()));
  put16(out, static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto ok = put_name(out, q.name); !ok) return std::unexpected(ok.error());
    put16(out, q.type);
    put16(out, static_cast<std::uint16_t>(q.klass | (q.unicast_response ? kClassTopBit : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      if (auto ok = put_name(out, r.name); !ok) return std::unexpected(ok.error());
      auto data = rdata_of(r);
      if (!data) return std::unexpected(data.error());
      if (data->size() > 0xFFFF) return std::unexpected(std::string("record data over 65535 bytes"));
      put16(out, r.type);
      put16(out, static_cast<std::uint16_t>(r.klass | (r.cache_flush ? kClassTopBit : 0)));
      put16(out, static_cast<std::uint16_t>(r.ttl >> 16));
      put16(out, static_cast<std::uint16_t>(r.ttl));
      put16(out, static_cast<std::uint16_t>(data->size()));
      out.insert(out.end(), data->begin(), data->end());
    }
  }
  if (out.size() > kMaxMessage) return std::unexpected("message over " + std::to_string(kMaxMessage) + " bytes");
  return out;
}

// `rdata` stays empty, as encode() works from `texts`; the class keeps its IN default.
Record txt_record(Name name, std::vector<std::string> texts, std::uint32_t ttl, bool cache_flush) {
  Record r;
  r.name = std::move(name);
  r.type = static_cast<std::uint16_t>(RrType::Txt);
  r.cache_flush = cache_flush;
  r.ttl = ttl;
  r.texts = std::move(texts);
  return r;
}

// The cache-flush bit stays off: in multicast DNS many hosts may share a PTR name, and the bit
// would tell listeners to drop the others' records.
Record ptr_record(Name name, Name target, std::uint32_t ttl) {
  Record r;
  r.name = std::move(name);
  r.type = static_cast<std::uint16_t>(RrType::Ptr);
  r.ttl = ttl;
  r.target = std::move(target);
  return r;
}

}  // namespace qel::wire::mdns
