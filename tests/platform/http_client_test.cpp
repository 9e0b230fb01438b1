/*
 * Tests HttpClient against a local stub server, and its text helpers directly. runJson and
 * runDownload turn the asynchronous calls into blocking ones: they start a request, wait until the
 * completion handler has stored a result, and return it. A test that needs a server sets the
 * stub's reply first, then sends the request and compares the outcome with that reply. The tables
 * mostly probe limits and refusals, where the error text must name the right reason and not just
 * report a failure.
 */
#include <gtest/gtest.h>

#include <QJsonObject>
#include <atomic>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "platform/Dispatch.h"
#include "platform/HttpClient.h"
#include "platform/SystemInfo.h"
#include "tests/platform/HttpStub.h"
#include "tests/support/TestSupport.h"

using zv::HttpClient;
using zv::HttpResponse;
using zvtest::HttpStub;

namespace {

// Runs the request and waits for its completion on the main queue.
HttpResponse runJson(const std::function<void(HttpClient::JsonHandler)>& start, bool* onMain = nullptr) {
    // Stays empty until the handler runs, which lets the wait tell a request still under way from
    // one that ended in failure.
    std::optional<HttpResponse> result;
    start([&](const HttpResponse& r) {
        if (onMain) *onMain = zv::dispatch::isMainThread();
        result = r;
    });
    EXPECT_TRUE(zvtest::waitUntil([&] { return result.has_value(); }, 20));
    // If the wait ran out, the EXPECT above has already failed the test; the default response only
    // lets the caller carry on without reading an empty optional.
    return result.value_or(HttpResponse{});
}

}  // namespace

TEST(HttpClient, FormBodyIsSortedAndEscaped) {
    // The fields are given out of order and come out by key as a, "a b", b, os. A space becomes
    // %20 and not a plus sign, é becomes its two UTF-8 bytes %C3%A9 and the newline %0A, while / ?
    // ~ . _ - stay as they are.
    HttpClient::Fields fields{{"os", "12\n"}, {"b", "+&=:#[]@!$'()*,;"}, {"a", "x y/?~._-é"}, {"a b", "1"}};
    EXPECT_EQ(HttpClient::formBody(fields),
              "a=x%20y/?~._-%C3%A9&a%20b=1&b=%2B%26%3D%3A%23%5B%5D%40%21%24%27%28%29%2A%2C%3B&os=12%0A");
    EXPECT_EQ(HttpClient::formBody({}), "");
}

TEST(HttpClient, AcceptLanguageListsAtMostSixWithFallingQuality) {
    EXPECT_EQ(HttpClient::acceptLanguage({"en-US"}), "en-US;q=1");
    EXPECT_EQ(HttpClient::acceptLanguage({"zh-Hans-CN", "en"}), "zh-Hans-CN;q=1, en;q=0.9");
    // Quality starts at 1 and drops by 0.1 for each place, so the sixth language gets 0.5. The
    // seventh and eighth are left out.
    EXPECT_EQ(HttpClient::acceptLanguage({"a", "b", "c", "d", "e", "f", "g", "h"}),
              "a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5");
    EXPECT_EQ(HttpClient::acceptLanguage({}), "");
}

TEST(HttpClient, JsonContentTypes) {
    // Case does not matter, and parameters after the semicolon are ignored.
    for (const char* t :
         {"application/json", "text/json", "text/javascript", "Application/JSON; charset=utf-8"})
        EXPECT_TRUE(HttpClient::isJsonContentType(t)) << t;
    // The whole type has to match: application/jsonx merely begins like a JSON type, and
    // text/plain merely mentions one in a parameter.
    for (const char* t : {"", "text/html", "application/jsonx", "text/plain; a=application/json"})
        EXPECT_FALSE(HttpClient::isJsonContentType(t)) << t;
}

