// The body of every local pipe frame (`Envelope`) and the opening frame of every
// connection (`Hello`).
//
// An envelope carries a kind and a payload kept as a free JSON value; the message
// codecs read the payload later, as the record that the kind names.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::wire {

// The protocol version that every writer puts in envelopes and hellos.
inline constexpr std::uint32_t protocol_version = 1;
// The lowest hello version a server accepts.
inline constexpr std::uint32_t min_supported_version = 1;

struct Envelope {
  std::uint32_t protocol_version = wire::protocol_version;
  std::string kind;
  proto::json::JsonValue payload;  // null when the frame carries none

  // `Envelope::new`: version 1, the kind and the payload.
  static Envelope make(std::string kind, proto::json::JsonValue payload = {});

  static const proto::json::RecordDef<Envelope>& json_def();
  bool operator==(const Envelope&) const = default;
};

// A record that names its own kind: `static constexpr std::string_view kind`.
template <class T>
concept Kinded = requires {
  { T::kind } -> std::convertible_to<std::string_view>;
};

// Base of the records that travel with no payload (the frame's payload is null).
struct Bare {
  bool operator==(const Bare&) const = default;
};
template <class T>
concept BareRecord = Kinded<T> && std::derived_from<T, Bare>;

// The record whose codec reads a kind's payload: the record itself, or the one it
// shares with its sibling kinds (`using payload_record = ...`).
template <class T>
struct payload_record_of {
  using type = T;
};
template <class T>
  requires requires { typename T::payload_record; }
struct payload_record_of<T> {
  using type = typename T::payload_record;
};
template <class T>
using payload_record_t = typename payload_record_of<T>::type;

// Whether a frame carries the kind of record `T`.
template <Kinded T>
bool is(const Envelope& env) {
  return env.kind == T::kind;
}

// Reads a frame body: one JSON value (whitespace around it allowed), an Envelope in
// its object or array form. Errors carry the position where the reader stopped.
qel::Result<Envelope, proto::json::Error> read_envelope(std::string_view body);

// The frame body: compact JSON, keys protocol_version, kind, payload.
std::string write_envelope(const Envelope& env);

// Who is speaking on a connection. Every client of the system introduces itself as
// brain; broker is known to the reader but no sender uses it.
enum class Role : std::uint8_t { Broker, Brain };
const proto::json::EnumDef<Role>& enum_def(Role);

// "Broker" or "Brain", as the role is named in handshake messages.
std::string_view role_display(Role r);

struct Hello {
  static constexpr std::string_view kind = "hello";
  std::uint32_t protocol_version = wire::protocol_version;
  Role role = Role::Brain;

  static const proto::json::RecordDef<Hello>& json_def();
  bool operator==(const Hello&) const = default;
};

// The opening frame: payload {"protocol_version": 1, "role": role}.
Envelope hello_envelope(Role role);

// Reads a hello payload (both keys required; the two-element array form is accepted).
qel::Result<Hello, proto::json::Error> read_hello(const proto::json::JsonValue& payload);

// A record's payload: null for a bare record, else the record as a JSON object.
template <Kinded T>
proto::json::JsonValue payload_of(const T& rec) {
  if constexpr (BareRecord<T>)
    return {};
  else
    return write_msg<payload_record_t<T>>(rec);
}

// The record wrapped for a pipe: version 1, the record's kind, its payload.
template <Kinded T>
Envelope envelope_of(const T& rec) {
  return Envelope::make(std::string(T::kind), payload_of(rec));
}

// Reads a frame's payload as the record that its kind names.
template <Kinded T>
qel::Result<payload_record_t<T>, proto::json::Error> read_payload(const Envelope& env) {
  return read_msg<payload_record_t<T>>(env.payload);
}

}  // namespace qel::wire
