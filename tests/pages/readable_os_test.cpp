// Operating systems given as CPE names, read as product names.
#include <gtest/gtest.h>

#include <string>

#include "tallywick/pages/readable_os.h"

using tallywick::pages::readable_os;

namespace {

TEST(ReadableOs, CpeNamesReadAsProductNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"cpe:/o:microsoft:windows_10", "Microsoft Windows 10"},
      {"cpe:/o:microsoft:windows_server_2012:r2", "Microsoft Windows Server 2012 R2"},
      {"cpe:/o:microsoft:windows_7::sp1", "Microsoft Windows 7 SP1"},
      {"cpe:/o:linux:linux_kernel:5.4", "Linux Kernel 5.4"},
      {"cpe:/o:canonical:ubuntu_linux:22.04", "Canonical Ubuntu Linux 22.04"},
      {"cpe:/o:redhat:enterprise_linux:8", "Red Hat Enterprise Linux 8"},
      {"cpe:/o:apple:mac_os_x:10.15", "Apple Mac OS X 10.15"},
      {"cpe:2.3:o:vmware:esxi:7.0:*:*:*:*:*:*:*", "VMware ESXi 7.0"},
      {"cpe:2.3:o:acme_corp:router\\:os:1.0:*:*:*:*:*:*:*", "Acme Corp Router:os 1.0"},
      // Each vendor's own spelling, whatever another vendor makes of the same word.
      {"cpe:/o:cisco:ios:15.2%28", "Cisco IOS 15.2("},
      {"cpe:/o:cisco:ios:15", "Cisco IOS 15"},
      {"cpe:/o:cisco:ios_xe:17.3", "Cisco IOS XE 17.3"},
      {"cpe:/o:cisco:nx-os:9.3", "Cisco NX-OS 9.3"},
      {"cpe:/o:apple:ios:16.1", "Apple iOS 16.1"},
      {"cpe:/o:juniper:junos:21.4", "Juniper Junos 21.4"},
      {"cpe:/o:paloaltonetworks:pan-os:10.1", "Palo Alto Networks PAN-OS 10.1"},
      {"cpe:/o:fortinet:fortios", "Fortinet FortiOS"},
      {"cpe:/o:f5:big-ip:16", "F5 BIG-IP 16"},
      {"cpe:/o:microsoft:windows_10\ncpe:/o:microsoft:windows_10|cpe:/o:linux:linux_kernel",
       "Microsoft Windows 10 / Linux Kernel"},
      {"Microsoft Windows Server 2019", "Microsoft Windows Server 2019"},
      {"cpe:/o:", "cpe:/o:"},
      {"cpe:/o:microsoft:windows_10\nLinux", "cpe:/o:microsoft:windows_10\nLinux"},
      {"", ""},
  };
  // Twice over, and with more names than are kept between calls: a name
  // given again is the one made the first time, never another's.
  for (int round = 0; round < 2; ++round)
    for (const auto& [in, out] : cases) EXPECT_EQ(readable_os(in), out) << in;
  for (int i = 0; i < 1200; ++i) {
    const std::string v = std::to_string(i % 700);
    ASSERT_EQ(readable_os("cpe:/o:acme:os:" + v), "Acme OS " + v);
  }
  const std::string long_text = "cpe:/o:linux:linux_kernel:" + std::string(300, '1');
  EXPECT_EQ(readable_os(long_text), readable_os(long_text));
}

}  // namespace
