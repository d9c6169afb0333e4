#include "wire/local/envelope.hpp"

#include "platform/result.hpp"
#include "wire/codec/codec_util_impl.hpp"

namespace qel::wire {

namespace json = proto::json;
using json::field;
using json::Read;
using json::Write;

Envelope Envelope::make(std::string kind, json::JsonValue payload) {
  return Envelope{wire::protocol_version, std::move(kind), std::move(payload)};
}

const json::RecordDef<Envelope>& Envelope::json_def() {
  static const json::RecordDef<Envelope> d{"Envelope",
                                           {
                                               field("protocol_version", &Envelope::protocol_version),
                                               field("kind", &Envelope::kind),
                                               field("payload", &Envelope::payload, Read::Defaulted),
                                           }};
  return d;
}

qel::Result<Envelope, json::Error> read_envelope(std::string_view body) {
  return json::parse_record<Envelope>(body);
}

std::string write_envelope(const Envelope& env) { return json::to_compact_record(env); }

const json::EnumDef<Role>& enum_def(Role) {
  static const json::EnumDef<Role> d{"Role", {{Role::Broker, "broker"}, {Role::Brain, "brain"}}};
  return d;
}

std::string_view role_display(Role r) { return r == Role::Broker ? "Broker" : "Brain"; }

const json::RecordDef<Hello>& Hello::json_def() {
  static const json::RecordDef<Hello> d{"Hello",
                                        {
                                            field("protocol_version", &Hello::protocol_version),
                                            field("role", &Hello::role),
                                        }};
  return d;
}

Envelope hello_envelope(Role role) {
  return envelope_of(Hello{wire::protocol_version, role});
}

qel::Result<Hello, json::Error> read_hello(const json::JsonValue& payload) {
  return json::from_value<Hello>(payload);
}

}  // namespace qel::wire

QEL_WIRE_CODEC(qel::wire::Envelope);
QEL_WIRE_CODEC(qel::wire::Hello);
