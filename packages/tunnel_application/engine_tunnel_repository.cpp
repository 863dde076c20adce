#include "packages/tunnel_application/engine_tunnel_repository.h"
