// The server's HTTP and TLS behaviour seen from the wire: limits, time-outs, connection cap,
// headers, the access log, and stopping on SIGTERM and SIGINT.

#include "secrets.h"
#include "server_process.h"
#include "sqlite_storage.h"
#include "tls_client.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTest>

#include <thread>

using namespace std::chrono_literals;
using tls_client::Connection;

namespace {

// Settings for the shared server, in seconds. The tests that send too little and wait to be cut
// rely on these values, and their own limits of 4 s and 8 s are chosen to lie well above them.
QJsonObject short_timeouts() {
    return QJsonObject{{"request_timeout", 1}, {"handshake_timeout", 1}};
}

// Waits (bounded) until the server's log holds the text.
bool log_shows(const ServerProcess& server, const QByteArray& text) {
    // 200 rounds of 20 ms give the text about 4 s to appear. The log is looked at before the first
    // wait, so text that is already there costs no time, and qWait keeps the event loop running
    // meanwhile.
    for (int i = 0; i < 200; ++i) {
        if (server.log().contains(text))
            return true;
        QTest::qWait(20);
    }
    return false;
}

// Publishes a sealed launcher 1.0.14 of `size` bytes, large enough that its download outlasts
// what a test does meanwhile, starts the server and returns the bytes.
QByteArray start_with_big_launcher(ServerProcess& server, int size) {
    // The launcher is published before the server starts, so it is there for the first request.
    // Callers use the returned bytes to check the length and, in one test, the digest of what they
    // download.
    const QByteArray big = fixtures::write_sealed_launcher(server.path("big.exe"), "1.0.14", size);
    ServerProcess::expect(server.command("publish-launcher", {"1.0.14", server.path("big.exe")}));
    server.start();
    return big;
}

// Returns once the kill command has ended, which says nothing about whether the server has acted
// on the signal. Callers therefore wait for a log line before they test the effect.
void send_hangup(QProcess& process) {
    QProcess::execute(QStringLiteral("kill"),
                      {QStringLiteral("-HUP"), QString::number(process.processId())});
}

std::string header(const tls_client::http::response<tls_client::http::string_body>& response,
                   tls_client::http::field field) {
    return std::string(response[field]);
}

} // namespace

// The tests up to access_log_never_shows_secrets share one server, started in initTestCase and
// stopped in cleanupTestCase. The later ones start their own, because they change its limits,
// certificate, log or database, or stop it. Qt Test runs the slots in the order of declaration,
// which matters for token_: the access log test logs out with it.
class ProtocolTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void keep_alive_and_response_headers();
    void request_limits_data();
    void request_limits();
    void ambiguous_framing_is_refused_data();
    void ambiguous_framing_is_refused();
    void idle_and_slow_connections_are_cut_data();
    void idle_and_slow_connections_are_cut();
    void a_trickled_head_cannot_extend_its_deadline();
    void access_log_never_shows_secrets();
    void connection_cap();
    void per_address_cap_and_refusal_log();
    void sighup_reloads_the_certificate();
    void a_closed_log_pipe_does_not_end_the_server();
    void sigterm_lets_a_download_in_flight_finish();
    void stalled_client_is_cut_after_the_grace_time();
    void a_download_that_stops_being_read_is_cut();
    void sigint_stops_an_idle_server();
    void a_clean_stop_writes_every_log_line();
    void expired_records_are_purged_at_start();
    void cleanupTestCase();

private:
    // Made in initTestCase and kept running between tests, so its log also holds the lines of
    // earlier tests.
    std::unique_ptr<ServerProcess> server_;
    // The token minted for alice. It is set once and given up by the logout in the access log
    // test, so a test that needs a valid token has to come before that one.
    std::string token_;
};

