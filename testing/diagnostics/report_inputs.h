/*
 * Draws one set of inputs for the diagnostics report builder from the caller's random engine: a
 * log, metadata and, three times in four each, a journal and an updates map. reportEvent makes the
 * one event shape that all the event lists share, and randomReportInputs varies times, counts and
 * optional keys around it. Each draw moves the engine on, so the order of the draws is part of
 * what a seed produces.
 */
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "base/value.h"
#include "client/diagnostics/diagnostics_report.h"

namespace nuvrel::test {

// Inputs of the diagnostics report builder drawn at random, each piece valid on its own, so a
// check of the whole document shows the builder and the host's check agree.
struct ReportInputs {
  app::ReportLogState log;
  std::int64_t nowMs = 0;
  ValueMap metadata;
  Value journal;
  Value updates;
};

inline const std::string kReportScope = "5f0c4a5e-0a3b-4c1d-8e2f-1a2b3c4d5e6f";
inline const std::string kReportSession = "0b7f7f0e-2f43-4f6c-9c55-2f1f2a6e9a10";

// A valid event of `source` at `time`.
inline ValueMap reportEvent(const std::string& source, std::int64_t time, std::int64_t sequence) {
  ValueMap event{{"time", time},        {"stage", source == "extension" ? "provider" : "update"},
                 {"durationMs", 0},     {"durationMeasured", false},
                 {"code", "ok"},        {"source", source},
                 {"sequence", sequence}};
  // For other sources the producer follows the sequence: 4 gives appClient, 5 gives hostUpdate.
  // Callers that need one producer throughout a list overwrite it.
  event.set("producer", source == "extension"
                            ? "extension"
                            : (sequence % 2 == 0 ? std::string("appClient") : "hostUpdate"));
  event.set("scopeId", kReportScope);
  return event;
}

inline ReportInputs randomReportInputs(std::mt19937_64& random, std::int64_t nowMs) {
  // Both bounds are included, so draw(0, 9) == 0 holds one time in ten.
  const auto draw = [&](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  // Up to a full seven days back, a tenth of them within two minutes of the limit, where the
  // host's later check would see events the builder kept age past it.
  const auto time = [&] {
    // With the host's clock 59999 ms later, an event drawn 30000 ms inside the limit is 29999 ms
    // past seven days.
    if (draw(0, 9) == 0) return nowMs - 604800000 + draw(0, 120000);
    return nowMs - draw(0, 604800000);
  };
  const char* availability[] = {"available", "partial", "unavailable"};
  ReportInputs inputs;
  inputs.nowMs = nowMs;
  const std::int64_t logCount = draw(0, 60);
  for (std::int64_t i = 0; i < logCount; ++i) {
    ValueMap event = reportEvent("app", time(), i);
    // Without this, the events with odd sequences would carry hostUpdate.
    event.set("producer", "appClient");
    inputs.log.events.push_back(std::move(event));
  }
  inputs.log.truncatedEvents = draw(0, 3);
  inputs.log.droppedEvents = draw(0, 3);
  inputs.log.lastWriteSucceeded = draw(0, 1) == 1;
  // Three of the values switch between two forms, and a report built from either form has to pass
  // the host's check.
  inputs.metadata = ValueMap{{"environment", draw(0, 1) ? "production" : "elsewhere"},
                             {"appVersion", "1.4.2"},
                             {"appBuild", draw(0, 1) ? "318" : "3x"},
                             {"osVersion", "14.5"},
                             {"osBuild", draw(0, 1) ? "23F79" : "?"},
                             {"platform", "macos"}};
  // One time in four the journal stays a default Value, which covers a report built without one.
  if (draw(0, 3) > 0) {
    ValueList events;
    const std::int64_t count = draw(0, 40);
    for (std::int64_t i = 0; i < count; ++i)
      events.emplace_back(reportEvent("extension", time(), i));
    if (draw(0, 2) == 0) events.emplace_back(reportEvent("app", time(), 0));  // dropped
    ValueMap journal{{"events", std::move(events)},
                     {"truncatedEvents", draw(0, 5)},
                     {"droppedEvents", draw(0, 5)},
                     {"availability", availability[draw(0, 2)]}};
    // The two live keys are set together or not at all, with the capture at most ten seconds
    // before nowMs.
    if (draw(0, 1)) {
      journal.set("capturedAt", nowMs - draw(0, 10000));
      journal.set("liveAvailability", availability[draw(0, 2)]);
    }
    if (draw(0, 1)) {
      // The start comes from the same draw as the event times, so a session can be as old as the
      // oldest event.
      const std::int64_t started = time();
      journal.set("activeSession", ValueMap{{"sessionId", kReportSession},
                                            {"startedAt", started},
                                            {"status", "connected"},
                                            {"terminalObserved", draw(0, 1) == 1}});
    }
    inputs.journal = Value(std::move(journal));
  }
  if (draw(0, 3) > 0) {
    ValueList events;
    const std::int64_t count = draw(0, 20);
    for (std::int64_t i = 0; i < count; ++i) {
      ValueMap event = reportEvent("app", time(), i);
      event.set("producer", "hostUpdate");
      events.emplace_back(std::move(event));
    }
    inputs.updates = Value(ValueMap{{"events", std::move(events)},
                                    {"availability", availability[draw(0, 2)]},
                                    {"truncatedEvents", draw(0, 5)},
                                    {"droppedEvents", draw(0, 5)}});
  }
  return inputs;
}

}  // namespace nuvrel::test
