/*
 * Runs HTTP requests through one Qt access manager on the main thread and hands the outcome to
 * callbacks there. JSON requests collect a size-limited body in memory and parse it, while
 * downloads stream into a file under limits of size, duration and progress. Both kinds pass
 * through startOnMain, which queues the work on the main queue, builds the request and puts the
 * redirect guard on the reply. Everything a request needs is copied into its lambdas, so it does
 * not depend on the client object that started it.
 */
#include "platform/HttpClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonParseError>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <memory>

#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/SystemInfo.h"
#include "platform/SystemLog.h"

namespace zv {

namespace {

// Lives on the main thread, owned by the application object.
QNetworkAccessManager* accessManager() {
    static QPointer<QNetworkAccessManager> manager;
    // The QPointer turns null when the application object deletes its child, so a later
    // application object gets a new manager. There is no lock, hence the main-thread rule.
    if (!manager) manager = new QNetworkAccessManager(QCoreApplication::instance());
    return manager;
}

// Header values come partly from the Info file: keep them on one line.
QByteArray headerValue(const std::string& value) {
    QByteArray out = QByteArray::fromStdString(value);
    for (char& c : out) {
        // A line break in a value would otherwise begin another header. "a\r\nb" becomes "a  b",
        // with the length unchanged. The cast matters where char is signed: UTF-8 bytes from 0x80
        // up would be negative and be blanked as well.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return out;
}

// Qt reports abort() as OperationCanceledError too, so code here that aborts a reply has to record
// its own reason first, or the abort would read as a time-out.
bool timedOut(QNetworkReply::NetworkError error) {
    return error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError;
}

// Set on a reply whose redirect was refused: the reason, which is then its error.
constexpr const char* kRefusedRedirect = "zv.refusedRedirect";

// Every redirect is looked at as it is followed; a refused one ends the request before anything
// of the new address's answer is taken, with the reason logged and given as its error.
void guardRedirects(QNetworkReply* reply) {
    reply->setProperty(kRefusedRedirect, QVariant());
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& to) {
        // Qt has sent the request to the new address already (it connects, nothing is read yet):
        // a refused one ends before any answer is taken.
        const QUrl from = reply->request().url();
        // request() keeps the URL that was first asked for, so each hop of a chain is judged
        // against that one and not against the hop before it.
        const std::string why =
            HttpClient::redirectRefusal(from.toString().toStdString(), to.toString().toStdString());
        if (why.empty()) return;
        const std::string line = "refused the redirect of " + from.toString().toStdString() + " to " +
                                 to.toString().toStdString() + ": " + why;
        SystemLog::log(line);
        // Stored before abort(), because abort() emits finished and the finished handlers read
        // this property through statusError.
        reply->setProperty(kRefusedRedirect, QString::fromStdString(line));
        reply->abort();
    });
}

// The error text of a finished reply, or "" when it brought a 2xx answer.
std::string statusError(QNetworkReply* reply, int status) {
    // Checked first: an aborted redirect may still carry its 3xx status or a cancel error, and
    // either would hide the real reason.
    if (QVariant refused = reply->property(kRefusedRedirect); refused.isValid() && !refused.isNull())
        return refused.toString().toStdString();
    if (status == 0) {
        if (timedOut(reply->error())) return "The request timed out.";
        return reply->errorString().toStdString();
    }
    if (status < 200 || status > 299) {
        // A 404 with the reason "Not Found" gives "Request failed: not found (404)".
        std::string reason =
            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().toLower().toStdString();
        return "Request failed: " + reason + " (" + std::to_string(status) + ")";
    }
    return {};
}

int statusOf(QNetworkReply* reply) {
    // Without a status line the attribute is invalid and toInt() gives 0, which the callers read
    // as "no HTTP answer yet".
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Builds the request on the main thread and hands it with the manager to `send`, which starts
// the reply and connects to it. A URL that cannot be used calls `fail` instead.
void startOnMain(const std::string& url, double timeout, const std::map<std::string, std::string>& headers,
                 std::function<QNetworkReply*(QNetworkAccessManager*, const QNetworkRequest&)> send,
                 std::function<void(const std::string&)> fail) {
    // The block captures copies, so the caller's arguments may be gone by the time it runs. Even
    // an unusable URL is reported from the main queue and not from inside the starting call.
    dispatch::mainQueue()->async([=]() {
        QUrl qurl(QString::fromStdString(url), QUrl::StrictMode);
        // "example.com/x" parses as a bare path without scheme or host, so it is turned down here
        // before any reply exists.
        if (!qurl.isValid() || qurl.scheme().isEmpty() || qurl.host().isEmpty()) {
            fail("unsupported URL: " + url);
            return;
        }
        QNetworkRequest request(qurl);
        // Converted to milliseconds: 1.5 becomes 1500. Qt applies this to a stretch without
        // transferred bytes, not to the whole request, which is why download has a deadline timer
        // of its own.
        request.setTransferTimeout(static_cast<int>(timeout * 1000));
        request.setMaximumRedirectsAllowed(HttpClient::kMaxRedirects);
        for (const auto& [name, value] : headers) {
            request.setRawHeader(QByteArray::fromStdString(name), headerValue(value));
        }
        // The guard is attached before control returns to the event loop, so it is in place when
        // the first redirect is signalled.
        guardRedirects(send(accessManager(), request));
    });
}

// Shared path of postForm and getJson, which differ only in the `send` they pass. The outcome
// reaches `done` either through `fail`, when the URL is unusable, or from the finished handler; an
// empty `done` is allowed.
void startJsonRequest(const std::string& url, double timeout,
                      const std::map<std::string, std::string>& headers,
                      std::function<QNetworkReply*(QNetworkAccessManager*, const QNetworkRequest&)> send,
                      HttpClient::JsonHandler done) {
    auto fail = [done](const std::string& error) {
        HttpResponse r;
        r.error = error;
        if (done) done(r);
    };
    startOnMain(
        url, timeout, headers,
        [send, done](QNetworkAccessManager* nam, const QNetworkRequest& request) {
            QNetworkReply* reply = send(nam, request);
            // With a bounded buffer Qt stops taking data from the network until the handlers have
            // read, so a fast sender cannot pile up bytes ahead of the length check.
            reply->setReadBufferSize(HttpClient::kReadBufferBytes);
            // The answer is taken as it comes, and a too long one ends the request: a report or
            // version answer is a few bytes.
            auto body = std::make_shared<QByteArray>();
            auto tooLong = std::make_shared<bool>(false);
            // The flag has to be set before abort(): the finished handler runs from within abort()
            // and chooses its error by the flag.
            auto refuse = [reply, body, tooLong]() {
                *tooLong = true;
                body->clear();
                reply->abort();
            };
            // A declared length over the limit ends the request before its body is collected;
            // `take` covers answers that declare none.
            QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, tooLong, refuse]() {
                QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
                if (!*tooLong && length.isValid() && length.toLongLong() > HttpClient::kMaxJsonAnswerBytes)
                    refuse();
            });
            auto take = [reply, body, tooLong, refuse]() {
                // An abort closes the reply, and a closed device must not be read. The flag also
                // ends the nested call made when `refuse` triggers the finished handler.
                if (*tooLong || !reply->isOpen()) return;
                body->append(reply->readAll());
                if (body->size() > HttpClient::kMaxJsonAnswerBytes) refuse();
            };
            QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
            QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done, body, tooLong, take]() {
                // Deletion waits for the event loop because the reply is still emitting this
                // signal.
                reply->deleteLater();
                // Picks up bytes that arrived after the last readyRead.
                take();
                HttpResponse r;
                r.status = statusOf(reply);
                r.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString().toStdString();
                r.body = *body;
                // Tested before the status, which may well be 200 for an answer that was cut off
                // for its length.
                if (*tooLong) {
                    r.error = "Request failed: the answer is longer than " +
                              std::to_string(HttpClient::kMaxJsonAnswerBytes) + " bytes";
                    r.body.clear();
                    if (done) done(r);
                    return;
                }
                r.error = statusError(reply, r.status);
                // Later checks run only while no error is set, so the first cause is the one
                // reported: status, then content type, then parsing. The status and body stay in
                // the response for the handler to inspect.
                if (r.error.empty() && !HttpClient::isJsonContentType(r.contentType)) {
                    r.error = "Request failed: unacceptable content-type: " +
                              (r.contentType.empty() ? std::string("(none)") : r.contentType);
                }
                if (r.error.empty()) {
                    QJsonParseError parseError;
                    r.json = QJsonDocument::fromJson(r.body, &parseError);
                    if (parseError.error != QJsonParseError::NoError) {
                        r.error = "The data couldn't be read because it isn't in the correct format: " +
                                  parseError.errorString().toStdString();
                    }
                }
                r.ok = r.error.empty();
                if (done) done(r);
            });
            return reply;
        },
        fail);
}

}  // namespace