void ProtocolTest::initTestCase() {
    // The release, the user and the token are put in place by commands first; the server is
    // started last and finds them ready.
    server_ = std::make_unique<ServerProcess>(short_timeouts());
    fixtures::make_tree(server_->path("src"), {{"velktolvane.asi", "PLUGIN"}});
    fixtures::make_archive(server_->path("src"), server_->path("r.zip"));
    ServerProcess::expect(
        server_->command("publish-release", {"free", "1.0.0", server_->path("r.zip")}));
    ServerProcess::expect(server_->command("add-user", {"alice"}));
    token_ = server_->command("mint-token", {"alice"}).out.trimmed().toStdString();
    // The output of mint-token does not go through expect, so this is where a failed command
    // shows: an empty or longer output has another length. The made-up token in the access log
    // test has the same 43 characters.
    QCOMPARE(token_.size(), 43u);
    server_->start();
}

// Sends three requests over one connection. The first two must leave it open, which the loop
// proves by using it again; the third asks for it to be closed, and then both the answer's header
// and the socket must say so. The download carries no token, as the release was published as free.
void ProtocolTest::keep_alive_and_response_headers() {
    Connection connection(server_->port(), server_->ca_file().toStdString());
    QVERIFY2(!connection.error, connection.error.message().c_str());
    for (int i = 0; i < 2; ++i) {
        QVERIFY(!connection.write(tls_client::get("/launcher/v1/catalog")));
        const auto response = connection.read();
        QVERIFY2(response, connection.error.message().c_str());
        QCOMPARE(response->result_int(), 200u);
        // Compares the announced length with the bytes that really came, which would show a header
        // worked out from something other than the body.
        QCOMPARE(header(*response, tls_client::http::field::content_length),
                 std::to_string(response->body().size()));
        QCOMPARE(header(*response, tls_client::http::field::cache_control),
                 std::string("no-store"));
        QVERIFY(response->find(tls_client::http::field::set_cookie) == response->end());
        QVERIFY(response->find(tls_client::http::field::location) == response->end());
        QVERIFY(response->keep_alive());
    }
    QVERIFY(!connection.write(tls_client::get("/launcher/v1/download/tolvane-1.0.0", {}, false)));
    const auto last = connection.read();
    QVERIFY(last);
    QCOMPARE(last->result_int(), 200u);
    QCOMPARE(last->body().size(),
             static_cast<std::size_t>(QFileInfo(server_->path("r.zip")).size()));
    QVERIFY(!last->keep_alive());
    QVERIFY(connection.closes_within(3s));
}

void ProtocolTest::request_limits_data() {
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    // The filler of 9000 characters passes the 8192 bytes of 8 KiB by itself, whatever the other
    // header lines add.
    QTest::newRow("header over 8 KiB")
        << QByteArray::fromStdString(tls_client::get(
               "/launcher/v1/catalog", "X-Filler: " + std::string(9000, 'x') + "\r\n"))
        << 431;
    // The 20000 bytes announced are really sent and exceed the 16384 of 16 KiB, so the refusal is
    // about size and not about a body that stays incomplete.
    QTest::newRow("body over 16 KiB")
        << QByteArray("POST /launcher/v1/auth/logout HTTP/1.1\r\nHost: localhost\r\n"
                      "Content-Length: 20000\r\n\r\n") +
               QByteArray(20000, 'b')
        << 413;
    QTest::newRow("not HTTP") << QByteArray("HELLO THERE\r\n\r\n") << 400;
    // Has no Host line and is still served, since HTTP/1.0 does not require one. The same omission
    // under HTTP/1.1 is refused in the framing table below.
    QTest::newRow("HTTP/1.0") << QByteArray("GET /launcher/v1/catalog HTTP/1.0\r\n\r\n") << 200;
    QTest::newRow("redirect-looking path is no redirect")
        << QByteArray("GET /launcher HTTP/1.1\r\nHost: localhost\r\n\r\n") << 404;
}

void ProtocolTest::request_limits() {
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    Connection connection(server_->port(), server_->ca_file().toStdString());
    QVERIFY(!connection.error);
    // The result is left unchecked: the server may refuse and close before it has taken the whole
    // request, so the write can fail although the answer arrives. The answer is what counts.
    connection.write(request.toStdString());
    const auto response = connection.read();
    QVERIFY2(response, connection.error.message().c_str());
    QCOMPARE(static_cast<int>(response->result_int()), status);
    // After 400, 413 or 431 the connection has to end, because the rest of the request may still
    // be unread and would be taken for the start of the next one. The other two statuses are not
    // held to either behaviour, as the HTTP/1.0 row closes by default.
    if (status != 200 && status != 404)
        QVERIFY(!response->keep_alive());
}