TEST(HttpClient, GetJsonFromAnotherThreadCompletesOnMainQueueWithDefaultHeaders) {
    zvtest::ScopedBundle bundle({{"CFBundleIdentifier", "com.example.id"}, {"CFBundleVersion", "7.1"}});
    HttpStub stub;
    stub.setReply({200, "application/json; charset=utf-8", R"({"result":1})"});
    HttpClient client;
    bool onMain = false;
    HttpResponse r = runJson(
        [&](HttpClient::JsonHandler done) {
            // The join returns as soon as getJson has, so the calling thread is gone while the
            // answer may still be on its way. The completion therefore cannot depend on that
            // thread or on an event loop in it.
            std::thread([&client, &stub, done] { client.getJson(stub.url("/v?x=1"), done); }).join();
        },
        &onMain);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(onMain);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json.object().value("result").toInt(), 1);
    // An ASSERT, because the next line takes a reference to the first request and must not run on
    // an empty list.
    ASSERT_EQ(stub.requests().size(), 1u);
    const auto& req = stub.requests()[0];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/v?x=1");
    // Executable name and short version are absent: the identifier and bundle version stand in.
    EXPECT_EQ(req.header("user-agent"), "com.example.id/7.1 (" + zv::SystemInfo::descriptiveOsName() + ")");
    EXPECT_EQ(req.header("accept-language"), HttpClient::defaultAcceptLanguage());
    // Language tags only (the C locale reads as English), with falling quality.
    EXPECT_TRUE(std::regex_match(
        req.header("accept-language"),
        std::regex("[A-Za-z]{2,3}(-[A-Za-z0-9]+)*;q=1(, [A-Za-z]{2,3}(-[A-Za-z0-9]+)*;q=0\\.[5-9])*")))
        << req.header("accept-language");
}

TEST(HttpClient, AnswersOtherThanJsonFail) {
    struct Case {
        HttpStub::Reply reply;
        std::string errorPart;
    };
    // The first answer carries valid JSON and still fails, on its status alone. The last two have
    // status 200 and fail on the content type and on the text itself.
    const Case cases[] = {
        {{404, "application/json", R"({"e":1})"}, "(404)"},
        {{500, "text/html", "<html/>"}, "(500)"},
        {{200, "text/html", "<html/>"}, "unacceptable content-type: text/html"},
        {{200, "application/json", "not json"}, "correct format"},
    };
    for (const auto& c : cases) {
        HttpStub stub;
        stub.setReply(c.reply);
        HttpResponse r = runJson([&](auto done) { HttpClient().getJson(stub.url("/x"), done); });
        EXPECT_FALSE(r.ok) << c.errorPart;
        EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << r.error;
        // A failure keeps the status, so a refused answer with status 200 still reports 200.
        EXPECT_EQ(r.status, c.reply.status);
    }
}

TEST(HttpClient, FollowsAtMostFiveRedirects) {
    // "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers.
    HttpStub stub;
    stub.setReplyFor([](const HttpStub::Request& req) {
        int left = std::atoi(req.path.substr(req.path.rfind('/') + 1).c_str());
        if (left == 0) return HttpStub::Routed{{200, "application/json", R"({"hops":"done"})"}, ""};
        return HttpStub::Routed{{302, "text/plain", ""}, "/hop/" + std::to_string(left - 1)};
    });
    for (int hops : {0, 5, 6, 50}) {
        // The stub keeps the requests of earlier rounds, so only the growth of the list belongs to
        // this one.
        size_t before = stub.requests().size();
        HttpResponse r =
            runJson([&](auto done) { HttpClient().getJson(stub.url("/hop/" + std::to_string(hops)), done); });
        EXPECT_EQ(r.ok, hops <= 5) << hops << " " << r.error;
        // One first request plus the redirects followed: 0 hops make 1 request and 5 hops make 6.
        // Both 6 and 50 hops also stop after 6 requests, but with a failure.
        EXPECT_EQ(stub.requests().size() - before, static_cast<size_t>(std::min(hops, 5) + 1)) << hops;
    }
}

