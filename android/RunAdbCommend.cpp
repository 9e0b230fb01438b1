#include "android/RunAdbCommend.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringDecoder>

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
// Phones whose model one listing asks for at the same time.
constexpr size_t kModelQueriesAtOnce = 4;

// The pieces between the separators, empty ones included.
std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    for (const QByteArray& piece : QByteArray::fromStdString(text).split(separator))
        pieces.push_back(piece.toStdString());
    return pieces;
}

bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A character that is not strict UTF-8 (see walkUtf8).
constexpr uint32_t kNotUtf8 = 0xFFFFFFFF;

// The bytes as Qt's UTF-8 decoder reads them: strict (no overlong forms, no surrogates, nothing
// above U+10FFFF), one U+FFFD in place of each byte that is no part of a character.
QString decodedUtf8(const std::string& bytes, bool* valid = nullptr) {
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString text = decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (valid) *valid = !decoder.hasError();
    return text;
}

// Visits the characters of the bytes in order, visit(offset, length, codePoint), with code point
// kNotUtf8 and length 1 for a byte that is no part of a character; visit returns false to stop.
// Gives the offset the walk ended at.
template <typename Visit>
size_t walkUtf8(const std::string& bytes, Visit visit) {
    size_t at = 0;
    for (uint32_t cp : decodedUtf8(bytes).toUcs4()) {
        size_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (cp == 0xFFFD && bytes.compare(at, 3, "\xEF\xBF\xBD") != 0) {
            cp = kNotUtf8;
            len = 1;
        }
        if (!visit(at, len, cp)) break;
        at += len;
    }
    return at;
}

// Space, control and formatting characters: none of them belongs in a serial.
bool isSpaceOrControl(uint32_t cp) {
    return cp <= 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0xA0) || cp == 0xAD || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
           (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF;
}

// A line from outside as it goes into a log line: control characters and bytes that are not
// UTF-8 written as \xNN, in quotes, cut at 200 bytes.
std::string quotedForLog(const std::string& line) {
    std::string out = "\"";
    const size_t end = walkUtf8(line, [&](size_t at, size_t len, uint32_t cp) {
        if (out.size() >= 200) return false;
        if (cp == kNotUtf8 || cp < 0x20 || cp == 0x7F || cp == '"' || cp == '\\') {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(line[at]));
            out += hex;
        } else {
            out.append(line, at, len);
        }
        return true;
    });
    out += "\"";
    if (end < line.size()) out += " (" + std::to_string(line.size() - end) + " more bytes)";
    return out;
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

std::string RunAdbCommend::serialOf(const std::vector<std::string>& arguments) {
    return arguments.size() >= 2 && arguments[0] == "-s" ? arguments[1] : std::string();
}