void ProtocolTest::ambiguous_framing_is_refused_data() {
    QTest::addColumn<QByteArray>("request");
    // The request line and the Host line are kept apart because the last rows leave Host out, fold
    // it or send it twice.
    const QByteArray line = "GET /launcher/v1/catalog HTTP/1.1\r\n";
    const QByteArray host = "Host: localhost\r\n";
    QTest::newRow("unknown coding with Content-Length")
        << line + host + "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\nhello";
    QTest::newRow("identity with Content-Length")
        << line + host + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello";
    QTest::newRow("Content-Length before identity")
        << line + host + "Content-Length: 5\r\nTransfer-Encoding: identity\r\n\r\nhello";
    // Both readings give the same end here: the last chunk "0\r\n\r\n" is exactly 5 bytes long, as
    // Content-Length says. The request is refused all the same, for having both headers.
    QTest::newRow("chunked with Content-Length")
        << line + host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n";
    // The body is well-formed chunked data, so a server that merely looked for the word chunked
    // would accept it. The order of the codings is what makes it wrong.
    QTest::newRow("chunked not the final coding")
        << line + host + "Transfer-Encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    QTest::newRow("a coding without chunked")
        << line + host + "Transfer-Encoding: gzip\r\n\r\nhello";
    // A line that begins with a blank or a tab continues the one before it, an old form that one
    // reader may join and another may take as a separate line. The next row folds the Host value
    // itself.
    QTest::newRow("folded header line") << line + host + "X-Note: one\r\n two\r\n\r\n";
    QTest::newRow("folded with a tab") << line + "Host:\r\n\tlocalhost\r\n\r\n";
    QTest::newRow("HTTP/1.1 without Host") << line + "User-Agent: x\r\n\r\n";
    QTest::newRow("two Host fields") << line + host + host + "\r\n";
}

// Each of these can be read two ways by a proxy in front and by this server: the request is
// refused with 400 and the connection ends, so nothing after it is taken as a new request.
void ProtocolTest::ambiguous_framing_is_refused() {
    QFETCH(QByteArray, request);
    Connection connection(server_->port(), server_->ca_file().toStdString());
    QVERIFY(!connection.error);
    // Travels in the same write as the bad request, so it is already on its way when the refusal
    // goes out. If the connection were kept, the server would go on to read it.
    const std::string smuggled = tls_client::get("/launcher/v1/update");
    QVERIFY(!connection.write(request.toStdString() + smuggled));
    const auto response = connection.read();
    QVERIFY2(response, connection.error.message().c_str());
    QCOMPARE(response->result_int(), 400u);
    QVERIFY(!response->keep_alive());
    QVERIFY(connection.closes_within(3s));
}

void ProtocolTest::idle_and_slow_connections_are_cut_data() {
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("sent");
    // Opens TCP without starting TLS, so the handshake time-out has to end it. The other two rows
    // finish the handshake and run into the request time-out instead.
    QTest::newRow("no TLS handshake") << false << QByteArray();
    QTest::newRow("no request") << true << QByteArray();
    // Stops inside a header name, without the blank line that ends a head, so the server has bytes
    // but no request.
    QTest::newRow("half a header") << true << QByteArray("GET /launcher/v1/catalog HTTP/1.1\r\nHo");
}

void ProtocolTest::idle_and_slow_connections_are_cut() {
    QFETCH(bool, tls);
    QFETCH(QByteArray, sent);
    Connection connection(server_->port(), server_->ca_file().toStdString(), tls);
    QVERIFY(!connection.error);
    if (!sent.isEmpty())
        QVERIFY(!connection.write(sent.toStdString()));
    // Time-outs of 1 s, with room for a slow machine.
    QVERIFY(connection.closes_within(8s));
}

