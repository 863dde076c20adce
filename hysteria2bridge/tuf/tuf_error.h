#pragma once

#include <QString>
#include <string>

#include "base/failure.h"

namespace nuvrel {
class StrictDecoder;
}

namespace nuvrel::policy::tuf {

// The kinds a caller may want to tell apart; everything else is Repository.
enum class TufErrorKind {
  // A role's expiry date has passed.
  Expired,
  // A version went down, stayed equal where it must grow, or does not match another role's entry.
  BadVersion,
  // Too few valid signatures for the role's threshold.
  Signature,
  // Bytes that do not match a meta or target entry's length or hashes.
  LengthOrHash,
  // A document that is not well-formed metadata of the expected role.
  Format,
  // Any other inconsistency of the repository or misuse of the update order.
  Repository,
};

class TufError : public Failure {
 public:
  TufError(TufErrorKind kind, QString message)
      : Failure(codeFor(kind), std::move(message)), kind_(kind) {}

  TufErrorKind kind() const noexcept { return kind_; }

 private:
  static std::string codeFor(TufErrorKind kind);
  TufErrorKind kind_;
};

// Throws TufError(Format) with the reason.
[[noreturn]] void malformed(const char* reason);
// Strict decoding of metadata whose every failure is TufError(Format) naming the field.
const StrictDecoder& metadataDecoder();

}  // namespace nuvrel::policy::tuf