void RunAdbCommend::log(const std::string& serial, const std::string& content) const {
    // One call is one append: an entry is never split by another thread's entry of the same phone.
    if (serial.empty())
        SystemLog::log("adb: " + content);
    else
        LogManager::sharedLogManager().writeLogWithDeviceId(serial, content);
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

std::string RunAdbCommend::runOnPhone(const std::string& serial, const std::string& rest, LogPolicy policy) {
    return runArguments(withSerial(serial, rest), serialArguments(serial, rest), policy);
}

bool RunAdbCommend::shouldLog(const std::string& logLine, const std::string& output, LogPolicy policy) {
    if (policy == LogPolicy::Always) return true;
    size_t hash = std::hash<std::string>{}(output);
    std::lock_guard lk(mutex_);
    // Serials come from outside: the table of remembered outputs stays small whatever is listed.
    if (lastOutputs_.size() >= 1024) lastOutputs_.clear();
    auto [it, inserted] = lastOutputs_.try_emplace(logLine, hash);
    if (inserted) return true;
    if (it->second == hash) return false;
    it->second = hash;
    return true;
}

RunAdbCommend::Output RunAdbCommend::runRaw(const std::string& logLine,
                                            const std::vector<std::string>& arguments, double seconds,
                                            LogPolicy policy) {
    Output out;
    std::string program = adbProgram(logLine);
    if (!program.empty()) {
        Process task(program, arguments);
        std::string error;
        if (task.launch(&error)) {
            bool timedOut = false;
            out.bytes = task.readToEnd(seconds, &timedOut);
            task.closeRead();
            if (timedOut) {
                char limit[32];
                snprintf(limit, sizeof limit, "%g", seconds);
                SystemLog::log("adb: ./adb " + logLine + " gave no answer within " + limit +
                               " s; ended, its output taken as empty");
                out.bytes.clear();
            } else {
                out.succeeded = task.waitForExit() == 0;
            }
            out.errors = task.errorText();
        } else {
            SystemLog::log("adb: cannot start " + error + "; not run: ./adb " + logLine);
        }
    }
    // The command line and its output as one entry, written once the command has ended, so that
    // nothing another command of the phone logs meanwhile comes between them.
    if (policy == LogPolicy::Always || shouldLog(logLine, out.bytes, policy))
        log(serialOf(arguments), "./adb " + logLine + "\n" + textForLog(out.bytes));
    return out;
}

std::string RunAdbCommend::runArguments(const std::string& logLine, const std::vector<std::string>& arguments,
                                        LogPolicy policy) {
    Output out = runRaw(logLine, arguments, commandTimeout(), policy);
    if (isUTF8Text(out.bytes)) return std::move(out.bytes);
    SystemLog::log("adb: output of ./adb " + logLine + " is not UTF-8 text; taken as empty");
    return {};
}

// ---------------------------------------------------------------------------------------------
// Listing and properties

bool RunAdbCommend::adbStartServer() {
    std::call_once(serverStarted_, [this] {
        serverAnswered_ = runRaw("start-server", {"start-server"}, commandTimeout()).succeeded;
        if (!serverAnswered_) SystemLog::log("adb: the adb server did not answer \"start-server\"");
    });
    return serverAnswered_;
}

std::vector<BaseDeviceModelPtr> RunAdbCommend::adbAllDevice(LogPolicy policy) {
    std::vector<BaseDeviceModelPtr> devices;
    adbListDevices(&devices, policy);
    return devices;
}

bool RunAdbCommend::adbListDevices(std::vector<BaseDeviceModelPtr>* devices, LogPolicy policy) {
    return adbListDevicesTelling(devices, policy) == Listing::Listed;
}

RunAdbCommend::Listing RunAdbCommend::adbListDevicesTelling(std::vector<BaseDeviceModelPtr>* devices,
                                                            LogPolicy policy) {
    devices->clear();
    Output out = runRaw("devices", {"devices"}, commandTimeout(), policy);
    // adb prints its header before the phones whenever it reached the server; without it the
    // listing failed and says nothing about which phones are there.
    if (!out.succeeded || out.bytes.find("List of devices attached") == std::string::npos) {
        if (saysNoServer(out.errors)) {
            SystemLog::log("adb: the device listing failed: no adb server answers");
            AndroidDeviceWatcher::noteServer(Listing::NoServer);
            return Listing::NoServer;
        }
        SystemLog::log("adb: the device listing failed; it is not taken as a list of phones");
        return Listing::Failed;
    }
    *devices = findAllDevices(out.bytes, policy);
    const Listing outcome = saysServerStarted(out.errors) ? Listing::ListedByNewServer : Listing::Listed;
    AndroidDeviceWatcher::noteServer(outcome);
    return outcome;
}

bool RunAdbCommend::saysServerStarted(const std::string& errors) {
    // "* daemon not running; starting now at tcp:5037" (older clients: "... on port 5037 *").
    return errors.find("daemon not running") != std::string::npos;
}

bool RunAdbCommend::saysNoServer(const std::string& errors) {
    // "cannot connect to daemon at tcp:...: Connection refused", and "* cannot start server"
    // when the client may not start one where it was told to look.
    return errors.find("cannot connect to daemon") != std::string::npos ||
           errors.find("cannot start server") != std::string::npos;
}

std::vector<BaseDeviceModelPtr> RunAdbCommend::findAllDevices(const std::string& listing, LogPolicy policy) {
    std::vector<BaseDeviceModelPtr> devices;
    for (const std::string& line : splitAt(listing, '\n')) {
        if (!isUTF8Text(line)) {
            SystemLog::log("adb: skipped a listing line that is not UTF-8 text: " + quotedForLog(line));
            continue;
        }
        if (line.empty() || line.starts_with("adb I") ||
            line.starts_with("* daemon not running. starting it now on port 5037 *") ||
            line.starts_with("List of devices attached")) {
            continue;
        }
        std::vector<std::string> fields = splitAt(line, '\t');
        if (fields.size() < 2) continue;
        if (!isValidSerial(fields[0])) {
            SystemLog::log("adb: skipped a listing line without a valid serial: " + quotedForLog(line));
            continue;
        }
        auto device = std::make_shared<BaseDeviceModel>();
        device->setDeviceId(fields[0]);
        device->setDeviceType(DeviceTypeAndroid);
        device->setDeviceState(fields[1] == "device" ? DeviceStateReady : DeviceStateNotReady);
        device->setAdbState(fields[1]);
        devices.push_back(device);
    }
    // The model queries of several phones run side by side, so that one phone that is slow to
    // answer costs the listing one time-out, not one per phone behind it. A few at a time: every
    // query is an adb process, and starting one for each of many phones at once takes all the
    // processors from the phones' streams for a moment, every pass.
    const std::string modelQuery = "shell getprop ro.product.model";
    if (devices.size() == 1) {
        devices[0]->setDeviceName(runOnPhone(devices[0]->deviceId(), modelQuery, policy));
        return devices;
    }
    struct Queries {
        std::vector<std::string> serials;
        std::vector<std::promise<std::string>> names;
        std::atomic<size_t> next{0};
    };
    auto queries = std::make_shared<Queries>();
    for (const auto& device : devices) queries->serials.push_back(device->deviceId());
    queries->names.resize(devices.size());
    std::vector<std::future<std::string>> names;
    for (auto& name : queries->names) names.push_back(name.get_future());
    const size_t lanes = std::min(devices.size(), kModelQueriesAtOnce);
    for (size_t lane = 0; lane < lanes; ++lane) {
        dispatch::globalQueue()->async([this, queries, modelQuery, policy] {
            for (size_t i; (i = queries->next++) < queries->serials.size();)
                queries->names[i].set_value(runOnPhone(queries->serials[i], modelQuery, policy));
        });
    }
    for (size_t i = 0; i < devices.size(); ++i) devices[i]->setDeviceName(names[i].get());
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
    // adb picks the local end of the forward: a fixed local port could be held by another
    // program (another instance of this application, another user's session), which would then
    // get the phone's input and send us its stream. The phone's port stays the slot's.
    int previous = 0;
    {
        std::lock_guard lk(mutex_);
        auto it = forwardPorts_.find(serial);
        if (it != forwardPorts_.end()) {
            previous = it->second;
            forwardPorts_.erase(it);
        }
    }
    if (previous > 0) runOnPhone(serial, "forward --remove tcp:" + std::to_string(previous));
    int localPort = adbForwardLocalTcpPortDeviceId(serial, "0", port);
    if (localPort <= 0) {
        SystemLog::log("adb: no port forward to the agent of " + quotedForLog(serial) + "; the start failed");
        if (failure) failure(serial, kFailureForward);
        return;
    }
    {
        std::lock_guard lk(mutex_);
        forwardPorts_[serial] = localPort;
    }
    adbChmodPkillAndKavrid(serial);
    adbpkillCommendDeviceId(serial);
    adbExceuteKavrid(serial, port, soft, macAddress());
    dispatch::sleepFor(2.0);
    if (success) success(serial, localPort);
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
        std::string logLine = withSerial(serial, "push " + local + " " + remote);
        runRaw(logLine, arguments, pushTimeout());
    }
    return true;
}

