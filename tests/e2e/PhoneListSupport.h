#pragma once
// The surroundings of a phone list test, the phone list as the application starts it, and its
// end after a test: its windows hidden and their observers gone, its view deleted, the
// application delegate without it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/AppDelegate.h"
#include "app/ZVListenerViewController.h"
#include "phone_window/ZVMainViewController.h"
#include "platform/ui/Coordinates.h"
#include "tests/e2e/AgentPort.h"
#include "tests/e2e/AppOnScreen.h"
#include "tests/peers/PeerProcess.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/TestSupport.h"

namespace zvtest {

// A home of the test's own (HOME, and the state, cache and pictures folders in it), the agent
// ports of the first slots free, and, when given, the size of the main screen the windows are
// placed on; the earlier environment and screen size come back with the object's end.
class PhoneListHome {
  public:
    PhoneListHome() = default;
    ~PhoneListHome() {
        if (screenSet_) zv::setMainScreenSizeForTesting(zv::Size{});
    }
    PhoneListHome(const PhoneListHome&) = delete;
    PhoneListHome& operator=(const PhoneListHome&) = delete;

    // From a fixture's SetUp, under ASSERT_NO_FATAL_FAILURE: a port that stays taken fails it.
    void setUp(const std::string& tag, int agentPorts = 1, std::optional<zv::Size> screen = std::nullopt) {
        folder_ = makeTempDir(tag);
        env_.set("HOME", folder_)
            .set("XDG_STATE_HOME", folder_ + "/state")
            .set("XDG_CACHE_HOME", folder_ + "/cache")
            .set("XDG_PICTURES_DIR", pictures());
        if (screen) {
            zv::setMainScreenSizeForTesting(*screen);
            screenSet_ = true;
        }
        for (int port = 18858; port < 18858 + agentPorts; ++port)
            ASSERT_TRUE(waitForFreeAgentPort(port)) << "port " << port << " stays taken";
    }
    const std::string& folder() const { return folder_; }
    std::string pictures() const { return folder_ + "/Pictures"; }

  private:
    ScopedEnv env_;
    std::string folder_;
    bool screenSet_ = false;
};

// From a fixture's SetUp, under ASSERT_NO_FATAL_FAILURE: the phones' screen on an X server of its
// own with a picture that keeps moving, so that every stream keeps bringing frames.
inline void startMovingPhoneScreen(XvfbSession& phoneX, PeerProcess& screen, const std::string& log) {
    std::string error;
    ASSERT_TRUE(phoneX.start(&error)) << error;
    ASSERT_TRUE(screen.start({binFolder() + "/phonescreen", "--display", phoneX.display(), "--animate"}, {}, log,
                             &error))
        << error;
}

inline std::shared_ptr<zv::ZVListenerViewController> startPhoneList() {
    auto list = std::make_shared<zv::ZVListenerViewController>();
    list->view();
    return list;
}

inline void endPhoneList(const std::shared_ptr<zv::ZVListenerViewController>& list) {
    if (list) {
        for (const auto& c : list->controllers()) {
            c->cancelRegisterNotifications();
            if (c->window()) c->window()->orderOut();
        }
        delete list->view();
    }
    zv::AppDelegate::shared().setZvListenerVC(nullptr);
}

}  // namespace zvtest
