#include "proto/totp.hpp"

#include <ctime>

#include "crypto/sha1.hpp"
#include "proto/base32.hpp"

namespace qel::proto::totp {

std::uint32_t hotp(std::span<const std::uint8_t> seed, std::uint64_t counter, unsigned digits) {
  std::array<std::uint8_t, 8> msg{};
  for (int i = 7; i >= 0; --i) {
    msg[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xff);
    counter >>= 8;
  }
  auto d = crypto::hmac_sha1(seed, msg);
  unsigned off = d[19] & 0x0f;
  std::uint32_t v = (static_cast<std::uint32_t>(d[off] & 0x7f) << 24) | (static_cast<std::uint32_t>(d[off + 1]) << 16) |
                    (static_cast<std::uint32_t>(d[off + 2]) << 8) | static_cast<std::uint32_t>(d[off + 3]);
  if (digits == 0) return 0;
  std::uint64_t mod = 1;
  for (unsigned i = 0; i < digits && i < 10; ++i) mod *= 10;
  return static_cast<std::uint32_t>(v % mod);
}

std::string step_code(const Seed& seed, std::uint64_t step) {
  std::string s = std::to_string(hotp(seed, step, kDigits));
  return std::string(kDigits > s.size() ? kDigits - s.size() : 0, '0') + s;
}

std::string current_code(const Seed& seed, std::uint64_t unix_secs) { return step_code(seed, unix_secs / kStepSecs); }

bool code_in_window(const Seed& seed, std::string_view candidate, std::uint64_t unix_secs) {
  std::uint64_t step = unix_secs / kStepSecs;
  for (std::uint64_t s : {step == 0 ? 0 : step - 1, step, step + 1})
    if (step_code(seed, s) == candidate) return true;
  return false;
}

std::string_view trim_code(std::string_view code) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!code.empty() && space(code.front())) code.remove_prefix(1);
  while (!code.empty() && space(code.back())) code.remove_suffix(1);
  return code;
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

std::string provisioning_uri(const Seed& seed, std::string_view issuer, std::string_view account) {
  return "otpauth://totp/" + percent_encode(issuer) + ":" + percent_encode(account) +
         "?secret=" + base32::encode(seed) + "&issuer=" + percent_encode(issuer) +
         "&algorithm=SHA1&digits=" + std::to_string(kDigits) + "&period=" + std::to_string(kStepSecs);
}

std::string expiry_clock_text(std::uint64_t now_secs) {
  if (now_secs / kStepSecs > (static_cast<std::uint64_t>(INT64_MAX) - 2 * kStepSecs) / kStepSecs) return "??:??";
  std::uint64_t t = now_secs / kStepSecs * kStepSecs + 2 * kStepSecs;
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!::localtime_r(&tt, &tm)) return "??:??";
  char buf[16];
  if (std::strftime(buf, sizeof buf, "%H:%M", &tm) == 0) return "??:??";
  return buf;
}

}  // namespace qel::proto::totp
