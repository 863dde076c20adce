#pragma once

#include <QString>
#include <cstddef>

#include "base/failure.h"

namespace nuvrel::host {

// The main application's state in the desktop's login items.
enum class LoginItemStatus { kNotRegistered, kEnabled, kRequiresApproval, kNotFound };

// A registration or removal the login-item service refused.
class LoginItemError : public Failure {
 public:
  explicit LoginItemError(QString message) : Failure("login_item.failed", std::move(message)) {}
};

// Starting the main application when the user logs in. Main thread.
class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  virtual LoginItemStatus status() const = 0;
  // Both throw LoginItemError.
  virtual void registerItem() = 0;
  virtual void unregisterItem() = 0;
};

// An XDG autostart entry, $XDG_CONFIG_HOME/autostart/<application id>.desktop. An entry that
// the desktop's startup settings switched off (Hidden=true or X-GNOME-Autostart-enabled=false)
// is the user's choice: it reads as awaiting approval and registering leaves it as it is.
class XdgAutostartLoginItemService final : public LoginItemService {
 public:
  // configHome empty means the XDG config directory of this user.
  XdgAutostartLoginItemService(QString applicationId, QString displayName, QString executable,
                               QString configHome = {});

  LoginItemStatus status() const override;
  void registerItem() override;
  void unregisterItem() override;

  QString entryPath() const;
  // The entry's text: Type, Name, the quoted Exec line and the enabled flag.
  QString entryText() const;

  // `program` as one Exec argument: quoted and escaped by the Desktop Entry rules, then with
  // the string escapes of a value applied, so that the desktop runs exactly this path.
  static QString quotedExecArgument(const QString& program);

 private:
  QString applicationId_;
  QString displayName_;
  QString executable_;
  QString configHome_;
};

}  // namespace nuvrel::host
