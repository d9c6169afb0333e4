#include "proto/json_build.hpp"

#include <nlohmann/json.hpp>

namespace qel::proto::json {

using ordered_json = nlohmann::ordered_json;

JsonValue make_object() { return JsonValue(ordered_json::object()); }
JsonValue make_array() { return JsonValue(ordered_json::array()); }
JsonValue make_string(std::string s) { return JsonValue(ordered_json(std::move(s))); }
JsonValue make_bool(bool b) { return JsonValue(ordered_json(b)); }
JsonValue make_number(std::uint64_t n) { return JsonValue(ordered_json(n)); }
JsonValue make_int(std::int64_t n) { return JsonValue(ordered_json(n)); }
JsonValue string_or_null(const std::optional<std::string>& s) { return s ? make_string(*s) : JsonValue(); }

JsonValue& set(JsonValue& obj, std::string_view key, JsonValue v) {
  obj.get_mut()[std::string(key)] = std::move(v.get_mut());
  return obj;
}

JsonValue& push(JsonValue& arr, JsonValue v) {
  arr.get_mut().push_back(std::move(v.get_mut()));
  return arr;
}

Kind kind_of(const JsonValue& v) {
  const auto& j = v.get();
  if (j.is_null()) return Kind::Null;
  if (j.is_boolean()) return Kind::Bool;
  if (j.is_number()) return Kind::Number;
  if (j.is_string()) return Kind::String;
  if (j.is_array()) return Kind::Array;
  return Kind::Object;
}

std::size_t size_of(const JsonValue& v) {
  const auto& j = v.get();
  return j.is_array() || j.is_object() ? j.size() : 0;
}

std::optional<JsonValue> member(const JsonValue& v, std::string_view key) {
  const auto& j = v.get();
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(std::string(key));
  if (it == j.end()) return std::nullopt;
  return JsonValue(*it);
}

bool has_member(const JsonValue& v, std::string_view key) {
  const auto& j = v.get();
  return j.is_object() && j.find(std::string(key)) != j.end();
}

std::vector<JsonValue> items(const JsonValue& v) {
  std::vector<JsonValue> out;
  const auto& j = v.get();
  if (!j.is_array()) return out;
  out.reserve(j.size());
  for (const auto& e : j) out.emplace_back(e);
  return out;
}

std::optional<std::string> string_of(const JsonValue& v) {
  const auto& j = v.get();
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

std::vector<std::pair<std::string, JsonValue>> members(const JsonValue& v) {
  std::vector<std::pair<std::string, JsonValue>> out;
  const auto& j = v.get();
  if (!j.is_object()) return out;
  out.reserve(j.size());
  for (auto it = j.begin(); it != j.end(); ++it) out.emplace_back(it.key(), JsonValue(it.value()));
  return out;
}

std::optional<std::uint64_t> unsigned_of(const JsonValue& v) {
  const auto& j = v.get();
  if (!j.is_number_unsigned()) return std::nullopt;
  return j.get<std::uint64_t>();
}

std::optional<std::int64_t> signed_of(const JsonValue& v) {
  const auto& j = v.get();
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (!j.is_number_integer()) return std::nullopt;
  return j.get<std::int64_t>();
}

}  // namespace qel::proto::json
