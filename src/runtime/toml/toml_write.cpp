/*
 * Turns a tree of tables into text by appending to one string that write_document hands down.
 * write_table recurses through nested tables and calls inline_value for whatever stands to the
 * right of an equals sign. The first failure anywhere ends the whole write, so the caller gets
 * complete text or an error.
 */
#include "runtime/toml/toml_write.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "platform/result.hpp"
#include "runtime/toml/toml_doc.hpp"

namespace qel::runtime::toml_tree {

namespace {

using Err = std::unexpected<std::string>;

qel::Result<std::string, std::string> key(const std::string& k) {
  auto t = toml_doc::key_text(k);
  if (!t) return Err("key is not valid UTF-8");
  return *t;
}

// Recurses into arrays, so a table that is an array element comes out in braces here and gets no
// header of its own.
qel::Result<std::string, std::string> inline_value(const Value& v) {
  switch (v.kind()) {
    case Kind::String: {
      auto s = toml_doc::basic_string(v.as_string());
      if (!s) return Err("string is not valid UTF-8");
      return *s;
    }
    case Kind::Integer: return std::to_string(v.as_integer());
    case Kind::Float: {
      double d = v.as_float();
      // NaN and the infinities are answered here, so float_text gets finite numbers only.
      if (std::isnan(d)) return std::string("nan");
      if (std::isinf(d)) return std::string(d < 0 ? "-inf" : "inf");
      return toml_doc::float_text(d);
    }
    case Kind::Boolean: return std::string(v.as_boolean() ? "true" : "false");
    case Kind::Datetime: return datetime_text(v.as_datetime());
    case Kind::Array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v.as_array()) {
        QEL_TRY(t, inline_value(e));
        out += (first ? "" : ", ") + t;
        first = false;
      }
      return out + "]";
    }
    case Kind::Table: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : v.as_table()) {
        QEL_TRY(kt, key(k));
        QEL_TRY(t, inline_value(e));
        out += (first ? " " : ", ") + kt + " = " + t;
        first = false;
      }
      return out + (first ? "}" : " }");
    }
  }
  return Err("unknown value");
}

qel::Result<void, std::string> write_table(std::string& out, const Table& t, std::vector<std::string>& header) {
  for (const auto& [k, v] : t) {
    if (v.is_table()) continue;
    QEL_TRY(kt, key(k));
    QEL_TRY(vt, inline_value(v));
    out += kt + " = " + vt + "\n";
  }
  // Subtables wait for a second pass because a key written after a [header] line would belong to
  // that table.
  for (const auto& [k, v] : t) {
    if (!v.is_table()) continue;
    QEL_TRY(kt, key(k));
    header.push_back(kt);
    std::string h;
    for (std::size_t i = 0; i < header.size(); ++i) h += (i ? "." : "") + header[i];
    if (!out.empty()) out += "\n";
    out += "[" + h + "]\n";
    QEL_TRY_VOID(write_table(out, v.as_table(), header));
    // The recursion shares this one stack, so the name must come off before the next sibling,
    // which would otherwise appear nested under this table.
    header.pop_back();
  }
  return {};
}

}  // namespace

qel::Result<std::string, std::string> write_document(const Table& root) {
  std::string out;
  std::vector<std::string> header;
  QEL_TRY_VOID(write_table(out, root, header));
  // Never a file the reader would refuse.
  if (nesting_depth(out) > max_nesting_depth) return Err("tables are nested too deeply to be read back");
  return out;
}

}  // namespace qel::runtime::toml_tree