int RunAdbCommend::adbForwardLocalTcpPortDeviceId(const std::string& serial, const std::string& localPort,
                                                  const std::string& androidPort) {
    std::string rest = "forward tcp:" + localPort + " tcp:" + androidPort;
    Output out = runRaw(withSerial(serial, rest), serialArguments(serial, rest), commandTimeout());
    if (!out.succeeded) return 0;
    if (localPort != "0") return leadingIntValue(localPort);
    // adb prints the port it chose, alone on its line.
    std::string printed = out.bytes;
    while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
    int chosen = allDigits(printed) && printed.size() <= 5 ? leadingIntValue(printed) : 0;
    if (chosen < 1 || chosen > 65535) {
        SystemLog::log("adb: forward printed no port: " + quotedForLog(out.bytes));
        return 0;
    }
    return chosen;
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
    std::shared_ptr<Process> task =
        startInBackground(withSerial(serial, rest), serialArguments(serial, rest));
    if (task) {
        std::lock_guard lk(mutex_);
        std::erase_if(agentSessions_, [](auto& session) { return !session.second->isRunning(); });
        agentSessions_.emplace_back(serial, std::move(task));
    }
    return true;
}

void RunAdbCommend::runCommandNewThreadNoBlock(const std::string& command) {
    startInBackground(command, splitCommandLine(command));
}

