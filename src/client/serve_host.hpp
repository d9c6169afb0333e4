// Serve control: the client that sends one ServeRequest over the seed pipe and waits a
// bounded time for its ServeResult, and the daemon side that carries requests out
// under the process's registry writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "proto/json.hpp"
#include "store/serving/serving.hpp"
#include "wire/local/envelope.hpp"
#include "wire/local/serve.hpp"

namespace qel::client::docshost {

// The port the docs listener bound, 0 while none is bound; the serve control's docs
// status answers from it.
std::uint16_t bound_port();
void publish_bound_port(std::uint16_t port);
// Why the daemon runs without its docs listener, as its log line gave it ("port 5474:
// Address already in use"); empty while none failed. The docs status carries it.
std::string unbound_reason();
void publish_unbound_reason(std::string why);

// QEL_DOCS_PORT when it reads as a non-zero port (blanks around, a leading "+"
// allowed), else the configured docs_port (0 included), else 5474.
std::uint16_t docs_port(std::optional<std::uint16_t> configured, std::optional<std::string_view> env);
// The docs port rule over QEL_DOCS_PORT and daemon.json's docs_port.
std::uint16_t configured_docs_port();
// "http://localhost:{port}/{label}/docs/".
std::string local_docs_url(std::string_view label, std::uint16_t port);

}  // namespace qel::client::docshost

namespace qel::client::servehost {

using platform::IoError;
using wire::serve::ServeRequest;
using wire::serve::ServeResult;

inline constexpr std::string_view kUnansweredText =
    "SERVE_UNCONFIRMED: daemon did not answer; inspect serve list before retrying; update/restart an older daemon";
inline constexpr std::string_view kDisconnectedText = "SERVE_UNCONFIRMED: control worker disconnected";
inline constexpr std::string_view kUnexpectedReplyText = "SERVE_UNEXPECTED_REPLY: ";
inline constexpr std::string_view kNoDocsListenerText =
    "DOCS_LISTENER_UNAVAILABLE: the running daemon has no bound docs listener";
inline constexpr std::string_view kDocsUnreportedText =
    "DOCS_LISTENER_UNREPORTED: the running daemon did not report its bound docs port";
inline constexpr std::string_view kPoisonedText = "SERVE_REGISTRY_POISONED: writer state is unproven";
inline constexpr std::string_view kScopeLostText = "SERVE_SCOPE_LOST: the entry vanished between add and scope";
inline constexpr std::string_view kAttachNameText = "SERVE_ATTACH_NAME: the attachment path has no usable file name";

// One request on its own connection, answered within 10 s. A Refused answer is an
// ordinary result; connection failures keep their kind (NotFound, ConnectionRefused
// when no daemon runs).
qel::Result<ServeResult, IoError> serve_request(std::string_view socket_name, const ServeRequest& request);
qel::Result<ServeResult, IoError> serve_request_within(std::string_view socket_name, const ServeRequest& request,
                                                         std::uint64_t bound_secs, std::uint32_t bound_nanos);

// The whole listing, read page by page, as one Listed; a refusal or an odd reply as it
// came. A listing whose place was removed meanwhile starts over, a few times at most.
qel::Result<ServeResult, IoError> list_served(std::string_view socket_name);

qel::Result<std::uint16_t, IoError> docs_port_from_result(const ServeResult& result);
qel::Result<std::uint16_t, IoError> query_docs_port(std::string_view socket_name);
qel::Result<void, IoError> request_reconcile(std::string_view socket_name);

// The lock file beside the serving registry that keeps the daemon's and the brain's
// turns apart, and whether another holder has it now.
std::filesystem::path registry_lock_path(const std::filesystem::path& registry_file);
bool registry_lock_held(const std::filesystem::path& lock);

// Who answers lan_bootstrap, lan_stop and lan_status: the daemon's LAN bootstrap
// listener, once it has handed itself over. Until then those requests are answered as
// by a build without the listener.
using LanControl = ServeResult (*)(const ServeRequest&);
void set_lan_control(LanControl control);

// The seed pipe's handler of one "serve_request" payload: the "serve_result" reply,
// a listing's pages of at most `page_bytes`.
wire::Envelope serve_request_frame(const proto::json::JsonValue& payload);
wire::Envelope serve_request_frame_paged(const proto::json::JsonValue& payload, std::size_t page_bytes);

// Removes the registry's entries whose lifetime has run out at `now_ms`, under the
// registry writer and the registry's lock file. Its own problems are log lines; the
// error is the poisoned writer's text.
qel::Result<void, std::string> reap_served_registry(const std::filesystem::path& home, std::uint64_t now_ms);

// Drops the entries of adapters no longer active and registers every active adapter's
// web root (made when missing); the first failure ends it.
qel::Result<void, std::string> reconcile_adapters(const std::filesystem::path& home,
                                                  store::serving::ServingRegistry& registry, std::uint64_t now_ms);

// Carries out one request against the registry of `home`; failures are texts that
// the frame handler sends back as Refused.
qel::Result<ServeResult, std::string> handle_serve_request(const std::filesystem::path& home,
                                                             const ServeRequest& request, std::uint64_t now_ms,
                                                             std::size_t page_bytes = wire::serve::kListPageBytes);

}  // namespace qel::client::servehost
