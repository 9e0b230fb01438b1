#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv {

// Facts about the running computer: its system version and the hardware address of its
// network interface.
class SystemInfo {
  public:
    // One link-layer address of an interface: its name, its hardware type (ARPHRD_*) and the
    // address bytes.
    struct LinkAddress {
        std::string name;
        unsigned short type = 0;
        std::vector<uint8_t> bytes;
    };

    // The system's version text followed by a line feed ("12\n" on Debian 12): VERSION_ID of
    // /etc/os-release (or /usr/lib/os-release), else its PRETTY_NAME; "" when neither is known.
    static std::string productVersion();
    // The same, from the text of an os-release file.
    static std::string productVersionFromOsRelease(const std::string& text);
    // The running system's descriptive name and version ("Debian GNU/Linux 12 (bookworm)").
    static std::string descriptiveOsName();

    // Every link-layer address the system lists (getifaddrs, AF_PACKET).
    static std::vector<LinkAddress> linkAddresses();
    // The hardware address of the computer: the Ethernet-type interface "en0" when there is one,
    // else the first other non-loopback Ethernet-type interface in name order; entries without
    // address bytes do not count. Empty when none qualifies.
    static std::vector<uint8_t> chooseHardwareAddress(const std::vector<LinkAddress>& entries);
    // chooseHardwareAddress over linkAddresses() (or over the entries set for testing).
    static std::vector<uint8_t> hardwareAddress();

    // Makes linkAddresses() report these entries instead of the system's; nullopt restores.
    static void setLinkAddressesForTesting(std::optional<std::vector<LinkAddress>> entries);
};

}  // namespace zv
