#pragma once
#include <QByteArray>
#include <QJsonDocument>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zv {

// The outcome of a request whose answer is read as JSON.
struct HttpResponse {
    bool ok = false;          // status 200-299, a JSON content type and a body that parses
    int status = 0;           // HTTP status; 0 when no answer came
    std::string contentType;  // the answer's "Content-Type" header
    QByteArray body;          // the answer's bytes
    QJsonDocument json;       // the parsed answer (when ok)
    std::string error;        // what went wrong (when not ok)
};

// What one download may take. A download beyond any of these fails, and its file goes.
struct HttpDownloadLimits {
    int64_t maxBytes = int64_t(1) << 30;  // the answer's body
    double deadlineSeconds = 1800;        // from the request to the last byte
    // Progress: fewer than stallBytes within any stallSeconds (a server that sends a byte now
    // and then, never enough to time out) fail the download.
    double stallSeconds = 30;
    int64_t stallBytes = 16 * 1024;
};

// A small HTTP client over QtNetwork. Every request carries the default headers
// "Accept-Language" (the user's preferred languages) and "User-Agent" (the application's name,
// version and the running system). Requests may be started from any thread; the network work
// runs on the main thread and never blocks the caller. Completion and progress handlers run
// on the main queue. A request lives on after the client that started it is gone. A request
// follows at most kMaxRedirects redirects, none that redirectRefusal refuses; an answer read as JSON may hold at most
// kMaxJsonAnswerBytes bytes, chunked or not. Answers are taken in pieces of at most
// kReadBufferBytes as they come (QtNetwork buffers no more), so a long answer never sits in
// memory; a download goes straight to its file and is held to its HttpDownloadLimits.
class HttpClient {
  public:
    using Fields = std::map<std::string, std::string>;
    using JsonHandler = std::function<void(const HttpResponse&)>;
    using ProgressHandler = std::function<void(int64_t received, int64_t total)>;  // total -1: unknown
    // Chooses the file that keeps a download, once the answer's headers are in, from the
    // answer's suggested file name; "" keeps nothing (the download fails).
    using DestinationHandler = std::function<std::string(const std::string& suggestedFilename)>;
    // ok: the answer was written whole to filePath. filePath is what the destination handler
    // chose, also when the download failed; "" when no answer came.
    using DownloadHandler =
        std::function<void(bool ok, const std::string& filePath, const std::string& error)>;

    static constexpr double kDefaultTimeout = 60.0;
    // Redirects a request follows; one more fails it.
    static constexpr int kMaxRedirects = 5;
    // Why a redirect from one address to another is not followed, or "" when it is: another
    // scheme than the request's, a loopback or a link-local address (unless the request's own
    // host is of that kind). A refused redirect is logged and fails the request before any of
    // the new address's answer is read.
    static std::string redirectRefusal(const std::string& from, const std::string& to);
    // An answer read as JSON that grows beyond this many bytes fails the request.
    static constexpr qsizetype kMaxJsonAnswerBytes = 1024 * 1024;
    // The most of an answer that waits in memory to be taken.
    static constexpr qint64 kReadBufferBytes = 256 * 1024;

    HttpClient();

    // Seconds a request may go without any transfer before it fails.
    void setTimeout(double seconds) { timeout_ = seconds; }
    double timeout() const { return timeout_; }
    void setDownloadLimits(const HttpDownloadLimits& limits) { downloadLimits_ = limits; }
    const HttpDownloadLimits& downloadLimits() const { return downloadLimits_; }
    // Adds or replaces a header sent with every request of this client.
    void setHeader(const std::string& name, const std::string& value) { headers_[name] = value; }
    const std::map<std::string, std::string>& headers() const { return headers_; }

    // POST of the fields as "application/x-www-form-urlencoded"; the answer is read as JSON.
    void postForm(const std::string& url, const Fields& fields, JsonHandler done) const;
    // GET whose answer is read as JSON.
    void getJson(const std::string& url, JsonHandler done) const;
    // GET whose answer (status 200-299) is written to the file the destination handler
    // chooses (on the main queue); the file appears only whole, and not at all on a failure
    // (beyond the download limits included).
    void download(const std::string& url, DestinationHandler destination, ProgressHandler progress,
                  DownloadHandler done) const;

    // name=value pairs in ascending name order, joined by "&", each name and value
    // percent-encoded (everything but letters, digits, "-._~" and "/?").
    static std::string formBody(const Fields& fields);
    static std::string percentEncode(const std::string& text);
    // The file name an answer suggests: the "filename*" or "filename" parameter of its
    // "Content-Disposition" header, else the last part of the address's path, else "Unknown".
    // Only the last part of a suggested path is kept, and "." and ".." are not names.
    static std::string suggestedFilename(const std::string& contentDisposition, const std::string& url);
    // "a;q=1, b;q=0.9, ..." for at most six languages.
    static std::string acceptLanguage(const std::vector<std::string>& languages);
    static std::string defaultAcceptLanguage();
    // "<executable>/<version> (<system name and version>)" from the main bundle.
    static std::string defaultUserAgent();
    // "application/json", "text/json" or "text/javascript", parameters ignored.
    static bool isJsonContentType(const std::string& contentType);

  private:
    double timeout_ = kDefaultTimeout;
    HttpDownloadLimits downloadLimits_;
    std::map<std::string, std::string> headers_;
};

}  // namespace zv
