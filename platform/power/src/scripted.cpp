#include <fmt/format.h>

#include "quorvelin/power_platform/inhibit.h"

namespace quorvelin::power_platform {

std::expected<AssertionId, std::string> ScriptedBackend::create_assertion(std::string_view type,
                                                                          std::string_view reason) {
  std::lock_guard lock(mutex_);
  if (refusal_) return std::unexpected(fmt::format("scripted refusal {:#x}", *refusal_));
  const AssertionId id = next_++;
  created_.push_back({std::string(type), std::string(reason), id});
  return id;
}

void ScriptedBackend::release(AssertionId id) {
  std::lock_guard lock(mutex_);
  released_.push_back(id);
}

std::vector<ScriptedBackend::Created> ScriptedBackend::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::vector<AssertionId> ScriptedBackend::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

}  // namespace quorvelin::power_platform
