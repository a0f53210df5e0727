#include "quorvelin/client_ui/real_engine.h"

#include "quorvelin/client/share.h"

namespace quorvelin {

Engine real_engine() {
  return [](const client::Options& options, const base::Receiver<client::Command>& commands,
            const client::EventCallback& events) -> EngineOutcome {
    auto outcome = client::share::pair_and_share(options, commands, events);
    if (!outcome) return std::unexpected(outcome.error().to_string());
    return std::move(*outcome);
  };
}

}  // namespace quorvelin
