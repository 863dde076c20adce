#pragma once

#include "client/presentation/root/device_gate.h"

namespace nuvrel::app {

struct CompositionContext;

// The gate's customer and secure sign-out side: what it reads of them and asks of them.
void bindGateCustomer(DeviceGateCollaborators& collaborators, CompositionContext& context);

}  // namespace nuvrel::app
