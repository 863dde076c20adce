#include "host/updates/update_configuration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "host/platform/desktop/url_opener.h"
#include "host/secure_storage/auth_keychain_service.h"

namespace nuvrel::host {
namespace {

constexpr qsizetype kMaxBundleStringCharacters = 128;

std::optional<QString> stringValue(const ValueMap& info, std::string_view key) {
  const Value* value = info.find(key);
  if (value == nullptr || !value->isString()) return std::nullopt;
  return QString::fromStdString(value->asString());
}

bool isChannel(const QString& text) {
  return text == QLatin1String("staging") || text == QLatin1String("production");
}

bool hasUnexpandedVariable(const QString& text) { return text.contains(QLatin1String("$(")); }

std::optional<QUrl> feedURL(const QString& text) {
  if (hasUnexpandedVariable(text)) return std::nullopt;
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
    return std::nullopt;
  if (!url.userName().isEmpty() || !url.password().isEmpty() || url.hasQuery() ||
      url.hasFragment() || authorityHasUserPart(text)) {
    return std::nullopt;
  }
  return url;
}

bool isStrictBase64Key(const QString& text) {
  if (hasUnexpandedVariable(text)) return false;
  const QByteArray ascii = text.toLatin1();
  if (QString::fromLatin1(ascii) != text) return false;
  const auto decoded =
      QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() != 32) return false;
  // No character may have been ignored: the text is the canonical encoding of its bytes.
  return decoded.decoded.toBase64() == ascii;
}

// One mountinfo field with its octal escapes (\040 for a space) undone.
QString unescapeMountField(const QByteArray& field) {
  QByteArray out;
  out.reserve(field.size());
  for (qsizetype i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      bool ok = false;
      const int code = field.mid(i + 1, 3).toInt(&ok, 8);
      if (ok && code >= 0 && code < 256) {
        out.append(static_cast<char>(code));
        i += 3;
        continue;
      }
    }
    out.append(field[i]);
  }
  return QString::fromUtf8(out);
}

bool pathIsUnder(const QString& path, const QString& mountPoint) {
  if (mountPoint == QLatin1String("/")) return path.startsWith(u'/');
  return path == mountPoint || path.startsWith(mountPoint + u'/');
}

}  // namespace

QString installationSourceName(NuvrelInstallationSource source) {
  switch (source) {
    case NuvrelInstallationSource::kApplications:
      return QStringLiteral("applications");
    case NuvrelInstallationSource::kMountedDiskImage:
      return QStringLiteral("mountedDiskImage");
    case NuvrelInstallationSource::kOther:
      return QStringLiteral("other");
    case NuvrelInstallationSource::kUnknown:
      break;
  }
  return QStringLiteral("unknown");
}

ValueMap NuvrelBuildInfo::channelValue() const {
  return ValueMap{{"version", version.toStdString()},
                  {"build", build.toStdString()},
                  {"channel", channel.toStdString()},
                  {"installationSource", installationSourceName(installationSource).toStdString()}};
}

InstallationEnvironment InstallationEnvironment::system() {
  return {QLatin1String(AuthKeychainService::kApplicationsFolder),
          []() -> std::optional<QByteArray> {
            QFile file(QStringLiteral("/proc/self/mountinfo"));
            if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
            // The table is small; a bound keeps a strange system from filling memory.
            const QByteArray text = file.read(4 * 1024 * 1024);
            if (file.error() != QFileDevice::NoError) return std::nullopt;
            return text;
          }};
}