void ProtocolTest::a_trickled_head_cannot_extend_its_deadline() {
    // One byte every 100 ms: each read succeeds, yet the head's 1 s deadline still ends it.
    Connection connection(server_->port(), server_->ca_file().toStdString());
    QVERIFY(!connection.error);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!connection.write("GET /launcher/v1/catalog HTTP/1.1\r\nX-Slow: "));
    bool cut = false;
    // At most 60 rounds, about 6 s, so the loop ends even if the server never closes. A write can
    // still succeed just after the other side has closed, so the cut may show one or more rounds
    // late.
    for (int i = 0; i < 60 && !cut; ++i) {
        std::this_thread::sleep_for(100ms);
        cut = static_cast<bool>(connection.write("a", 1s));
    }
    if (!cut)
        cut = connection.closes_within(1s);
    QVERIFY(cut);
    // A deadline that started anew with each byte would never pass in this loop. The limit leaves
    // about 3 s beyond the 1 s deadline for the late notice and a slow machine.
    QVERIFY2(timer.elapsed() < 4000, QByteArray::number(timer.elapsed()).constData());
    QVERIFY(log_shows(*server_, "timed out waiting for a request"));
}

void ProtocolTest::access_log_never_shows_secrets() {
    const std::string marker = "/launcher/v1/catalog";
    {
        // The block closes the connection before the log is read. Its three requests put a secret
        // in the query, in the header, or in both, and end differently: 200, 401 for a token the
        // server does not know, and 200 for the logout.
        Connection connection(server_->port(), server_->ca_file().toStdString());
        connection.write(tls_client::get(marker + "?token=" + token_,
                                         "Authorization: Bearer " + token_ + "\r\n"));
        QVERIFY(connection.read());
        connection.write(tls_client::get("/launcher/v1/download/tolvane-1.0.0?t=" + token_,
                                         "Authorization: Bearer " + std::string(43, 'Q') + "\r\n"));
        QVERIFY(connection.read());
        connection.write("POST /launcher/v1/auth/logout HTTP/1.1\r\nHost: localhost\r\n"
                         "Authorization: Bearer " +
                         token_ + "\r\nContent-Length: 0\r\n\r\n");
        const auto logout = connection.read();
        QVERIFY(logout);
        QCOMPARE(logout->result_int(), 200u);
    }
    QByteArray log;
    // Waits up to about 1 s for the line of the last request; the lines of the two before it are
    // checked afterwards.
    for (int i = 0; i < 50 && !log.contains("POST /launcher/v1/auth/logout 200"); ++i) {
        QTest::qWait(20);
        log = server_->log();
    }
    // The status follows the path directly, so the query has been dropped and not just masked. In
    // the logout line, the 0 after the status is the number of body bytes sent.
    QVERIFY2(log.contains("GET /launcher/v1/catalog 200"), log.constData());
    QVERIFY2(log.contains("GET /launcher/v1/download/tolvane-1.0.0 401"), log.constData());
    QVERIFY2(log.contains("POST /launcher/v1/auth/logout 200 0"), log.constData());
    QVERIFY(!log.contains(QByteArray::fromStdString(token_)));
    QVERIFY(!log.contains("token="));
}

void ProtocolTest::connection_cap() {
    ServerProcess capped(QJsonObject{{"max_connections", 2}});
    capped.start();
    const std::string ca = capped.ca_file().toStdString();
    // Held by pointer so that it can be closed in the middle of the test while the second
    // connection stays open.
    auto first = std::make_unique<Connection>(capped.port(), ca);
    Connection second(capped.port(), ca);
    QVERIFY(!first->error && !second.error);
    Connection third(capped.port(), ca);
    QVERIFY(third.error); // closed before the handshake could finish

    // Once one connection is gone, a new one is served again.
    first.reset();
    bool served = false;
    // The server learns of the closed connection in its own time, so one attempt could come too
    // early. Up to 50 are made, 50 ms apart, and a refused one is gone before the next begins, as
    // it lives inside the loop.
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        Connection next(capped.port(), ca);
        if (!next.error && !next.write(tls_client::get("/launcher/v1/catalog"))) {
            const auto response = next.read();
            served = response && response->result_int() == 200;
        }
        if (!served)
            QTest::qWait(50);
    }
    QVERIFY(served);
    QCOMPARE(capped.stop(), 0);
}

