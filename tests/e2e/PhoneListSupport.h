#pragma once
// The phone list as the application starts it, and its end after a test: its windows hidden
// and their observers gone, its view deleted, the application delegate without it.
#include <memory>

#include "app/AppDelegate.h"
#include "app/ZVListenerViewController.h"
#include "phone_window/ZVMainViewController.h"

namespace zvtest {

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