TEST(HttpClient, RedirectsToAnotherSchemeLoopbackOrLinkLocalAreRefused) {
    struct Case {
        const char* from;
        const char* to;
        const char* refusal;  // "" when followed
    };
    const Case cases[] = {
        {"http://images.example/a.zip", "http://mirror.example/a.zip", ""},
        {"http://images.example/a.zip", "http://169.254.169.254/latest/meta-data/", "link-local"},
        {"http://images.example/a.zip", "http://[fe80::1%25eth0]/a.zip", "link-local"},
        {"http://images.example/a.zip", "http://[::ffff:169.254.169.254]/a.zip", "link-local"},
        {"http://images.example/a.zip", "http://127.0.0.1:8080/a.zip", "loopback"},
        {"http://images.example/a.zip", "http://localhost/a.zip", "loopback"},
        {"http://images.example/a.zip", "http://[::1]/a.zip", "loopback"},
        {"http://images.example/a.zip", "https://images.example/a.zip", "another scheme"},
        {"https://images.example/a.zip", "http://images.example/a.zip", "another scheme"},
        {"http://images.example/a.zip", "file:///etc/passwd", "not an address of a host"},
        // A host that is itself on this machine or the link-local network may stay there.
        {"http://127.0.0.1:80/a.zip", "http://127.0.0.1:81/b.zip", ""},
        {"http://localhost/a.zip", "http://127.0.0.2/b.zip", ""},
        {"http://169.254.1.1/a.zip", "http://169.254.1.2/b.zip", ""},
        {"http://127.0.0.1/a.zip", "http://169.254.169.254/b.zip", "link-local"},
    };
    for (const Case& c : cases) {
        std::string why = HttpClient::redirectRefusal(c.from, c.to);
        // An empty reason means the redirect may be followed. Otherwise the text has to name the
        // expected ground, so a refusal for the wrong reason fails as well.
        if (*c.refusal == '\0')
            EXPECT_EQ(why, "") << c.from << " -> " << c.to;
        else
            EXPECT_NE(why.find(c.refusal), std::string::npos) << c.from << " -> " << c.to << ": " << why;
    }
}

// The limit is inclusive: exactly 1 << 20 bytes pass and one more byte fails. To hit such lengths,
// the padding is the length minus 10, since {"pad":" takes 8 characters and "} takes 2.
TEST(HttpClient, AnswersLongerThanOneMegabyteFail) {
    // {"pad":"xx...x"} of exactly the given length.
    auto answer = [](size_t length) { return R"({"pad":")" + std::string(length - 10, 'x') + R"("})"; };
    struct Case {
        size_t length;
        bool chunked;
    };
    // Every length is tried in both forms, because a chunked answer announces no total and the
    // client has to count what it receives.
    const Case cases[] = {{size_t(1) << 20, false}, {(size_t(1) << 20) + 1, false}, {size_t(8) << 20, false},
                          {size_t(1) << 20, true},  {(size_t(1) << 20) + 1, true},  {size_t(8) << 20, true}};
    for (const auto& [length, chunked] : cases) {
        SCOPED_TRACE(chunked ? "chunked" : "with a length");
        HttpStub stub;
        HttpStub::Reply reply{200, "application/json", answer(length)};
        reply.chunked = chunked;
        reply.pieces = 16;
        stub.setReply(reply);
        // Both request methods must hold to the limit, so each reply is fetched once by GET and
        // once by POST.
        for (bool post : {false, true}) {
            HttpClient client;
            HttpResponse r = runJson([&](auto done) {
                if (post)
                    client.postForm(stub.url("/big"), {{"a", "1"}}, done);
                else
                    client.getJson(stub.url("/big"), done);
            });
            EXPECT_EQ(r.ok, length <= (size_t(1) << 20)) << length << " " << r.error;
            if (!r.ok) {
                EXPECT_NE(r.error.find("longer than 1048576 bytes"), std::string::npos) << r.error;
                // A refused answer hands over none of its bytes, so a caller cannot mistake the
                // beginning of a long answer for the whole.
                EXPECT_TRUE(r.body.isEmpty());
            }
        }
    }
}

TEST(HttpClient, SilentServerTimesOut) {
    HttpStub stub;
    stub.setReply({200, "application/json", "{}", true});
    HttpClient client;
    // The timeout must strike well before runJson gives up waiting; otherwise there would be no
    // error to compare.
    client.setTimeout(0.3);
    HttpResponse r = runJson([&](auto done) { client.postForm(stub.url("/slow"), {{"a", "1"}}, done); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "The request timed out.");
    // No answer arrived, so there is no status to report and it stays 0.
    EXPECT_EQ(r.status, 0);
}

TEST(HttpClient, UnusableUrlFailsWithoutRequest) {
    // The failure comes through the same completion handler as a network error, so callers need no
    // separate path for a bad address.
    HttpResponse r = runJson([&](auto done) { HttpClient().getJson("not a url", done); });
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("unsupported URL"), std::string::npos);
}