void ProtocolTest::per_address_cap_and_refusal_log() {
    ServerProcess capped(QJsonObject{{"max_connections_per_address", 2}});
    capped.start();
    const std::string ca = capped.ca_file().toStdString();
    Connection first(capped.port(), ca);
    Connection second(capped.port(), ca);
    QVERIFY(!first.error && !second.error);
    // One address is at its cap; another one is still served.
    Connection refused(capped.port(), ca);
    QVERIFY(refused.error);
    Connection other(capped.port(), ca, true, "127.0.0.2");
    QVERIFY2(!other.error, other.error.message().c_str());
    QVERIFY(!other.write(tls_client::get("/launcher/v1/catalog")));
    const auto response = other.read();
    QVERIFY(response);
    QCOMPARE(response->result_int(), 200u);

    // A burst of refusals is logged as one line and a count, not a line each.
    for (int i = 0; i < 5; ++i) {
        Connection again(capped.port(), ca);
        QVERIFY(again.error);
    }
    // Just over a second of quiet, so that the next refusal is written as a new line that also
    // gives the number held back since the last one.
    QTest::qWait(1100);
    {
        Connection last(capped.port(), ca);
        QVERIFY(last.error);
    }
    QVERIFY(log_shows(capped, "more like it"));
    int lines = 0;
    int counted = 0;
    static const QRegularExpression more(QStringLiteral("\\(and ([0-9]+) more like it"));
    for (const QByteArray& entry : capped.log().split('\n')) {
        if (!entry.contains("over the per-address cap of 2"))
            continue;
        ++lines;
        // A line stands for its own refusal plus the number it gives for those held back. With one
        // line for the first refusal, five held back and a last line saying "and 5 more like it",
        // this makes 1 + 1 + 5 = 7.
        ++counted;
        const auto match = more.match(QString::fromUtf8(entry));
        if (match.hasMatch())
            counted += match.captured(1).toInt();
    }
    // At least two lines, one before the pause and one after it; fewer than 7, or nothing was held
    // back. The exact number depends on timing, while the sum below does not: 1 refusal, then 5,
    // then 1.
    QVERIFY2(lines >= 2 && lines < 7, capped.log().constData());
    QCOMPARE(counted, 7);
    QCOMPARE(capped.stop(), 0);
}

void ProtocolTest::sighup_reloads_the_certificate() {
    ServerProcess server;
    server.start();
    // dev-cert writes the new authority over the old one's file: keep a copy of the old.
    const std::string old_ca = server.path("old-ca.pem").toStdString();
    QVERIFY(QFile::copy(server.ca_file(), QString::fromStdString(old_ca)));
    QVERIFY(!Connection(server.port(), old_ca).error);

    // Run on the data folder of the live server. The files change at once, but the server is told
    // to read them by the signal further down. The command prints the path of the new authority's
    // file.
    const ServerProcess::Outcome made = server.command("dev-cert");
    QCOMPARE(made.code, 0);
    const std::string new_ca = QString::fromUtf8(made.out).trimmed().toStdString();
    send_hangup(server.process());
    QVERIFY2(log_shows(server, "reloaded the TLS certificate"), server.log().constData());
    // Must fail: the old authority did not sign the certificate now in use. Without this check, a
    // server that logged the reload but went on with the old certificate would be caught only by
    // the next connection.
    Connection stale(server.port(), old_ca);
    QVERIFY(stale.error);
    Connection renewed(server.port(), new_ca);
    QVERIFY2(!renewed.error, renewed.error.message().c_str());

    // A broken certificate file is not taken: the one in use stays.
    fixtures::write_file(server.data() + "/tls/server.pem", "not a certificate\n");
    send_hangup(server.process());
    QVERIFY2(log_shows(server, "kept the certificate in use"), server.log().constData());
    QVERIFY(server.running());
    // A new handshake against the new authority shows which certificate is still in use; the
    // request after it shows that the server also answers.
    Connection still(server.port(), new_ca);
    QVERIFY(!still.error);
    QVERIFY(!still.write(tls_client::get("/launcher/v1/catalog")));
    QVERIFY(still.read());
    QCOMPARE(server.stop(), 0);
}

