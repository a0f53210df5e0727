#pragma once
#include "quorvelin/client_ui/share_control.h"

namespace quorvelin {

// The share engine proper: pairs with the room and runs the whole share.
Engine real_engine();

}  // namespace quorvelin
