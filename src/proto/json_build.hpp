// Free JSON values built and looked at by hand, for documents no record describes
// (command output), so that their writers need not include nlohmann.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/json.hpp"

namespace qel::proto::json {

JsonValue make_object();
JsonValue make_array();
JsonValue make_string(std::string s);
JsonValue make_bool(bool b);
JsonValue make_number(std::uint64_t n);
JsonValue make_int(std::int64_t n);  // kept signed, as a pid is
JsonValue string_or_null(const std::optional<std::string>& s);

// On an object (a null value becomes one): replaces the member in place when present,
// else appends it. Gives `obj` back, so that members can be chained.
JsonValue& set(JsonValue& obj, std::string_view key, JsonValue v);
// On an array (a null value becomes one): appends.
JsonValue& push(JsonValue& arr, JsonValue v);

Kind kind_of(const JsonValue& v);
// Items of an array or members of an object; 0 for anything else.
std::size_t size_of(const JsonValue& v);
// Copies out of a value: the member named `key` of an object, the items of an array
// (none for anything else), the text of a string.
std::optional<JsonValue> member(const JsonValue& v, std::string_view key);
bool has_member(const JsonValue& v, std::string_view key);
std::vector<JsonValue> items(const JsonValue& v);
std::optional<std::string> string_of(const JsonValue& v);
// The members of an object in order (none for anything else).
std::vector<std::pair<std::string, JsonValue>> members(const JsonValue& v);
// A whole number: read as unsigned (any non-negative literal is), or one that fits the
// other sign. Floats and everything else give none.
std::optional<std::uint64_t> unsigned_of(const JsonValue& v);
std::optional<std::int64_t> signed_of(const JsonValue& v);

}  // namespace qel::proto::json
