#pragma once

#include <QString>

#include "client/infrastructure/device_failure.h"

namespace nuvrel::app {

// DeviceFailure is the device transport's failure type, shared by the device records.
inline QString toString(const DeviceFailure& failure) {
  return QStringLiteral("DeviceFailure(%1)").arg(QString::fromStdString(failure.code()));
}

}  // namespace nuvrel::app
