/*
 * Reads JSON text into a tree of nodes with byte offsets, converts between that tree and
 * nlohmann's ordered values, and writes either form back as text. The reader is a recursive
 * descent that stops at its first fault and keeps what it had built, so a caller can get both a
 * syntax error and a partial tree. Faults are recorded as plain byte offsets, and line and column
 * are worked out only when an error is reported. The writers share one recursive routine and one
 * quoting routine, with a flag for output meant for a terminal. The last part formats values and
 * names for use in error messages.
 */
#include "proto/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "crypto/hex.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"
#include "proto/oneline.hpp"

namespace qel::proto::json {

using ordered_json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Errors

std::string Error::text() const {
  // An error without a position gives the bare message; otherwise line and column would print as
  // meaningless zeros.
  if (!has_position) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error Doc::locate(const OffsetError& e) const {
  Error out{e.message, false, 0, 0};
  if (!e.offset) return out;
  // The clamp keeps the scan below inside the text even if the offset lies past its end.
  std::size_t off = std::min(*e.offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < off; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  out.has_position = true;
  out.line = line;
  out.column = off - line_start;
  return out;
}

// ---------------------------------------------------------------------------
// UTF-8

namespace {

bool utf8_valid(std::string_view s) { return platform::utf8::is_valid_utf8(s); }

// Offset of the first byte at or after `i` that ends a run of plain string bytes: a
// quote, a backslash or a control byte, and (`stop_high`) any byte of 0x80 or above.
// Strings are mostly long plain runs (base64 payloads above all), so sixteen bytes are
// looked at a time.
std::size_t plain_run_end(std::string_view s, std::size_t i, bool stop_high) {
  // Returns s.size() when nothing ends the run, so callers must compare the result with the size
  // before reading the byte there.
  const char* p = s.data();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  // A block is loaded only when all sixteen bytes lie inside the view, so nothing past its end is
  // read.
  while (i + 16 <= s.size()) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Unsigned "below 0x20" as a signed compare of the bytes shifted by 0x80; a byte of
    // 0x80 or above shows in the sign mask.
    const __m128i low = _mm_cmplt_epi8(_mm_xor_si128(w, flip), _mm_xor_si128(space, flip));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)), low);
    int mask = _mm_movemask_epi8(hit);
    // The sign mask has one bit for each byte of 0x80 or above, which is exactly the set that
    // stop_high adds.
    if (stop_high) mask |= _mm_movemask_epi8(w);
    // Bit k of the mask belongs to byte k of the block, so the lowest set bit is the earliest hit.
    // The mask is tested for zero first because the count of trailing zeros is undefined for zero.
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  // Handles the last bytes that do not fill a block, and the whole text where SSE2 is not
  // available. Its condition must match the vector test above, or the result would depend on the
  // position in the text.
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20 || (stop_high && c >= 0x80)) break;
  }
  return i;
}

// Escapes never hold a surrogate here, so the shared encoder writes them unchanged.
void append_utf8(std::string& out, std::uint32_t cp) { platform::utf8::append_utf8(out, cp); }

// ---------------------------------------------------------------------------
// The reader

