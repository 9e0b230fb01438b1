#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/Events.h"
#include "platform/Geometry.h"

namespace zv {

// A value that can travel as a notification's object or as one entry of its user info.
// `const void*` stands for "this object" (a manager, a controller) and compares by identity.
using NotifValue = std::variant<std::monostate, std::string, int64_t, double, bool, Point, KeyEvent,
                                MouseEvent, const void*>;
using UserInfo = std::map<std::string, NotifValue>;

struct Notification {
    std::string name;
    NotifValue object;
    UserInfo userInfo;

    // Convenience readers; they give the default value when the key is absent or of another type.
    std::string stringFor(const std::string& key) const;
    int64_t intFor(const std::string& key, int64_t def = 0) const;
    double doubleFor(const std::string& key, double def = 0) const;
    bool boolFor(const std::string& key, bool def = false) const;
    const NotifValue* valueFor(const std::string& key) const;
    std::string objectString() const;
};

// The default notification centre: observers register for a name (and optionally an object),
// and a post runs every matching observer synchronously on the posting thread, in the order
// the observers were added. Observers may be added or removed while other threads post, and
// from inside a handler; an observer removed before its turn in a running delivery is skipped.
//
// Removing an observer does not wait for a call of its handler that is already running on
// another thread. Handlers remove themselves, post further notifications and take their
// owners' locks; waiting there would deadlock the very patterns the application relies on.
// An owner that goes away while other threads may still post must keep what its handlers
// touch alive by shared ownership (capture a shared or weak pointer, not a bare `this`).
class NotificationCenter {
  public:
    using Handler = std::function<void(const Notification&)>;
    using Token = uint64_t;

    static NotificationCenter& defaultCenter();

    // An empty name matches every name; a monostate object matches every object.
    // `owner` groups observers so that removeObserver(owner) drops them all at once.
    Token addObserver(const void* owner, const std::string& name, const NotifValue& object, Handler handler);
    Token addObserver(const void* owner, const std::string& name, Handler handler) {
        return addObserver(owner, name, NotifValue{}, std::move(handler));
    }
    void removeObserver(Token token);
    void removeObserver(const void* owner);
    void removeObserver(const void* owner, const std::string& name);

    void post(const std::string& name, const NotifValue& object = {}, const UserInfo& userInfo = {});

    size_t observerCount() const;

  private:
    struct Entry {
        Token token;
        const void* owner;
        std::string name;
        NotifValue object;
        Handler handler;
        std::atomic<bool> alive{true};
    };
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    Token nextToken_ = 1;
    void removeIf(const std::function<bool(const Entry&)>& pred);
};

}  // namespace zv
