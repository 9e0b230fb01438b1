/*
 * Reads the system version from the os-release text and picks one hardware address out of the
 * system's interface list. productVersion and hardwareAddress each join a step that asks the
 * system with a step that works only on its arguments, so the parsing and the choice can also run
 * on supplied data. The test entries are shared between threads under a mutex and take the place
 * of the interface list inside linkAddresses.
 */
#include "platform/SystemInfo.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <QString>
#include <QSysInfo>
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace zv {

namespace {

std::mutex g_testMutex;
// An empty list set here still replaces the system's interfaces; only nullopt lets them through.
std::optional<std::vector<SystemInfo::LinkAddress>> g_testEntries;

// One value of an os-release line: shell-style, optionally in single or double quotes.
std::string unquote(const std::string& raw) {
    std::string v = raw;
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        char q = v.front();
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            // Inside double quotes a backslash is dropped and the character after it kept, so
            // "a\"b" gives a"b; single quotes keep backslashes. The bound leaves a backslash right
            // before the closing quote as text.
            if (q == '"' && v[i] == '\\' && i + 2 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    return v;
}

std::map<std::string, std::string> parseOsRelease(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        // A key that occurs twice keeps its last value.
        keys[line.substr(0, eq)] = unquote(line.substr(eq + 1));
    }
    return keys;
}

std::string readOsRelease() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path, std::ios::binary);
        // The second path is read only when the first cannot be opened, not when it lacks a key.
        if (!in) continue;
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return {};
}

}  // namespace

std::string SystemInfo::productVersionFromOsRelease(const std::string& text) {
    auto keys = parseOsRelease(text);
    for (const char* key : {"VERSION_ID", "PRETTY_NAME"}) {
        auto it = keys.find(key);
        if (it != keys.end() && !it->second.empty()) return it->second + "\n";
    }
    return {};
}

std::string SystemInfo::productVersion() { return productVersionFromOsRelease(readOsRelease()); }

std::string SystemInfo::descriptiveOsName() { return QSysInfo::prettyProductName().toStdString(); }

std::vector<SystemInfo::LinkAddress> SystemInfo::linkAddresses() {
    {
        std::lock_guard lk(g_testMutex);
        if (g_testEntries) return *g_testEntries;
    }
    std::vector<LinkAddress> out;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (struct ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET || !it->ifa_name) continue;
        // The family check above makes this cast valid: an AF_PACKET address is a sockaddr_ll.
        auto* ll = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
        LinkAddress entry;
        entry.name = it->ifa_name;
        entry.type = (it->ifa_flags & IFF_LOOPBACK) ? ARPHRD_LOOPBACK : ll->sll_hatype;
        // The stated length can exceed the address array, so the copy stops at the array's size.
        size_t len = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
        entry.bytes.assign(ll->sll_addr, ll->sll_addr + len);
        out.push_back(std::move(entry));
    }
    freeifaddrs(list);
    return out;
}

std::vector<uint8_t> SystemInfo::chooseHardwareAddress(const std::vector<LinkAddress>& entries) {
    const LinkAddress* best = nullptr;
    for (const auto& e : entries) {
        if (e.type != ARPHRD_ETHER || e.bytes.empty() || e.name == "lo") continue;
        if (e.name == "en0") return e.bytes;
        // Names compare as text, so eth10 comes before eth2.
        if (!best || e.name < best->name) best = &e;
    }
    return best ? best->bytes : std::vector<uint8_t>{};
}

std::vector<uint8_t> SystemInfo::hardwareAddress() { return chooseHardwareAddress(linkAddresses()); }

void SystemInfo::setLinkAddressesForTesting(std::optional<std::vector<LinkAddress>> entries) {
    std::lock_guard lk(g_testMutex);
    g_testEntries = std::move(entries);
}

}  // namespace zv
