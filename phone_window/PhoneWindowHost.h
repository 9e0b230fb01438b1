#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Records.h"

namespace zv {

class ScreensList;
class ZVMainViewController;
class ZorvelVidoSocket;

// A phone window's placement entry: "x", "y", "width", "height", each a decimal number as text.
// The phone list and the phone window share the same object.
using PhoneVCSizeDict = std::shared_ptr<std::map<std::string, std::string>>;

// What a phone window asks of the application that opened it, and nothing more: its phone's row
// and row state, the agent start, the placement entries, a new start from the window, the about
// window. The phone list implements it and hands itself in to each phone window it makes; the
// phone windows never see the list itself, so the dependency runs one way.
//
// The calls may come from any thread unless they say otherwise.
class PhoneWindowHost {
  public:
    using SuccessHandler = std::function<void(const std::string& serial)>;
    using FailureHandler = std::function<void(const std::string& serial, int code)>;

    virtual ~PhoneWindowHost() = default;

    virtual ListenDeviceModelPtr getModelWithDeviceId(const std::string& deviceId) const = 0;
    virtual void getConnectStateWithDeviceId(const std::string& deviceId, int state) = 0;
    virtual void addConnDeviceId(const std::string& deviceId) = 0;
    virtual bool checkDeviceIdConnect(const std::string& deviceId) const = 0;
    // Starts the phone's agent and, once it runs, connects the stream client. Blocks for the
    // whole agent start: never call it on the main thread.
    virtual void adbStartConnSocket(const std::shared_ptr<ZorvelVidoSocket>& socket,
                                    const std::shared_ptr<ScreensList>& cacheArray, int port,
                                    const std::string& deviceId, SuccessHandler success,
                                    FailureHandler failure) = 0;
    virtual PhoneVCSizeDict getPhoneVCSizeDictWithDeviceId(const std::string& deviceId) const = 0;
    virtual PhoneVCSizeDict getPreviousPhoneVCSizeDictWithDeviceId(const std::string& deviceId) const = 0;
    // Starts the phone again the way its row's stop and start buttons do it (main thread);
    // nothing when the phone has no row or its slot was freed.
    virtual void restartPhone(const std::string& deviceId) = 0;
    // The phone windows open now, in the order of their rows.
    virtual std::vector<std::shared_ptr<ZVMainViewController>> controllers() const = 0;
    // Brings the about window to the front (main thread).
    virtual void showAboutWindow() = 0;
};

}  // namespace zv