// The default headers are worked out once here. The user agent needs Info values, so creating a
// client can trigger the bundle's first load.
HttpClient::HttpClient() {
    std::string language = defaultAcceptLanguage();
    if (!language.empty()) headers_["Accept-Language"] = language;
    headers_["User-Agent"] = defaultUserAgent();
}

void HttpClient::postForm(const std::string& url, const Fields& fields, JsonHandler done) const {
    // Works on a copy, so the form's content type does not end up in the headers of other
    // requests.
    auto headers = headers_;
    headers["Content-Type"] = "application/x-www-form-urlencoded";
    QByteArray body = QByteArray::fromStdString(formBody(fields));
    startJsonRequest(
        url, timeout_, headers,
        [body](QNetworkAccessManager* nam, const QNetworkRequest& request) {
            return nam->post(request, body);
        },
        std::move(done));
}

void HttpClient::getJson(const std::string& url, JsonHandler done) const {
    startJsonRequest(
        url, timeout_, headers_,
        [](QNetworkAccessManager* nam, const QNetworkRequest& request) { return nam->get(request); },
        std::move(done));
}

// Headers lead to `choose`, which asks for the path and opens the file; each piece of data goes
// through `takeBytes`; the finished handler commits or discards the file and calls `done`. The
// destination handler is also asked for an error answer such as a 404, though no file is opened
// then.
void HttpClient::download(const std::string& url, DestinationHandler destination, ProgressHandler progress,
                          DownloadHandler done) const {
    auto fail = [done](const std::string& error) {
        if (done) done(false, "", error);
    };
    const HttpDownloadLimits limits = downloadLimits_;
    startOnMain(
        url, timeout_, headers_,
        [destination, progress, done, limits](QNetworkAccessManager* nam, const QNetworkRequest& request) {
            QNetworkReply* reply = nam->get(request);
            reply->setReadBufferSize(HttpClient::kReadBufferBytes);
            // What the reply's handlers share: the chosen file, once the answer's headers are in.
            struct Target {
                // `choose` runs on every header change and every piece of data; this flag keeps
                // the destination handler from being asked twice.
                bool chosen = false;
                std::string path;
                // Null until a 2xx answer has a path. QSaveFile writes to a temporary file, so one
                // already at the path stays as it was until commit().
                std::unique_ptr<QSaveFile> file;
                std::string error;
                std::string cannotWrite() const {
                    return "cannot write " + path + ": " + (file ? file->errorString().toStdString() : "");
                }
                // Ends the transfer for the reason given (the first reason stays).
                void fail(QNetworkReply* reply, const std::string& why) {
                    // The reason is stored before abort(), since the finished handler reads it.
                    // That handler can itself get here through its last `takeBytes`, when there is
                    // nothing left to abort.
                    if (error.empty()) error = why;
                    if (!reply->isFinished()) reply->abort();
                }
            };
            auto target = std::make_shared<Target>();
            const std::string tooLong =
                "the answer is longer than " + std::to_string(limits.maxBytes) + " bytes";
            auto choose = [reply, target, destination, limits, tooLong]() {
                int status = statusOf(reply);
                // A redirect's own answer is not the one to keep.
                if (target->chosen || status == 0 || (status >= 300 && status < 400 && !reply->isFinished()))
                    return;
                target->chosen = true;
                std::string suggested =
                    HttpClient::suggestedFilename(reply->rawHeader("Content-Disposition").toStdString(),
                                                  reply->url().toString().toStdString());
                target->path = destination ? destination(suggested) : std::string();
                // No file for an error answer: its bytes are read and dropped, and statusError
                // supplies the message at the end.
                if (status < 200 || status > 299) return;
                if (target->path.empty()) {
                    target->error = "no file chosen for " + reply->url().toString().toStdString();
                    return;
                }
                QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
                // A declared length over the limit is refused before a folder or file is created.
                if (length.isValid() && length.toLongLong() > limits.maxBytes) {
                    target->fail(reply, tooLong);
                    return;
                }
                QString path = QString::fromStdString(target->path);
                // The result is not checked here; if the folder could not be made, the open below
                // fails and reports it.
                QDir().mkpath(QFileInfo(path).absolutePath());
                target->file = std::make_unique<QSaveFile>(path);
                if (!target->file->open(QIODevice::WriteOnly)) target->error = target->cannotWrite();
            };
            // Keeps the bytes of a 2xx answer and reports each piece that came in (Qt's own
            // progress signal comes at most every 100 ms); stops the transfer when the file
            // refuses the bytes.
            auto received = std::make_shared<int64_t>(0);
            auto takeBytes = [reply, target, choose, received, progress, limits, tooLong]() {
                choose();
                // Read even when there is no file to write to, because a full read buffer would
                // hold up the transfer and the reply would not finish.
                QByteArray chunk = reply->isOpen() ? reply->readAll() : QByteArray();
                if (chunk.isEmpty() || !target->error.empty() || !target->file) return;
                // Checked before writing, so the file does not grow past the limit. With a limit
                // of 100, 90 bytes received and a chunk of 20, the sum 110 is refused and none of
                // the chunk is written.
                if (*received + chunk.size() > limits.maxBytes) {
                    target->fail(reply, tooLong);
                    return;
                }
                // Catches both a failed write (-1) and a partial one.
                if (target->file->write(chunk) != chunk.size()) {
                    target->fail(reply, target->cannotWrite());
                    return;
                }
                *received += chunk.size();
                // Without a declared length the progress handler gets -1 as the total.
                bool known = reply->header(QNetworkRequest::ContentLengthHeader).isValid();
                if (progress)
                    progress(*received,
                             known ? reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() : -1);
            };
            QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, choose);
            QObject::connect(reply, &QNetworkReply::readyRead, reply, takeBytes);
            // The whole download within its deadline, and enough progress in every stretch of
            // stallSeconds; the timers go with the reply.
            QTimer::singleShot(static_cast<int>(limits.deadlineSeconds * 1000), reply, [reply, target, limits]() {
                target->fail(reply, "the download did not end within " +
                                        std::to_string(static_cast<long long>(limits.deadlineSeconds)) +
                                        " seconds");
            });
            auto watch = new QTimer(reply);
            auto seen = std::make_shared<int64_t>(0);
            QObject::connect(watch, &QTimer::timeout, reply, [reply, target, received, seen, limits]() {
                // `seen` holds the total at the previous tick. With stallBytes 1000, going from
                // 4500 to 5000 is only 500 more and ends the download. Ticks also count while the
                // headers are awaited, when nothing has been received.
                if (*received - *seen < limits.stallBytes) {
                    target->fail(reply, "the download stalled: fewer than " + std::to_string(limits.stallBytes) +
                                            " bytes in " + QString::number(limits.stallSeconds).toStdString() +
                                            " seconds");
                    return;
                }
                *seen = *received;
            });
            watch->start(static_cast<int>(limits.stallSeconds * 1000));
            QObject::connect(reply, &QNetworkReply::finished, reply, [reply, target, done, takeBytes]() {
                reply->deleteLater();
                // Last chance to choose a file and take remaining bytes; an answer with an empty
                // body may not have signalled readyRead at all.
                takeBytes();
                // The recorded reason comes before statusError, which would describe an abort made
                // here as a time-out or miss it behind a 200.
                std::string error = target->error;
                if (error.empty()) error = statusError(reply, statusOf(reply));
                if (error.empty() && !target->file) error = "no answer to keep";
                // commit() moves the temporary file to the chosen path and can still fail, so it
                // runs before success is reported. With an error already set it is skipped and the
                // written data is discarded.
                if (error.empty() && !target->file->commit()) error = target->cannotWrite();
                if (!error.empty() && target->file) target->file->cancelWriting();
                if (done) done(error.empty(), target->path, error);
            });
            return reply;
        },
        fail);
}

