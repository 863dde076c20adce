/*
 * Keeps the plug-ins in the order of registration and finds them by scanning for the name.
 * Registering checks the name, attaches the plug-in to the messenger and then stores it.
 */
#include "embedder/plugin_registry.h"

#include "base/failure.h"

namespace nuvrel {

void PluginRegistry::registerPlugin(std::string name, std::unique_ptr<Plugin> plugin) {
  if (name.empty() || !plugin)
    throw ArgumentError(QStringLiteral("plugin"), QStringLiteral("A plug-in needs a name."));
  if (contains(name))
    throw StateError(QStringLiteral("A plug-in with this name is registered already."));
  // Attaching comes before storing, so a plug-in whose attach() throws is not listed and its name
  // stays free.
  plugin->attach(messenger_);
  plugins_.push_back(Entry{std::move(name), std::move(plugin)});
}

bool PluginRegistry::contains(const std::string& name) const { return find(name) != nullptr; }

Plugin* PluginRegistry::find(const std::string& name) const {
  for (const Entry& e : plugins_)
    if (e.name == name) return e.plugin.get();
  return nullptr;
}

std::vector<std::string> PluginRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(plugins_.size());
  for (const Entry& e : plugins_) out.push_back(e.name);
  return out;
}

}  // namespace nuvrel
