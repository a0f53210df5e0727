#pragma once
// One visitor out of several lambdas, for std::visit.

namespace quorvelin::base {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for clang before 17 (fuzzing and clang-tidy), which does not deduce an aggregate's
// template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace quorvelin::base