std::shared_ptr<Process> RunAdbCommend::startInBackground(const std::string& logLine,
                                                          const std::vector<std::string>& arguments) {
    const std::string serial = serialOf(arguments);
    log(serial, "./adb " + logLine);
    std::string program = adbProgram(logLine);
    if (program.empty()) return nullptr;
    auto task = std::make_shared<Process>(program, arguments);
    std::string error;
    if (!task->launch(&error)) {
        SystemLog::log("adb: cannot start " + error + "; not run: ./adb " + logLine);
        return nullptr;
    }
    runKavridTask_.set(task);
    dispatch::createSerialQueue("read.adnroid.mac")->async([this, task, serial] {
        // Whole lines only, each take's lines as one entry of this phone's log: an adb command
        // of the phone logged meanwhile never lands in the middle of one of the agent's lines.
        // A line left without its end is written when its end comes, when it grows past what
        // one entry logs, or when the output ends.
        std::string pending;
        auto copy = [&](bool all) {
            size_t take = pending.rfind('\n');
            take = take == std::string::npos ? 0 : take + 1;
            if (all || pending.size() - take > kMaxLoggedOutput) take = pending.size();
            if (take == 0) return;
            std::string lines = pending.substr(0, take);
            pending.erase(0, take);
            if (lines.back() == '\n') lines.pop_back();
            log(serial, textForLog(lines));
        };
        // Until the application ends or the agent's output does (the agent stopped, the phone
        // went away): a copier whose task has ended has nothing more to copy.
        while (!appExitFlag().load()) {
            pending += task->readAvailable();
            copy(task->outputEnded());
            if (task->outputEnded()) break;
            dispatch::sleepFor(0.5);
        }
        copy(true);
        task->closeRead();
        // The agent's shell ended while the application runs: the phone's log says so, with how
        // adb ended (the agent's own last line above says why when it could tell).
        if (task->outputEnded() && !appExitFlag().load()) {
            const int status = task->waitForExit();
            log(serial, "kavrid: the agent's output ended (" +
                (status > 128 ? "adb ended by signal " + std::to_string(status - 128)
                              : "adb exited with status " + std::to_string(status)) +
                "): the agent stopped, was killed or crashed, or its shell or phone went away");
        }
    });
    return task;
}

void RunAdbCommend::interruptRunKavridTask() {
    if (std::shared_ptr<Process> task = runKavridTask()) task->interrupt();
}

void RunAdbCommend::endAgentSessions(double seconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::pair<std::string, std::shared_ptr<Process>>> sessions;
    {
        std::lock_guard lk(mutex_);
        sessions.swap(agentSessions_);
    }
    std::erase_if(sessions, [](auto& session) { return !session.second->isRunning(); });
    if (sessions.empty()) return;
    // One pkill per phone, all at once, each killed when its phone has not answered within the
    // first part of the time; the shells are ended in the rest of it.
    std::vector<std::string> phones;
    for (const auto& [serial, task] : sessions)
        if (std::find(phones.begin(), phones.end(), serial) == phones.end()) phones.push_back(serial);
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        size_t left = 0;
    };
    auto pending = std::make_shared<Pending>();
    pending->left = phones.size();
    const double pkillSeconds = seconds * 0.6;
    const Clock::time_point pkillDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                               std::chrono::duration<double>(seconds * 0.75));
    for (const std::string& serial : phones) {
        std::thread([this, pending, serial, pkillSeconds] {
            const std::string rest = "shell " + std::string(kPhoneDir) + "pkill kavrid";
            runRaw(withSerial(serial, rest), serialArguments(serial, rest), pkillSeconds);
            std::lock_guard lk(pending->mutex);
            if (--pending->left == 0) pending->done.notify_all();
        }).detach();
    }
    {
        std::unique_lock lk(pending->mutex);
        pending->done.wait_until(lk, pkillDeadline, [&] { return pending->left == 0; });
    }
    // The agents are gone, so their shells are ending by themselves; any that is left (a phone
    // that did not answer) is ended from here.
    for (const auto& [serial, task] : sessions) task->terminate();
    for (const auto& [serial, task] : sessions) {
        while (task->isRunning() && Clock::now() < deadline) dispatch::sleepFor(0.01);
        if (task->isRunning())
            SystemLog::log("adb: the agent shell of " + quotedForLog(serial) + " did not end in time");
    }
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
    const QList<QByteArray> fields = QByteArray::fromStdString(row).replace("    ", "").replace("  ", " ").split(' ');
    return fields.size() < 2 ? std::string() : fields[1].toStdString();
}

bool RunAdbCommend::isUTF8Text(const std::string& bytes) {
    bool valid = false;
    decodedUtf8(bytes, &valid);
    return valid;
}

bool RunAdbCommend::isValidSerial(const std::string& serial) {
    bool valid = false;
    const QString text = decodedUtf8(serial, &valid);
    if (serial.empty() || !valid) return false;
    for (uint32_t cp : text.toUcs4())
        if (isSpaceOrControl(cp)) return false;
    return true;
}

std::string RunAdbCommend::textForLog(const std::string& bytes) {
    std::string out;
    const size_t end = walkUtf8(bytes, [&](size_t at, size_t len, uint32_t cp) {
        if (out.size() >= kMaxLoggedOutput) return false;
        if (cp == kNotUtf8)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes, at, len);
        return true;
    });
    if (end < bytes.size()) out += "… (" + std::to_string(bytes.size() - end) + " more bytes)";
    return out;
}

}  // namespace zv
