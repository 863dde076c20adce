/*
 * Ties the stage enum to the shared name table by index, so a stage converts to its name by array
 * access and back by a linear search, with compile-time checks keeping the two the same length.
 */
#include "client/diagnostics/diagnostic_stage.h"

#include "packages/diagnostic_vocabulary/diagnostic_vocabulary.h"

namespace nuvrel::app {
namespace {

constexpr const auto& kNames = kDiagnosticClientStages;
static_assert(kDiagnosticClientStageCount == kDiagnosticStageCount);

constexpr std::array<DiagnosticStage, kDiagnosticStageCount> makeStages() {
  std::array<DiagnosticStage, kDiagnosticStageCount> stages{};
  for (std::size_t i = 0; i < kDiagnosticStageCount; ++i) {
    stages[i] = static_cast<DiagnosticStage>(i);
  }
  return stages;
}

constexpr std::array<DiagnosticStage, kDiagnosticStageCount> kStages = makeStages();
// The enumerators count up from zero without gaps, so the last one's value plus one is their
// number. Appending a stage without raising the count fails here.
static_assert(static_cast<std::size_t>(DiagnosticStage::kSignIn) + 1 == kDiagnosticStageCount);

}  // namespace

const std::array<DiagnosticStage, kDiagnosticStageCount>& allDiagnosticStages() { return kStages; }

// There is no range check: the stage must be a declared enumerator.
std::string_view diagnosticStageName(DiagnosticStage stage) {
  return kNames[static_cast<std::size_t>(stage)];
}

QString toString(DiagnosticStage stage) {
  const std::string_view name = diagnosticStageName(stage);
  return QStringLiteral("DiagnosticStage.") +
         QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

std::optional<DiagnosticStage> diagnosticStageFromName(std::string_view name) {
  for (std::size_t i = 0; i < kDiagnosticStageCount; ++i) {
    if (kNames[i] == name) return kStages[i];
  }
  return std::nullopt;
}

}  // namespace nuvrel::app