namespace {

// A literal address of the host's own machine or of the link-local network (cloud metadata
// services live there), or "localhost".
enum class HostKind { Other, Loopback, LinkLocal };

// Works on the text of the host without a name lookup: other than the localhost names, a host that
// is not an address literal gives Other.
HostKind hostKind(const QUrl& url) {
    const QString host = url.host().toLower();
    if (host == "localhost" || host.endsWith(".localhost")) return HostKind::Loopback;
    QHostAddress address;
    if (!address.setAddress(host)) return HostKind::Other;
    if (address.isLoopback()) return HostKind::Loopback;
    if (address.isLinkLocal()) return HostKind::LinkLocal;
    // An IPv4 address written as IPv6 ("::ffff:169.254.169.254") is that IPv4 address.
    bool mapped = false;
    // For an ordinary IPv6 address the conversion fails and leaves `mapped` false, so `v4` counts
    // only together with that flag.
    const QHostAddress v4(address.toIPv4Address(&mapped));
    if (mapped && v4.isLoopback()) return HostKind::Loopback;
    if (mapped && v4.isLinkLocal()) return HostKind::LinkLocal;
    return HostKind::Other;
}

}  // namespace

// Returns the reason for refusing, or "" to let the redirect go on. From https to http gives
// "another scheme (http) than the request's".
std::string HttpClient::redirectRefusal(const std::string& from, const std::string& to) {
    const QUrl source(QString::fromStdString(from)), target(QString::fromStdString(to));
    if (!target.isValid() || target.host().isEmpty()) return "not an address of a host";
    if (target.scheme().toLower() != source.scheme().toLower())
        return "another scheme (" + target.scheme().toStdString() + ") than the request's";
    const HostKind kind = hostKind(target);
    if (kind != HostKind::Other && kind != hostKind(source))
        return kind == HostKind::Loopback ? "a loopback address" : "a link-local address";
    return {};
}

