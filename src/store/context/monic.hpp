// The monic store: one file per monic in the endpoint's context worktree
// (agents/<endpoint>/monics/<id>), every change a commit, and the matchers that recall
// monics when a message arrives and when the now-signal is built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/context/contextstore.hpp"
#include "store/context/monic_records.hpp"

namespace qel::store::monic {

using contextstore::ContextStore;
using contextstore::Path;
using contextstore::StoreResult;

StoreResult<void> check_id(std::string_view id);
// The worktree (and branch) put in place first.
StoreResult<Path> monics_dir(const ContextStore& store, std::string_view endpoint);
Path monics_dir_at(const Path& root, std::string_view endpoint);
StoreResult<Path> monic_file(const ContextStore& store, std::string_view endpoint, std::string_view id);

// (file name, monic or none when unreadable), by file name.
StoreResult<std::vector<std::pair<std::string, std::optional<Monic>>>> load_entries(const ContextStore& store,
                                                                                   std::string_view endpoint);
// The readable monics by id, touching no git; empty for a bad endpoint id.
std::vector<Monic> load_sorted(const Path& root, std::string_view endpoint);
StoreResult<std::optional<Monic>> load_one(const ContextStore& store, std::string_view endpoint, std::string_view id);
StoreResult<bool> exists(const ContextStore& store, std::string_view endpoint, std::string_view id);

// Each writes the file atomically and commits: "monic: <id>", "monic removed: <id>".
StoreResult<Monic> write_monic(const ContextStore& store, std::string_view endpoint, std::string_view id,
                               std::vector<Trigger> triggers, std::string_view text, std::uint64_t set_ms,
                               MonicOrigin origin);
// False, and nothing changed, when there is no such monic.
StoreResult<bool> remove_monic(const ContextStore& store, std::string_view endpoint, std::string_view id);
// A knock approval: none when a monic about the peer was written, or the text of the
// one the endpoint already holds (nothing written then).
StoreResult<std::optional<std::string>> upsert_monic(const ContextStore& store, std::string_view endpoint,
                                                     std::string_view peer, std::string_view text,
                                                     std::uint64_t now_ms);
// From the source's committed branch; (id, kept) by id, kept true for a monic the
// target already had and, without overwrite, kept as it was.
StoreResult<std::vector<std::pair<std::string, bool>>> clone_monics(const ContextStore& store, std::string_view source,
                                                                    std::string_view target,
                                                                    const std::optional<std::string>& id,
                                                                    bool overwrite);

// A regex is searched anywhere, case-sensitive, compiled on every test (one that does
// not compile matches nothing); a literal is a case-blind substring test.
bool trigger_matches(std::string_view pattern, bool regex, std::string_view text);
// The compact array of monics that a delivered message recalls, or none.
std::optional<std::string> mnemonics_json(const Path& root, std::string_view endpoint, std::string_view sender,
                                          std::string_view body);
bool has_sender_monic(const Path& root, std::string_view endpoint, std::string_view sender);
std::vector<Monic> matching_for_kind(const Path& root, std::string_view endpoint, TriggerKind kind,
                                     const std::optional<std::string>& text);

// "Trigger kinds:" and one line per kind.
std::string trigger_kinds_help();

// Names of `first` held byte for byte in `second`, with their "monics/" prefix cut;
// a held name without that prefix gives nothing. Order and repeats of `first` kept.
std::vector<std::string> common_monic_names(const std::vector<std::string>& first,
                                            const std::vector<std::string>& second);

}  // namespace qel::store::monic
