/*
 * Lets connection checks be tested without leaving this machine, in two ways. LoopbackGuard wraps
 * the real transport and refuses foreign hosts before they reach it, while FakeCheckNetwork opens
 * transports that answer from scripted steps on a scheduler. Those transports share the network's
 * scripts, request list and counters through a reference, so the network and its scheduler must
 * outlive them. The guard turns a foreign host into a failed future; the fake records a test
 * failure and still answers.
 */
#pragma once

#include <gtest/gtest.h>

#include <QHostAddress>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "base/async/scheduler.h"
#include "client/diagnostics/connection_check_report.h"
#include "client/diagnostics/connection_check_transport.h"

namespace nuvrel::app::test {

// Fails the test for any host that is not this machine's loopback: no check under test may
// ever reach another address.
inline bool loopbackHost(const QString& host) {
  return host == QStringLiteral("127.0.0.1") || host == QStringLiteral("localhost") ||
         host == QStringLiteral("::1");
}

inline void expectLoopback(const QUrl& uri) {
  // EXPECT records the failure without ending the test, so the caller carries on.
  EXPECT_TRUE(loopbackHost(uri.host())) << "non-loopback target " << uri.toString().toStdString();
}

// Every target of the check on loopback, told apart by path.
inline ConnectionCheckTargets loopbackCheckTargets() {
  ConnectionCheckTargets t;
  t.ai = QUrl(QStringLiteral("https://127.0.0.1/ai"));
  t.claude = QUrl(QStringLiteral("https://127.0.0.1/claude"));
  t.aiTrace = QUrl(QStringLiteral("https://127.0.0.1/ai-trace"));
  t.claudeTrace = QUrl(QStringLiteral("https://127.0.0.1/claude-trace"));
  t.generalTrace = QUrl(QStringLiteral("https://127.0.0.1/general-trace"));
  for (ConnectionSite s : kConnectionSites) {
    // The enum's value is the index, so the values in kConnectionSites must stay within the bounds
    // of `sites`.
    t.sites[static_cast<std::size_t>(s)] =
        QUrl(QStringLiteral("https://127.0.0.1/site/") + connectionSiteName(s));
  }
  return t;
}

// A path probe reply of the host with the given status.
inline ValueMap pathProbeReply(const char* status) {
  return ValueMap{{"status", status},
                  {"durationMs", 240},
                  {"egressMatch", "matched"},
                  {"dnsStatus", "unknown"}};
}

// Resolves loopback names only.
inline Future<QList<QHostAddress>> loopbackLookup(QString host) {
  if (!loopbackHost(host)) {
    ADD_FAILURE() << "lookup of " << host.toStdString();
    // The empty list lets the code under test run on, while the recorded failure still fails the
    // test.
    return Future<QList<QHostAddress>>::ready(QList<QHostAddress>{});
  }
  return Future<QList<QHostAddress>>::ready(QList<QHostAddress>{QHostAddress::LocalHost});
}

// Wraps a transport so that every request is checked against loopback first.
class LoopbackGuard final : public ConnectionCheckTransport, public ConnectionTraceTransport {
 public:
  // The guard shares ownership of the inner transport and returns its futures unchanged, so real
  // failures reach the test as they were raised.
  explicit LoopbackGuard(std::shared_ptr<IoConnectionCheckTransport> inner) : inner_(inner) {}
  Future<int> https(QUrl uri) override {
    if (!loopbackHost(uri.host())) return refuse<int>(uri);
    return inner_->https(uri);
  }
  Future<QList<QHostAddress>> lookup(QString host) override {
    // The leading "//" makes the name the URL's host; without it the name would be parsed as a
    // path.
    if (!loopbackHost(host)) return refuse<QList<QHostAddress>>(QUrl(QStringLiteral("//") + host));
    return inner_->lookup(host);
  }
  Future<QString> traceBody(QUrl uri) override {
    if (!loopbackHost(uri.host())) return refuse<QString>(uri);
    return inner_->traceBody(uri);
  }
  void close() override { inner_->close(); }

 private:
  template <class T>
  static Future<T> refuse(const QUrl& uri) {
    // Does two things: it fails the test even if the code under test swallows the error, and it
    // gives that code a failed future to handle.
    ADD_FAILURE() << "request to " << uri.toString().toStdString();
    return Future<T>::failed(CheckTransportFailure(CheckTransportFailure::Kind::kOther,
                                                   QStringLiteral("refused by the test")));
  }
  std::shared_ptr<IoConnectionCheckTransport> inner_;
};

// What a fake transport does with one URL path: answer after `delayMs`, fail, or never.
struct FakeStep {
  enum class Kind { kAnswer, kFail, kNever };
  Kind kind = Kind::kAnswer;
  // `status` is what https() answers and `body` what traceBody() answers; each ignores the other.
  int status = 200;
  QString body;
  std::exception_ptr failure;
  int delayMs = 10;

