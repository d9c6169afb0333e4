// One visitor out of several lambdas, for std::visit.
#pragma once

namespace qel::proto {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace qel::proto
