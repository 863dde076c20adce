/*
 * Named constructors for scripted faults: each picks a kind and fills only the fields that belong
 * to it, leaving the others at their defaults.
 */
#include "testing/control_plane/scripted_fault.h"

namespace nuvrel::fake {

// Sets the code and leaves the body empty, whereas status() with the same kind sets a body and no
// code.
ScriptedFault ScriptedFault::failure(int status, const QString& code) {
  ScriptedFault fault(Kind::kRespond);
  fault.status_ = status;
  fault.code_ = code;
  return fault;
}

ScriptedFault ScriptedFault::status(int status, QByteArray body, HeaderList headers) {
  ScriptedFault fault(Kind::kRespond);
  fault.status_ = status;
  fault.body_ = std::move(body);
  fault.headers_ = std::move(headers);
  return fault;
}

ScriptedFault ScriptedFault::delay(std::chrono::milliseconds delay) {
  ScriptedFault fault(Kind::kDelay);
  fault.delay_ = delay;
  return fault;
}

ScriptedFault ScriptedFault::oversizedBody(std::size_t bytes) {
  ScriptedFault fault(Kind::kOversizedBody);
  fault.bytes_ = bytes;
  return fault;
}

ScriptedFault ScriptedFault::silent() { return ScriptedFault(Kind::kSilent); }

ScriptedFault ScriptedFault::dropMidBody() { return ScriptedFault(Kind::kDropMidBody); }

ScriptedFault ScriptedFault::stallMidBody() { return ScriptedFault(Kind::kStallMidBody); }

}  // namespace nuvrel::fake