  static FakeStep answer(int status, int delayMs = 10) {
    return {Kind::kAnswer, status, {}, nullptr, delayMs};
  }
  static FakeStep trace(QString body) { return {Kind::kAnswer, 200, std::move(body), nullptr, 10}; }
  template <class E>
  static FakeStep fail(E error) {
    // The exception is stored under its static type E, so an error passed through a base-class
    // reference would lose its derived part.
    return {Kind::kFail, 0, {}, std::make_exception_ptr(error), 10};
  }
  static FakeStep never() { return {Kind::kNever, 0, {}, nullptr, 0}; }
};

// Transports on virtual time, answering by URL path; closing fails what is pending.
class FakeCheckNetwork {
 public:
  explicit FakeCheckNetwork(Scheduler& scheduler) : scheduler_(scheduler) {}

  // Keyed by URL path alone. A path with no entry never answers, so a forgotten script shows up as
  // a timeout and not as an error.
  std::map<QString, FakeStep> steps;
  // One entry per lookup in order: a failure, or null for success (the default).
  std::deque<std::exception_ptr> lookups;
  // Paths of https and trace requests in call order, including those made after close(). Lookups
  // are not recorded.
  std::vector<QString> requested;
  int lookupDelayMs = 0;
  int opened = 0;
  int closed = 0;

  class Transport final : public ConnectionCheckTransport, public ConnectionTraceTransport {
   public:
    explicit Transport(FakeCheckNetwork& network) : network_(network) {}
    Future<int> https(QUrl uri) override {
      expectLoopback(uri);
      network_.requested.push_back(uri.path());
      return respond<int>(uri, [](const FakeStep& s) { return s.status; });
    }
    Future<QList<QHostAddress>> lookup(QString host) override {
      if (!loopbackHost(host)) ADD_FAILURE() << "lookup of " << host.toStdString();
      // Each lookup consumes one entry. With {null, failure} the first lookup succeeds, the second
      // fails and the third, finding the queue empty, succeeds again. A scripted failure is
      // immediate; lookupDelayMs applies to successes only.
      if (!network_.lookups.empty()) {
        const std::exception_ptr failure = network_.lookups.front();
        network_.lookups.pop_front();
        if (failure) return Future<QList<QHostAddress>>::failed(failure);
      }
      if (network_.lookupDelayMs == 0) {
        return Future<QList<QHostAddress>>::ready(QList<QHostAddress>{QHostAddress::LocalHost});
      }
      Completer<QList<QHostAddress>> completer;
      network_.scheduler_.delay(std::chrono::milliseconds(network_.lookupDelayMs))
          .then([completer](const Future<void>&) {
            completer.complete(QList<QHostAddress>{QHostAddress::LocalHost});
          });
      return completer.future();
    }
    Future<QString> traceBody(QUrl uri) override {
      expectLoopback(uri);
      network_.requested.push_back(uri.path());
      return respond<QString>(uri, [](const FakeStep& s) { return s.body; });
    }
    void close() override {
      // Makes `closed` count transports and not calls, so a test can compare it with `opened`.
      if (closed_) return;
      // Set before the pending requests are failed: a continuation that sends a new request then
      // gets a failed future at once, and `pending_` does not grow while it is being walked.
      closed_ = true;
      ++network_.closed;
      for (const auto& fail : pending_) fail();
      pending_.clear();
    }

   private:
    template <class T, class F>
    Future<T> respond(const QUrl& uri, F value) {
      if (closed_) return Future<T>::failed(CheckCancelled());
      const auto found = network_.steps.find(uri.path());
      // The step is copied when the request is made, so changing the script later affects only
      // later requests.
      const FakeStep step = found != network_.steps.end() ? found->second : FakeStep::never();
      Completer<T> completer;
      // Entries stay after their answer, so close() also calls fail on completed requests, and a
      // scheduled answer can come after close(). Both rely on a Completer tolerating a second
      // completion.
      pending_.push_back([completer] { completer.fail(CheckCancelled()); });
      if (step.kind == FakeStep::Kind::kNever) return completer.future();
      const std::chrono::milliseconds delay(step.delayMs);
      // Captures copies and not `this`, so the delayed answer can still run once the transport is
      // gone.
      network_.scheduler_.delay(delay).then([completer, step, value](const Future<void>&) {
        if (step.kind == FakeStep::Kind::kFail) {
          completer.fail(step.failure);
        } else {
          completer.complete(value(step));
        }
      });
      return completer.future();
    }

    FakeCheckNetwork& network_;
    bool closed_ = false;
    std::vector<std::function<void()>> pending_;
  };

  std::shared_ptr<Transport> open() {
    ++opened;
    return std::make_shared<Transport>(*this);
  }

 private:
  Scheduler& scheduler_;
};

}  // namespace nuvrel::app::test
