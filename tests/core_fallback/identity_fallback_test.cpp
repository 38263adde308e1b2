#include <gtest/gtest.h>

#include "tallywick/build_identity.h"

// Compiled without the build record: every value falls back together.
TEST(BuildIdentityWithoutRecord, AllThreeFallbacks) {
  const auto& id = tallywick::build_identity();
  EXPECT_EQ(id.product, "Quorvant Tallywick");
  EXPECT_EQ(id.version, "0.1.0-dev");
  EXPECT_EQ(id.commit, "local");
  EXPECT_EQ(id.built_at, "unbuilt");
}
