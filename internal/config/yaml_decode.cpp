/*
 * Copies the known keys of a one-document YAML mapping onto an existing Config. decodeYaml first
 * lets checkYamlSyntax refuse malformed text, then loads the text with yaml-cpp. decodeMapping
 * walks the top-level pairs, skipping unknown keys and refusing a repeated known one, and
 * decodeEntry writes each value. A null value leaves its field as it was.
 */
#include "internal/config/yaml_decode.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>

#include "internal/config/yaml_syntax.hpp"

namespace idlewarden::config {

namespace {

constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

// Plain scalars or those tagged !!bool: a quoted "true" is a text, not a
// boolean.
constexpr std::array<std::string_view, 3> kYamlTrue = {"true", "True", "TRUE"};
constexpr std::array<std::string_view, 3> kYamlFalse = {"false", "False", "FALSE"};
// Older YAML's words, accepted quoted or not.
constexpr std::array<std::string_view, 8> kWordTrue = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
constexpr std::array<std::string_view, 8> kWordFalse = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};

bool isOneOf(std::string_view value, auto const& words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

// A tag of "?" marks a plain scalar and a quoted one carries another tag. So "true" in quotes is
// refused, while 'ON' or "No" still count and !!bool "true" is true.
std::optional<bool> readBool(const YAML::Node& node) {
  const std::string& v = node.Scalar();
  bool plain = node.Tag() == "?" || node.Tag() == kBoolTag;
  if ((plain && isOneOf(v, kYamlTrue)) || isOneOf(v, kWordTrue)) return true;
  if ((plain && isOneOf(v, kYamlFalse)) || isOneOf(v, kWordFalse)) return false;
  return std::nullopt;
}

// The text field that a key fills, or nullptr for dry_run and ignored keys.
std::string* textField(Config& cfg, std::string_view key) {
  if (key == "log_level") return &cfg.LogLevel;
  if (key == "check_interval") return &cfg.CheckIntervalStr;
  if (key == "tag") return &cfg.Tag;
  if (key == "cluster_mode") return &cfg.ClusterMode.Value;
  if (key == "max_skip_age") return &cfg.MaxSkipAgeStr;
  return nullptr;
}

std::expected<void, base::Error> decodeEntry(const std::string& key, const YAML::Node& value,
                                             Config& cfg) {
  // The null test comes before the scalar test, so ~, an empty value, Null and !!null keep the
  // field unchanged. The same holds for 'tag: #x', whose value is a comment.
  if (value.IsNull() || value.Tag() == kNullTag) return {};
  if (!value.IsScalar()) {
    return std::unexpected(
        base::Errorf("ungueltiger Wert fuer {}: Liste oder Zuordnung statt eines einzelnen Werts", key));
  }
  // Only dry_run is a boolean. Every other key reaching here is one textField knows, since
  // decodeMapping skips the rest, so the pointer below is never null. The scalar is stored as
  // text, 42 becoming "42", for parseAndValidate to judge.
  if (key == "dry_run") {
    std::optional<bool> b = readBool(value);
    if (!b) {
      return std::unexpected(
          base::Errorf("ungueltiger Wert fuer dry_run: '{}' ist kein Wahrheitswert", value.Scalar()));
    }
    cfg.DryRun = *b;
    return {};
  }
  *textField(cfg, key) = value.Scalar();
  return {};
}

std::expected<void, base::Error> decodeMapping(const YAML::Node& root, Config& cfg) {
  std::set<std::string> seen;
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    const std::string& key = it->first.Scalar();
    // Keys are compared byte for byte, so DRY_RUN or Tag are ignored. Unknown keys may repeat, but
    // a known key seen twice fails even when its first value was null.
    if (key != "dry_run" && textField(cfg, key) == nullptr) continue;
    if (!seen.insert(key).second) {
      return std::unexpected(base::Errorf("doppelter Schluessel '{}'", key));
    }
    if (auto r = decodeEntry(key, it->second, cfg); !r) return r;
  }
  return {};
}

}  // namespace

std::expected<void, base::Error> decodeYaml(std::string_view text, Config& cfg) {
  if (auto r = checkYamlSyntax(text); !r) return r;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // Empty text, a lone comment or ~ gives a null root and leaves every field as it was.
    if (root.IsNull()) return {};
    if (!root.IsMap()) {
      return std::unexpected(base::Error("die oberste Ebene ist keine Zuordnung von Schluesseln zu Werten"));
    }
    return decodeMapping(root, cfg);
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Error(e.what()));
  }
}

}  // namespace idlewarden::config
