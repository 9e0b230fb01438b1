/*
 * Each call on the fake daemon becomes one JSON object whose "cmd" names the action, sent to the
 * script process behind peer_. Calls that change something go through run(), which reduces the
 * answer to its success; calls that read something use command() and pick fields out of the
 * answer. The devices, rules and logs live in that process, so this side keeps no copy and each
 * query asks again. start() has to succeed before the other calls can get a useful answer.
 */
#include "tests/peers/FakeUsbmuxd.h"

#include <stdlib.h>

#include <filesystem>

#ifndef ZV_FAKE_USBMUXD_SCRIPT
#error "ZV_FAKE_USBMUXD_SCRIPT names fake_usbmuxd.py"
#endif

namespace zvtest {

namespace {

// QJsonObject takes QString, not std::string; the conversion reads the bytes as UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

FakeUsbmuxd::~FakeUsbmuxd() { stop(); }

bool FakeUsbmuxd::start(std::string* error, const std::string& stateDir) {
    if (!peer_.startServer(ZV_FAKE_USBMUXD_SCRIPT, stateDir, "zv-fakemux-", error)) return false;
    setenv("USBMUXD_SOCKET_ADDRESS", ("127.0.0.1:" + std::to_string(peer_.port())).c_str(), 1);
    return true;
}

void FakeUsbmuxd::stop() {
    // USBMUXD_SOCKET_ADDRESS keeps naming the closed port: the library then finds no daemon.
    peer_.stop();
}

QJsonObject FakeUsbmuxd::command(const QJsonObject& request) { return peer_.command(request); }

bool FakeUsbmuxd::addDevice(const Device& d) {
    // Every field is sent, defaults included, so a field the test leaves out takes the default of
    // Device and not one of the script.
    return run({{"cmd", "add_device"},
                {"udid", q(d.udid)},
                {"product_version", q(d.productVersion)},
                {"name", q(d.name)},
                {"product_type", q(d.productType)},
                {"trust", q(d.trust)},
                {"attached", d.attached},
                {"screen_width", d.screenWidth},
                {"screen_height", d.screenHeight},
                {"scale", d.scale},
                {"locked", d.locked},
                {"mounted", d.mounted}});
}

bool FakeUsbmuxd::removeDevice(const std::string& udid) {
    return run({{"cmd", "remove_device"}, {"udid", q(udid)}});
}

bool FakeUsbmuxd::attach(const std::string& udid) { return run({{"cmd", "attach"}, {"udid", q(udid)}}); }

bool FakeUsbmuxd::detach(const std::string& udid, bool breakConnections) {
    return run({{"cmd", "detach"}, {"udid", q(udid)}, {"break_connections", breakConnections}});
}

bool FakeUsbmuxd::replug(const std::string& udid, int times, bool breakConnections) {
    // All rounds travel in one command, so no control round trip falls between two of them.
    return run({{"cmd", "replug"}, {"udid", q(udid)}, {"times", times}, {"break_connections", breakConnections}});
}

bool FakeUsbmuxd::setLocked(const std::string& udid, bool locked) {
    return run({{"cmd", "set_lock"}, {"udid", q(udid)}, {"locked", locked}});
}

bool FakeUsbmuxd::setTrust(const std::string& udid, const std::string& trust) {
    return run({{"cmd", "set_trust"}, {"udid", q(udid)}, {"trust", q(trust)}});
}

bool FakeUsbmuxd::forgetPairing(const std::string& udid) {
    return run({{"cmd", "forget_pairing"}, {"udid", q(udid)}});
}

bool FakeUsbmuxd::setValue(const std::string& udid, const std::string& key, const QJsonValue& value,
                           const std::string& type, const std::string& domain) {
    // The type travels beside the value because JSON has a single number type: 2 and 2.0 cannot be
    // told apart by the value alone.
    return run({{"cmd", "set_value"},
                {"udid", q(udid)},
                {"key", q(key)},
                {"value", value},
                {"type", q(type)},
                {"domain", q(domain)}});
}

bool FakeUsbmuxd::setPicture(const std::string& udid, const std::string& format, bool moving, int width,
                             int height) {
    QJsonObject request{{"cmd", "set_picture"}, {"udid", q(udid)}, {"format", q(format)}, {"moving", moving}};
    // Zero means "not given": the key is then left out of the request. Each side is tested
    // separately, so a width alone is sent without a height.
    if (width > 0) request.insert("width", width);
    if (height > 0) request.insert("height", height);
    return run(request);
}

bool FakeUsbmuxd::setPictureData(const std::string& udid, const QByteArray& data) {
    // JSON cannot carry raw bytes, so they go as hex text: the bytes 0x89 0x50 become "8950". The
    // command is the one setPicture uses, with data_hex in place of a format.
    return run({{"cmd", "set_picture"}, {"udid", q(udid)}, {"data_hex", QString::fromLatin1(data.toHex())}});
}

bool FakeUsbmuxd::setIconState(const std::string& udid, const QJsonArray& state) {
    return run({{"cmd", "set_icon_state"}, {"udid", q(udid)}, {"state", state}});
}

bool FakeUsbmuxd::setIcon(const std::string& udid, const std::string& bundleId, const QByteArray& png) {
    return run({{"cmd", "set_icon"},
                {"udid", q(udid)},
                {"bundle", q(bundleId)},
                {"png_hex", QString::fromLatin1(png.toHex())}});
}

bool FakeUsbmuxd::setInstall(const std::string& udid, const std::vector<int>& percents,
                             const std::string& error, const std::string& description, int errorAfter,
                             bool bundleStatus) {
    QJsonArray steps;
    for (int p : percents) steps.append(p);
    QJsonObject request{
        {"cmd", "set_install"}, {"udid", q(udid)}, {"percents", steps}, {"bundle_status", bundleStatus}};
    // Without an error text, description and errorAfter are ignored. With one, errorAfter 0 is
    // still sent and differs from -1, which leaves the key out: for percents {10, 50, 90}, 0 asks
    // for the error before any progress, 2 after 50, and -1 after 90.
    if (!error.empty()) {
        request.insert("error", q(error));
        request.insert("description", q(description));
        if (errorAfter >= 0) request.insert("error_after", errorAfter);
    }
    return run(request);
}

bool FakeUsbmuxd::setMounter(const std::string& udid, bool mounted, const std::string& mountError) {
    QJsonObject request{{"cmd", "set_mounter"}, {"udid", q(udid)}, {"mounted", mounted}};
    // An empty text leaves the key out, so the request then carries only the mounted state.
    if (!mountError.empty()) request.insert("mount_error", q(mountError));
    return run(request);
}

bool FakeUsbmuxd::setService(const std::string& udid, const std::string& service, bool enabled, bool ssl) {
    return run({{"cmd", "set_service"},
                {"udid", q(udid)},
                {"service", q(service)},
                {"enabled", enabled},
                {"ssl", ssl}});
}

bool FakeUsbmuxd::fail(const Failure& f) {
    QJsonObject request{{"cmd", "fail"},       {"service", q(f.service)}, {"request", q(f.request)},
                        {"match", q(f.match)}, {"mode", q(f.mode)},       {"error", q(f.error)},
                        {"udid", q(f.udid)},   {"skip", f.skip},          {"count", f.count}};
    // 0 is a number that can be sent, so only a negative one leaves the key out. skip and count
    // are always sent, count -1 included.
    if (f.number >= 0) request.insert("number", f.number);
    return run(request);
}

bool FakeUsbmuxd::clearFailures() { return run({{"cmd", "clear_rules"}}); }

bool FakeUsbmuxd::sendPaired(const std::string& udid) { return run({{"cmd", "paired"}, {"udid", q(udid)}}); }

// Only the daemon inside the script goes away. The control channel has to stay open, since
// startDaemon() sends its command over it; stop() ends the peer itself.
bool FakeUsbmuxd::stopDaemon() { return run({{"cmd", "stop_daemon"}}); }

bool FakeUsbmuxd::startDaemon() { return run({{"cmd", "start_daemon"}}); }

std::vector<std::string> FakeUsbmuxd::requests(const std::string& udid) {
    std::vector<std::string> out;
    // A missing key turns into an empty object or array at each step of the chain. An unknown udid
    // and a failed command therefore both give an empty list, the same as a device that received
    // nothing.
    for (const QJsonValue& v : command({{"cmd", "dump"}}).value("log").toObject().value(q(udid)).toArray())
        out.push_back(v.toString().toStdString());
    return out;
}

std::vector<std::string> FakeUsbmuxd::hostRequests() {
    std::vector<std::string> out;
    // "host" is a plain array, not keyed by udid like "log"; a failed command gives an empty list
    // here too.
    for (const QJsonValue& v : command({{"cmd", "dump"}}).value("host").toArray())
        out.push_back(v.toString().toStdString());
    return out;
}

void FakeUsbmuxd::clearLog() { run({{"cmd", "clear_log"}}); }

bool FakeUsbmuxd::reset() { return run({{"cmd", "reset"}}); }

QJsonObject FakeUsbmuxd::device(const std::string& udid) {
    // Empty when the answer holds no "device" object.
    return command({{"cmd", "device"}, {"udid", q(udid)}}).value("device").toObject();
}

std::string FakeUsbmuxd::afcPath(const std::string& udid, const std::string& devicePath) {
    std::string root = device(udid).value("dir").toString().toStdString();
    // Normalizing resolves ".." by text alone, and dropping the leading slash makes the path fit
    // under the device's folder: "/DCIM/../Books/a" becomes "Books/a". "/" leaves nothing, and the
    // result is then the folder itself, without a trailing slash.
    std::string relative = std::filesystem::path(devicePath).lexically_normal().relative_path().string();
    return relative.empty() ? root : root + "/" + relative;
}

}  // namespace zvtest