constexpr int kDepthLimit = 128;

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
// Takes an int so that the -1 which peek() gives at the end of the text can be passed in and
// counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A reader for one text. The cursor, depth counter and fault are not reset by run(), so an
// instance serves a single call. The parse functions share the cursor, and once one of them
// reports a fault its callers return without reading on, which leaves the first fault in place.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Returns the tree and the fault side by side. Both can be set: a cut value keeps its partial
  // root, and trailing characters keep a complete one. The root stays null only when no value
  // started, and in that case the fault is set.
  Doc run() {
    Doc d;
    d.text = s_;
    skip_ws();
    if (i_ >= s_.size()) {
      fail_peek("EOF while parsing a value");
      d.syntax = err_;
      return d;
    }
    auto root = std::make_unique<Node>();
    Outcome o = parse_value(*root);
    if (o != Outcome::NoNode) d.root = std::move(root);
    if (o == Outcome::Ok) {
      skip_ws();
      if (i_ < s_.size()) fail_peek("trailing characters");
    }
    d.syntax = err_;
    return d;
  }

 private:
  // Ok means a whole node, Cut a node that began but was ended by a fault, and NoNode that the
  // byte could not start a value. For the last two err_ is already set.
  enum class Outcome { Ok, Cut, NoNode };

  std::string_view s_;
  std::size_t i_ = 0;
  // Counts down and fails on reaching zero, so 127 nested brackets are accepted and the 128th is
  // refused. This bounds the recursion of the parse functions.
  int depth_ = kDepthLimit;
  std::optional<OffsetError> err_;

  // The cast to unsigned char keeps a byte of 0xFF at 255, distinct from the -1 that marks the end
  // of the text.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void skip_ws() {
    while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
  }
  // The fault stands where the reader is.
  void fail_here(const char* msg) { err_ = OffsetError{msg, i_}; }
  // The fault was seen on the next byte, not consumed: it stands after it.
  void fail_peek(const char* msg) { err_ = OffsetError{msg, std::min(i_ + 1, s_.size())}; }
  // Reads the recorded fault without testing for it, so a fail function must have run before this
  // or cut() is called.
  std::size_t fault_at() const { return *err_->offset; }

  // Marks a node as ended by the fault. While the recursion unwinds, each enclosing container is
  // cut too, and all of them get the same end because err_ no longer changes.
  void cut(Node& n) {
    n.complete = false;
    n.end = fault_at();
  }

  // At a value's first byte (whitespace skipped). A node is made unless that byte
  // cannot start a value.
  Outcome parse_value(Node& n) {
    n.begin = i_;
    int c = peek();
    bool ok;
    switch (c) {
      case 'n':
        n.kind = Kind::Null;
        ok = parse_ident("null");
        break;
      case 't':
        n.kind = Kind::Bool;
        n.boolean = true;
        ok = parse_ident("true");
        break;
      case 'f':
        n.kind = Kind::Bool;
        ok = parse_ident("false");
        break;
      case '"':
        n.kind = Kind::String;
        ++i_;
        ok = parse_string(n.text);
        break;
      case '[':
        return parse_array(n);
      case '{':
        return parse_object(n);
      default:
        // A minus sign or a digit starts a number; a leading plus or point does not, so "+1" and
        // ".5" give "expected value".
        if (c == '-' || is_digit(c)) {
          n.kind = Kind::Number;
          ok = parse_number(n);
          break;
        }
        if (c < 0)
          fail_peek("EOF while parsing a value");
        else
          fail_peek("expected value");
        return Outcome::NoNode;
    }
    if (!ok) {
      cut(n);
      return Outcome::Cut;
    }
    n.end = i_;
    return Outcome::Ok;
  }

  // The caller has matched the first letter, so comparison starts at the second. A wrong byte is
  // consumed before the fault is set, which places the fault after it: "nulx" fails at offset 4,
  // while "nul" is an end-of-text fault. What follows the word is left to the caller.
  bool parse_ident(const char* word) {
    ++i_;
    for (const char* p = word + 1; *p; ++p) {
      if (i_ >= s_.size()) {
        fail_here("EOF while parsing a value");
        return false;
      }
      if (s_[i_++] != *p) {
        fail_here("expected ident");
        return false;
      }
    }
    return true;
  }

  // Scans the literal by JSON grammar while gathering the integer value, then picks the narrowest
  // fitting kind: unsigned, negative signed, or double. The scan decides validity; the library
  // conversion runs only for nonzero floats.
  bool parse_number(Node& n) {
    std::size_t start = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++i_;
    }
    if (i_ >= s_.size()) {
      fail_here("EOF while parsing a value");
      return false;
    }
    char first = s_[i_++];
    std::uint64_t sig = 0;
    bool sig_overflow = false;
    bool sig_nonzero = false;
    bool is_float = false;
    if (first == '0') {
      // A leading zero must stand alone, so "01" is refused while "0", "0.5" and "0e1" go on.
      if (is_digit(peek())) {
        fail_peek("invalid number");
        return false;
      }
    } else if (first >= '1' && first <= '9') {
      sig = static_cast<std::uint64_t>(first - '0');
      sig_nonzero = true;
      while (is_digit(peek())) {
        auto d = static_cast<std::uint64_t>(s_[i_] - '0');
        // Tests before multiplying, so sig cannot wrap. With sig at 1844674407370955161, a next
        // digit of 5 gives exactly the 64-bit maximum and passes, while 6 makes the limit one
        // smaller and sets the overflow flag.
        if (!sig_overflow && (sig > (UINT64_MAX - d) / 10)) sig_overflow = true;
        if (!sig_overflow) sig = sig * 10 + d;
        ++i_;
      }
      // An integer too large for 64 bits is kept as a double instead of being refused. Its
      // remaining digits were still consumed by the loop above.
      if (sig_overflow) is_float = true;
    } else {
      fail_here("invalid number");
      return false;
    }
    if (peek() == '.') {
      ++i_;
      is_float = true;
      std::size_t digits = 0;
      while (is_digit(peek())) {
        // Tracks whether the significand has a nonzero digit anywhere, because a zero stays zero
        // whatever exponent follows.
        if (s_[i_] != '0') sig_nonzero = true;
        ++i_;
        ++digits;
      }
      // At least one digit must follow the point, so "1." is refused.
      if (digits == 0) {
        fail_peek(i_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
        return false;
      }
    }
    bool zero_by_exponent = false;
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      is_float = true;
      bool positive_exp = true;
      if (peek() == '+') {
        ++i_;
      } else if (peek() == '-') {
        positive_exp = false;
        ++i_;
      }
      if (i_ >= s_.size()) {
        fail_here("EOF while parsing a value");
        return false;
      }
      char e0 = s_[i_++];
      if (!is_digit(e0)) {
        fail_here("invalid number");
        return false;
      }
      std::int64_t exp = e0 - '0';
      while (is_digit(peek())) {
        int d = s_[i_] - '0';
        ++i_;
        // The sum is computed in 64 bits and exp is at most INT32_MAX, so the test itself cannot
        // overflow.
        if (exp * 10 + d > INT32_MAX) {
          // An exponent past the 32-bit range: infinity is refused, zero is kept.
          if (sig_nonzero && positive_exp) {
            fail_here("number out of range");
            return false;
          }
          while (is_digit(peek())) ++i_;
          // Reached for a zero significand or for a huge negative exponent. Both give zero, so
          // "1e-9999999999" reads as 0.0. The rest of the exponent was skipped so that the cursor
          // stands after the literal.
          zero_by_exponent = true;
          break;
        }
        exp = exp * 10 + d;
      }
    }
    // The literal is kept as written, before any conversion. A number cut by a grammar fault
    // returns earlier and leaves this text unset.
    n.text.assign(s_.substr(start, i_ - start));
    if (!is_float) {
      if (!negative) {
        n.number_kind = NumberKind::PosInt;
        n.u = sig;
        return true;
      }
      if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
        n.number_kind = NumberKind::NegInt;
        // The magnitude 2^63 has no positive int64 form, so it is mapped straight to INT64_MIN
        // instead of being cast and negated.
        n.i = sig == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(sig);
        return true;
      }
      // "-0" and negatives below the 64-bit range are floats.
    }
    n.number_kind = NumberKind::Float;
    // Zeros are settled here without a conversion, and the sign is carried over so that "-0" gives
    // -0.0.
    if (zero_by_exponent || !sig_nonzero) {
      n.f = negative ? -0.0 : 0.0;
      return true;
    }
    double v = 0;
    const char* b = n.text.data();
    const char* e = b + n.text.size();
    auto r = std::from_chars(b, e, v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      // The library reports the same error for a value too large and one too small, so the
      // literal's own magnitude decides. "1e400" gives 400 and is refused; "1e-400" gives -400 and
      // becomes a zero with the literal's sign.
      if (decimal_magnitude(n.text) > 0) {
        fail_here("number out of range");
        return false;
      }
      v = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc{} || std::isinf(v)) {
      fail_here("number out of range");
      return false;
    }
    n.f = v;
    return true;
  }

  // Rough decimal exponent of a literal whose conversion left the double range: above
  // zero for a huge magnitude, below for a tiny one.
  static long long decimal_magnitude(std::string_view t) {
    std::size_t k = 0;
    if (k < t.size() && t[k] == '-') ++k;
    long long pos = 0;  // exponent of the first significant digit
    bool found = false;
    long long int_digits = 0;
    for (; k < t.size() && is_digit(t[k]); ++k) {
      if (!found && t[k] != '0') {
        found = true;
        pos = 0;
        int_digits = 0;
      }
      // Counting starts at the first nonzero digit, so leading zeros do not raise the magnitude:
      // "123.4e5" has three integer digits, hence position 2, and gives 7.
      if (found) ++int_digits;
    }
    if (found) pos = int_digits - 1;
    if (k < t.size() && t[k] == '.') {
      ++k;
      long long frac = 0;
      for (; k < t.size() && is_digit(t[k]); ++k) {
        ++frac;
        if (!found && t[k] != '0') {
          found = true;
          // The first significant digit sits at minus its place after the point: in "0.001e5" it
          // is the third, so the position is -3 and the result 2.
          pos = -frac;
        }
      }
    }
    long long exp = 0;
    if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
      ++k;
      bool neg = false;
      if (k < t.size() && (t[k] == '+' || t[k] == '-')) neg = t[k++] == '-';
      // The cap keeps a long exponent from overflowing the accumulator and leaves its sign and
      // rough size usable.
      for (; k < t.size() && is_digit(t[k]); ++k) exp = std::min<long long>(exp * 10 + (t[k] - '0'), 1'000'000'000'000LL);
      if (neg) exp = -exp;
    }
    return pos + exp;
  }

  // After the opening quote; on success the closing quote is consumed.
  bool parse_string(std::string& out) {
    // Bad UTF-8 is only noted and is reported at the closing quote. An unfinished string, a bad
    // escape or a control byte found before that quote is therefore the fault that gets reported.
    // Until then the bytes are appended as they are.
    bool bad_utf8 = false;
    for (;;) {
      std::size_t start = i_;
      // High bytes do not end the run. Runs end only at ASCII bytes or at the end of the text, so
      // a valid multi-byte character is not split and each run can be checked separately.
      i_ = plain_run_end(s_, i_, false);
      std::string_view run = s_.substr(start, i_ - start);
      if (!bad_utf8 && !utf8_valid(run)) bad_utf8 = true;
      out.append(run);
      if (i_ >= s_.size()) {
        fail_here("EOF while parsing a string");
        return false;
      }
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        if (bad_utf8) {
          fail_here("invalid unicode code point");
          return false;
        }
        return true;
      }
      if (c == '\\') {
        ++i_;
        // On failure the text decoded so far stays in out, and for a string value that becomes the
        // text of the cut node.
        if (!parse_escape(out)) return false;
        continue;
      }
      ++i_;
      fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      return false;
    }
  }

  bool parse_escape(std::string& out) {
    if (i_ >= s_.size()) {
      fail_here("EOF while parsing a string");
      return false;
    }
    char c = s_[i_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': return parse_unicode_escape(out);
      default: fail_here("invalid escape"); return false;
    }
  }

  bool decode_hex(std::uint32_t& v) {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      fail_here("EOF while parsing a string");
      return false;
    }
    v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = crypto::hex::digit_value(s_[i_ + k]);
      if (h < 0) ok = false;
      v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    // All four bytes are consumed before a bad digit is reported, so the fault stands after the
    // group and not at the wrong digit.
    i_ += 4;
    if (!ok) {
      fail_here("invalid escape");
      return false;
    }
    return true;
  }

  bool parse_unicode_escape(std::string& out) {
    std::uint32_t n1;
    if (!decode_hex(n1)) return false;
    // A low surrogate cannot come first. With this check and the one on n2 below, no surrogate
    // reaches the UTF-8 encoder.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
      fail_here("lone leading surrogate in hex escape");
      return false;
    }
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      append_utf8(out, n1);
      return true;
    }
    for (char want : {'\\', 'u'}) {
      if (i_ >= s_.size()) {
        fail_here("EOF while parsing a string");
        return false;
      }
      if (s_[i_++] != want) {
        fail_here("unexpected end of hex escape");
        return false;
      }
    }
    std::uint32_t n2;
    if (!decode_hex(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
      fail_here("lone leading surrogate in hex escape");
      return false;
    }
    append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // Lowers the depth counter for the bracket at i_; false (and a cut node) past the limit.
  bool enter(Node& n) {
    n.begin = i_;
    n.src = s_;
    // The counter is raised again only where a container closes properly. Fault paths leave it
    // lowered, which has no effect because parsing ends there.
    if (--depth_ == 0) {
      fail_peek("recursion limit exceeded");
      n.too_deep = true;
      cut(n);
      return false;
    }
    ++i_;
    return true;
  }

  Outcome parse_array(Node& n) {
    n.kind = Kind::Array;
    if (!enter(n)) return Outcome::Cut;
    skip_ws();
    if (peek() == ']') {
      ++i_;
    } else if (peek() < 0) {
      fail_peek("EOF while parsing a list");
      cut(n);
      return Outcome::Cut;
    } else {
      for (;;) {
        Node child;
        Outcome o = parse_value(child);
        // A cut child is stored as well, so the partial tree reaches down to the fault. Only a
        // child that never started is dropped.
        if (o != Outcome::NoNode) n.items.push_back(std::move(child));
        if (o != Outcome::Ok) {
          cut(n);
          return Outcome::Cut;
        }
        Sep sep = separator(']', "EOF while parsing a list", "expected `,` or `]`");
        if (sep == Sep::Closed) break;
        if (sep == Sep::More) continue;
        cut(n);
        return Outcome::Cut;
      }
    }
    ++depth_;
    n.end = i_;
    return Outcome::Ok;
  }

  // Fault means that separator() has already recorded the error, so the caller only has to cut its
  // node.
  enum class Sep { More, Closed, Fault };

  // After an element or member: a comma and another one, or the closing bracket.
  Sep separator(char close, const char* eof_text, const char* expected_text) {
    skip_ws();
    int c = peek();
    if (c == close) {
      ++i_;
      return Sep::Closed;
    }
    if (c == ',') {
      ++i_;
      // Whitespace is skipped here so that on More the cursor stands on the first byte of the next
      // element or key, as both container loops require.
      skip_ws();
      // Catches "[1,]" and "{"a":1,}" here, before the next element or key is tried, so that they
      // get their own message.
      if (peek() == close)
        fail_peek("trailing comma");
      else if (peek() < 0)
        fail_peek("EOF while parsing a value");
      else
        return Sep::More;
    } else {
      fail_peek(c < 0 ? eof_text : expected_text);
    }
    return Sep::Fault;
  }

  Outcome parse_object(Node& n) {
    n.kind = Kind::Object;
    if (!enter(n)) return Outcome::Cut;
    skip_ws();
    if (peek() == '}') {
      ++i_;
      ++depth_;
      n.end = i_;
      return Outcome::Ok;
    }
    if (peek() < 0) {
      fail_peek("EOF while parsing an object");
      cut(n);
      return Outcome::Cut;
    }
    for (;;) {
      // At a key's first byte.
      if (peek() != '"') {
        fail_peek("key must be a string");
        cut(n);
        return Outcome::Cut;
      }
      ++i_;
      Member m;
      // A key that fails to parse is dropped with its member. From the closing quote of the key
      // on, the member is kept even if its value is faulty.
      if (!parse_string(m.key)) {
        cut(n);
        return Outcome::Cut;
      }
      // The offset just after the closing quote of the key.
      m.key_end = i_;
      m.value = std::make_unique<Node>();
      skip_ws();
      if (peek() != ':') {
        fail_peek(peek() < 0 ? "EOF while parsing an object" : "expected `:`");
        return cut_member(n, std::move(m));
      }
      ++i_;
      skip_ws();
      Outcome o = parse_value(*m.value);
      if (o == Outcome::NoNode) return cut_member(n, std::move(m));
      // Members are appended in text order and a repeated key is not merged, so the tree holds all
      // its occurrences.
      n.members.push_back(std::move(m));
      if (o == Outcome::Cut) {
        cut(n);
        return Outcome::Cut;
      }
      Sep sep = separator('}', "EOF while parsing an object", "expected `,` or `}`");
      if (sep == Sep::Closed) break;
      if (sep == Sep::More) continue;
      cut(n);
      return Outcome::Cut;
    }
    ++depth_;
    n.end = i_;
    return Outcome::Ok;
  }

  // A member whose key was read but whose value never started.
  Outcome cut_member(Node& n, Member m) {
    // This reference stays valid when m is moved below, because the node lives on the heap and
    // only its owner changes hands.
    Node& v = *m.value;
    v.kind = Kind::Null;
    v.complete = false;
    // The placeholder has an empty span at the fault, which together with complete being false
    // marks a value that was never read.
    v.begin = v.end = fault_at();
    n.members.push_back(std::move(m));
    cut(n);
    return Outcome::Cut;
  }
};

}  // namespace