void ProtocolTest::a_closed_log_pipe_does_not_end_the_server() {
    // The log goes into a named pipe that the test opens and then closes.
    ServerProcess server;
    const QString fifo = server.path("log.fifo");
    QCOMPARE(QProcess::execute(QStringLiteral("mkfifo"), {fifo}), 0);
    QProcess& process = server.process();
    // The shell is there to send the server's standard error into the pipe; $0, $1 and $2 are the
    // program, the data folder and the pipe. With exec the server takes the shell's place and
    // process id, so signals and the exit code belong to the server and not to a shell around it.
    process.setProgram(QStringLiteral("sh"));
    process.setArguments({QStringLiteral("-c"), QStringLiteral("exec \"$0\" serve \"$1\" 2>\"$2\""),
                          QStringLiteral(VELK_SERVER_PATH), server.data(), fifo});
    process.start();
    QVERIFY(process.waitForStarted(10000));
    QFile log(fifo);
    // Opening a named pipe blocks until the other end is opened too. The process must therefore be
    // started before this line, or the test would wait here for good.
    QVERIFY(log.open(QIODevice::ReadOnly)); // until the server has opened it too
    QByteArray out;
    // The line break is part of the pattern, so a port number of which just the first digits have
    // arrived is not taken for the whole.
    static const QRegularExpression line(QStringLiteral(":([0-9]+)/launcher\\n"));
    QRegularExpressionMatch match;
    for (int i = 0; i < 100 && !match.hasMatch(); ++i) {
        process.waitForReadyRead(200);
        out += process.readAllStandardOutput();
        match = line.match(QString::fromUtf8(out));
    }
    QVERIFY2(match.hasMatch(), out.constData());
    const auto port = match.captured(1).toUShort();
    // Nobody reads the log any more: writing it must not end the server.
    log.close();
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process.
    // Repeated requests on new connections show that the server goes on serving, and not merely
    // that one answer got out before a failed write.
    for (int i = 0; i < 3; ++i) {
        Connection connection(port, server.ca_file().toStdString());
        QVERIFY(!connection.write(tls_client::get("/launcher/v1/catalog")));
        const auto response = connection.read();
        QVERIFY(response);
        QCOMPARE(response->result_int(), 200u);
    }
    QVERIFY(process.state() == QProcess::Running);
    QCOMPARE(server.stop(), 0);
}

void ProtocolTest::sigterm_lets_a_download_in_flight_finish() {
    ServerProcess server;
    const QByteArray big = start_with_big_launcher(server, 48 * 1024 * 1024);
    const std::string ca = server.ca_file().toStdString();

    // Has had one answer and is kept alive without a request in progress, which is the kind of
    // connection a stop may close at once.
    Connection idle(server.port(), ca);
    QVERIFY(!idle.write(tls_client::get("/launcher/v1/catalog")));
    QVERIFY(idle.read());

    Connection download(server.port(), ca);
    QVERIFY(!download.write(tls_client::get("/launcher/v1/launcher-files/1.0.14")));
    const auto head = download.read_header();
    QVERIFY(head);
    QCOMPARE(head->result_int(), 200u);
    QCOMPARE(std::string((*head)[tls_client::http::field::content_length]),
             std::to_string(big.size()));
    std::vector<char> chunk(256 * 1024);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 received = 0;
    // One piece of the body is read before the signal, so the download is certainly under way. It
    // has to go into the hash as well, or the digest at the end could not match.
    std::size_t n = download.read_some(chunk.data(), chunk.size());
    hash.addData(QByteArrayView(chunk.data(), static_cast<qsizetype>(n)));
    received += static_cast<qint64>(n);

    // The argument chooses the signal: false sends SIGTERM, as the log line awaited below shows.
    server.send_signal(false);
    // The idle connection goes at once; no new connection is taken.
    QVERIFY(idle.closes_within(5s));
    QByteArray log;
    for (int i = 0; i < 100 && !log.contains("stopping on SIGTERM"); ++i) {
        QTest::qWait(20);
        log = server.log();
    }
    QVERIFY(log.contains("stopping on SIGTERM"));
    Connection late(server.port(), ca);
    QVERIFY(late.error);

    while (received < big.size()) {
        n = download.read_some(chunk.data(), chunk.size());
        // Nothing read means the stream has ended or failed. Leaving the loop lets the length
        // check below report it, where going on would loop for ever.
        if (n == 0)
            break;
        hash.addData(QByteArrayView(chunk.data(), static_cast<qsizetype>(n)));
        received += static_cast<qint64>(n);
    }
    QCOMPARE(received, big.size());
    QCOMPARE(hash.result(), QCryptographicHash::hash(big, QCryptographicHash::Sha256));
    // The server has to end by itself once the download is through; no second signal is sent.
    // NormalExit rules out that the signal killed it, which an exit code alone would not show.
    QVERIFY(server.process().waitForFinished(10000));
    QCOMPARE(server.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.process().exitCode(), 0);
    log = server.log();
    QVERIFY2(log.contains("GET /launcher/v1/launcher-files/1.0.14 200 " +
                          QByteArray::number(big.size())),
             log.constData());
    QVERIFY(!log.contains("aborted"));
    QVERIFY(log.trimmed().endsWith("velk-server: stopped"));
}

