// The two JSON types are instantiated once for all the tests (json_instances.cpp): a
// test unit, compiled without optimisation, then calls their members instead of
// compiling copies of its own. The tests' precompiled header includes this.
#pragma once

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
