/*
 * Checks that every kind from NoBackup to Idle has a name other than "unknown" and a label, that
 * no two kinds share either, and that only Idle needs no backup.
 */
#include "internal/activity/decision.hpp"

#include <gtest/gtest.h>

#include <set>

namespace idlewarden::activity {
namespace {

// Scripts count by these names, so each kind keeps one of its own.
TEST(KindName, EveryKindHasANameAndALabelOfItsOwn) {
  std::set<std::string_view> names;
  std::set<std::string_view> labels;
  // The loop walks the enum's values as integers, so it reaches every kind only while Idle stays
  // last and the values run without gaps.
  for (int k = static_cast<int>(Kind::NoBackup); k <= static_cast<int>(Kind::Idle); ++k) {
    const Kind kind = static_cast<Kind>(k);
    EXPECT_NE(KindName(kind), "unknown") << k;
    EXPECT_TRUE(names.insert(KindName(kind)).second) << KindName(kind);
    EXPECT_TRUE(labels.insert(KindLabel(kind)).second) << KindLabel(kind);
    const Decision decision{.VMID = 1, .What = kind};
    EXPECT_EQ(decision.NeedsBackup(), kind != Kind::Idle);
  }
  EXPECT_EQ(KindName(Kind::Idle), "idle");
  EXPECT_EQ(KindName(Kind::NoBackup), "no_backup");
}

}  // namespace
}  // namespace idlewarden::activity
