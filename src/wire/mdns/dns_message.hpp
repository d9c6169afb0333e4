// DNS messages as multicast DNS carries them: the header, questions and resource
// records, names as label lists. Everything read here comes from any host on the local
// network, so the reader bounds every length, count and name pointer before it trusts
// it, and refuses what it cannot read rather than guessing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qel::wire::mdns {

// The largest message read or written (the multicast DNS ceiling, a jumbo frame).
inline constexpr std::size_t kMaxMessage = 9000;
// A name in wire form, length octets and the closing zero included.
inline constexpr std::size_t kMaxNameWire = 255;
inline constexpr std::size_t kMaxLabel = 63;
// Name pointers followed while reading one name.
inline constexpr int kMaxPointerJumps = 16;
// Questions and records of all sections together.
inline constexpr std::size_t kMaxEntries = 128;

enum class RrType : std::uint16_t { A = 1, Ptr = 12, Txt = 16, Aaaa = 28, Srv = 33, Any = 255 };
inline constexpr std::uint16_t kClassIn = 1;
// The top bit of a question's class asks for a unicast answer; of a record's, flushes the cache.
inline constexpr std::uint16_t kClassTopBit = 0x8000;
// Flags of a response: QR and AA.
inline constexpr std::uint16_t kResponseFlags = 0x8400;

// Labels in order, "local" last; compared without regard to ASCII case.
using Name = std::vector<std::string>;
bool same_name(const Name& a, const Name& b);
std::string name_text(const Name& n);

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the top bit
  bool unicast_response = false;
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the top bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  // The record data as read, names in it already expanded for PTR (see `target`).
  std::vector<std::uint8_t> rdata;
  // PTR: the name pointed to.
  Name target;
  // TXT: its character strings.
  std::vector<std::string> texts;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & 0x8000) != 0; }
  // Multicast DNS carries standard messages only: OPCODE and RCODE zero.
  unsigned opcode() const { return (flags >> 11) & 0xFu; }
  unsigned rcode() const { return flags & 0xFu; }
  bool is_standard() const { return opcode() == 0 && rcode() == 0; }
};

struct DecodeError {
  std::string text;
};

// Reads one message. Refuses: more than kMaxMessage bytes; a header, question or
// record cut short; more than kMaxEntries entries; a label over 63 bytes, a name over
// 255; a pointer that does not point before the label it replaces, or more than
// kMaxPointerJumps of them; the reserved label kinds; record data that overruns the
// message or, for the kinds read here (A, AAAA, PTR, TXT), does not have their shape.
qel::Result<Message, DecodeError> decode(std::span<const std::uint8_t> bytes);

// Writes one message, names uncompressed. Refuses what the reader would refuse: a
// label empty or over 63 bytes, a name over 255, a TXT string over 255, too many
// entries, a message over kMaxMessage.
qel::Result<std::vector<std::uint8_t>, std::string> encode(const Message& m);

// The record data of a TXT record holding `texts`, and of a PTR to `target`.
Record txt_record(Name name, std::vector<std::string> texts, std::uint32_t ttl, bool cache_flush);
Record ptr_record(Name name, Name target, std::uint32_t ttl);

}  // namespace qel::wire::mdns