namespace updates {

std::optional<QString> bundleChannel(const ValueMap& info) {
  const std::optional<QString> identifier = stringValue(info, "CFBundleIdentifier");
  if (identifier == QLatin1String("com.nuvrel.client.staging")) return QStringLiteral("staging");
  if (identifier == QLatin1String("com.nuvrel.client")) return QStringLiteral("production");
  return std::nullopt;
}

std::optional<NuvrelUpdateConfiguration> updateConfiguration(const ValueMap& info) {
  if (info.empty()) return std::nullopt;
  const std::optional<QString> channel = stringValue(info, "NuvrelUpdateChannel");
  if (!channel || !isChannel(*channel)) return std::nullopt;
  const std::optional<QString> feedText = stringValue(info, "SUFeedURL");
  if (!feedText) return std::nullopt;
  const std::optional<QUrl> feed = feedURL(*feedText);
  if (!feed) return std::nullopt;
  const QString ending =
      stringValue(info, "CFBundleIdentifier") == QLatin1String("com.nuvrel.client.staging")
          ? QStringLiteral("/staging/isolated/appcast.xml")
          : u'/' + *channel + QStringLiteral("/appcast.xml");
  if (!feed->path().endsWith(ending)) return std::nullopt;
  if (const std::optional<QString> implied = bundleChannel(info); implied && *implied != *channel)
    return std::nullopt;
  if (const std::optional<QString> build = stringValue(info, "NuvrelBuildChannel");
      build && *build != *channel) {
    return std::nullopt;
  }
  const std::optional<QString> key = stringValue(info, "SUPublicEDKey");
  if (!key || !isStrictBase64Key(*key)) return std::nullopt;
  return NuvrelUpdateConfiguration{*channel, *feed};
}

std::optional<QString> validatedBundleString(const Value* value) {
  if (value == nullptr || !value->isString()) return std::nullopt;
  const QString text = QString::fromStdString(value->asString());
  if (text.isEmpty() || text.toUcs4().size() > kMaxBundleStringCharacters) return std::nullopt;
  if (text.trimmed() != text || hasUnexpandedVariable(text) || text.contains(u'\n') ||
      text.contains(u'\r')) {
    return std::nullopt;
  }
  return text;
}

NuvrelInstallationSource installationSource(const QString& resolvedPath,
                                            const QString& applicationsFolder,
                                            const std::optional<QByteArray>& mountInfo) {
  if (resolvedPath.contains(QLatin1String("/AppTranslocation/")))
    return NuvrelInstallationSource::kUnknown;
  if (resolvedPath.startsWith(QDir::cleanPath(applicationsFolder) + u'/'))
    return NuvrelInstallationSource::kApplications;
  if (!mountInfo) return NuvrelInstallationSource::kUnknown;

  // The deepest mount point that holds the path; later lines win a tie (mounted over).
  std::optional<std::pair<QString, QString>> holder;  // (type, source)
  qsizetype depth = -1;
  for (const QByteArray& line : mountInfo->split('\n')) {
    const QList<QByteArray> fields = line.split(' ');
    const qsizetype separator = fields.indexOf(QByteArray("-"));
    if (fields.size() < 5 || separator < 6 || separator + 2 >= fields.size()) continue;
    const QString mountPoint = unescapeMountField(fields[4]);
    if (!pathIsUnder(resolvedPath, mountPoint) || mountPoint.size() < depth) continue;
    depth = mountPoint.size();
    holder.emplace(QString::fromUtf8(fields[separator + 1]),
                   unescapeMountField(fields[separator + 2]));
  }
  if (!holder) return NuvrelInstallationSource::kUnknown;
  const auto& [type, source] = *holder;
  if (type == QLatin1String("squashfs") || type == QLatin1String("iso9660") ||
      type == QLatin1String("udf") || source.startsWith(QLatin1String("/dev/loop"))) {
    return NuvrelInstallationSource::kMountedDiskImage;
  }
  return NuvrelInstallationSource::kOther;
}

std::optional<NuvrelBuildInfo> buildInfo(const BundleInfoSource& bundle,
                                         const std::optional<NuvrelUpdateConfiguration>& config,
                                         const InstallationEnvironment& environment) {
  const ValueMap info = bundle.informationTable();
  const std::optional<QString> version =
      validatedBundleString(info.find("CFBundleShortVersionString"));
  const std::optional<QString> build = validatedBundleString(info.find("CFBundleVersion"));
  if (!version || !build) return std::nullopt;
  const QString location = QDir::cleanPath(bundle.bundleInfo().location);
  const QString canonical = QFileInfo(location).canonicalFilePath();
  const QString resolved = canonical.isEmpty() ? location : canonical;
  QString channel = QStringLiteral("unconfigured");
  if (const std::optional<QString> implied = bundleChannel(info)) {
    channel = *implied;
  } else if (config) {
    channel = config->channel;
  }
  const std::optional<QByteArray> mounts =
      environment.mountInfo ? environment.mountInfo() : std::nullopt;
  return NuvrelBuildInfo{*version, *build, channel,
                         installationSource(resolved, environment.applicationsFolder, mounts)};
}

}  // namespace updates

QString SkippedUpdateStore::versionKey() const {
  return QStringLiteral("NuvrelSkippedUpdateVersion.") + channel_;
}

QString SkippedUpdateStore::buildKey() const {
  return QStringLiteral("NuvrelSkippedUpdateBuild.") + channel_;
}

std::optional<ValueMap> SkippedUpdateStore::current(const std::optional<NuvrelBuildInfo>& running) {
  const QVariant version = defaults_->value(versionKey());
  const QVariant build = defaults_->value(buildKey());
  if (version.typeId() != QMetaType::QString || build.typeId() != QMetaType::QString)
    return std::nullopt;
  const ValueMap record{{"version", version.toString().toStdString()},
                        {"build", build.toString().toStdString()}};
  if (!running) return record;
  std::optional<int> order = updates::compareVersions(build.toString(), running->build);
  if (order) {
    if (*order == 1) return record;
  } else {
    order = updates::compareVersions(version.toString(), running->version);
    if (!order || *order == 1) return record;
  }
  clear();
  return std::nullopt;
}

void SkippedUpdateStore::record(const ValueMap& update) {
  const auto store = [&](const QString& key, const char* name) {
    const Value* value = update.find(name);
    if (value != nullptr && value->isString()) {
      defaults_->setValue(key, QString::fromStdString(value->asString()));
    } else {
      defaults_->remove(key);
    }
  };
  store(versionKey(), "version");
  store(buildKey(), "build");
  defaults_->sync();
}

void SkippedUpdateStore::clear() {
  defaults_->remove(versionKey());
  defaults_->remove(buildKey());
  defaults_->sync();
}

}  // namespace nuvrel::host
