// An escape-sequence parser after the DEC VT500-series state machine, decoding UTF-8
// in its ground state, where a UTF-8-encoded C1 control acts as its ESC form. It keeps
// its state between feeds, so a sequence split over two chunks takes effect when its
// last byte arrives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::term::vt {

// One parameter group: its sub-parameters, written with ':'. An omitted value is 0.
using ParamGroup = std::vector<std::uint16_t>;
using Params = std::vector<ParamGroup>;

class Actions {
 public:
  virtual ~Actions() = default;
  virtual void print(char32_t c) = 0;
  // A run of printable ASCII (0x20-0x7E) met in the ground state: each byte printed.
  virtual void print_ascii(std::string_view run) {
    for (char c : run) print(static_cast<unsigned char>(c));
  }
  virtual void execute(std::uint8_t byte) = 0;
  virtual void esc_dispatch(std::string_view intermediates, std::uint8_t final) = 0;
  // At least one group, each with at least one sub-parameter.
  virtual void csi_dispatch(const Params& params, std::string_view intermediates, char32_t final) = 0;
  virtual void osc_dispatch(const std::vector<std::string>& params, bool bell_terminated) = 0;
};

class Parser {
 public:
  static constexpr std::size_t kMaxCsiParams = 32;  // sub-parameters included
  static constexpr std::size_t kMaxIntermediates = 2;
  static constexpr std::size_t kMaxOscBytes = 1024;
  static constexpr std::size_t kMaxOscParams = 16;

  void advance(Actions& a, std::string_view bytes);

 private:
  enum class State {
    Ground,
    Escape,
    EscapeIntermediate,
    CsiEntry,
    CsiParam,
    CsiIntermediate,
    CsiIgnore,
    DcsEntry,
    DcsParam,
    DcsIntermediate,
    DcsPassthrough,
    DcsIgnore,
    OscString,
    SosPmApcString,
  };

  void byte(Actions& a, std::uint8_t b);
  void ground_utf8(Actions& a, std::uint8_t b);
  void clear();
  void collect(std::uint8_t b);
  void param_byte(std::uint8_t b);
  void csi_dispatch(Actions& a, std::uint8_t final);
  void osc_put(std::uint8_t b);
  void osc_end(Actions& a, bool bell);

  State state_ = State::Ground;
  // UTF-8 decoding in the ground state.
  char32_t cp_ = 0;
  int need_ = 0;
  char32_t min_ = 0;
  // CSI collection.
  std::string intermediates_;
  Params params_;
  std::size_t param_count_ = 0;
  bool overflowed_ = false;
  // OSC collection.
  std::vector<std::string> osc_;
  std::size_t osc_bytes_ = 0;
  bool osc_full_ = false;
};

}  // namespace qel::term::vt
