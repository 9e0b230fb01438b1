#include "android/RunAdbCommend.h"

#include <cctype>
#include <climits>
#include <mutex>

#include "android/AndroidDeviceWatcher.h"
#include "core/ExitFlag.h"
#include "core/GetMachineCode.h"
#include "core/LogManager.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/SystemLog.h"

namespace zv {

namespace {

const char* const kPhoneDir = "/data/local/tmp/";

std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Replaces every occurrence of `from`, taken from the left without overlap.
std::string replaceAll(const std::string& text, const std::string& from, const std::string& to) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t hit = text.find(from, start);
        if (hit == std::string::npos) {
            out.append(text, start, std::string::npos);
            return out;
        }
        out.append(text, start, hit - start);
        out += to;
        start = hit + from.size();
    }
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool allDigits(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (!std::isdigit(c)) return false;
    }
    return true;
}

// The command line of a phone's command as it is logged: "-s SERIAL REST".
std::string withSerial(const std::string& serial, const std::string& rest) {
    return "-s " + serial + " " + rest;
}

// Its arguments: the serial stays one argument whatever it holds (a space in it must not turn
// its pieces into adb options or commands); the rest is split as every command line is.
std::vector<std::string> serialArguments(const std::string& serial, const std::string& rest) {
    std::vector<std::string> arguments{"-s", serial};
    for (std::string& a : RunAdbCommend::splitCommandLine(rest)) arguments.push_back(std::move(a));
    return arguments;
}

}  // namespace

RunAdbCommend* RunAdbCommend::sharedAdbCommendManager() {
    static RunAdbCommend* shared = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { shared = new RunAdbCommend(); });
    return shared;
}

RunAdbCommend::RunAdbCommend()
    : adbFilesBaseArray_{"kavtool.zrv",  "kavmod.zrv",   "kavmod16.zrv", "kavmod17.zrv",
                         "kavmod20.zrv", "kavmod23.zrv", "kavrid.zrv"},
      adbFiles20Array_(adbFilesBaseArray_),
      adbFilePhoneArray_{"pkill",       "kavrid.so",   "kavrid16.so", "kavrid17.so",
                         "kavrid20.so", "kavrid23.so", "kavrid"},
      adbKillProcessArray_{"kavrid", "proxy", "monkey"} {
    setMacAddress(GetMachineCode::macAddress());
    AndroidDeviceWatcher::start(this);
}

// ---------------------------------------------------------------------------------------------
// Running the tool

void RunAdbCommend::log(const std::string& content) const {
    // Until the first agent start there is no phone whose log would take the entry.
    std::string id = deviceId();
    if (!id.empty()) LogManager::sharedLogManager().writeLogWithDeviceId(id, content);
}

std::string RunAdbCommend::adbProgram(const std::string& logLine) const {
    std::string program = Bundle::mainBundle().pathForResource("adb");
    if (program.empty()) {
        SystemLog::log("adb: the resource \"adb\" is missing from " + Bundle::mainBundle().resourcePath() +
                       "; not run: ./adb " + logLine);
    }
    return program;
}

std::string RunAdbCommend::runCommandBlock(const std::string& command) {
    return runArguments(command, splitCommandLine(command));
}

std::string RunAdbCommend::runOnPhone(const std::string& serial, const std::string& rest) {
    return runArguments(withSerial(serial, rest), serialArguments(serial, rest));
}

std::string RunAdbCommend::runArguments(const std::string& logLine,
                                        const std::vector<std::string>& arguments) {
    log("./adb " + logLine);
    std::string text;
    std::string program = adbProgram(logLine);
    if (!program.empty()) {
        Process task(program, arguments);
        std::string error;
        if (task.launch(&error)) {
            std::string bytes = task.readToEnd();
            task.closeRead();
            if (isUTF8Text(bytes)) {
                text = std::move(bytes);
            } else {
                SystemLog::log("adb: output of ./adb " + logLine + " is not UTF-8 text; taken as empty");
            }
        } else {
            SystemLog::log("adb: cannot start " + error + "; not run: ./adb " + logLine);
        }
    }
    log(text);
    return text;
}

