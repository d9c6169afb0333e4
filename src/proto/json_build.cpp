#include "proto/json_build.hpp"

#include <nlohmann/json.hpp>

namespace qel::proto::json {

using ordered_json = nlohmann::ordered_json;

JsonValue make_object() { return JsonValue(ordered_json::object()); }
JsonValue make_array() { return JsonValue(ordered_json::array()); }
JsonValue make_string(std::string s) { return JsonValue(ordered_json(std::move(s))); }
JsonValue make_bool(bool b) { return JsonValue(ordered_json(b)); }
JsonValue make_number(std::uint64_t n) { return JsonValue(ordered_json(n)); }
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

}  // namespace qel::proto::json
