#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace nuvrel::host {

// One installed (or shipped) copy of a system extension, as a properties request reports it.
struct SystemExtensionProperties {
  QString bundleIdentifier;
  QString bundleVersion;
  QString shortVersion;
  bool enabled = false;
  bool awaitingUserApproval = false;
  bool uninstalling = false;

  friend bool operator==(const SystemExtensionProperties&,
                         const SystemExtensionProperties&) = default;
};

enum class SystemExtensionReplacementAction { kCancel, kReplace };

// Numbered as the system numbers the result of a finished request.
enum class SystemExtensionResult : int { kCompleted = 0, kWillCompleteAfterReboot = 1 };

inline constexpr char kSystemExtensionErrorDomain[] = "OSSystemExtensionErrorDomain";

// Error codes of the system-extension error domain.
enum class SystemExtensionErrorCode : int {
  kUnknown = 1,
  kMissingEntitlement = 2,
  kUnsupportedParentBundleLocation = 3,
  kExtensionNotFound = 4,
  kExtensionMissingIdentifier = 5,
  kDuplicateExtensionIdentifier = 6,
  kUnknownExtensionCategory = 7,
  kCodeSignatureInvalid = 8,
  kValidationFailed = 9,
  kForbiddenBySystemPolicy = 10,
  kRequestCanceled = 11,
  kRequestSuperseded = 12,
  kAuthorizationRequired = 13,
};

struct SystemExtensionError {
  QString domain;
  int code = 0;
  QString message;

  static SystemExtensionError of(SystemExtensionErrorCode code);
  friend bool operator==(const SystemExtensionError&, const SystemExtensionError&) = default;
};

// A request's identity: callbacks name the request they are about, so a delegate can tell
// its activation from a properties read and a current request from an old one.
class SystemExtensionRequest {
 public:
  enum class Kind { kActivation, kProperties };

  Kind kind() const noexcept { return kind_; }
  const QString& identifier() const noexcept { return identifier_; }
  std::uint64_t serial() const noexcept { return serial_; }

 private:
  friend class SystemExtensionService;
  SystemExtensionRequest(Kind kind, QString identifier, std::uint64_t serial)
      : kind_(kind), identifier_(std::move(identifier)), serial_(serial) {}

  Kind kind_;
  QString identifier_;
  std::uint64_t serial_;
};

using SystemExtensionRequestPtr = std::shared_ptr<const SystemExtensionRequest>;

// Every callback runs on the main thread, never inside submit().
class SystemExtensionRequestDelegate {
 public:
  virtual ~SystemExtensionRequestDelegate() = default;
  virtual SystemExtensionReplacementAction actionForReplacing(
      const SystemExtensionRequestPtr& request, const SystemExtensionProperties& existing,
      const SystemExtensionProperties& replacement) = 0;
  virtual void requestNeedsUserApproval(const SystemExtensionRequestPtr& request) = 0;
  virtual void requestDidFinish(const SystemExtensionRequestPtr& request,
                                SystemExtensionResult result) = 0;
  virtual void requestDidFail(const SystemExtensionRequestPtr& request,
                              const SystemExtensionError& error) = 0;
  virtual void requestFoundProperties(const SystemExtensionRequestPtr& request,
                                      const std::vector<SystemExtensionProperties>& properties) = 0;
};

// How the service answers; the Linux service needs no approval and installs at once, a test
// double scripts the rest.
struct SystemExtensionScript {
  enum class Approval { kNotNeeded, kRequired };
  enum class Answer { kAnswer, kFail, kNever };

  Approval approval = Approval::kNotNeeded;
  // After approval (or without one): finish, or fail with `activationError`.
  Answer activation = Answer::kAnswer;
  SystemExtensionErrorCode activationError = SystemExtensionErrorCode::kUnknown;
  bool rebootRequired = false;
  Answer properties = Answer::kAnswer;
};

// The system-extension service stand-in: the installed copies of extensions, activation
// requests (replacement decision, user approval, reboot) and properties requests.
// Main thread only.
class SystemExtensionService {
 public:
  // `shipped`: the copy inside the application bundle, which an activation installs.
  explicit SystemExtensionService(std::vector<SystemExtensionProperties> shipped);
  virtual ~SystemExtensionService();
  SystemExtensionService(const SystemExtensionService&) = delete;
  SystemExtensionService& operator=(const SystemExtensionService&) = delete;

  SystemExtensionRequestPtr activationRequest(const QString& identifier);
  SystemExtensionRequestPtr propertiesRequest(const QString& identifier);
  // The delegate is held weakly; callbacks to a delegate that is gone are dropped.
  void submit(const SystemExtensionRequestPtr& request,
              std::weak_ptr<SystemExtensionRequestDelegate> delegate);

  void setScript(SystemExtensionScript script) { script_ = script; }
  std::vector<SystemExtensionProperties> installed(const QString& identifier) const;

 protected:
  struct Pending {
    SystemExtensionRequestPtr request;
    std::weak_ptr<SystemExtensionRequestDelegate> delegate;
  };

  void runActivation(const Pending& pending);
  void runProperties(const Pending& pending);
  // Finishes an activation that was approved (or needed no approval).
  void completeActivation(const Pending& pending);
  void failRequest(const Pending& pending, SystemExtensionErrorCode code);
  // Takes the request of `identifier` that waits for the user out of the queue.
  std::optional<Pending> takeAwaitingApproval(const QString& identifier);
  // Drops the installed copy of `identifier` that waits for the user, if any.
  void dropCopyAwaitingApproval(const QString& identifier);
  std::optional<SystemExtensionProperties> shippedCopy(const QString& identifier) const;
  void setInstalledCopy(SystemExtensionProperties copy);

  SystemExtensionScript script_;
  std::vector<SystemExtensionProperties> shipped_;
  std::vector<SystemExtensionProperties> installed_;
  std::vector<Pending> awaitingApproval_;
  std::vector<SystemExtensionProperties> afterReboot_;
  std::uint64_t nextSerial_ = 1;
  std::shared_ptr<bool> alive_;
};

}  // namespace nuvrel::host
