// The JSON Schema (draft 2020-12) of a manifest.toml, and the unknown-key check of
// adapter registration that walks a manifest against it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "proto/json.hpp"
#include "runtime/toml/toml_tree.hpp"

namespace qel::runtime::manifest {

// The schema document: the root describes `Manifest`; every named manifest type is
// defined once under "$defs" and referred to as "#/$defs/<Name>".
proto::json::JsonValue manifest_schema();

// The key paths of the manifest text that the schema does not know, in walking order
// ("extra", "[extra]", "[adapter].nmae", "[shell.extra]", "[hints].word"). A text
// that does not parse gives no findings; nothing here ever fails.
std::vector<std::string> unknown_keys(std::string_view manifest_text);

// The walk behind unknown_keys: checks `value` against `node` (references resolved
// against `root`), with `path` the keys leading to the value; appends findings.
void collect_unknown_keys(const toml_tree::Value& value, const nlohmann::ordered_json& node,
                          const nlohmann::ordered_json& root, std::vector<std::string>& path,
                          std::vector<std::string>& findings);

// The alternatives a schema node stands for: a followed "$ref", the members of
// "anyOf", "oneOf" and "allOf" (in that order, recursively), or the node itself.
std::vector<nlohmann::ordered_json> schema_alternatives(const nlohmann::ordered_json& node,
                                                        const nlohmann::ordered_json& root);

}  // namespace qel::runtime::manifest
