// Broker requests and replies named by their record types, as the client code names
// them: a test sends send(c, msg::KillReq{id}) and waits for wait_for<msg::ExitEvent>(c),
// so that a kind is spelled once, beside its record. The client is any type with the
// broker client's send_request/request/read_frame.
#pragma once

#include <chrono>
#include <concepts>
#include <optional>
#include <utility>
#include <vector>

#include "proto/json.hpp"
#include "wire/local/envelope.hpp"

namespace qel::test {

// The record under the kind its type names.
template <wire::Kinded Req, class Client>
auto send(Client& c, const Req& rec) {
  return c.request(rec);
}

// A record under a kind that shares another kind's record: send<msg::SpawnFreshReq>(c, spawn).
template <wire::Kinded Req, class Client>
  requires(!std::same_as<Req, wire::payload_record_t<Req>>)
auto send(Client& c, const wire::payload_record_t<Req>& rec) {
  return c.send_request(Req::kind, wire::write_msg(rec));
}

// Any payload under the kind, as it is: hand-made, partial or malformed ones too.
template <wire::Kinded Req, class Client>
auto send(Client& c, proto::json::JsonValue payload = {}) {
  return c.send_request(Req::kind, std::move(payload));
}

// Reads frames until one of the kind arrives; frames before it are kept in `seen`.
template <wire::Kinded Reply, class Client>
std::optional<wire::Envelope> wait_for(Client& c, std::chrono::milliseconds limit = std::chrono::seconds(15),
                                       std::vector<wire::Envelope>* seen = nullptr) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto f = c.read_frame(end);
    if (!f) return std::nullopt;
    if (wire::is<Reply>(*f)) return std::move(*f);
    if (seen) seen->push_back(std::move(*f));
  }
}

// The first frame of the kind among those already read, else the next one that comes.
// Writer threads of a new attachment may send before the "subscribed" reply does.
template <wire::Kinded Reply, class Client>
std::optional<wire::Envelope> take(Client& c, std::vector<wire::Envelope>& seen,
                                   std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  for (auto it = seen.begin(); it != seen.end(); ++it)
    if (wire::is<Reply>(*it)) {
      auto e = std::move(*it);
      seen.erase(it);
      return e;
    }
  return wait_for<Reply>(c, limit, &seen);
}

}  // namespace qel::test
