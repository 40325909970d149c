/*
 * Pins the encoded number of the current CLIENT_VERSION_TEXT to 806.
 */
#include "client/version/version.h"

#include <gtest/gtest.h>

namespace tamsel_client::version {
namespace {

TEST(ClientVersion, EncodesTheLibraryVersion) { EXPECT_EQ(get_client_version(), 806u); }

}  // namespace
}  // namespace tamsel_client::version
