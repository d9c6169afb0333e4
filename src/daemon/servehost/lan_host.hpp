// The LAN bootstrap listener: a plain-HTTP listener inside the daemon that lets a
// machine of the local network fetch this node's program and its install pages. It
// offers only a release this node has verified, applied and is itself running, and
// every page pins the artifact's SHA-256. Started, stopped and queried by the serve
// requests lan_bootstrap, lan_stop and lan_status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/update/update_verify.hpp"
#include "daemon/servehost/http_listener.hpp"
#include "platform/result.hpp"
#include "wire/local/serve.hpp"

namespace qel::daemon::lanhost {

inline constexpr std::uint16_t kDefaultPort = 5470;
// The target triple of this build.
inline constexpr std::string_view kHostTriple = client::update_verify::platform_key;

inline constexpr std::string_view kPoisoned = "LAN_BOOTSTRAP_POISONED";
inline constexpr std::string_view kNotUp = "LAN_BOOTSTRAP_NOT_UP";
inline constexpr std::string_view kUnsignedExe = "LAN_BOOTSTRAP_REFUSED:unsigned-exe";
inline constexpr std::string_view kShaMismatch = "LAN_BOOTSTRAP_REFUSED:sha-mismatch";
inline constexpr std::string_view kSetNotApplied = "LAN_BOOTSTRAP_REFUSED:set-not-applied";

// Records the running executable once per process (daemon start-up); later calls
// change nothing.
void pin_binder_path();
std::optional<std::string> pinned_binder();

// QEL_LAN_BOOTSTRAP_PORT when it reads as a non-zero port ("+" and blanks around
// allowed), else the configured port (0 included), else 5470.
std::uint16_t resolve_port(std::optional<std::uint16_t> configured, std::optional<std::string_view> env);

// What may be served, fixed when the listener starts.
struct LanOffer {
  std::string host_triple;
  std::map<std::string, std::string> digests;  // triple -> lower-case SHA-256 hex
  std::string sidecar;                         // the .release.json bytes
  std::uint64_t applied_version = 0;
};

struct LanListenerState {
  std::string base_url;  // "http://{ip}:{port}"
  std::uint16_t port = 0;
  std::string binder;
  std::filesystem::path releases_dir;
  LanOffer offer;
};

enum class RouteKind : std::uint8_t { Binary, Sidecar, InstallIndex, InstallPage, NotFound };
struct LanRoute {
  RouteKind kind = RouteKind::NotFound;
  std::string triple;
  bool operator==(const LanRoute&) const = default;
};
// The path without its query.
LanRoute route(std::string_view path);
// "qel.exe" for a triple naming windows, "qel" for any other.
std::string file_name(std::string_view triple);

// The pages name `base` ("http://{ip}:{port}"), by default the state's base URL.
std::string index_page(const LanListenerState& st, std::string_view base);
std::string index_page(const LanListenerState& st);
std::string install_page(const LanListenerState& st, std::string_view triple, std::string_view base);
std::string install_page(const LanListenerState& st, std::string_view triple);

// "http://{local_addr}:{port}" for the address a request came to, the state's base URL
// when that is unknown or unspecified.
std::string request_base_url(const LanListenerState& st, std::string_view local_addr);

// One request; the artifact is read and hashed afresh each time. The pages name the
// address the request came to (`local_addr`), which the other machine reached.
docshost::HttpReply handle_request(std::string_view method, std::string_view path, const LanListenerState& st,
                                   std::string_view local_addr = {});

// The offer when the binder's bytes are the host triple's artifact of the staged,
// verified and applied release; otherwise the refusal text.
qel::Result<LanOffer, std::string> check_publishable(const std::string& binder, const std::filesystem::path& releases,
                                                     const client::update_verify::TrustedKeySet& keys);

// "http://{ip}:{port}" with the address of the interface that routes outwards (no
// packet is sent); without a route, the first address of an interface that is up and
// not loopback; 127.0.0.1 when there is none.
std::string base_url(std::uint16_t port);

struct StartSpec {
  std::filesystem::path home;
  std::uint16_t port = 0;  // 0: any free port
  client::update_verify::TrustedKeySet keys;
  // None: the pinned path, else the running executable.
  std::optional<std::string> binder;
  // Every IPv4 interface; a caller may narrow it to one address (and the base URL
  // then names that address).
  std::string bind_ip = "0.0.0.0";
};

// Under the module lock: the running listener (already_up), or a new one after the
// publishability check and the bind; a refusal text otherwise.
qel::Result<wire::serve::res::LanUp, std::string> start(const StartSpec& spec);
// With the node's trusted release keys.
qel::Result<wire::serve::res::LanUp, std::string> serve_lan_bootstrap(const std::filesystem::path& home,
                                                                      std::uint16_t port);
// Whether a listener was running; it is told to stop and not waited for.
qel::Result<bool, std::string> stop();
std::optional<wire::serve::res::LanUp> status();

// The serve dispatcher's answer to lan_bootstrap, lan_stop and lan_status.
wire::serve::ServeResult answer(const wire::serve::ServeRequest& request);
// Hands `answer` to the daemon's serve dispatcher.
void install_serve_control();

}  // namespace qel::daemon::lanhost