// Tries the extended name, the plain name and the URL's path in that order, taking the first that
// leaves something after lastPart.
std::string HttpClient::suggestedFilename(const std::string& contentDisposition, const std::string& url) {
    auto lastPart = [](QString name) {
        // Folders are cut off with either kind of slash, so "../../a.zip" becomes "a.zip" and the
        // header cannot select a directory.
        name = name.section('/', -1).section('\\', -1).trimmed();
        return name == "." || name == ".." ? QString() : name;
    };
    QString name;
    // Parameters of the header: "attachment; filename*=UTF-8''a%20b.zip; filename="a b.zip"".
    QString plain, extended;
    for (const QString& param : QString::fromStdString(contentDisposition).split(';')) {
        QString key = param.section('=', 0, 0).trimmed().toLower();
        // Everything after the first "=" is kept, so a value that contains "=" itself stays whole.
        QString value = param.section('=', 1).trimmed();
        if (key == "filename*") {
            int quote = value.indexOf("''");
            if (quote >= 0) extended = QUrl::fromPercentEncoding(value.mid(quote + 2).toUtf8());
        } else if (key == "filename") {
            // The size check keeps a lone quote character from being treated as an opening and
            // closing pair.
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            plain = value;
        }
    }
    name = lastPart(extended);
    if (name.isEmpty()) name = lastPart(plain);
    // path() is already percent-decoded, so a slash written as %2F separates too. A URL ending in
    // "/" leaves nothing and falls through to "Unknown".
    if (name.isEmpty()) name = lastPart(QUrl(QString::fromStdString(url)).path());
    if (name.isEmpty()) name = "Unknown";
    return name.toStdString();
}

