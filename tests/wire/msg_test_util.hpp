// Helpers shared by the message codec tests: write a record as compact text, read
// one from payload text the way a receiver does (text -> value -> record).
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "proto/json.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::wire::testing {

template <class T>
std::string write_text(const T& rec) {
  return proto::json::to_compact(write_msg(rec));
}

template <class T>
qel::Result<T, std::string> read_text(std::string_view payload) {
  auto v = proto::json::parse_value(payload);
  if (!v) return std::unexpected("not JSON: " + v.error().text());
  auto r = read_msg<T>(*v);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

// Writes `rec`, compares with `json`, reads it back and compares with `rec`.
template <class T>
void round_trip(const T& rec, std::string_view json) {
  EXPECT_EQ(write_text(rec), json);
  auto back = read_text<T>(json);
  ASSERT_TRUE(back.has_value()) << json << ": " << back.error();
  EXPECT_TRUE(*back == rec) << json;
}

template <class T>
void reads_as(std::string_view payload, const T& want) {
  auto r = read_text<T>(payload);
  ASSERT_TRUE(r.has_value()) << payload << ": " << r.error();
  EXPECT_TRUE(*r == want) << payload << " read as " << write_text(*r);
}

struct FailCase {
  const char* payload;
  const char* error;
};

template <class T, std::size_t N>
void fails_with(const FailCase (&cases)[N]) {
  for (const auto& c : cases) {
    auto r = read_text<T>(c.payload);
    if (r.has_value()) {
      ADD_FAILURE() << c.payload << " read as " << write_text(*r) << ", wanted: " << c.error;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.payload;
    }
  }
}

}  // namespace qel::wire::testing
