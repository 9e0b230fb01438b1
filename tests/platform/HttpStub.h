#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: it records each request and answers with
// the reply set for it (or stays silent, to let a client time out). Runs on the main thread's
// event loop, so tests drive it with zvtest::waitUntil.
#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace zvtest {

class HttpStub {
  public:
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
        std::string header(const std::string& name) const {
            auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
    };
    struct Reply {
        int status = 200;
        std::string contentType = "application/json";
        std::string body = "{}";
        bool silent = false;                           // never answer
        std::map<std::string, std::string> headers{};  // further headers of the answer
        int pieces = 1;                                // the body goes out in this many writes,
        int pieceGapMs = 1;                            // this far apart
        bool chunked = false;  // without a length: each piece a chunk of "Transfer-Encoding: chunked"
    };
    // A reply chosen by request, with an optional "Location" header (a 3xx status: a redirect).
    struct Routed {
        Reply reply;
        std::string location;
    };

    // Listens on the port (any free one for 0). A fixed port that another test holds is tried
    // again until it frees up or the wait is over; listening() tells the outcome.
    explicit HttpStub(int port = 0) {
        QObject::connect(&server_, &QTcpServer::newConnection, [this]() {
            while (QTcpSocket* s = server_.nextPendingConnection()) accept(s);
        });
        waitUntil([&] { return server_.listen(QHostAddress::LocalHost, static_cast<quint16>(port)); }, 60);
    }
    bool listening() const { return server_.isListening(); }
    ~HttpStub() { server_.close(); }

    int port() const { return server_.serverPort(); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }
    void setReply(const Reply& reply) { reply_ = reply; }
    // Chooses the reply by request (a path that redirects to another, ...).
    void setReplyFor(std::function<Routed(const Request&)> replyFor) { replyFor_ = std::move(replyFor); }
    const std::vector<Request>& requests() const { return requests_; }

  private:
    void accept(QTcpSocket* socket) {
        socket->setParent(&server_);
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer]() {
            buffer->append(socket->readAll());
            int end = buffer->indexOf("\r\n\r\n");
            if (end < 0) return;
            Request req;
            QList<QByteArray> lines = buffer->left(end).split('\n');
            QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            req.method = first.value(0).toStdString();
            req.path = first.value(1).toStdString();
            for (int i = 1; i < lines.size(); ++i) {
                int colon = lines[i].indexOf(':');
                if (colon < 0) continue;
                req.headers[lines[i].left(colon).trimmed().toLower().toStdString()] =
                    lines[i].mid(colon + 1).trimmed().toStdString();
            }
            size_t length =
                std::stoul(req.header("content-length").empty() ? "0" : req.header("content-length"));
            if (static_cast<size_t>(buffer->size() - end - 4) < length) return;
            req.body = buffer->mid(end + 4, static_cast<qsizetype>(length)).toStdString();
            buffer->clear();
            requests_.push_back(req);
            const Routed routed = replyFor_ ? replyFor_(req) : Routed{reply_, {}};
            const Reply& reply = routed.reply;
            if (reply.silent) return;
            std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Stub\r\n" +
                               "Content-Type: " + reply.contentType + "\r\n" +
                               (routed.location.empty() ? "" : "Location: " + routed.location + "\r\n") +
                               (reply.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                              : "Content-Length: " + std::to_string(reply.body.size()) + "\r\n");
            for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
            head += "Connection: close\r\n\r\n";
            socket->write(QByteArray::fromStdString(head));
            sendPieces(socket, std::make_shared<std::string>(reply.body), 0, std::max(1, reply.pieces),
                       reply.pieceGapMs, reply.chunked);
        });
    }

    // Writes piece `index` of `count` and queues the next one `gap` milliseconds later.
    static void sendPieces(QTcpSocket* socket, std::shared_ptr<std::string> body, int index, int count,
                           int gap, bool chunked) {
        size_t from = body->size() * index / count, to = body->size() * (index + 1) / count;
        if (chunked && to > from) socket->write(QByteArray::number(static_cast<qulonglong>(to - from), 16) + "\r\n");
        socket->write(body->data() + from, static_cast<qint64>(to - from));
        if (chunked && to > from) socket->write("\r\n");
        socket->flush();
        if (index + 1 >= count) {
            if (chunked) socket->write("0\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        QTimer::singleShot(gap, socket, [socket, body, index, count, gap, chunked] {
            sendPieces(socket, body, index + 1, count, gap, chunked);
        });
    }

    QTcpServer server_;
    Reply reply_;
    std::function<Routed(const Request&)> replyFor_;
    std::vector<Request> requests_;
};

}  // namespace zvtest