// The body of 32 MiB is far more than the socket buffers take, so the server cannot finish by
// handing the rest to the system. A stop that has to cut a client off still counts as clean, with
// exit code 0.
void ProtocolTest::stalled_client_is_cut_after_the_grace_time() {
    ServerProcess server(QJsonObject{{"shutdown_grace", 1}});
    start_with_big_launcher(server, 32 * 1024 * 1024);
    Connection stalled(server.port(), server.ca_file().toStdString());
    QVERIFY(!stalled.write(tls_client::get("/launcher/v1/launcher-files/1.0.14")));
    QVERIFY(stalled.read_header());
    // The client reads nothing more; the server's writes block until the grace time is over.
    QElapsedTimer timer;
    timer.start();
    // The wait of 15 s is longer than the 10 s allowed below, so a stop that is merely too slow is
    // reported by the timer check.
    QCOMPARE(server.stop(false, 15000), 0);
    QVERIFY(timer.elapsed() < 10000);
    QVERIFY(server.log().contains("grace time over"));
}

void ProtocolTest::a_download_that_stops_being_read_is_cut() {
    // A client that takes the head and then nothing: once the server's writes have been
    // blocked for the write time-out, the connection goes, and the log says the answer was
    // cut short. A client that keeps reading is never cut, however long the download.
    ServerProcess server(QJsonObject{{"write_timeout", 1}});
    const QByteArray big = start_with_big_launcher(server, 32 * 1024 * 1024);
    const std::string ca = server.ca_file().toStdString();

    Connection stalled(server.port(), ca);
    QVERIFY(!stalled.write(tls_client::get("/launcher/v1/launcher-files/1.0.14")));
    QVERIFY(stalled.read_header());
    QElapsedTimer timer;
    timer.start();
    QVERIFY2(log_shows(server, " aborted"), server.log().constData());
    QVERIFY(timer.elapsed() < 4000);

    // Pauses of 100 ms for the first 1.5 s: longer than the time-out in all, never one stall
    // as long as it.
    Connection reader(server.port(), ca);
    QVERIFY(!reader.write(tls_client::get("/launcher/v1/launcher-files/1.0.14")));
    QVERIFY(reader.read_header());
    std::vector<char> chunk(256 * 1024);
    qint64 received = 0;
    qint64 next_pause = 0;
    // Started anew, so that the pauses and the final check measure this download and not the
    // stalled one.
    timer.restart();
    while (received < big.size()) {
        const std::size_t n = reader.read_some(chunk.data(), chunk.size());
        if (n == 0)
            break;
        received += static_cast<qint64>(n);
        // A single read may bring far less than the buffer holds, so pauses are spaced by bytes
        // received: one per 256 KiB at most. Some 15 pauses fill the 1.5 s and use up about 4 of
        // the 32 MiB, so plenty is left to send after the time-out of 1 s has passed.
        if (received >= next_pause && timer.elapsed() < 1500) {
            QTest::qWait(100);
            next_pause = received + 256 * 1024;
        }
    }
    QCOMPARE(received, big.size());
    // Proves that the download really lasted longer than the write time-out; a quicker one would
    // pass the length check without testing anything.
    QVERIFY(timer.elapsed() >= 1500);
}

