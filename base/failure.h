#pragma once

#include <QString>
#include <stdexcept>
#include <string>

namespace nuvrel {

// Every failure the system throws carries one dotted, lower-case code ("auth.unavailable").
// what() returns the code so that a stray log line never carries more than the code.
class Failure : public std::exception {
 public:
  explicit Failure(std::string code, QString message = {})
      : code_(std::move(code)), message_(std::move(message)) {}

  const std::string& code() const noexcept { return code_; }
  const QString& message() const noexcept { return message_; }
  const char* what() const noexcept override { return code_.c_str(); }

 private:
  std::string code_;
  QString message_;
};

// An operation called in a state that does not allow it.
class StateError : public Failure {
 public:
  explicit StateError(QString message, std::string code = "state.invalid")
      : Failure(std::move(code), std::move(message)) {}
};

// A caller handed an argument that breaks the operation's rules.
class ArgumentError : public Failure {
 public:
  ArgumentError(QString name, QString message, std::string code = "argument.invalid")
      : Failure(std::move(code), std::move(message)), name_(std::move(name)) {}

  const QString& name() const noexcept { return name_; }

 private:
  QString name_;
};

// Input from outside that does not have the expected shape.
class FormatError : public Failure {
 public:
  explicit FormatError(QString message, std::string code = "format.invalid")
      : Failure(std::move(code), std::move(message)) {}
};

// A time budget ran out; the work it guarded may still be running.
class TimeoutError : public Failure {
 public:
  explicit TimeoutError(QString message = QStringLiteral("The operation timed out."),
                        std::string code = "timeout")
      : Failure(std::move(code), std::move(message)) {}
};

}  // namespace nuvrel
