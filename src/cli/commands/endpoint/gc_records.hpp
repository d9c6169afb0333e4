// The --json records of `endpoint gc`: one per classified perch directory, and one per
// directory whose removal failed. The classes are settled by the perch collector; these
// only name them and add the manual remedy of the refused ones.
#pragma once

#include <optional>
#include <string_view>

#include "store/perch/perch_gc.hpp"

namespace qel::proto::json {
class JsonValue;
}

namespace qel::cli {

// The remedy shown for a refused class; none for the occupied ones and the reapable.
std::optional<std::string_view> gc_remedy(store::perchgc::Verdict v);
// {id, path, depth, class, reaped, remedy}.
proto::json::JsonValue gc_record_json(const store::perchgc::CensusRow& row);
// {path, error}.
proto::json::JsonValue gc_failure_json(const store::perchgc::FailureRow& row);

// `qel endpoint gc [--reap]`: the census as text (or one compact JSON line); exit 1 when
// the root cannot be read or a removal failed.
int cmd_endpoint_gc(bool reap, bool json);

}  // namespace qel::cli