Doc parse_doc(std::string_view text) { return Parser(text).run(); }

// ---------------------------------------------------------------------------
// Free values

JsonValue::JsonValue() : v_(std::make_unique<ordered_json>()) {}
JsonValue::JsonValue(const ordered_json& v) : v_(std::make_unique<ordered_json>(v)) {}
JsonValue::JsonValue(ordered_json&& v) : v_(std::make_unique<ordered_json>(std::move(v))) {}
JsonValue::JsonValue(const JsonValue& o) : v_(std::make_unique<ordered_json>(o.get())) {}
// Moving leaves the source without a value. The accessors below allow for this, so a moved-from
// object can still be read, copied or compared, and counts as null.
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& o) {
  // The copy is built before the old value is released, so an exception while copying leaves this
  // object unchanged.
  if (this != &o) v_ = std::make_unique<ordered_json>(o.get());
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

// Gives a shared constant null for a moved-from object, so callers need no null check.
const ordered_json& JsonValue::get() const {
  static const ordered_json null_value;
  return v_ ? *v_ : null_value;
}
ordered_json& JsonValue::get_mut() {
  // A write needs a value of its own, since the shared null of get() must not change; a fresh null
  // is created on demand.
  if (!v_) v_ = std::make_unique<ordered_json>();
  return *v_;
}
bool JsonValue::operator==(const JsonValue& other) const { return get() == other.get(); }

namespace {

// Keeps the value of a number but not its spelling, so a literal "1.50" is later written as 1.5.
// Offsets and cut marks are dropped too, and a placeholder member turns into a plain null.
ordered_json node_to_json(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return n.boolean;
    case Kind::Number:
      switch (n.number_kind) {
        case NumberKind::PosInt: return n.u;
        case NumberKind::NegInt: return n.i;
        case NumberKind::Float: return n.f;
      }
      return nullptr;
    case Kind::String: return n.text;
    case Kind::Array: {
      ordered_json a = ordered_json::array();
      for (auto& it : n.items) a.push_back(node_to_json(it));
      return a;
    }
    case Kind::Object: {
      ordered_json o = ordered_json::object();
      // Assigning by key merges duplicates: the last value wins but the first position stays. For
      // "{"a":1,"b":2,"a":3}" the result is a with 3, then b with 2.
      for (auto& m : n.members) o[m.key] = node_to_json(*m.value);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

JsonValue to_value(const Node& n) { return JsonValue(node_to_json(n)); }

// Builds a node tree from a free value so that code working on nodes can take either source. There
// is no source text behind it, so offsets are not filled in, and number text is generated.
Node to_node(const ordered_json& v) {
  Node n;
  switch (v.type()) {
    case ordered_json::value_t::boolean:
      n.kind = Kind::Bool;
      n.boolean = v.get<bool>();
      break;
    case ordered_json::value_t::number_unsigned:
      n.kind = Kind::Number;
      n.number_kind = NumberKind::PosInt;
      n.u = v.get<std::uint64_t>();
      n.text = std::to_string(n.u);
      break;
    case ordered_json::value_t::number_integer: {
      n.kind = Kind::Number;
      auto x = v.get<std::int64_t>();
      // The library can hold a non-negative number in its signed type. Mapping it to PosInt gives
      // the same kind that the parser gives for that number.
      if (x >= 0) {
        n.number_kind = NumberKind::PosInt;
        n.u = static_cast<std::uint64_t>(x);
      } else {
        n.number_kind = NumberKind::NegInt;
        n.i = x;
      }
      n.text = std::to_string(x);
      break;
    }
    case ordered_json::value_t::number_float:
      n.kind = Kind::Number;
      n.number_kind = NumberKind::Float;
      n.f = v.get<double>();
      n.text = float_text(n.f);
      break;
    case ordered_json::value_t::string:
      n.kind = Kind::String;
      n.text = v.get_ref<const std::string&>();
      break;
    case ordered_json::value_t::array:
      n.kind = Kind::Array;
      n.items.reserve(v.size());
      for (auto& x : v) n.items.push_back(to_node(x));
      break;
    case ordered_json::value_t::object:
      n.kind = Kind::Object;
      for (auto it = v.begin(); it != v.end(); ++it) {
        Member m;
        m.key = it.key();
        m.value = std::make_unique<Node>(to_node(it.value()));
        n.members.push_back(std::move(m));
      }
      break;
    // Null lands here, and so do the library's binary and discarded types, which have no JSON
    // form.
    default:
      n.kind = Kind::Null;
      break;
  }
  return n;
}

Node to_node(const JsonValue& v) { return to_node(v.get()); }

qel::Result<JsonValue, Error> parse_value(std::string_view text) {
  Doc d = parse_doc(text);
  if (d.syntax) return std::unexpected(d.locate(*d.syntax));
  // The root may be dereferenced because the parser leaves it null only together with a fault, and
  // that case has returned above.
  return to_value(*d.root);
}

// ---------------------------------------------------------------------------
// Writers

namespace {

void append_hex4(std::string& out, std::uint32_t c) {
  static const char* hex = "0123456789abcdef";
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 0xF]);
}

// `shown`: a terminal shows the text and obeys none of it (DEL, C1 and the bidi
// controls escaped too).
void quote_into(std::string& out, std::string_view s, bool shown) {
  // Room for the closing brackets after it too: a long string is often the last value
  // of its record, and growing past its end would copy it all once more.
  out.reserve(out.size() + s.size() + 16);
  out.push_back('"');
  std::size_t i = 0;
  std::size_t run = 0;  // start of the bytes written as they are
  // Copies the pending bytes from run up to i in one go. After writing a replacement, the loop
  // must move both i and run past the source bytes, or they would be written twice.
  auto flush = [&] { out.append(s.substr(run, i - run)); };
  while (i < s.size()) {
    const std::size_t from = i;
    // High bytes stop the scan here, unlike in the parser, because each character must be decoded
    // to find bad UTF-8 and, if shown is set, characters to escape.
    i = plain_run_end(s, i, true);
    if (shown)
      if (auto del = s.substr(from, i - from).find('\x7f'); del != std::string_view::npos) i = from + del;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto d = platform::utf8::decode_utf8(s, i);
      if (d.valid && !(shown && oneline::obeyed_by_terminal(d.ch))) {
        // Only i advances, so a valid character stays in the pending run and is copied together
        // with its neighbours.
        i += d.len;
        continue;
      }
      flush();
      if (d.valid)
        append_hex4(out, d.ch);
      else
        out.append("\xEF\xBF\xBD");
      // Invalid bytes are replaced by U+FFFD, so the output is valid UTF-8 even when the input is
      // not.
      i += d.len;
      run = i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      // Takes the remaining control bytes, and DEL when shown is set, since the search above
      // stopped on it.
      default: append_hex4(out, c);
    }
    ++i;
    run = i;
  }
  flush();
  out.push_back('"');
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) { quote_into(out, s, false); }

// Writes the shortest digits that read back as the same double, laid out so that the text shows it
// is a float: it has a point, an exponent, or both. NaN and infinity get names that are not JSON,
// so write_value() filters them out first.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  // signbit also sees the sign of a negative zero, which a comparison with 0 would miss; the
  // result is "-0.0".
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) return out + "0.0";
  char buf[64];
  // Scientific form without a precision gives the shortest exact digits. At most 17 of them plus
  // point and exponent fit easily in the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  // The exponent text carries an explicit sign, as in "e+15", which atoi accepts.
  int e = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  int length = static_cast<int>(digits.size());
  int kk = e + 1;  // 10^(kk-1) <= v < 10^kk
  int k = kk - length;
  // Whole numbers below 10^16 are written out: 1e15 has one digit and kk 16, so 15 zeros and ".0"
  // follow. 1e16 has kk 17 and falls through to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

// Recurses once for each nesting level and appends to out without clearing it. The shown flag is
// handed down unchanged, so it covers keys and strings at any depth.
void write_value(std::string& out, const ordered_json& v, bool pretty, int level, bool shown = false) {
  auto newline_indent = [&](int lv) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(lv) * 2, ' ');
  };
  switch (v.type()) {
    case ordered_json::value_t::null:
    case ordered_json::value_t::discarded:
    case ordered_json::value_t::binary:
      out += "null";
      return;
    case ordered_json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case ordered_json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case ordered_json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case ordered_json::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no notation for NaN or infinity, so they are written as null.
      out += std::isfinite(d) ? float_text(d) : "null";
      return;
    }
    case ordered_json::value_t::string:
      quote_into(out, v.get_ref<const std::string&>(), shown);
      return;
    case ordered_json::value_t::array: {
      // Empty containers are written without a line break, even in pretty form.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (auto& x : v) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline_indent(level + 1);
        write_value(out, x, pretty, level + 1, shown);
      }
      // The closing bracket goes on its own line at the container's own level, one step less than
      // its elements.
      if (pretty) newline_indent(level);
      out.push_back(']');
      return;
    }
    case ordered_json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline_indent(level + 1);
        quote_into(out, it.key(), shown);
        out += pretty ? ": " : ":";
        write_value(out, it.value(), pretty, level + 1, shown);
      }
      if (pretty) newline_indent(level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void append_compact(std::string& out, const ordered_json& v) { write_value(out, v, false, 0); }

std::string to_compact(const ordered_json& v) {
  std::string out;
  write_value(out, v, false, 0);
  return out;
}
std::string to_pretty(const ordered_json& v) {
  std::string out;
  write_value(out, v, true, 0);
  return out;
}
std::string to_compact(const JsonValue& v) { return to_compact(v.get()); }
std::string to_pretty(const JsonValue& v) { return to_pretty(v.get()); }
std::string to_pretty_shown(const JsonValue& v) {
  std::string out;
  write_value(out, v.get(), true, 0, true);
  return out;
}
// Same layout as to_compact(), but characters that a terminal would act on are written as escapes.
// The result is still JSON for the same value.
std::string to_compact_shown(const ordered_json& v) {
  std::string out;
  write_value(out, v, false, 0, true);
  return out;
}
std::string to_compact_shown(const JsonValue& v) { return to_compact_shown(v.get()); }

// ---------------------------------------------------------------------------
// Names in messages

namespace {

// Both ends are included, so a single character has lo equal to hi.
struct Range {
  std::uint32_t lo, hi;
};

// Characters written as \u{..} in the debug notation: format, separator, private-use,
// non-characters, and the unassigned stretches of the higher planes.
constexpr Range kNotPrintable[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},
    {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x1FFFE, 0x1FFFF}, {0x2A6E0, 0x2A6FF}, {0x2B73A, 0x2B73F}, {0x2B81E, 0x2B81F},
    {0x2CEA2, 0x2CEAF}, {0x2EBE1, 0x2EBEF}, {0x2EE5E, 0x2F7FF}, {0x2FA1E, 0x2FFFF},
    {0x3134B, 0x3134F}, {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

// Combining marks, escaped so that they do not join the quote before them.
constexpr Range kGraphemeExtend[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},
    {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},
    {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200C},
    {0x20D0, 0x20F0}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

template <std::size_t N>
bool in_ranges(const Range (&rs)[N], std::uint32_t c) {
  for (auto& r : rs)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

bool printable(std::uint32_t c) {
  // Covers the C0 controls, DEL, the C1 controls and the no-break space at 0xA0, which is why the
  // table starts after them.
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return false;
  return !in_ranges(kNotPrintable, c);
}

void append_unicode_escape(std::string& out, std::uint32_t c) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, c, 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out.push_back('}');
}

}  // namespace

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto d = platform::utf8::decode_utf8(s, i);
    if (!d.valid) {
      // Bad bytes show as U+FFFD, and the decoder's length tells how many of them one replacement
      // stands for.
      out.append("\xEF\xBF\xBD");
      i += d.len;
      continue;
    }
    const std::size_t n = d.len;
    const std::uint32_t c = d.ch;
    switch (c) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (!printable(c) || in_ranges(kGraphemeExtend, c))
          append_unicode_escape(out, c);
        else
          out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// Names the value that was found, for a type mismatch message. Numbers are formatted from the
// parsed value and not from the literal, so 1e2 is shown as floating point `100.0`. Containers
// give only their kind.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      switch (n.number_kind) {
        case NumberKind::PosInt: return "integer `" + std::to_string(n.u) + "`";
        case NumberKind::NegInt: return "integer `" + std::to_string(n.i) + "`";
        case NumberKind::Float: return "floating point `" + float_text(n.f) + "`";
      }
      return "number";
    case Kind::String: return "string " + debug_quoted(n.text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// Joins expected names for a message: one gives `a`, two give `a` or `b`, three give one of `a`,
// `b`, `c`. An empty list gives an empty string, so the caller has to word that case itself.
std::string name_list(const std::vector<std::string_view>& names) {
  std::string out;
  auto tick = [&](std::string_view s) {
    out.push_back('`');
    out.append(s);
    out.push_back('`');
  };
  if (names.empty()) return out;
  if (names.size() == 1) {
    tick(names[0]);
  } else if (names.size() == 2) {
    tick(names[0]);
    out += " or ";
    tick(names[1]);
  } else {
    out += "one of ";
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (k) out += ", ";
      tick(names[k]);
    }
  }
  return out;
}

}  // namespace qel::proto::json
