/*
 * Checks the profile helpers against the test platform: listing, disconnecting and deleting.
 * Outcomes are arranged beforehand by injecting a result or an error for the next operation of a
 * kind, and then read from the debug text and the remaining list. The tests separate two kinds of
 * failure: a status code is written out and the helper returns normally, while a platform error is
 * raised to the caller.
 */
#include "Vellicor/module/ProfileOperations.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "VpnPlatformFixture.h"
#include "platform/foundation/PlatformError.h"

namespace module_test {
namespace {

using platform::vpn::InjectNextProfileError;
using platform::vpn::InjectNextProfileResult;
using platform::vpn::ProfileOperation;
using platform::vpn::VpnManagementErrorStatus;

using ProfileOperationsTest = VpnPlatformTest;

TEST_F(ProfileOperationsTest, ListGivesNothingWithoutProfilesAndOtherwiseThePlatformsOrder) {
  EXPECT_TRUE(Vellicor::ListManagedProfiles().empty());

  InstallProfile(u"first");
  InstallProfile(u"second");
  const Vellicor::ProfileList profiles = Vellicor::ListManagedProfiles();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0]->ProfileName(), u"first");
  EXPECT_EQ(profiles[1]->ProfileName(), u"second");
}

// Pairs one operation and its arranged status with the exact debug text it must leave.
struct OutcomeCase {
  const char* name;
  ProfileOperation operation;
  VpnManagementErrorStatus injected;  // Ok: the platform's own outcome
  std::string expectedDebug;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class ProfileOperationOutcomeTest : public VpnPlatformTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ProfileOperationOutcomeTest, WritesTheOutcomeAndReturnsNormally) {
  const OutcomeCase& c = GetParam();
  auto profile = InstallProfile(u"HVVPN");
  // Ok is not injected, so the success cases go through the platform's real handling of the
  // installed profile.
  if (c.injected != VpnManagementErrorStatus::Ok) InjectNextProfileResult(c.operation, c.injected);
  // Drops whatever the preparation wrote, since the comparison below covers the entire text.
  debug_.clear();

  if (c.operation == ProfileOperation::DisconnectProfile) {
    Vellicor::DisconnectProfile(profile);
  } else {
    Vellicor::DeleteProfile(profile);
  }
  EXPECT_EQ(debug_.text(), c.expectedDebug);
}

// The error number is the status value itself, 16 for UserNamePassword and 6 for
// CannotFindProfile. Success lines end with a line break and failure lines do not, and other debug
// text is compared with these exact forms.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ProfileOperationOutcomeTest,
    ::testing::Values(
        OutcomeCase{"DisconnectOk", ProfileOperation::DisconnectProfile, VpnManagementErrorStatus::Ok,
                    "Disconnecting Profile: HVVPN\nZNK Disconnect Successfully\n"},
        OutcomeCase{"DisconnectCode16", ProfileOperation::DisconnectProfile, VpnManagementErrorStatus::UserNamePassword,
                    "Disconnecting Profile: HVVPN\nZNK Disconnect Failed. Error Code: 16"},
        OutcomeCase{"DeleteOk", ProfileOperation::DeleteProfile, VpnManagementErrorStatus::Ok,
                    "ZNK Delete Successfully\n"},
        OutcomeCase{"DeleteCannotFind", ProfileOperation::DeleteProfile, VpnManagementErrorStatus::CannotFindProfile,
                    "ZNK Delete Failed. Error Code: 6"}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// Success is judged by the platform's list, not by the debug text, which alone would not prove a
// removal.
TEST_F(ProfileOperationsTest, DeleteRemovesTheProfile) {
  auto profile = InstallProfile(u"HVVPN");
  Vellicor::DeleteProfile(profile);
  EXPECT_TRUE(Vellicor::ListManagedProfiles().empty());
}

TEST_F(ProfileOperationsTest, AFailedOperationRaisesThePlatformErrorAfterItsFirstLines) {
  auto profile = InstallProfile(u"HVVPN");
  InjectNextProfileError(ProfileOperation::DisconnectProfile, platform::E_FAIL, u"store unavailable");
  debug_.clear();
  try {
    Vellicor::DisconnectProfile(profile);
    // Reached only if the call returns; without it a helper that swallowed the error would pass.
    FAIL() << "no error raised";
  } catch (const platform::PlatformError& error) {
    EXPECT_EQ(error.code(), platform::E_FAIL);
    EXPECT_EQ(error.message(), u"store unavailable");
  }
  // The announcing line is written before the platform is asked, so it remains, but neither
  // outcome line follows it.
  EXPECT_EQ(debug_.text(), "Disconnecting Profile: HVVPN\n");

  // Listing has no status to write out, so its failure reaches the caller as an error too.
  InjectNextProfileError(ProfileOperation::GetProfiles, platform::E_FAIL, u"list unavailable");
  EXPECT_THROW(Vellicor::ListManagedProfiles(), platform::PlatformError);
}

}  // namespace
}  // namespace module_test