// What the completion handler reported, plus the name offered to the path callback. The suggested
// name stays empty if that callback did not run.
struct DownloadResult {
    bool ok;
    std::string path;
    std::string error;
    std::string suggested;
};

// Downloads into `dir` under the suggested name (or `fixedPath`) and waits for the outcome.
DownloadResult runDownload(const std::string& url, const std::string& dir, const std::string& fixedPath = "",
                           HttpClient::ProgressHandler progress = nullptr,
                           const zv::HttpDownloadLimits& limits = {}) {
    std::optional<DownloadResult> result;
    std::string suggested;
    HttpClient client;
    client.setDownloadLimits(limits);
    client.download(
        url,
        [&](const std::string& name) {
            // The name can come from the answer's headers, so the target is asked for through a
            // callback instead of being passed up front. Recording the name here lets tests check
            // it even when fixedPath overrides it.
            suggested = name;
            return fixedPath.empty() ? dir + "/" + name : fixedPath;
        },
        progress,
        [&](bool ok, const std::string& path, const std::string& error) {
            result = DownloadResult{ok, path, error, suggested};
        });
    EXPECT_TRUE(zvtest::waitUntil([&] { return result.has_value(); }, 20));
    return result.value_or(DownloadResult{false, "", "no outcome", ""});
}

TEST(HttpClient, DownloadWritesTheSuggestedFileAndReportsProgress) {
    std::string body(300000, '\0');
    // The values run through 0 to 250 and repeat only every 251 bytes; byte 36, for example, is
    // 252 % 251 = 1. As 251 is prime, the pattern does not line up with the usual block sizes, so
    // a lost, repeated or swapped block shows up in the comparison. Zero bytes are included as
    // well.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
    HttpStub stub;
    stub.setReply({200, "application/octet-stream", body});
    // The sub folder does not exist yet, so the download has to create it.
    std::string dir = zvtest::makeTempDir("download") + "/sub";
    std::vector<std::pair<int64_t, int64_t>> progress;
    DownloadResult r = runDownload(stub.url("/d/image.zip"), dir, "",
                                   [&](int64_t got, int64_t total) { progress.emplace_back(got, total); });
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.suggested, "image.zip");
    EXPECT_EQ(r.path, dir + "/image.zip");
    ASSERT_FALSE(progress.empty());
    // The last report must show the download as complete, 300000 of 300000 bytes. The ASSERT
    // before it keeps back() off an empty vector.
    EXPECT_EQ(progress.back(), std::make_pair(int64_t(body.size()), int64_t(body.size())));
    EXPECT_EQ(zvtest::readFile(r.path), body);

    // The answer's own name wins over the address.
    stub.setReply(
        {200, "application/zip", "zip", false, {{"Content-Disposition", "attachment; filename=\"x.zip\""}}});
    r = runDownload(stub.url("/d/image.zip"), dir);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.path, dir + "/x.zip");

    // A missing archive fails and leaves no file behind, but names the file it would have been.
    stub.setReply({404, "text/html", "missing"});
    r = runDownload(stub.url("/missing.zip"), dir);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("(404)"), std::string::npos) << r.error;
    EXPECT_EQ(r.path, dir + "/missing.zip");
    EXPECT_FALSE(std::filesystem::exists(r.path));

    // A target that cannot be written fails without a crash.
    stub.setReply({200, "application/octet-stream", body});
    // The target lies below image.zip, which the first download of this test left as a regular
    // file, so no folder can be made there. Moving this step ahead of that download would take
    // away the obstacle.
    r = runDownload(stub.url("/image.zip"), dir, dir + "/image.zip/inside-a-file.zip");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("cannot write"), std::string::npos) << r.error;

    // No server: no answer, no file name.
    std::string gone;
    {
        // The stub ends with the inner block, which leaves a well-formed address at which it no
        // longer answers.
        HttpStub closed;
        gone = closed.url("/image.zip");
    }
    r = runDownload(gone, dir);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.path, "");
}

