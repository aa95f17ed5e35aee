/*
 * Checks both fixtures against the real file system and loopback sockets: a directory must vanish
 * with its contents at the end of its scope, and datagrams must arrive unaltered with their
 * source.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testsupport/tempdir.h"
#include "testsupport/udppeer.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

TEST(TempDirTest, IsEmptyAndGoesWithEverythingInIt) {
  std::string path;
  {
    TempDir dir("testsupport_test");
    // Copied out, because the name is still needed once dir is gone.
    path = dir.Path();
    ASSERT_TRUE(std::filesystem::is_directory(path));
    EXPECT_TRUE(std::filesystem::is_empty(path));
    EXPECT_EQ(dir.File("a.bin"), path + "/a.bin");
    std::filesystem::create_directory(dir.File("sub"));
    std::ofstream(dir.File("sub/a.bin")) << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(UDPPeerTest, DatagramsGoWholeBothWaysAndWaitsAreBounded) {
  UDPPeer a, b(1 << 20);
  EXPECT_NE(a.Addr().Port(), 0);
  const std::vector<uint8_t> d = {1, 2, 3, 0, 5};
  a.SendTo(d, b.Addr());
  platform::UDPAddr from;
  auto got = b.Recv(2s, &from);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, d);
  EXPECT_TRUE(from == a.Addr());
  a.SendTo({}, b.Addr());
  got = b.Recv(2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty()) << "an empty datagram is one too";
  // Both datagrams have been taken by now, so this wait must run out.
  EXPECT_FALSE(b.Recv(20ms).has_value());
}

}  // namespace
}  // namespace testsupport
