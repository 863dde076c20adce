#pragma once

#include <QDateTime>
#include <functional>

namespace nuvrel::app {

// The UTC wall clock for expiries and timestamps; tests pass a fake that follows virtual time.
using UtcClock = std::function<QDateTime()>;

inline QDateTime systemUtcNow() { return QDateTime::currentDateTimeUtc(); }

}  // namespace nuvrel::app
