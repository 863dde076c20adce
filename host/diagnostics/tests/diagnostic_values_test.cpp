/*
 * Checks which values count as an attempt id, and that copying an id into the start options
 * changes them just when the id passes that check.
 */
#include <gtest/gtest.h>

#include "host/diagnostics/diagnostic_values.h"

namespace nuvrel::host {
namespace {

// The 4 that opens the third group marks version 4, and the 8 that opens the fourth marks the RFC
// variant; two of the refused texts alter one of these digits.
constexpr const char* kAttempt = "5f0c4a5e-0a3b-4c1d-8e2f-1a2b3c4d5e6f";

TEST(DiagnosticValuesTest, AttemptIdsAreWholeLowerCaseVersionFourUuids) {
  EXPECT_TRUE(isAttemptId(Value(kAttempt)));
  // An absent value and a present null are separate cases. The added newline and space show that
  // the whole text must match.
  const std::optional<Value> refused[] = {
      std::nullopt,
      Value(),
      Value(4),
      Value("5F0C4A5E-0A3B-4C1D-8E2F-1A2B3C4D5E6F"),
      Value("5f0c4a5e-0a3b-1c1d-8e2f-1a2b3c4d5e6f"),  // version 1
      Value("5f0c4a5e-0a3b-4c1d-7e2f-1a2b3c4d5e6f"),  // no RFC variant
      Value(std::string(kAttempt) + "\n"),
      Value(std::string(" ") + kAttempt),
      Value(Bytes{0x35}),
  };
  for (const auto& value : refused) {
    EXPECT_FALSE(isAttemptId(value)) << (value && value->isString() ? value->asString() : "-");
  }
}

TEST(DiagnosticValuesTest, OnlyAnAttemptIdJoinsTheStartOptions) {
  const ValueMap options{{"configJSON", "{}"}, {"engineID", "sing-box"}};
  ValueMap expected = options;
  expected.set("diagnosticAttemptId", kAttempt);
  EXPECT_EQ(copyDiagnosticAttemptId(options, Value(kAttempt)), expected);
  EXPECT_EQ(copyDiagnosticAttemptId(options, std::nullopt), options);
  EXPECT_EQ(copyDiagnosticAttemptId(options, Value(7)), options);
  EXPECT_EQ(copyDiagnosticAttemptId(options, Value("5F0C4A5E-0A3B-4C1D-8E2F-1A2B3C4D5E6F")),
            options);
}

}  // namespace
}  // namespace nuvrel::host
