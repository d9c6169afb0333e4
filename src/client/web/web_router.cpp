/*
 * Turns a request path into one of three outcomes: a finished response, a file for the host to
 * send, or a hand-over to another node. route bounds and sanitizes the path, then tries its first
 * component as this node's label, as a file of the documentation root and as another member's
 * label. From there local_route, unknown_label or route_remote decides by the second component.
 * Handlers get the raw path beside the split pieces, because splitting loses a trailing slash and
 * redirects need it. Store failures and message misses also write a log line, under the one mutex
 * that requests share.
 */
#include "client/web/web_router.hpp"

#include <cctype>
#include <chrono>
#include <mutex>
#include <system_error>
#include <vector>

#include "client/web/docs_files.hpp"
#include "client/web/message_body.hpp"
#include "platform/fs/fs.hpp"
#include "proto/event.hpp"
#include "proto/json.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "runtime/manifest/manifest_load.hpp"
#include "store/db/msgid.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "wire/mesh/feed_records.hpp"

namespace qel::client::webserve {

namespace sv = store::serving;
using proto::ServedEntry;
using proto::ServedKind;

namespace {

// Labels match without regard to case. The casts matter: std::tolower is undefined for a negative
// char, which a byte of a UTF-8 sequence can be.
bool same_label(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Changes ASCII letters only, whatever the locale, so bytes of multi-byte characters pass through
// untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Lowercases first and escapes second, so that only the label's own letters change and nothing the
// escaping adds.
std::string label_segment(std::string_view label) { return sv::escape_name(lower(label)); }

// The components of a sanitized relative path: empty ones and inner "." dropped.
std::vector<std::string> components(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // The bound includes the end, so a trailing slash yields one last empty piece, which is dropped.
  // "a//b/./c/" gives a, b and c. A ".." is kept, and single_segment tests for it.
  while (at <= rel.size()) {
    std::size_t slash = rel.find('/', at);
    std::string_view c = rel.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!c.empty() && c != ".") out.emplace_back(c);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

// The result is a view into `p`: "//a/b/" gives "a/b/", and a path of slashes alone gives an empty
// view.
std::string_view strip_slashes(std::string_view p) {
  auto s = p.find_first_not_of('/');
  return s == std::string_view::npos ? std::string_view() : p.substr(s);
}

// "a/b/c" gives "a" and "b/c". Both "a" and "a/" give an empty second part, so callers that must
// tell them apart look at the whole path.
std::pair<std::string_view, std::string_view> split_first(std::string_view t) {
  auto s = t.find('/');
  if (s == std::string_view::npos) return {t, {}};
  return {t.substr(0, s), t.substr(s + 1)};
}

// Looks at the raw text, because once decoded the slash could not be told from a real separator.
// Writing the bound as i + 2 keeps it from wrapping on strings shorter than three bytes.
bool has_encoded_slash(std::string_view s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == '%' && s[i + 1] == '2' && (s[i + 2] == 'F' || s[i + 2] == 'f')) return true;
  return false;
}

std::uint64_t wall_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0. Cast to unsigned, a negative count would become a huge
  // time and expire every entry with a lifetime.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Path identity(const Path& home) { return home / "identity"; }

// An absent file and one that does not parse give the same empty result, and callers carry on
// without the snapshot.
std::optional<wire::RosterSnapshot> read_snapshot(const Path& home, std::string_view subnet) {
  auto text = platform::fs::read_file(identity(home) / "registry" / (std::string(subnet) + ".json"));
  if (!text) return std::nullopt;
  auto snap = wire::read_subnet_registry(*text);
  if (!snap) return std::nullopt;
  return std::move(*snap);
}

// One mutex for the whole process, built on first use, so that log lines of requests on different
// threads do not mix.
std::mutex& stderr_hold() {
  static std::mutex m;
  return m;
}

// A store the answer needs does not read: its detail names files of this machine, so
// it goes to the log and the client learns only what failed.
Response unreadable_store(std::string answer, std::string_view detail, bool head_only) {
  {
    // The inner block releases the lock before the answer is built.
    std::lock_guard hold(stderr_hold());
    proto::oneline::emit(detail);
  }
  return text_answer(500, std::move(answer), head_only);
}

Response not_found_entry(std::string_view name, bool head_only) {
  return text_answer(404, "NOT_FOUND: served resource " + std::string(name) + "\n", head_only);
}

// Compares whole components, so /a/bc is not inside /a/b. The test is purely lexical: links and
// ".." must be resolved beforehand. The root itself counts as inside.
bool path_inside(const Path& root, const Path& p) {
  auto r = root.begin(), c = p.begin();
  for (; r != root.end(); ++r, ++c)
    if (c == p.end() || *r != *c) return false;
  return true;
}

RouteOutcome named_facet(const Path& home, const sv::ServingRegistry& reg, std::string_view rest, std::string_view path,
                         const std::optional<std::string>& query, bool head_only) {
  auto [seg, remainder] = split_first(rest);
  auto name = single_segment(seg);
  if (!name) return text_answer(400, "BAD_PATH: expected one served-name segment\n", head_only);
  // Names compare exactly, unlike node labels. The first match settles the answer, even when
  // serve_entry then refuses it.
  for (const auto& e : reg.entries)
    if (e.served_name == *name) return serve_entry(home, e, remainder, path, query, head_only, wall_ms());
  return not_found_entry(*name, head_only);
}

// The adapter's documentation directory, inside the adapter's own directory.
std::optional<Path> adapter_docs_root(const Path& home, std::string_view adapter) {
  const Path dir = home / "adapters" / std::string(adapter);
  // A manifest that is no regular file (a FIFO) is refused at once, never waited on.
  auto text = runtime::manifest::read_manifest_file(dir / "manifest.toml");
  if (!text) return std::nullopt;
  auto m = runtime::manifest::load_manifest(*text);
  if (!m || !m->adapter.docs_dir) return std::nullopt;
  std::error_code ec;
  // Both sides are resolved before they are compared. A docs_dir with "..", a link that leads out,
  // or an absolute path (which replaces `dir` in the join) therefore fails the containment test.
  auto canon_dir = std::filesystem::canonical(dir, ec);
  if (ec) return std::nullopt;
  auto root = std::filesystem::canonical(dir / *m->adapter.docs_dir, ec);
  if (ec || !path_inside(canon_dir, root) || !std::filesystem::is_directory(root, ec)) return std::nullopt;
  return root;
}

RouteOutcome adapter_facet(const Path& home, const sv::ServingRegistry& reg, std::string_view rest, std::string_view path,
                           const std::optional<std::string>& query, bool head_only) {
  auto [seg, remainder] = split_first(rest);
  auto adapter = single_segment(seg);
  if (!adapter) return text_answer(400, "BAD_PATH: expected one adapter segment\n", head_only);
  auto [sub, sub_rest] = split_first(remainder);
  // Tested before the registry, so "docs" under an adapter means its documentation and is not
  // passed to a served entry.
  if (sub == "docs") {
    auto root = adapter_docs_root(home, *adapter);
    if (!root) return text_answer(404, "NOT_FOUND: facet a adapter " + *adapter + " docs\n", head_only);
    // "x/docs" and "x/docs/" both leave sub_rest empty, so the path decides. The form without a
    // slash is redirected, since relative links in the index would otherwise resolve one level too
    // high.
    if (!sub_rest.empty() || path.ends_with('/')) return serve_docs_facet(*root, sub_rest, head_only);
    return redirect_with_slash(path, query);
  }
  for (const auto& e : reg.entries)
    if (e.adapter && *e.adapter == *adapter) return serve_entry(home, e, remainder, path, query, head_only, wall_ms());
  return text_answer(404, "NOT_FOUND: facet a adapter " + *adapter + "\n", head_only);
}

RouteOutcome local_route(const Path& home, const Path& docs_root, std::string_view node_label, std::string_view path,
                         std::string_view trimmed, const std::optional<std::string>& query, bool head_only) {
  auto [node_seg, tail] = split_first(trimmed);
  // The caller matched the label on sanitized components, whereas this splits the raw path, so the
  // first raw piece has to pass as one name by itself.
  if (!single_segment(node_seg)) return text_answer(400, "BAD_PATH: expected one node segment\n", head_only);
  // The second hop for a visitor to "/": route sends it to the node root, and this sends the node
  // root on to the documentation.
  if (tail.empty()) return redirect("/" + label_segment(node_label) + "/docs/", query);
  auto [facet_seg, rest] = split_first(tail);
  auto facet = single_segment(facet_seg);
  // A doubled slash after the label ends here as well: the tail "/docs" splits into an empty facet
  // and "docs".
  if (!facet) return text_answer(400, "BAD_PATH: expected one facet segment\n", head_only);
  const std::string& f = *facet;
  if (f == "bin" || f == "install") return text_answer(404, "FACET_UNAVAILABLE: " + f + "\n", head_only);
  if (f == "docs") {
    if (!rest.empty()) return serve_docs_facet(docs_root, rest, head_only);
    // rest is empty with and without the final slash, so the path is asked again; only the slash
    // form serves the index.
    if (path.empty() || !path.ends_with('/')) return redirect_with_slash(path, query);
    return serve_docs_facet(docs_root, "", head_only);
  }
  // These facets need a name after them. Answering before the registry is read keeps this a 404
  // even when the registry does not load.
  if ((f == "a" || f == "f" || f == "m") && rest.empty())
    return text_answer(404, "FACET_NOT_FOUND: " + f + "\n", head_only);
  // Handled ahead of the registry load, so message pages still work when the registry is
  // unreadable.
  if (f == "m") return message_page(home, rest, query, head_only, node_label);
  auto reg = load_serving_registry(home);
  if (!reg)
    return unreadable_store("SERVING_REGISTRY_LOAD_FAIL: the serving registry does not load\n", reg.error(), head_only);
  if (f == "a") return adapter_facet(home, *reg, rest, path, query, head_only);
  if (f == "f") return named_facet(home, *reg, rest, path, query, head_only);
  // Any other facet is tried as a short alias. An entry without the short_alias flag is reachable
  // by name only under "f".
  for (const auto& e : reg->entries)
    if (e.short_alias && e.served_name == f) return serve_entry(home, e, rest, path, query, head_only, wall_ms());
  return text_answer(404, "FACET_NOT_FOUND: " + f + "\n", head_only);
}

// A first segment that names no member node: a file of the bundle when there is one.
// Otherwise a path shaped like a node's (a facet second) is answered as the unknown
// node it names, not as a missing bundle or file.
Response unknown_label(const Path& docs_root, const std::string& label, std::string_view path,
                       const std::vector<std::string>& comps, bool head_only) {
  auto r = docshost::resolve_docs_file(docs_root, path, head_only);
  if (std::holds_alternative<docshost::ResolvedFile>(r)) return docshost::serve_docs_file(docs_root, path, head_only);
  // With no node beta and no such file, /beta/ followed by a reserved name reports the unknown
  // node, while any other second component keeps the documentation answer.
  if (comps.size() >= 2 && sv::is_reserved_name(comps[1]))
    return text_answer(404, "NODE_NOT_FOUND: " + label + ": no member of this node's subnets carries that label\n",
                       head_only);
  // The file alternative has returned above, so the variant holds a Response here.
  return std::get<Response>(std::move(r));
}

// The query names a parameter "json".
bool wants_json(const std::optional<std::string>& query) {
  if (!query) return false;
  std::string_view q = *query;
  std::size_t at = 0;
  while (at <= q.size()) {
    auto amp = q.find('&', at);
    std::string_view piece = q.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    // Only the name counts, not its value: "json", "json=0" and "a=1&json" match, "a=json" and
    // "jsonx=1" do not. Without "=", find returns npos and substr takes the whole piece.
    if (piece.substr(0, piece.find('=')) == "json") return true;
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  return false;
}

}  // namespace

RequestFacts request_facts(std::string_view target, const Headers& headers) {
  RequestFacts f;
  const auto q = target.find('?');
  f.path = std::string(target.substr(0, q));
  // "/a?" yields a query that is present but empty, "/a" yields none.
  if (q != std::string_view::npos) f.query = std::string(target.substr(q + 1));
  if (f.path.empty()) f.path = "/";
  for (const auto& [k, v] : headers) {
    if (!same_label(k, "range")) continue;
    bool ok = true;
    for (unsigned char c : v) ok = ok && (c == '\t' || (c >= 0x20 && c <= 0x7E));
    if (ok) f.range = v;
    // Stops at the first Range header even when its value was refused, so a later one does not
    // take its place.
    break;
  }
  if (header_value(headers, "if-range")) f.range.reset();
  return f;
}

std::optional<std::string> single_segment(std::string_view segment) {
  if (segment.empty() || has_encoded_slash(segment)) return std::nullopt;
  auto rel = docshost::sanitize_docs_path(segment);
  if (!rel) return std::nullopt;
  auto comps = components(*rel);
  // The decoded name is compared with stored names and copied into answers, hence the demand for
  // exactly one component of valid UTF-8.
  if (comps.size() != 1 || comps[0] == "." || comps[0] == ".." || !proto::text::is_valid_utf8(comps[0]))
    return std::nullopt;
  return comps[0];
}

Response redirect_to_node_root(std::string_view label, const std::optional<std::string>& query) {
  return redirect("/" + label_segment(label) + "/", query);
}

// Leading slashes are folded into one, because a Location that starts with "//" names a host:
// "//a/b" becomes "/a/b/".
Response redirect_with_slash(std::string_view path, const std::optional<std::string>& query) {
  return redirect("/" + std::string(strip_slashes(path)) + "/", query);
}

// Settles here only what needs no help from the other node: a malformed facet, a facet lacking its
// name, and the unavailable ones. These use the same texts as local_route. The rest is proxied,
// including an empty tail, documentation and possible aliases.
RouteOutcome route_remote(std::string_view label, std::string_view node, std::string_view tail, bool head_only) {
  ProxyOutcome proxy{std::string(label), std::string(node)};
  if (tail.empty()) return proxy;
  auto slash = tail.find('/');
  // True for "a/x", false for "a" and "a/", so a bare trailing slash does not count as a name.
  const bool more = slash != std::string_view::npos && slash + 1 < tail.size();
  auto facet = single_segment(tail.substr(0, slash));
  if (!facet) return text_answer(400, "BAD_PATH: expected one facet segment\n", head_only);
  if (*facet == "a" || *facet == "m" || *facet == "f") {
    if (more) return proxy;
    return text_answer(404, "FACET_NOT_FOUND: " + *facet + "\n", head_only);
  }
  if (*facet == "bin" || *facet == "install") return text_answer(404, "FACET_UNAVAILABLE: " + *facet + "\n", head_only);
  return proxy;
}

RouteOutcome route(const Path& home, const Path& docs_root, std::string_view node_label, std::string_view path,
                   const std::optional<std::string>& query, bool head_only) {
  // A bound on what is decoded, compared and joined, before any of it happens.
  if (path.size() > docshost::kMaxRequestPath)
    return text_answer(400, "BAD_PATH: the request path is longer than 4096 bytes\n", head_only);
  if (path == "/") return redirect_to_node_root(node_label, query);
  auto san = docshost::sanitize_docs_path(path);
  if (!san) {
    auto [seg, rest] = split_first(strip_slashes(path));
    (void)rest;
    // The path as a whole was refused, but its first segment may still name this node, which then
    // gives its own 400. Otherwise the documentation handler answers for the refused path.
    auto decoded = single_segment(seg);
    if (decoded && same_label(*decoded, node_label) && !sv::is_reserved_name(*decoded))
      return text_answer(400, "BAD_PATH: rejected by the docs-root sanitizer\n", head_only);
    return docshost::serve_docs_file(docs_root, path, head_only);
  }
  auto comps = components(*san);
  // Reserved names go to the documentation root before labels are compared, so a node whose label
  // is reserved cannot be reached by it here.
  if (comps.empty() || sv::is_reserved_name(comps[0])) return docshost::serve_docs_file(docs_root, path, head_only);
  const std::string& first = comps[0];
  const std::string_view trimmed = strip_slashes(path);
  // True for "/n" and false for "/n/". This keeps the redirects to the node root from looping,
  // since their target has the slash.
  const bool single = trimmed.find('/') == std::string_view::npos && single_segment(trimmed).has_value();
  // This node's label is compared first, so it wins over a documentation file or another member of
  // the same name.
  if (same_label(first, node_label)) {
    if (single) return redirect_to_node_root(node_label, query);
    return local_route(home, docs_root, node_label, path, trimmed, query, head_only);
  }
  std::error_code ec;
  // A file directly in the documentation root wins over another node's label, and the roster need
  // not be read for it.
  if (single && std::filesystem::is_regular_file(docs_root / first, ec))
    return docshost::serve_docs_file(docs_root, path, head_only);
  auto node = find_node_by_label(home, first);
  if (!node) return unknown_label(docs_root, first, path, comps, head_only);
  if (single) return redirect_to_node_root(first, query);
  // The tail comes from the raw path, so its escapes are still in place and route_remote decodes
  // the facet just once.
  return route_remote(first, *node, split_first(trimmed).second, head_only);
}

std::optional<std::string> find_node_by_label(const Path& home, std::string_view label) {
  const auto subnets = store::subnet::read_store_at(identity(home) / "subnet.json");
  const auto roster = store::roster::read_at(identity(home) / "roster.json");
  for (const auto& s : subnets.subnets) {
    // Read once per subnet, outside the member loop.
    const auto snap = read_snapshot(home, s.name);
    for (const auto& m : roster.members) {
      // Membership is per subnet: the same key may be tombstoned in one and live in another.
      if (m.subnet != s.name || roster.is_tombstoned(s.name, m.pubkey_hex)) continue;
      std::string effective = m.label;
      // A label in the snapshot replaces the roster's. If the roster says "old" and the snapshot
      // "beta", "beta" finds the member and "old" does not. When labels repeat, the first match in
      // subnet order, then roster order, is returned.
      if (snap)
        if (auto it = snap->node_labels.find(m.pubkey_hex); it != snap->node_labels.end()) effective = it->second.label;
      if (same_label(effective, label)) return m.pubkey_hex;
    }
  }
  return std::nullopt;
}

// A lookup only: it checks neither the entry's lifetime nor its file, which serve_entry does. A
// registry that does not load looks the same as no match.
std::optional<ServedEntry> route_node_path(const Path& home, std::string_view node_label, std::string_view path) {
  auto san = docshost::sanitize_docs_path(path);
  if (!san) return std::nullopt;
  auto comps = components(*san);
  if (comps.size() < 2 || !same_label(comps[0], node_label)) return std::nullopt;
  auto reg = load_serving_registry(home);
  if (!reg) return std::nullopt;
  const std::string& facet = comps[1];
  // These facets are not backed by registry entries, so an alias with such a name is not returned.
  if (facet == "m" || facet == "bin" || facet == "docs" || facet == "install") return std::nullopt;
  for (const auto& e : reg->entries) {
    if (facet == "f") {
      if (comps.size() > 2 && e.served_name == comps[2]) return e;
    } else if (facet == "a") {
      if (comps.size() > 2 && e.adapter && *e.adapter == comps[2]) return e;
    } else if (e.short_alias && e.served_name == facet) {
      return e;
    }
  }
  return std::nullopt;
}

std::optional<std::string> endpoint_node(const Path& home, std::string_view endpoint_id) {
  const auto subnets = store::subnet::read_store_at(identity(home) / "subnet.json");
  for (const auto& s : subnets.subnets) {
    auto snap = read_snapshot(home, s.name);
    if (!snap) continue;
    auto it = snap->by_id.find(std::string(endpoint_id));
    // The emptiness test guards front(). An endpoint listed without records in one subnet is still
    // looked for in the next.
    if (it != snap->by_id.end() && !it->second.empty()) return it->second.front().node;
  }
  return std::nullopt;
}

qel::Result<sv::ServingRegistry, std::string> load_serving_registry(const Path& home) {
  const auto file = store::perch::serve_registry_path_in(home);
  auto reg = sv::read_registry_at(file);
  // The text holds the full file path. local_route therefore hands it to the log and sends the
  // client a fixed line.
  if (!reg) return std::unexpected("SERVING_REGISTRY_LOAD_FAIL: " + file.string() + ": " + reg.error().text + "\n");
  return std::move(*reg);
}

// Success is a path and type for the host to send, not a body, which leaves the reading of the
// file to the host. Failures pass on the resolver's own response.
RouteOutcome serve_docs_facet(const Path& root, std::string_view rest, bool head_only) {
  auto r = docshost::resolve_docs_file(root, rest, head_only);
  if (auto* f = std::get_if<docshost::ResolvedFile>(&r)) return FileOutcome{f->path, f->content_type};
  return std::get<Response>(std::move(r));
}

RouteOutcome serve_entry(const Path& home, const ServedEntry& entry, std::string_view rest, std::string_view path,
                         const std::optional<std::string>& query, bool head_only, std::uint64_t now_ms) {
  // Every refusal below gives the same 404 text, so the answer does not say whether the entry
  // expired, lost its file or lies outside its root.
  const auto refuse = [&] { return RouteOutcome(not_found_entry(entry.served_name, head_only)); };
  if (entry.ttl_ms) {
    // The sum is capped instead of wrapping, as a wrapped end would expire a long-lived entry at
    // once. Registered at 1000 with a lifetime of 500, an entry is served at 1499 and refused at
    // 1500.
    const std::uint64_t end =
        entry.registered_at_ms > UINT64_MAX - *entry.ttl_ms ? UINT64_MAX : entry.registered_at_ms + *entry.ttl_ms;
    if (now_ms >= end) return refuse();
  }
  std::error_code ec;
  // Checked on each request and on the resolved path, so a link changed after registration to
  // point outside the adapter's web root is refused.
  if (entry.adapter) {
    auto root = store::perch::resolve_adapter_web_root(home, *entry.adapter);
    auto canon = std::filesystem::canonical(entry.path, ec);
    if (!root || ec || !path_inside(*root, canon)) return refuse();
  }
  switch (entry.kind) {
    case ServedKind::File:
      // Nothing may follow a file's name, though a lone trailing slash passes, since it leaves
      // rest empty.
      if (!rest.empty() || !std::filesystem::is_regular_file(entry.path, ec)) return refuse();
      return FileOutcome{entry.path, docshost::content_type_for(entry.path)};
    case ServedKind::Dir:
      if (!std::filesystem::is_directory(entry.path, ec)) return refuse();
      if (!rest.empty()) return serve_docs_facet(entry.path, rest, head_only);
      // As with documentation, the directory index is served only under a path with a final slash.
      if (path.ends_with('/')) return serve_docs_facet(entry.path, "", head_only);
      return redirect_with_slash(path, query);
    case ServedKind::Attachment: {
      if (!rest.empty()) return refuse();
      auto snaps = std::filesystem::canonical(store::perch::serve_snapshots_dir_in(home), ec);
      if (ec) return refuse();
      auto canon = std::filesystem::canonical(entry.path, ec);
      // path_inside accepts the root itself, so the snapshots directory is excluded separately;
      // the attachment must be a regular file below it.
      if (ec || canon == snaps || !path_inside(snaps, canon) || !std::filesystem::is_regular_file(canon, ec))
        return refuse();
      // The type follows the name the client asked for, not the name of the stored file.
      return FileOutcome{entry.path, docshost::content_type_for(entry.served_name)};
    }
  }
  return refuse();
}

namespace {

// This node's sent copy of a message whose endpoint is on another node: the sending
// endpoint's journal row, or the command line's, under what the index row says of it.
std::optional<store::msgid::ResolvedMessage> sent_copy(const Path& home, const std::string& id) {
  auto row = store::msgid::lookup(home, id);
  // Two levels: the lookup can fail, or succeed without finding a row. Both mean no copy here.
  if (!row || !*row) return std::nullopt;
  const auto& r = **row;
  // Filled by position, so the values must follow the member order of ResolvedMessage. The empty
  // body and attachments are set below.
  store::msgid::ResolvedMessage m{r.short_id, r.owner, r.from_id, r.created_at, r.reply_to, {}, {}, "io-log",
                                  false, std::nullopt};
  // Generic, so it accepts the row type of either lookup below.
  auto take = [&](auto&& copy) {
    m.body = std::move(copy.payload);
    m.cut = copy.truncated;
    m.whole_bytes = copy.whole_bytes;
  };
  if (auto sent = store::msgid::find_sent_row(home, id))
    take(std::move(*sent));
  else if (auto typed = store::msgid::find_command_line_sent(home, id))
    take(std::move(*typed));
  else
    return std::nullopt;
  // Has to follow take, since the attachments are derived from the body.
  m.attachments = store::msgid::attachments_of(m.body);
  return m;
}

// The node an owner like "beta@nodeB" names, when it is not this one.
std::optional<std::string> other_node_of(std::string_view owner, std::string_view own_label) {
  // The last "@" separates the node, so "a@b@nodeB" names nodeB.
  auto at = owner.rfind('@');
  if (at == std::string_view::npos || own_label.empty()) return std::nullopt;
  auto node = owner.substr(at + 1);
  // Compared in the lowercased form that URLs use, so "NodeB" and "nodeb" are one node. Returning
  // none for this node's own label keeps message_page from redirecting to itself.
  if (node.empty() || !single_segment(node) || label_segment(node) == label_segment(own_label)) return std::nullopt;
  return std::string(node);
}

}  // namespace

RouteOutcome message_page(const Path& home, std::string_view rest, const std::optional<std::string>& query,
                          bool head_only, std::string_view own_label) {
  // Anything after the id is ignored.
  auto id_seg = split_first(rest).first;
  auto id = single_segment(id_seg);
  if (!id) return text_answer(400, "BAD_PATH: expected one message-id segment\n", head_only);
  const auto missing = [&] { return RouteOutcome(text_answer(404, "NOT_FOUND: message " + *id + "\n", head_only)); };
  // Comes before any store is read. The HTML below also writes the id without escape_html and so
  // depends on this check.
  if (!store::msgid::is_valid_short_id(*id)) return missing();
  auto found = store::msgid::resolve(home, *id);
  if (!found)
    return unreadable_store("MESSAGE_READ_FAIL: message " + *id + "\n", "MESSAGE_READ_FAIL: " + found.error().text,
                            head_only);
  // A miss is a successful lookup with a report as its value; only a store that cannot be read
  // gives the 500 above.
  if (auto* miss = std::get_if<store::msgid::MissReport>(&*found)) {
    // Sent from here to another node: the copy this node keeps, else that node's page.
    std::optional<std::string> elsewhere;
    if (miss->owner) {
      // Storing the copy in *found destroys the report that miss points to. That is why miss is
      // not used afterwards and the variant is asked again below.
      if (auto copy = sent_copy(home, *id)) {
        *found = std::move(*copy);
      } else {
        elsewhere = other_node_of(*miss->owner, own_label);
      }
    }
    if (std::holds_alternative<store::msgid::MissReport>(*found)) {
      // The query goes along, so a request for JSON still gets JSON from the other node.
      if (elsewhere) return redirect("/" + label_segment(*elsewhere) + "/m/" + sv::escape_name(*id), query);
      std::lock_guard hold(stderr_hold());
      proto::oneline::emit("MSG_FACET_MISS: " + store::msgid::display(std::get<store::msgid::MissReport>(*found)));
      return missing();
    }
  }
  const auto& m = std::get<store::msgid::ResolvedMessage>(*found);
  const auto shown = shown_body(m);
  // A reference into shown, which must stay alive until the answer is built.
  const std::string& body = shown.text;
  if (wants_json(query)) {
    namespace pj = proto::json;
    auto obj = pj::make_object();
    pj::set(obj, "short_id", pj::make_string(m.short_id));
    pj::set(obj, "owner", pj::make_string(m.owner));
    pj::set(obj, "from", pj::make_string(m.from_id));
    pj::set(obj, "created_at_ms", pj::make_int(m.created_at));
    pj::set(obj, "reply_to", pj::string_or_null(m.reply_to));
    pj::set(obj, "source", pj::make_string(m.source));
    pj::set(obj, "body", pj::make_string(body));
    auto list = pj::make_array();
    for (const auto& a : m.attachments) {
      auto item = pj::make_object();
      pj::set(item, "name", pj::make_string(a.name));
      pj::set(item, "url", pj::make_string(a.url));
      pj::set(item, "bytes", pj::make_number(a.bytes));
      pj::push(list, std::move(item));
    }
    pj::set(obj, "attachments", std::move(list));
    set_cut_members(obj, shown);
    return static_response(200, "application/json", pj::to_compact(obj), head_only);
  }
  std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Message " + *id +
                     "</title></head><body><h1>Message " + *id + "</h1><p>from <code>" + escape_html(m.from_id) +
                     "</code> to <code>" + escape_html(m.owner) + "</code></p>";
  // The link is relative: from /n/m/X, "../m/Y" leads to /n/m/Y, so it keeps whichever node prefix
  // the page was opened under.
  if (m.reply_to)
    page += "<p>in reply to <a href=\"../m/" + escape_html(*m.reply_to) + "\"><code>" + escape_html(*m.reply_to) +
            "</code></a></p>";
  // Stands above the body, so a reader learns that the text is cut before reading it.
  if (shown.cut) page += "<p><strong>" + escape_html(cut_note(shown)) + "</strong></p>";
  page += "<pre>" + escape_html(body) + "</pre>";
  if (!m.attachments.empty()) {
    page += "<h2>Attachments</h2><ul>";
    for (const auto& a : m.attachments)
      page += "<li><a href=\"" + escape_html(a.url) + "\">" + escape_html(a.name) + "</a> (" + std::to_string(a.bytes) +
              " bytes)</li>";
    page += "</ul>";
  }
  page += "</body></html>\n";
  return static_response(200, "text/html; charset=utf-8", std::move(page), head_only);
}

}  // namespace qel::client::webserve
