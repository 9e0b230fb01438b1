/*
 * Delivers named notifications to registered handlers and reads typed values out of what they
 * carry. Registration appends a shared entry to one list under the mutex; a post collects the
 * matching entries under that lock, then calls their handlers with it released, so a handler may
 * itself post, add or remove. Removal takes an entry off the list and clears its alive flag, which
 * a delivery already under way checks before each call.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zv {

const NotifValue* Notification::valueFor(const std::string& key) const {
    auto it = userInfo.find(key);
    return it == userInfo.end() ? nullptr : &it->second;
}

std::string Notification::stringFor(const std::string& key) const {
    auto v = valueFor(key);
    if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
    return {};
}

int64_t Notification::intFor(const std::string& key, int64_t def) const {
    auto v = valueFor(key);
    if (!v) return def;
    if (auto p = std::get_if<int64_t>(v)) return *p;
    if (auto p = std::get_if<double>(v)) {
        // A quotient of outside numbers can be anything: no number reads as the default and the
        // rest saturates instead of overflowing the conversion.
        if (std::isnan(*p)) return def;
        // As a double the literal rounds to 2^63, one past the largest int64_t, so >= is needed to
        // keep 2^63 itself out of the cast below.
        if (*p >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
        if (*p <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        // Truncates toward zero: 2.9 reads as 2, -2.9 as -2.
        return static_cast<int64_t>(*p);
    }
    if (auto p = std::get_if<bool>(v)) return *p ? 1 : 0;
    return def;
}

double Notification::doubleFor(const std::string& key, double def) const {
    auto v = valueFor(key);
    if (!v) return def;
    if (auto p = std::get_if<double>(v)) return *p;
    if (auto p = std::get_if<int64_t>(v)) return static_cast<double>(*p);
    return def;
}

bool Notification::boolFor(const std::string& key, bool def) const {
    auto v = valueFor(key);
    if (!v) return def;
    if (auto p = std::get_if<bool>(v)) return *p;
    // A stored double is not converted here, so 1.0 gives def.
    if (auto p = std::get_if<int64_t>(v)) return *p != 0;
    return def;
}

std::string Notification::objectString() const {
    if (auto p = std::get_if<std::string>(&object)) return *p;
    return {};
}

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = new NotificationCenter();  // lives for the whole process
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const void* owner, const std::string& name,
                                                          const NotifValue& object, Handler handler) {
    auto e = std::make_shared<Entry>();
    e->owner = owner;
    e->name = name;
    e->object = object;
    e->handler = std::move(handler);
    std::lock_guard lk(mutex_);
    e->token = nextToken_++;
    entries_.push_back(e);
    return e->token;
}

void NotificationCenter::removeIf(const std::function<bool(const Entry&)>& pred) {
    std::lock_guard lk(mutex_);
    // remove_if keeps the remaining entries in order, which is the delivery order. pred runs with
    // the mutex held, so it must not call back into the center.
    auto it = std::remove_if(entries_.begin(), entries_.end(), [&](auto& e) {
        if (!pred(*e)) return false;
        e->alive = false;
        return true;
    });
    entries_.erase(it, entries_.end());
}

void NotificationCenter::removeObserver(Token token) {
    removeIf([&](const Entry& e) { return e.token == token; });
}

void NotificationCenter::removeObserver(const void* owner) {
    removeIf([&](const Entry& e) { return e.owner == owner; });
}

void NotificationCenter::removeObserver(const void* owner, const std::string& name) {
    removeIf([&](const Entry& e) { return e.owner == owner && e.name == name; });
}

size_t NotificationCenter::observerCount() const {
    std::lock_guard lk(mutex_);
    return entries_.size();
}

void NotificationCenter::post(const std::string& name, const NotifValue& object, const UserInfo& userInfo) {
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard lk(mutex_);
        for (auto& e : entries_) {
            if (!e->name.empty() && e->name != name) continue;
            // Variants are equal only when both type and value match: an observer for int64_t 1
            // does not get a post with double 1.0.
            if (!std::holds_alternative<std::monostate>(e->object) && !(e->object == object)) continue;
            // Sharing the entry keeps its handler alive even when the handler removes itself while
            // running.
            targets.push_back(e);
        }
    }
    Notification n{name, object, userInfo};
    for (auto& e : targets) {
        if (!e->alive) continue;
        e->handler(n);
    }
}

}  // namespace zv
