#include "quorvelin/base/alloc_counter.h"

#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvelin::base::testing {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace quorvelin::base::testing

void* operator new(std::size_t n) {
  using quorvelin::base::testing::allocations;
  using quorvelin::base::testing::counting;
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