std::string HttpClient::percentEncode(const std::string& text) {
    // Slash and question mark stay as they are, and a space becomes %20 rather than "+": "a
    // b&c/d?" gives "a%20b%26c/d?".
    return QUrl::toPercentEncoding(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), "/?")
        .toStdString();
}

std::string HttpClient::formBody(const Fields& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        // Names and values are encoded separately, so an "&" or "=" inside them cannot split a
        // field: q with the value "a&b" gives "q=a%26b".
        body += percentEncode(name) + "=" + percentEncode(value);
    }
    return body;
}

std::string HttpClient::acceptLanguage(const std::vector<std::string>& languages) {
    std::string out;
    // Six languages at most, with weights falling from 1 to 0.5: "en-US" and "fr" give "en-US;q=1,
    // fr;q=0.9".
    for (size_t i = 0; i < languages.size() && i < 6; ++i) {
        char q[16];
        std::snprintf(q, sizeof q, "%0.1g", (10 - static_cast<int>(i)) / 10.0);
        if (!out.empty()) out += ", ";
        out += languages[i] + ";q=" + q;
    }
    return out;
}

std::string HttpClient::defaultAcceptLanguage() {
    std::vector<std::string> languages;
    for (const QString& l : QLocale::system().uiLanguages()) {
        // The C and POSIX locales name no language; they read as English.
        if (l != "C" && l != "POSIX") languages.push_back(l.toStdString());
    }
    // Guarantees a header even when the system names no usable language: "en;q=1".
    if (languages.empty()) languages.push_back("en");
    return acceptLanguage(languages);
}

std::string HttpClient::defaultUserAgent() {
    Bundle& bundle = Bundle::mainBundle();
    std::string name = bundle.objectForInfoDictionaryKey("CFBundleExecutable");
    // Name and version each have a second Info key to fall back on when the preferred one is
    // absent or empty.
    if (name.empty()) name = bundle.bundleIdentifier();
    std::string version = bundle.shortVersion();
    if (version.empty()) version = bundle.objectForInfoDictionaryKey("CFBundleVersion");
    return name + "/" + version + " (" + SystemInfo::descriptiveOsName() + ")";
}

bool HttpClient::isJsonContentType(const std::string& contentType) {
    // Parameters and letter case are ignored, so "Application/JSON; charset=utf-8" is accepted. An
    // empty type is not.
    QString type = QString::fromStdString(contentType).section(';', 0, 0).trimmed().toLower();
    return type == "application/json" || type == "text/json" || type == "text/javascript";
}

}  // namespace zv