// A download is held to its limits whatever the server does: too long an answer (announced or
// not), one that never ends, one that trickles. Each fails with its reason and leaves no file.
TEST(HttpClient, DownloadsBeyondTheirLimitsFailAndLeaveNoFile) {
    const std::string body(200000, 'z');
    // Splits the body into pieces sent with a pause between them, which sets the pace of the
    // answer: 8 pieces carry 25000 bytes each, 2000 pieces only 100.
    auto reply = [&](bool chunked, int pieces, int gapMs) {
        HttpStub::Reply r{200, "application/octet-stream", body};
        r.chunked = chunked;
        r.pieces = pieces;
        r.pieceGapMs = gapMs;
        return r;
    };
    struct Case {
        const char* what;
        HttpStub::Reply reply;
        zv::HttpDownloadLimits limits;
        const char* error;
    };
    // Each row is built so that one limit strikes. The endless answer needs about 8 seconds for
    // 400 pieces 20 ms apart, far beyond its deadline of 0.5, and its stall time of 30 is too long
    // to interfere. The trickle sends 100 bytes every 100 ms, so about 400 bytes arrive in 0.4
    // seconds where 1000 are asked for.
    const Case cases[] = {
        {"announced too long", reply(false, 4, 1), {.maxBytes = 100000}, "longer than 100000 bytes"},
        {"chunked too long", reply(true, 8, 1), {.maxBytes = 100000}, "longer than 100000 bytes"},
        {"never ends", reply(false, 400, 20), {.deadlineSeconds = 0.5, .stallSeconds = 30},
         "did not end within"},
        {"trickles", reply(true, 2000, 100), {.stallSeconds = 0.4, .stallBytes = 1000}, "stalled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpStub stub;
        stub.setReply(c.reply);
        std::string dir = zvtest::makeTempDir("download-limits");
        DownloadResult r = runDownload(stub.url("/image.zip"), dir, "", nullptr, c.limits);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        // Calling front() is sound here because gtest evaluates the message only when the check
        // fails, that is, when the list has an entry.
        EXPECT_TRUE(zvtest::listFolder(dir).empty()) << zvtest::listFolder(dir).front();
    }
    // Within the same limits the answer arrives whole, chunked or not.
    for (bool chunked : {false, true}) {
        HttpStub stub;
        stub.setReply(reply(chunked, 8, 1));
        std::string dir = zvtest::makeTempDir("download-limits");
        // The byte limit equals the length of the body, so this also shows that the limit itself
        // is still allowed.
        DownloadResult r = runDownload(stub.url("/image.zip"), dir, "", nullptr,
                                       {.maxBytes = 200000, .stallSeconds = 5, .stallBytes = 1000});
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(zvtest::readFile(dir + "/image.zip"), body);
    }
}

TEST(HttpClient, SuggestedFileNameKeepsOnlyALastPart) {
    struct Case {
        const char* disposition;
        const char* url;
        const char* name;
    };
    // The header's name goes before the address, and filename* before filename. Percent signs are
    // decoded before the name is cut to its last part, so ..%2F..%2Fx becomes x, and a backslash
    // separates parts just as a slash does. A name of .. counts as none: the header's falls back
    // to the address, and the address's to Unknown.
    const Case cases[] = {
        {"", "http://h/mac_ios_diskImage/diskImage_9.3.zip", "diskImage_9.3.zip"},
        {"attachment; filename=\"a.zip\"", "http://h/x/b.zip", "a.zip"},
        {"attachment; filename=a.zip", "http://h/x/b.zip", "a.zip"},
        {"attachment; filename*=UTF-8''%E9%95%9C%E5%83%8F.zip; filename=\"b.zip\"", "http://h/c.zip",
         "镜像.zip"},
        {"attachment; filename=\"../../etc/passwd\"", "http://h/c.zip", "passwd"},
        {"attachment; filename=\"..\\..\\evil.zip\"", "http://h/c.zip", "evil.zip"},
        {"attachment; filename=\"..\"", "http://h/c.zip", "c.zip"},
        {"attachment; filename*=UTF-8''..%2F..%2Fx", "http://h/c.zip", "x"},
        {"", "http://h/", "Unknown"},
        {"", "http://h/a/..", "Unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpClient::suggestedFilename(c.disposition, c.url), c.name)
            << c.disposition << " " << c.url;
}
