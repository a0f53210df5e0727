#include "quorvelin/power/keep_awake.h"

#include <utility>

namespace quorvelin::power {

namespace {
constexpr std::string_view kAssertionType = "PreventUserIdleDisplaySleep";
}

std::expected<KeepAwake, std::string> KeepAwake::start(std::string_view reason, power_platform::Backend& backend) {
  auto id = backend.create_assertion(kAssertionType, reason);
  if (!id) return std::unexpected("power assertion: " + id.error());
  return KeepAwake(backend, *id);
}

KeepAwake::KeepAwake(KeepAwake&& other) noexcept
    : backend_(other.backend_), id_(std::exchange(other.id_, std::nullopt)) {}

KeepAwake& KeepAwake::operator=(KeepAwake&& other) noexcept {
  if (this != &other) {
    release();
    backend_ = other.backend_;
    id_ = std::exchange(other.id_, std::nullopt);
  }
  return *this;
}

KeepAwake::~KeepAwake() { release(); }

void KeepAwake::release() {
  if (id_) backend_->release(*std::exchange(id_, std::nullopt));
}

}  // namespace quorvelin::power
