#pragma once
// Keeping the display from dimming or sleeping for lack of user input, as the desktop offers it.
// On Linux: the session bus's org.freedesktop.ScreenSaver inhibition, else the X server's
// screensaver suspension. A scripted backend stands in for tests.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin::power_platform {

using AssertionId = uint32_t;

class Backend {
 public:
  virtual ~Backend() = default;
  // Holds an assertion of `type` until release(id); the error text says why it was refused.
  virtual std::expected<AssertionId, std::string> create_assertion(std::string_view type, std::string_view reason) = 0;
  virtual void release(AssertionId id) = 0;
};

// The desktop's inhibition: D-Bus first, then X11.
std::unique_ptr<Backend> make_desktop_backend();

// The process-wide backend of this system.
Backend& system_backend();

// Grants assertions (or refuses them with a code) and counts what it was asked.
class ScriptedBackend final : public Backend {
 public:
  explicit ScriptedBackend(std::optional<uint32_t> refusal = std::nullopt) : refusal_(refusal) {}

  std::expected<AssertionId, std::string> create_assertion(std::string_view type, std::string_view reason) override;
  void release(AssertionId id) override;

  struct Created {
    std::string type;
    std::string reason;
    AssertionId id;
  };
  std::vector<Created> created() const;
  std::vector<AssertionId> released() const;

 private:
  mutable std::mutex mutex_;
  std::optional<uint32_t> refusal_;
  AssertionId next_ = 7;
  std::vector<Created> created_;
  std::vector<AssertionId> released_;
};

}  // namespace quorvelin::power_platform
