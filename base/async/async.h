#pragma once

// Everything of the asynchronous core in one include.
#include "base/async/ambient_context.h"
#include "base/async/broadcast_stream.h"
#include "base/async/executor.h"
#include "base/async/future.h"
#include "base/async/generation_counter.h"
#include "base/async/lifetime_guard.h"
#include "base/async/one_shot_reply.h"
#include "base/async/scheduler.h"
#include "base/async/serial_chain.h"
#include "base/async/serial_work_queue.h"
#include "base/async/single_flight.h"
#include "base/async/subscription.h"
#include "base/async/timeout.h"
