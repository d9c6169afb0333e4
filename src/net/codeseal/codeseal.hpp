// Knock codes: 14 bytes (a 4-byte route and a 10-byte token) sealed once per chosen
// subnet seed, so that a holder of any of those seeds can open the code and nobody else
// can read or forge it. Text form: "qelkc_" then the entries in lower-case base32.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/trust/subnet_records.hpp"

namespace qel::net::codeseal {

inline constexpr std::string_view kPrefix = "qelkc_";
inline constexpr std::size_t kPlainLen = 14;
inline constexpr std::size_t kEntryLen = 22;  // 8-byte tag, 14-byte ciphertext
using Plaintext = std::array<std::uint8_t, kPlainLen>;
using Entry = std::array<std::uint8_t, kEntryLen>;

// One entry per seed, in the seeds' order.
std::string seal_knock_code(const std::vector<store::Seed>& seeds, std::span<const std::uint8_t, 4> route,
                            std::span<const std::uint8_t, 10> token);
bool is_sealed_code(std::string_view text);
// None unless the text is the prefix and strict base32 of a positive multiple of 22 bytes.
std::optional<std::vector<Entry>> parse_sealed_code(std::string_view text);
// None when the entry was not sealed under this seed (or was altered).
std::optional<Plaintext> open_knock_code(const store::Seed& seed, const Entry& entry);
std::string route_hex(const Plaintext& p);  // 8 digits
std::string token_hex(const Plaintext& p);  // 20 digits

}  // namespace qel::net::codeseal
