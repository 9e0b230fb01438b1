// Usage reports of the log manager: the computer report and the phone report.
#include <QJsonDocument>
#include <QUrl>

#include "core/GetMachineCode.h"
#include "core/LogManager.h"
#include "platform/Bundle.h"
#include "platform/HttpClient.h"
#include "platform/SystemLog.h"

namespace zv {

namespace {

// Every report goes to this port; the configured host is a host name only and cannot carry a port
// of its own.
constexpr int kReportPort = 8080;

// Posts the report to the report server and writes its answer to the system log. Without a
// configured server host nothing is sent.
void sendReport(const std::string& path, const HttpClient::Fields& fields) {
    std::string host = Bundle::mainBundle().objectForInfoDictionaryKey(settings::kReportHost);
    if (host.empty()) {
        SystemLog::log("usage report " + path + " not sent: no report server host is set");
        return;
    }
    QUrl url;
    url.setScheme("http");
    // StrictMode makes Qt refuse text that is not a plain host, such as "example/path", rather
    // than repair it. The refusal leaves the URL without a usable host, which the check below
    // catches before anything is posted.
    url.setHost(QString::fromStdString(host), QUrl::StrictMode);
    url.setPort(kReportPort);
    url.setPath(QString::fromStdString(path));
    if (!url.isValid() || url.host().isEmpty()) {
        SystemLog::log("usage report " + path + " not sent: unusable report server host \"" + host + "\"");
        return;
    }
    HttpClient client;
    // The callback captures nothing, so it depends on no local of this function, whenever the
    // answer arrives.
    client.postForm(url.toString().toStdString(), fields, [](const HttpResponse& response) {
        if (response.ok) {
            SystemLog::log("JSON: " + response.json.toJson(QJsonDocument::Compact).toStdString());
        } else {
            SystemLog::log(response.error);
        }
    });
}

}  // namespace

// The order matters: macAddress() is called for its side effect of storing the dashed address in
// the shared PcInfoModel, and its returned tail is ignored. The report reads that address back
// through pc.mac(). Without a hardware address the field is empty and the report still goes out.
void LogManager::sendPcInfo() {
    GetMachineCode::macAddress();
    PcInfoModel& pc = PcInfoModel::sharedPcInfoModel();
    // Despite its name, GetHardwareUUID() returns the system version text, with its line feed at
    // the end, and that is what "os" carries.
    pc.setPcSystemVersion(GetMachineCode::GetHardwareUUID());
    pc.setVersion(Bundle::mainBundle().shortVersion());
    // "guid" is made anew for each call, so two reports from one computer share "mac" but not
    // "guid".
    sendReport("/Zorvel/sendPcInfo.json", {
                                              {"os", pc.pcSystemVersion()},
                                              {"mac", pc.mac()},
                                              {"osBit", "64"},
                                              {"version", pc.version()},
                                              {"source", "0"},
                                              {"guid", GetMachineCode::stringWithUUID()},
                                              {"conType", "1"},
                                          });
}

// The address comes from the shared PcInfoModel and is not read from the hardware here, so
// sendPcInfo() or GetMachineCode::macAddress() has to run earlier for "mac" to be filled. All
// other fields are the caller's, the numbers as decimal text. "connectState" is passed on as
// given; the method's name does not fix it to a success value.
void LogManager::sendPhoneConnectSuccess(const PhoneInfoModel& info) {
    sendReport("/Zorvel/sendPhoneInfo.json", {
                                                 {"guid", info.guid},
                                                 {"mac", PcInfoModel::sharedPcInfoModel().mac()},
                                                 {"phoneModel", info.phoneModel},
                                                 {"connectState", std::to_string(info.connectState)},
                                                 {"phoneVersion", info.phoneVersion},
                                                 {"cpuType", info.cpuType},
                                                 {"resolution", info.resolution},
                                                 {"sdkVersion", std::to_string(info.sdkVersion)},
                                                 {"startType", std::to_string(info.startType)},
                                                 {"phoneFlag", info.phoneFlag},
                                                 {"systemFlag", info.systemFlag},
                                             });
}

}  // namespace zv
