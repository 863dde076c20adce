#pragma once

#include <cstdint>

namespace nuvrel {

// Lets stale asynchronous work notice that newer work replaced it: take a token with next()
// when starting, and give up after a suspension unless isCurrent(token).
class GenerationCounter {
 public:
  using Token = std::uint64_t;

  Token next() noexcept { return ++current_; }
  Token current() const noexcept { return current_; }
  bool isCurrent(Token token) const noexcept { return token == current_; }

 private:
  Token current_ = 0;
};

}  // namespace nuvrel
