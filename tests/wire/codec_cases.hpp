// Helpers for table-driven codec tests: read a record from a payload text (parsed
// into a free value first, as a pipe receiver does), and compare with the record or
// the failure text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "proto/json.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::wire::testing {

inline proto::json::JsonValue value_of(std::string_view text) {
  auto v = proto::json::parse_value(text);
  EXPECT_TRUE(v) << "test payload does not parse: " << text;
  return v ? *v : proto::json::JsonValue();
}

// Reads `payload` as T; the text of the failure, or "" when it read.
template <class T>
std::string fail_text(std::string_view payload) {
  auto r = read_msg<T>(value_of(payload));
  return r ? std::string() : r.error().text();
}

template <class T>
void expect_reads(std::string_view payload, const T& want) {
  auto r = read_msg<T>(value_of(payload));
  ASSERT_TRUE(r) << payload << " -> " << r.error().text();
  EXPECT_EQ(*r, want) << payload;
}

template <class T>
void expect_fails(std::string_view payload, std::string_view message) {
  auto r = read_msg<T>(value_of(payload));
  ASSERT_FALSE(r) << payload << " read, expected: " << message;
  EXPECT_EQ(r.error().text(), message) << payload;
}

// Written as `compact`, and read back equal.
template <class T>
void expect_round_trip(const T& rec, std::string_view compact) {
  auto v = write_msg(rec);
  EXPECT_EQ(proto::json::to_compact(v), compact);
  auto back = read_msg<T>(v);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, rec);
}

}  // namespace qel::wire::testing

namespace qel::wire::testing {

// One row of a reading table: a reader (fail_text<T>), a payload and the failure text
// it must give ("" for a payload that reads).
struct ReadCase {
  std::string (*read)(std::string_view);
  std::string payload;
  std::string fail;
};

inline void run_cases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.payload), c.fail) << c.payload;
}

}  // namespace qel::wire::testing
