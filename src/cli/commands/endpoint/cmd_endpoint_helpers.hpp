// Small operations the endpoint, node, whoami and ready handlers share: this node's
// display text, adapter choice, the skeleton-free existence test and the refusal
// lines several verbs print the same way.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "proto/addr.hpp"

namespace qel::cli {

// "<label> (<8 hex>…)", "<8 hex>…" without a label, "this node" without a key.
std::string self_node_display();
std::string node_display_from(const std::optional<std::string>& label, const std::optional<std::string>& node_hex);
// The node id; empty when node.key is absent or unreadable. Never mints: only create,
// join and node start give a node its identity.
std::string self_node_id_hex();
// The node id, or none when node.key is absent or unreadable. Never mints.
std::optional<std::string> try_self_node_id_hex();

// The names joined with ", "; an empty list means every surface.
std::string surfaces_text(const std::vector<std::string>& names);

// The endpoint type its top-level perch's info.json records; none for an empty name or
// a record that cannot be read.
std::optional<proto::EndpointType> perch_endpoint_type(std::string_view name);

// The perch directory of the top-level endpoint can be queried.
bool endpoint_exists(std::string_view id);

// The text refusing a hand bring-up of the engine room; none for every other id.
std::optional<std::string> reserved_name_error(std::string_view id);

// "INVALID_ID:{id}: {the id rule's text}" when `id` breaks the endpoint-id rules; none
// otherwise.
std::optional<std::string> invalid_id_line(std::string_view id);
// The same verdict for an endpoint address ([subnet:]id[@node]): the id rule's text for
// the id, or the address error naming the qualifier that breaks it.
std::optional<std::string> invalid_target_line(std::string_view target);

// The target as an endpoint verb acts on it: one whose node part names this node (and no
// other node it knows) is this node's own endpoint, by its bare id, as a send takes it;
// any other target as given.
std::string target_here(std::string_view target);

// Registered, active harness adapters, by bytes of their names.
std::vector<std::string> list_harness_adapters();
// Explicit, else recorded, else the only harness adapter; otherwise the whole list.
qel::Result<std::string, std::vector<std::string>> choose_adapter(const std::optional<std::string>& explicit_spec,
                                                                    const std::optional<std::string>& recorded,
                                                                    const std::vector<std::string>& harness);
// Preferred candidates first in preferred order, then the rest in their own order.
std::vector<std::string> order_candidates(const std::vector<std::string>& candidates,
                                          const std::vector<std::string>& preferred);

void print_no_such_endpoint(std::string_view id, std::string_view verb);
void print_adapter_choice_needed(std::string_view id, const std::vector<std::string>& names);

// One line on standard error, passed through the inline-markup renderer.
void print_rendered(std::string_view text);

}  // namespace qel::cli

namespace qel::store {
struct InfoJson;
}

namespace qel::cli {

// The verdict, followed by " seal=<id>" when a seal id is given.
std::string with_seal_suffix(std::string_view verdict, const std::optional<std::string>& seal_id);

// Where the endpoint's commune turns drop their files: the adapter's
// [session] commune_dir, relative ones under the record's cwd; none otherwise.
std::optional<std::string> commune_drop_dir(const std::optional<store::InfoJson>& record);


}  // namespace qel::cli
