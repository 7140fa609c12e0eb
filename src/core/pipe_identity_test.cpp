/*
 * Pins the pipe identity to known hashes, then checks which inputs affect the name and which the
 * key, and how a pipe path becomes a socket name. The last tests look at the session lookup of the
 * running process and at which environment variable decides the user for a root process. Tests
 * that set environment variables also remove them, since later tests share the process.
 */
#include "core/pipe_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "logs/logs.h"

namespace qm::core {
namespace {

// A fixed label keeps the expected keys below independent of the build's own setting.
constexpr std::string_view kLabel = "test-label-0123456789ab";

platform::SessionIdentity session(std::uint32_t uid, std::string logon, std::uint32_t n) {
  return platform::SessionIdentity{uid, "S-1-22-1-" + std::to_string(uid), std::move(logon), n};
}

TEST(PipeIdentity, TheLabelIsABuildSettingOf23Characters) {
  // Only the length is compared, so a failure prints a number and not the label.
  EXPECT_EQ(authKeyLabel().size(), 23u);
  EXPECT_EQ(kLabel.size(), 23u);
}

TEST(PipeIdentity, KnownAnswersAndSeparationOfUsersAndSessions) {
  struct Case {
    platform::SessionIdentity session;
    const char* nameHex;
    const char* key;
  };
  // Literal hashes, so any change to the separators, the order of the parts or the label's place
  // fails here even if both ends still agree with each other. The second row changes only the
  // user; the third changes the logon value and the session number together.
  const Case cases[] = {
      {{1000, "S-1-22-1-1000", "S-1-5-5-0-4711", 3},
       "1dba23d221a53b2c",
       "b48664f8522b0e3ee3909815693f8e073c01eef44d60ec0702cc7046c09272da"},
      // Another user in the same session.
      {{1001, "S-1-22-1-1001", "S-1-5-5-0-4711", 3},
       "94ff39fda098a1fb",
       "3e7cd1d16f3d40fb5ec410ccd676ad7f40f42b67e355f8f1b3d5d88e25ca4e58"},
      // The same user in another session.
      {{1000, "S-1-22-1-1000", "S-1-5-5-0-4712", 4},
       "361c4360d2e806fe",
       "358861d4594979fb5a7139575c08cdf9de66078e6d05adc2ff5d0ec5a5bc23b2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session.userSid + " " + c.session.logonSid);
    const PipeIdentity id = derivePipeIdentityFor(c.session, kLabel);
    EXPECT_EQ(id.pipeName, std::string("\\\\.\\pipe\\betoriq-vpn-sbox-") + c.nameHex);
    EXPECT_EQ(id.authKey, c.key);
    EXPECT_EQ(id.logonSid, c.session.logonSid);
  }
  const PipeIdentity e2e = deriveTestPipeIdentity(kE2ePipeName, kLabel);
  EXPECT_EQ(e2e.pipeName, "\\\\.\\pipe\\betoriq-vpn-sbox-e2e");
  // 9 characters of prefix, 16 of base name and 4 for "-e2e".
  EXPECT_EQ(e2e.pipeName.size(), 29u);
  EXPECT_EQ(e2e.authKey, "6d1feeb1736f462a63191ea87032d3e6e92a0762aa16f42e41e6a2e20dba800f");
  EXPECT_TRUE(e2e.logonSid.empty());
}

TEST(PipeIdentity, EverySessionPartChangesNameAndKey) {
  const auto base = derivePipeIdentityFor(session(1000, "S-1-5-5-1-3", 2), kLabel);
  // Each entry differs from the base in one part only: user, logon value, then session number.
  // This shows that none of the three is left out of the hash.
  const platform::SessionIdentity others[] = {session(1001, "S-1-5-5-1-3", 2),
                                              session(1000, "S-1-5-5-1-4", 2),
                                              session(1000, "S-1-5-5-1-3", 3)};
  for (const auto& s : others) {
    const auto id = derivePipeIdentityFor(s, kLabel);
    EXPECT_NE(id.pipeName, base.pipeName);
    EXPECT_NE(id.authKey, base.authKey);
  }
  // The label only changes the key.
  const auto relabelled =
      derivePipeIdentityFor(session(1000, "S-1-5-5-1-3", 2), "another-label-of-23-chr");
  EXPECT_EQ(relabelled.pipeName, base.pipeName);
  EXPECT_NE(relabelled.authKey, base.authKey);
}

TEST(PipeIdentity, LocalSocketName) {
  ::unsetenv("SBOX_PIPE_SCOPE");
  EXPECT_EQ(localSocketName("\\\\.\\pipe\\betoriq-vpn-sbox-0011223344556677"),
            "betoriq-vpn-sbox-0011223344556677");
  ::setenv("SBOX_PIPE_SCOPE", "t1", 1);
  // The prefix is dropped first and the scope then added after a dot; outside development builds
  // the variable has no effect.
  EXPECT_EQ(localSocketName("\\\\.\\pipe\\betoriq-vpn-sbox-e2e"),
            QM_DEVELOPMENT ? "betoriq-vpn-sbox-e2e.t1" : "betoriq-vpn-sbox-e2e");
  ::unsetenv("SBOX_PIPE_SCOPE");
}

TEST(SessionIdentity, ThisProcess) {
  auto [id, err] = platform::currentSessionIdentity();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(id.uid, static_cast<std::uint32_t>(::getuid()));
  EXPECT_EQ(id.userSid, "S-1-22-1-" + std::to_string(::getuid()));
  // Only the prefix is checked, as the rest depends on the session the test runs in.
  EXPECT_TRUE(id.logonSid.starts_with("S-1-5-5-")) << id.logonSid;
}

// A root helper started through pkexec or sudo acts for the invoking user.
TEST(SessionIdentity, RootActsForTheInvokingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ::setenv("SUDO_UID", "1234", 1);
  // With PKEXEC_UID not set by the test, SUDO_UID decides.
  EXPECT_EQ(platform::invokingUid(), 1234u);
  ::setenv("PKEXEC_UID", "4321", 1);
  // When both are set, PKEXEC_UID wins.
  EXPECT_EQ(platform::invokingUid(), 4321u);
  ::setenv("PKEXEC_UID", "12ab", 1);
  // "12ab" is not taken as 12: a value that is not wholly a number is passed over and SUDO_UID
  // decides again.
  EXPECT_EQ(platform::invokingUid(), 1234u);
  ::unsetenv("PKEXEC_UID");
  ::unsetenv("SUDO_UID");
  // With neither variable set, root acts for itself.
  EXPECT_EQ(platform::invokingUid(), 0u);
  auto [id, err] = platform::currentSessionIdentity();
  ASSERT_FALSE(err);
  EXPECT_EQ(id.userSid, "S-1-22-1-0");
}

}  // namespace
}  // namespace qm::core
