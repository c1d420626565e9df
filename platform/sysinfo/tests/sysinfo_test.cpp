/*
 * Feeds the version parser full, short, empty and malformed releases, and the product-name reader
 * a padded and then a missing file.
 */
#include "zorv_platform/sysinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <fstream>

using namespace zorv_platform::sysinfo;

TEST(SysinfoTest, VersionTakesTheThreeLeadingNumbers) {
  struct Case { const char* release; const char* version; };
  for (auto c : {Case{"6.1.0-18-amd64", "6.1.0"}, Case{"5.15", "5.15.0"}, Case{"4.19.312", "4.19.312"},
                 Case{"", "0.0.0"}, Case{"abc", "0.0.0"}, Case{"6.x.1", "6.0.0"}}) {
    EXPECT_EQ(os_version_from_release(c.release), c.version) << c.release;
  }
  std::string here = os_version();
  // The running kernel's release differs between machines, so only the two dots of the three-part
  // form are checked.
  EXPECT_EQ(std::count(here.begin(), here.end(), '.'), 2);
}

TEST(SysinfoTest, DeviceModelIsTheTrimmedProductName) {
  // The process id keeps test processes running side by side off each other's file.
  std::string path = ::testing::TempDir() + "product_name_" + std::to_string(getpid());
  std::ofstream(path) << "Standard PC (Q35 + ICH9, 2009)  \n";
  EXPECT_EQ(device_model_from_file(path), "Standard PC (Q35 + ICH9, 2009)");
  std::remove(path.c_str());
  EXPECT_EQ(device_model_from_file(path), "");
}
