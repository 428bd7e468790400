// Package notify, the release: what the node's installed Proxmox VE expects
// of a notification. libpve-notify-perl decides how PVE::Notify::notify is
// called, pve-manager which names vzdump's notification carries. Both
// versions are read once with dpkg-query; a version that cannot be read is
// empty and counts as the newest release.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/process.hpp"

namespace idlewarden::notify {

// Debian's order of versions (epoch, upstream version, revision; "~" sorts
// before everything, even the end): negative, zero or positive as a sorts
// before, with or after b.
int CompareVersions(std::string_view a, std::string_view b);

struct Release {
  std::string NotifyVersion{};   // libpve-notify-perl; empty: unknown
  std::string ManagerVersion{};  // pve-manager; empty: unknown
};

// Asks dpkg-query for the installed versions of both packages; a package
// that is not installed, or a dpkg-query that fails, leaves its version
// empty.
Release ReadRelease(const std::string& dpkgQuery);

// The arguments PVE::Notify::notify takes; a call with another shape dies.
enum class CallShape {
  // libpve-notify-perl 8.0.0 to 8.0.4:
  // notify($target, $severity, $title, $message, $properties, $config)
  Target,
  // 8.0.5 and 8.0.6: notify($severity, $title, $message, $data, $fields, $config)
  Message,
  // from 8.0.7: notify($severity, $template_name, $data, $fields, $config)
  Template,
};

// The shape the installed module takes; the newest for an unknown version.
CallShape ShapeFor(const Release& release);

// "target", "message", "template".
std::string_view ShapeName(CallShape shape);

// Whether vzdump names the node by its fully qualified name in the
// notification's hostname (template data and matcher field): before
// pve-manager 8.2.5 it did, from then on by the node's name.
bool HostnameIsFQDN(const Release& release);

}  // namespace idlewarden::notify
