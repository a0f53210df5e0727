#pragma once
// Keeps the display awake while a screen is shared: the assertion is held for as long as the
// KeepAwake lives and released exactly once.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quorvelin/power_platform/inhibit.h"

namespace quorvelin::power {

class KeepAwake {
 public:
  // The error reads "power assertion: " and the system's reason for refusing.
  static std::expected<KeepAwake, std::string> start(
      std::string_view reason, power_platform::Backend& backend = power_platform::system_backend());

  KeepAwake(KeepAwake&& other) noexcept;
  KeepAwake& operator=(KeepAwake&& other) noexcept;
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
  ~KeepAwake();

  power_platform::AssertionId id() const { return *id_; }

 private:
  KeepAwake(power_platform::Backend& backend, power_platform::AssertionId id) : backend_(&backend), id_(id) {}
  void release();

  power_platform::Backend* backend_;
  std::optional<power_platform::AssertionId> id_;
};

}  // namespace quorvelin::power
