// Failures of the host's operations: a kind and the message its callers relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::net::nethost {

struct HostError {
  enum class Kind : std::uint8_t { NotFound, WouldBlock, Other, WriteZero };
  Kind kind = Kind::Other;
  std::string message;
  bool operator==(const HostError&) const = default;
};

inline HostError not_found(std::string m) { return {HostError::Kind::NotFound, std::move(m)}; }
inline HostError other_error(std::string m) { return {HostError::Kind::Other, std::move(m)}; }

// Refusals that reach the brain only as the broker's error text (no kind crosses its
// socket): the brain reads them by these words, so they are written from here.
inline constexpr std::string_view kNoSuchStream = "no such stream";
inline constexpr std::string_view kSubscriberBusy = "subscriber busy";
inline constexpr std::string_view kLeaseCanceled = "lease canceled";
// A send that failed before its last byte went out: its stream was reset, and a
// receiver of this build keeps nothing of a reset stream.
inline constexpr std::string_view kCutBeforeEnd = "cut before its end";
// "no such stream {id}".
inline std::string no_such_stream(std::uint64_t id) { return std::string(kNoSuchStream) + " " + std::to_string(id); }

// "10s", "1500ms": how a bound is written in messages.
std::string bound_text(std::chrono::milliseconds bound);
// "{op} exceeded the {bound} bound (peer unresponsive)": an operation past its bound. A
// dial's reaches the brain inside a dial-failed presence reason, as text only.
std::string past_bound(std::string_view op, std::chrono::milliseconds bound);
// Whether a text holds past_bound's words.
bool names_past_bound(std::string_view text);
// "{op}: no stream to the peer within the {bound} bound — ...": the peer answers on its
// connection but let this node open no stream more on it in that time. Not past_bound's
// words: the peer is not unresponsive.
std::string no_stream_within(std::string_view op, std::chrono::milliseconds bound);
// Whether a text holds no_stream_within's words.
bool names_no_stream(std::string_view text);

}  // namespace qel::net::nethost
