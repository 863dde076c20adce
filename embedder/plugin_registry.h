#pragma once

#include <memory>
#include <string>
#include <vector>

#include "embedder/binary_messenger.h"

namespace nuvrel {

// A host service that speaks to the UI application over channels of its own.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // Called once, when the plug-in is registered; sets its channel handlers.
  virtual void attach(BinaryMessenger& messenger) = 0;
};

// The named plug-ins of the host. Each is attached to the host's side of the messenger when
// registered and lives as long as the registry.
class PluginRegistry {
 public:
  explicit PluginRegistry(BinaryMessenger& messenger) : messenger_(messenger) {}
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  // Throws StateError for a name that is taken and ArgumentError for an empty name or plug-in.
  void registerPlugin(std::string name, std::unique_ptr<Plugin> plugin);
  bool contains(const std::string& name) const;
  // Null when no plug-in has the name.
  Plugin* find(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  struct Entry {
    std::string name;
    std::unique_ptr<Plugin> plugin;
  };
  BinaryMessenger& messenger_;
  std::vector<Entry> plugins_;
};

}  // namespace nuvrel
