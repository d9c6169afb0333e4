#include "cli/commands/adapter/adapter_common.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "cli/commands/adapter/release.hpp"
#include "cli/core/output.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "runtime/launch/bounded.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli::adapter {

using namespace std::chrono_literals;

std::filesystem::path adapters_root() { return store::perch::adapters_dir(); }

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void err_line(std::string_view text) { proto::oneline::emit(text); }
// Names and paths an adapter brings are shown, never obeyed.
void out_line(std::string_view text) { print_shown_line(text); }

int print_json_or_fail(const proto::json::JsonValue& v) {
  std::string text;
  try {
    text = json_text(v);
  } catch (const std::exception& e) {
    err_line(std::string("JSON_ENCODE_FAIL: ") + e.what());
    return 1;
  }
  print_stdout(text + "\n");
  return 0;
}

namespace {

nlohmann::ordered_json to_json(const runtime::toml_tree::Value& v) {
  using runtime::toml_tree::Kind;
  switch (v.kind()) {
    case Kind::String: return v.as_string();
    case Kind::Integer: return v.as_integer();
    case Kind::Float: return v.as_float();
    case Kind::Boolean: return v.as_boolean();
    case Kind::Datetime: return runtime::toml_tree::datetime_text(v.as_datetime());
    case Kind::Array: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& e : v.as_array()) a.push_back(to_json(e));
      return a;
    }
    case Kind::Table: {
      auto o = nlohmann::ordered_json::object();
      for (const auto& [k, e] : v.as_table()) o[k] = to_json(e);
      return o;
    }
  }
  return nullptr;
}

}  // namespace

proto::json::JsonValue toml_value_to_json(const runtime::toml_tree::Value& v) { return proto::json::JsonValue(to_json(v)); }

bool run_adapter_step(std::string_view label, std::string_view tmpl) {
  const std::string l(label);
  auto r = runtime::invoke_bounded(tmpl, {}, 300s);
  if (!r) {
    err_line("ADAPTER_" + l + "_FAIL: " + r.error().text());
    return true;
  }
  if (r->code() != 0u) {
    std::string tail;
    auto e = proto::text::trim(r->stderr_text);
    auto o = proto::text::trim(r->stdout_text);
    if (!e.empty()) tail = " \u2014 " + std::string(e);
    else if (!o.empty()) tail = " \u2014 " + std::string(o);
    err_line("ADAPTER_" + l + "_FAIL: exit " + runtime::exit_code_debug(r->code()) + tail);
    return true;
  }
  err_line("ADAPTER_" + l + "_OK");
  return false;
}

int adapter_post_install(const runtime::registry::LoadedAdapter& a) {
  const auto& r = a.record;
  const std::filesystem::path dir =
      r.mode == runtime::registry::RecordMode::Pointer ? std::filesystem::path(r.source_dir) : adapters_root() / r.name;
  return run_post_update_step(a.manifest, r.name, true, "", a.manifest.adapter.version, dir) ? 0 : 1;
}

std::optional<std::pair<std::string, std::string>> profile_target(std::string_view verb, const std::string& adapter,
                                                                  const std::optional<std::string>& name) {
  const auto colon = adapter.find(':');
  if (colon == std::string::npos) {
    if (name) return std::pair{adapter, *name};
    err_line("ADAPTER_BAD_ARGS: " + std::string(verb) + " needs the profile \u2014 `qel adapter " + std::string(verb) +
             " " + adapter + ":<profile>` or `qel adapter " + std::string(verb) + " " + adapter + " <profile>`");
    return std::nullopt;
  }
  if (name) {
    err_line("ADAPTER_BAD_ARGS: " + std::string(verb) + " takes `" + adapter + "` or `" + adapter.substr(0, colon) +
             " " + *name + "`, not both");
    return std::nullopt;
  }
  return std::pair{adapter.substr(0, colon), adapter.substr(colon + 1)};
}

}  // namespace qel::cli::adapter
