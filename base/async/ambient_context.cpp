/*
 * Keeps one current context per thread and finds values by walking a chain of immutable nodes.
 */
#include "base/async/ambient_context.h"

namespace nuvrel {
namespace {
thread_local AmbientContext tCurrent;
}  // namespace

AmbientContext AmbientContext::current() { return tCurrent; }

AmbientContext AmbientContext::exchangeCurrent(AmbientContext context) {
  return std::exchange(tCurrent, std::move(context));
}

const std::any* AmbientContext::find(const void* key) const {
  // Newest node first, so a key set twice yields its latest value.
  for (const Node* node = node_.get(); node != nullptr; node = node->parent.get()) {
    if (node->key == key) return &node->value;
  }
  return nullptr;
}

}  // namespace nuvrel
