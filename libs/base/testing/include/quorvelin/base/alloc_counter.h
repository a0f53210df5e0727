#pragma once
// For tests: a replacement of the global operator new that counts heap allocations while
// `counting` is set, to show that a steady state allocates nothing. Link quorvelin_alloc_counter.
#include <atomic>

namespace quorvelin::base::testing {

extern std::atomic<bool> counting;
extern std::atomic<long> allocations;

}  // namespace quorvelin::base::testing
