// JSON codec of `DispatchStatus`, the one externally tagged stored union.
// Include only from .cpp files: it pulls in the record codec framework.
#pragma once

#include "proto/json_codec.hpp"
#include "store/util/store_enums.hpp"

namespace qel::store {

proto::json::Result<DispatchStatus> read_dispatch_status(const proto::json::Node& n);
proto::json::ordered_json write_dispatch_status(const DispatchStatus& s);

}  // namespace qel::store

namespace qel::proto::json {

template <>
struct Codec<store::DispatchStatus> {
  static constexpr std::string_view expected = "enum DispatchStatus";
  static Result<store::DispatchStatus> read(const Node& n) { return store::read_dispatch_status(n); }
  static ordered_json write(const store::DispatchStatus& v) { return store::write_dispatch_status(v); }
};

}  // namespace qel::proto::json
