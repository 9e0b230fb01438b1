#pragma once
// What the stream client tests share: a 720 x 1280 stream of known pictures made with our own
// encoder, and a client with counters of its notifications and of the system log.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/NotificationCenter.h"
#include "tests/support/TestSupport.h"
#include "stream/ZorvelVidoSocket.h"
#include "tests/stream/codec_test_pictures.h"
#include "tests/stream/stream_fake_agent.h"

namespace zvtest::stream {

constexpr int W = 720;
constexpr int H = 1280;
constexpr char kIoThread[] = "zvsock-io";

inline const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};
inline const Rgb kYellow{255, 255, 0}, kCyan{0, 255, 255}, kMagenta{255, 0, 255}, kBlack{0, 0, 0};

// A 720 x 1280 stream of two pictures of known colours: the parameter sets alone, the first
// picture's slices, the second picture.
struct KnownStream {
    Bytes params, first, second;
    std::vector<Bytes> moving;  // 30 pictures, the first with its parameter sets
};

inline const KnownStream& knownStream() {
    static const KnownStream s = [] {
        KnownStream k;
        auto aus =
            zvtest::encodePictures(W, H,
                                   {zvtest::quadrantPicture(W, H, {kRed, kGreen, kBlue, kWhite}),
                                    zvtest::quadrantPicture(W, H, {kYellow, kCyan, kMagenta, kBlack})});
        for (const auto& nal : zvtest::splitNals(aus.at(0))) {
            Bytes& to = (nal.type == 1 || nal.type == 5) ? k.first : k.params;
            to.insert(to.end(), nal.bytes.begin(), nal.bytes.end());
        }
        k.second = aus.at(1);
        std::vector<Bytes> pictures;
        for (int i = 0; i < 30; ++i) {
            pictures.push_back(zvtest::quadrantPicture(
                W, H, {Rgb{uint8_t(i * 8), 40, 80}, kGreen, kBlue, Rgb{200, uint8_t(i * 8), 10}}));
        }
        k.moving = zvtest::encodePictures(W, H, pictures);
        return k;
    }();
    return s;
}

// Counts the stream notifications of one device.
struct Notes {
    struct Counts {
        std::atomic<int> success{0}, failure{0};
    };
    std::shared_ptr<Counts> c = std::make_shared<Counts>();
    explicit Notes(const std::string& deviceId) {
        auto& nc = zv::NotificationCenter::defaultCenter();
        for (const char* name :
             {zv::kDeviceConnSocketSuccessNotification, zv::kDeviceConnSocketFailureNotification}) {
            bool ok = std::string(name) == zv::kDeviceConnSocketSuccessNotification;
            nc.addObserver(this, name, [c = c, deviceId, ok](const zv::Notification& n) {
                if (n.stringFor(zv::kStreamDeviceIdKey) == deviceId) (ok ? c->success : c->failure)++;
            });
        }
    }
    ~Notes() { zv::NotificationCenter::defaultCenter().removeObserver(this); }
    int success() const { return c->success; }
    int failure() const { return c->failure; }
};

// The system log, and what the stream clients say in it.
struct LogLines : zvtest::SystemLogCapture {
    // The pauses, in seconds, that the client of this phone chose before connecting again, in
    // order, as its log lines give them ("... connecting again in 0.5 s").
    std::vector<double> pausesOf(const std::string& deviceId) const {
        const std::string who = "stream " + deviceId + " (port ", what = "connecting again in ";
        std::vector<double> pauses;
        for (const auto& s : lines()) {
            const size_t at = s.find(what);
            if (s.rfind(who, 0) == 0 && at != std::string::npos)
                pauses.push_back(std::stod(s.substr(at + what.size())));
        }
        return pauses;
    }
};

// A client connected to the agent, and what it tells.
struct Client {
    std::string id;
    Notes notes;
    std::shared_ptr<zv::ScreensList> list = std::make_shared<zv::ScreensList>();
    std::shared_ptr<zv::ZorvelVidoSocket> zvs = zv::ZorvelVidoSocket::create();
    explicit Client(std::string deviceId) : id(std::move(deviceId)), notes(id) {}
    bool connect(const FakeAgent& agent) { return zvs->socketConnectHost(id, list, agent.port()); }
};

}  // namespace zvtest::stream