// ---------------------------------------------------------------------------------------------
// Listing and properties

std::vector<BaseDeviceModelPtr> RunAdbCommend::adbAllDevice() {
    return findAllDevices(runCommandBlock("devices"));
}

std::vector<BaseDeviceModelPtr> RunAdbCommend::findAllDevices(const std::string& listing) {
    std::vector<BaseDeviceModelPtr> devices;
    for (const std::string& line : splitAt(listing, '\n')) {
        if (line.empty() || startsWith(line, "adb I") ||
            startsWith(line, "* daemon not running. starting it now on port 5037 *") ||
            startsWith(line, "List of devices attached")) {
            continue;
        }
        std::vector<std::string> fields = splitAt(line, '\t');
        if (fields.size() < 2) continue;
        auto device = std::make_shared<BaseDeviceModel>();
        device->setDeviceId(fields[0]);
        device->setDeviceName(adbGetPhoneName(fields[0]));
        device->setDeviceType(DeviceTypeAndroid);
        device->setDeviceState(fields[1] == "device" ? DeviceStateReady : DeviceStateNotReady);
        devices.push_back(device);
    }
    return devices;
}

int32_t RunAdbCommend::adbCheckAndroidVersion(const std::string& serial) {
    return leadingIntValue(runOnPhone(serial, "shell  getprop ro.build.version.sdk"));
}

std::string RunAdbCommend::adbGetPhoneVersion(const std::string& serial) {
    return runOnPhone(serial, "shell getprop ro.build.version.release");
}

std::string RunAdbCommend::adbGetPhoneCpuType(const std::string& serial) {
    return runOnPhone(serial, "shell getprop ro.product.cpu.abi");
}

std::string RunAdbCommend::adbGetPhoneName(const std::string& serial) {
    return runOnPhone(serial, "shell getprop ro.product.model");
}

// ---------------------------------------------------------------------------------------------
// Agent deployment and start

void RunAdbCommend::adbStartPhoneService(const std::string& serial, const std::string& port,
                                         const std::string& soft, const SuccessHandle& success,
                                         const FailureHandle& failure) {
    if (serial.empty()) {
        if (failure) failure("", kFailureNoSerial);
        return;
    }
    setDeviceId(serial);
    adbKillProcess(serial);
    if (adbCheckAndroidVersion(serial) <= 15) {
        if (failure) failure(serial, kFailureUnsupportedSdk);
        return;
    }
    adbPushKavridFiles(serial);
    adbForwardLocalTcpPortDeviceId(serial, port, port);
    adbChmodPkillAndKavrid(serial);
    adbpkillCommendDeviceId(serial);
    adbExceuteKavrid(serial, port, soft, macAddress());
    dispatch::sleepFor(2.0);
    if (success) success(serial);
}

bool RunAdbCommend::adbKillProcess(const std::string& serial) {
    for (const std::string& name : adbKillProcessArray_) {
        std::string byPath = runOnPhone(serial, "shell ps " + std::string(kPhoneDir) + name);
        std::string byName = runOnPhone(serial, "shell ps " + name);
        std::vector<std::string> rows = splitAt(byPath, '\n');
        if (rows.size() < 2) return false;
        if (rows[1].empty()) rows = splitAt(byName, '\n');
        if (rows.size() < 2 || rows[1].empty()) continue;
        std::string pid = processIdFromPsRow(rows[1]);
        // The id goes into a command line for the phone's shell: only a number may go there.
        if (!allDigits(pid)) {
            SystemLog::log("adb: no process id in ps row \"" + rows[1] + "\" of " + name +
                           "; nothing killed");
            continue;
        }
        runOnPhone(serial, "shell kill -9 " + pid);
    }
    return true;
}