void ProtocolTest::sigint_stops_an_idle_server() {
    ServerProcess server;
    server.start();
    QCOMPARE(server.stop(true), 0);
    QVERIFY(server.log().contains("stopping on SIGINT"));
}

// The access log is written in rounds; lines of requests answered just before a stop are
// still in memory when it comes, and must reach the stream all the same, in order.
void ProtocolTest::a_clean_stop_writes_every_log_line() {
    ServerProcess server;
    server.start();
    constexpr int requests = 40;
    {
        Connection connection(server.port(), server.ca_file().toStdString());
        QVERIFY2(!connection.error, connection.error.message().c_str());
        for (int i = 0; i < requests; ++i) {
            QVERIFY(
                !connection.write(tls_client::get("/launcher/v1/catalog?n=" + std::to_string(i))));
            const auto answer = connection.read();
            QVERIFY(answer);
            QCOMPARE(answer->result_int(), 200u);
        }
        // An unknown path, so its 404 line occurs once and marks the end of the sequence. The stop
        // follows directly, to catch lines that have not been written yet.
        QVERIFY(!connection.write(tls_client::get("/launcher/v1/last")));
        QVERIFY(connection.read());
    }
    QCOMPARE(server.stop(), 0);
    const QByteArray log = server.log();
    // An exact count, so a line written twice fails as well as a lost one. The queries differ, but
    // the log leaves them out and the 40 lines share the same text.
    QCOMPARE(log.count("GET /launcher/v1/catalog 200"), qsizetype(requests));
    const qsizetype last = log.indexOf("GET /launcher/v1/last 404");
    // A missing line gives -1 and fails this comparison too, as the count above has already made
    // sure that the catalog lines exist.
    QVERIFY2(last > log.lastIndexOf("GET /launcher/v1/catalog 200"), log.constData());
    QVERIFY(log.indexOf("stopping on SIGTERM") > last);
    QVERIFY(log.trimmed().endsWith("velk-server: stopped"));
}

void ProtocolTest::expired_records_are_purged_at_start() {
    ServerProcess server;
    ServerProcess::expect(server.command("add-user", {"old"}));
    {
        // The records are written straight into the server's database, which gives them expiry
        // times in the past. The block destroys this storage object before the server opens the
        // same file.
        tolvane::server::SqliteStorage storage(server.data().toStdString() + "/velk.db");
        const auto user = storage.find_user("old");
        const std::int64_t now = tolvane::server::unix_now();
        // Created 100 s ago and expired 1 s ago. The claim in the next line has the same times,
        // and the log gives one sum for both kinds: 1 token + 1 claim = 2.
        storage.add_token(user->id, tolvane::server::secret_hash("a"), now - 100, now - 1);
        storage.add_claim(tolvane::server::secret_hash("b"), {}, "discord", now - 100, now - 1);
    }
    server.start();
    QByteArray log;
    for (int i = 0; i < 100 && !log.contains("removed 2 expired sign-in records"); ++i) {
        QTest::qWait(20);
        log = server.log();
    }
    QVERIFY2(log.contains("removed 2 expired sign-in records"), log.constData());
    QCOMPARE(server.stop(), 0);
}

void ProtocolTest::cleanupTestCase() {
    // After everything above, the shared server still stops cleanly (and, under the
    // sanitizers, without a report).
    QCOMPARE(server_->stop(), 0);
}

// Runs the tests with an event loop but without a window system. The generated moc file follows at
// the end because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(ProtocolTest)
#include "tst_protocol.moc"
