/*
 * Builds 300 diagnostics reports from random inputs and hands each text to the host's check at
 * three later clock readings, so a rule on which builder and check differ fails a round. The seed
 * is fixed, so a failing round number comes up again on the next run.
 */
#include <gtest/gtest.h>

#include <random>

#include "client/diagnostics/diagnostics_report.h"
#include "host/diagnostics/diagnostics_export_controller.h"
#include "testing/diagnostics/report_inputs.h"

namespace nuvrel::test {
namespace {

constexpr std::int64_t kNow = 1767000000000;

TEST(ReportAgreementTest, EveryBuiltReportPassesTheHostCheckAMomentLater) {
  std::mt19937_64 random(20260101);
  for (int round = 0; round < 300; ++round) {
    const ReportInputs inputs = randomReportInputs(random, kNow);
    const std::string text = app::DiagnosticsReport::build(
        inputs.log, inputs.nowMs, inputs.metadata, inputs.journal, inputs.updates);
    // The host checks against its own clock, up to the builder's margin later.
    for (const std::int64_t later : {0, 1000, 59999}) {
      EXPECT_TRUE(host::DiagnosticsExportController::validatedExport(text, kNow + later))
          << "round " << round << " +" << later << "ms: " << text.substr(0, 400);
    }
  }
}

}  // namespace
}  // namespace nuvrel::test