bool RunAdbCommend::adbPushKavridFiles(const std::string& serial) {
    const std::vector<std::string>& files =
        adbCheckAndroidVersion(serial) < 20 ? adbFilesBaseArray_ : adbFiles20Array_;
    for (size_t i = 0; i < files.size() && i < adbFilePhoneArray_.size(); ++i) {
        std::string local = Bundle::mainBundle().pathForResource(files[i]);
        std::string remote = kPhoneDir + adbFilePhoneArray_[i];
        if (local.empty()) {
            SystemLog::log("adb: the resource \"" + files[i] + "\" is missing; not pushed to " + remote);
            continue;
        }
        // The local path is one argument whatever it holds (a resources folder may have spaces).
        std::vector<std::string> arguments = serialArguments(serial, "push");
        arguments.push_back(local);
        arguments.push_back(remote);
        runArguments(withSerial(serial, "push " + local + " " + remote), arguments);
    }
    return true;
}

void RunAdbCommend::adbForwardLocalTcpPortDeviceId(const std::string& serial, const std::string& localPort,
                                                   const std::string& androidPort) {
    runOnPhone(serial, "forward tcp:" + localPort + " tcp:" + androidPort);
}

bool RunAdbCommend::adbChmodPkillAndKavrid(const std::string& serial) {
    runOnPhone(serial, "shell chmod 777 " + std::string(kPhoneDir) + "pkill");
    runOnPhone(serial, "shell chmod 777 " + std::string(kPhoneDir) + "kavrid");
    return true;
}

bool RunAdbCommend::adbpkillCommendDeviceId(const std::string& serial) {
    runOnPhone(serial, "shell " + std::string(kPhoneDir) + "pkill monkey");
    runOnPhone(serial, "shell " + std::string(kPhoneDir) + "pkill kavrid");
    return true;
}

bool RunAdbCommend::adbExceuteKavrid(const std::string& serial, const std::string& port,
                                     const std::string& soft, const std::string& macAdress) {
    std::string rest =
        "shell " + std::string(kPhoneDir) + "kavrid " + port + " release " + soft + " " + macAdress + " ";
    startInBackground(withSerial(serial, rest), serialArguments(serial, rest));
    return true;
}

void RunAdbCommend::runCommandNewThreadNoBlock(const std::string& command) {
    startInBackground(command, splitCommandLine(command));
}

void RunAdbCommend::startInBackground(const std::string& logLine, const std::vector<std::string>& arguments) {
    log("./adb " + logLine);
    std::string program = adbProgram(logLine);
    if (program.empty()) return;
    auto task = std::make_shared<Process>(program, arguments);
    std::string error;
    if (!task->launch(&error)) {
        SystemLog::log("adb: cannot start " + error + "; not run: ./adb " + logLine);
        return;
    }
    runKavridTask_.set(task);
    dispatch::createSerialQueue("read.adnroid.mac")->async([this, task] {
        while (!appExitFlag().load()) {
            std::string output = task->readAvailable();
            if (!output.empty() && isUTF8Text(output)) log(output);
            dispatch::sleepFor(0.5);
        }
        task->closeRead();
    });
}

void RunAdbCommend::interruptRunKavridTask() {
    if (std::shared_ptr<Process> task = runKavridTask()) task->interrupt();
}

// ---------------------------------------------------------------------------------------------
// Parsing rules

std::vector<std::string> RunAdbCommend::splitCommandLine(const std::string& command) {
    return splitAt(command, ' ');
}

int32_t RunAdbCommend::leadingIntValue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        if (value <= static_cast<int64_t>(INT32_MAX) + 1) value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

std::string RunAdbCommend::processIdFromPsRow(const std::string& row) {
    std::string collapsed = replaceAll(replaceAll(row, "    ", ""), "  ", " ");
    std::vector<std::string> fields = splitAt(collapsed, ' ');
    return fields.size() < 2 ? std::string() : fields[1];
}

bool RunAdbCommend::isUTF8Text(const std::string& bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace zv
