#include "wire/codec/codec_util.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "platform/result.hpp"
#include "proto/text.hpp"

namespace qel::wire {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// Two symbols for each 12 bits: the encoder writes pairs.
struct PairTable {
  char pairs[4096][2];
};
constexpr PairTable make_pairs() {
  PairTable t{};
  for (std::size_t v = 0; v < 4096; ++v) {
    t.pairs[v][0] = kAlphabet[v >> 6];
    t.pairs[v][1] = kAlphabet[v & 63];
  }
  return t;
}
constexpr PairTable kPairs = make_pairs();

// Each symbol's six bits already in place for its position in a quantum; a bad symbol
// sets bit 31, which survives the OR of the four.
struct QuantumTables {
  std::uint32_t at[4][256];
};
constexpr QuantumTables make_quantum() {
  QuantumTables t{};
  for (int pos = 0; pos < 4; ++pos)
    for (int c = 0; c < 256; ++c) {
      const int v = kTable[static_cast<std::size_t>(c)];
      t.at[pos][c] = v < 0 ? 0x80000000u : static_cast<std::uint32_t>(v) << (18 - 6 * pos);
    }
  return t;
}
constexpr QuantumTables kQuantum = make_quantum();

std::string invalid_symbol(unsigned char c, std::size_t offset) {
  return "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}

// Writes the text of `bytes` at `o`, which has room for all of it.
void encode_into(std::string_view bytes, char* o) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  // Six bytes (eight symbols) from one load while eight bytes can be read.
  for (; i + 8 <= bytes.size(); i += 6) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);  // the first byte on top
    std::memcpy(o, kPairs.pairs[(w >> 52) & 0xFFF], 2);
    std::memcpy(o + 2, kPairs.pairs[(w >> 40) & 0xFFF], 2);
    std::memcpy(o + 4, kPairs.pairs[(w >> 28) & 0xFFF], 2);
    std::memcpy(o + 6, kPairs.pairs[(w >> 16) & 0xFFF], 2);
    o += 8;
  }
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(o, kPairs.pairs[v >> 12], 2);
    std::memcpy(o + 2, kPairs.pairs[v & 0xFFF], 2);
    o += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Written through a pointer into a sized buffer: the payload of every stream write
  // passes here, so no per-character capacity checks.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  encode_into(bytes, out.data());
  return out;
}

namespace {

// The first fault of a text that did not decode cleanly, in the order the checks
// stand: a bad symbol (or a stray '=') first, then the length.
std::string decode_fault(std::string_view text, std::string_view body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (kTable[c] < 0) {
      if (c == '=') return "Invalid padding.";
      return invalid_symbol(c, i);
    }
  }
  if (text.size() % 4 != 0) return "Invalid input length.";
  std::size_t last = body.size() - 1;
  return "Invalid last symbol " + std::to_string(static_cast<unsigned char>(body[last])) + ", offset " +
         std::to_string(last) + ".";
}

}  // namespace

qel::Result<std::string, std::string> base64_decode(std::string_view text) {
  // Padding must complete the last quantum exactly: canonical text only.
  std::size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (text.size() % 4 != 0) return std::unexpected(decode_fault(text, body));

  // Whole quanta four symbols at a time; a bad symbol anywhere sets the top bit of
  // the OR of all of them, and the slow scan then names it.
  const std::size_t whole = body.size() / 4;
  const std::size_t tail = body.size() % 4;  // 0, 2 or 3: the length is a multiple of four
  std::string out(whole * 3 + (tail ? tail - 1 : 0), '\0');
  {
    char* o = out.data();
    const auto* in = reinterpret_cast<const unsigned char*>(body.data());
    std::uint32_t acc = 0;
    std::size_t q = 0;
    // One four-byte store for three bytes while a fourth byte of room follows.
    for (; q + 1 < whole; ++q, in += 4, o += 3) {
      const std::uint32_t v =
          kQuantum.at[0][in[0]] | kQuantum.at[1][in[1]] | kQuantum.at[2][in[2]] | kQuantum.at[3][in[3]];
      acc |= v;
      std::uint32_t be = v << 8;
      if constexpr (std::endian::native == std::endian::little) be = __builtin_bswap32(be);
      std::memcpy(o, &be, 4);
    }
    for (; q < whole; ++q, in += 4, o += 3) {
      const std::uint32_t v =
          kQuantum.at[0][in[0]] | kQuantum.at[1][in[1]] | kQuantum.at[2][in[2]] | kQuantum.at[3][in[3]];
      acc |= v;
      o[0] = static_cast<char>(v >> 16);
      o[1] = static_cast<char>(v >> 8);
      o[2] = static_cast<char>(v);
    }
    if (tail) {
      const std::uint32_t v = kQuantum.at[0][in[0]] | kQuantum.at[1][in[1]] | (tail == 3 ? kQuantum.at[2][in[2]] : 0);
      acc |= v;
      // Two symbols carry one byte and four spare bits, three carry two bytes and two:
      // the spare bits must be zero.
      if ((v & (tail == 2 ? 0xFFFFu : 0xFFu)) != 0) acc |= 0x80000000u;
      o[0] = static_cast<char>(v >> 16);
      if (tail == 3) o[1] = static_cast<char>(v >> 8);
    }
    if (acc & 0x80000000u) return std::unexpected(decode_fault(text, body));
  }
  return out;
}

std::string clean_text(std::string_view bytes) { return proto::text::to_valid_utf8(bytes); }

}  // namespace qel::wire
