#include "core/pipe_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "logs/logs.h"

namespace qm::core {
namespace {

constexpr std::string_view kLabel = "qira-morvik-sbox-auth-v1";

platform::SessionIdentity session(std::uint32_t uid, std::string logon, std::uint32_t n) {
  return platform::SessionIdentity{uid, "S-1-22-1-" + std::to_string(uid), std::move(logon), n};
}

TEST(PipeIdentity, DerivesNameAndKeyFromTheSession) {
  const auto id = derivePipeIdentityFor(session(1000, "S-1-5-5-1-3", 2), kLabel);
  EXPECT_EQ(id.pipeName, "\\\\.\\pipe\\betoriq-vpn-sbox-49e7d3d447a72c36");
  EXPECT_EQ(id.authKey, "7787099351c53f6cf84ee27a9a0c2067f4b1776be1fff35915a7cc84f9a352cc");
  EXPECT_EQ(id.logonSid, "S-1-5-5-1-3");
  EXPECT_EQ(id.uid, 1000u);
}

TEST(PipeIdentity, EverySessionPartChangesNameAndKey) {
  const auto base = derivePipeIdentityFor(session(1000, "S-1-5-5-1-3", 2), kLabel);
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

TEST(PipeIdentity, TestOverrideAndItsRejection) {
  ASSERT_EQ(authKeyLabel(), kLabel);
  ::setenv("SBOX_PIPE_NAME", "\\\\.\\pipe\\betoriq-vpn-sbox-e2e", 1);
  auto [e2e, err] = derivePipeIdentity();
  ASSERT_FALSE(err) << err.message();
#if QM_DEVELOPMENT
  EXPECT_EQ(e2e.pipeName, "\\\\.\\pipe\\betoriq-vpn-sbox-e2e");
  EXPECT_EQ(e2e.logonSid, "");
  EXPECT_EQ(e2e.authKey, "d569f62ac648da8f0a07d421f39aaf6a358778228957c5145e01663365c1bb25");
  EXPECT_FALSE(e2e.overrideRejected);
#else
  EXPECT_NE(e2e.pipeName, "\\\\.\\pipe\\betoriq-vpn-sbox-e2e");
#endif
  // Case matters; anything else falls back to the session's own pipe.
  ::setenv("SBOX_PIPE_NAME", "\\\\.\\pipe\\BETORIQ-vpn-sbox-e2e", 1);
  auto [other, err2] = derivePipeIdentity();
  ::unsetenv("SBOX_PIPE_NAME");
  ASSERT_FALSE(err2) << err2.message();
  auto [plain, err3] = derivePipeIdentity();
  ASSERT_FALSE(err3) << err3.message();
  EXPECT_EQ(other.pipeName, plain.pipeName);
  EXPECT_EQ(other.authKey, plain.authKey);
  EXPECT_EQ(other.overrideRejected, QM_DEVELOPMENT == 1);
  EXPECT_FALSE(plain.overrideRejected);
  EXPECT_TRUE(plain.pipeName.starts_with("\\\\.\\pipe\\betoriq-vpn-sbox-"));
  EXPECT_EQ(plain.pipeName.size(), std::string("\\\\.\\pipe\\betoriq-vpn-sbox-").size() + 16);
  EXPECT_EQ(plain.authKey.size(), 64u);
  EXPECT_FALSE(plain.logonSid.empty());
}

TEST(PipeIdentity, LocalSocketName) {
  ::unsetenv("SBOX_PIPE_SCOPE");
  EXPECT_EQ(localSocketName("\\\\.\\pipe\\betoriq-vpn-sbox-0011223344556677"),
            "betoriq-vpn-sbox-0011223344556677");
  ::setenv("SBOX_PIPE_SCOPE", "t1", 1);
  EXPECT_EQ(localSocketName("\\\\.\\pipe\\betoriq-vpn-sbox-e2e"),
            QM_DEVELOPMENT ? "betoriq-vpn-sbox-e2e.t1" : "betoriq-vpn-sbox-e2e");
  ::unsetenv("SBOX_PIPE_SCOPE");
}

TEST(SessionIdentity, ThisProcess) {
  auto [id, err] = platform::currentSessionIdentity();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(id.uid, static_cast<std::uint32_t>(::getuid()));
  EXPECT_EQ(id.userSid, "S-1-22-1-" + std::to_string(::getuid()));
  EXPECT_TRUE(id.logonSid.starts_with("S-1-5-5-")) << id.logonSid;
}

// A root helper started through pkexec or sudo acts for the invoking user.
TEST(SessionIdentity, RootActsForTheInvokingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ::setenv("SUDO_UID", "1234", 1);
  EXPECT_EQ(platform::invokingUid(), 1234u);
  ::setenv("PKEXEC_UID", "4321", 1);
  EXPECT_EQ(platform::invokingUid(), 4321u);
  ::setenv("PKEXEC_UID", "12ab", 1);
  EXPECT_EQ(platform::invokingUid(), 1234u);
  ::unsetenv("PKEXEC_UID");
  ::unsetenv("SUDO_UID");
  EXPECT_EQ(platform::invokingUid(), 0u);
  auto [id, err] = platform::currentSessionIdentity();
  ASSERT_FALSE(err);
  EXPECT_EQ(id.userSid, "S-1-22-1-0");
}

}  // namespace
}  // namespace qm::core

namespace qm::core {
namespace {

TEST(PipeIdentity, ClientNotesARefusedOverrideInTheBridgeLog) {
#if !QM_DEVELOPMENT
  GTEST_SKIP() << "the override exists in development builds only";
#endif
  char dir[] = "/tmp/qm-identity-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ::setenv("LOCALAPPDATA", dir, 1);
  ::setenv("SBOX_PIPE_NAME", "\\\\.\\pipe\\something-else", 1);
  auto [id, err] = deriveWindowsPipeIdentity();
  ::unsetenv("SBOX_PIPE_NAME");
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(id.pipeName.starts_with("\\\\.\\pipe\\betoriq-vpn-sbox-"));
  auto [text, rerr] = logs::readFileTail(logs::bridgeLogPath(), 1 << 20);
  ASSERT_FALSE(rerr) << rerr.message();
  EXPECT_NE(text.find("reject unsupported SBOX_PIPE_NAME override"), std::string::npos) << text;
  EXPECT_EQ(text.find(id.authKey), std::string::npos);
}

}  // namespace
}  // namespace qm::core
