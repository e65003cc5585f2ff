#ifndef EXCHANGECHECK_H
#define EXCHANGECHECK_H

// One bootloader wait of the window (waitForAck, queryBlockSize, readExact or
// identifyDevice) run on a pseudo-terminal that carries arbitrary device
// replies, checked against a model of the wait. Shared by the fuzz target and
// by the test that replays the corpus and every input the fuzzer failed on.
//
// Input: byte 0 chooses the wait (bits 0-1) and, for readExact, its attempts
// (bits 2-7, 0 to 2); byte 1 its parameter (attempts 0 to 3 for waitForAck,
// 0 to 2 for queryBlockSize, the count 1 to 64 for readExact). The rest is the
// device's reply in pieces, each a length byte and that many bytes. The first
// piece is on the line before the wait begins; each later piece arrives while
// the wait lets events be processed, one piece per processing, so that the
// pieces land between the wait's reads exactly as the model assumes.

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTextBrowser>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "comport.h"
#include "mainwindow.h"
#include "winserial.h"

namespace exchangecheck {

enum Wait { WaitForAck, QueryBlockSize, ReadExact, IdentifyDevice };

// Bounds that keep one input cheap: the pty's input queue holds 4095 bytes.
constexpr size_t kMaxReplyBytes = 2048;
constexpr size_t kMaxPieces = 64;
// Generous: with every byte on the line before it is read, a wait takes
// milliseconds; only a wait that loops for ever would come near this.
constexpr qint64 kWaitLimitMs = 5000;
constexpr int kUnset = -7777;
constexpr unsigned char kUntouched = 0xA5;

struct Plan {
    Wait wait = WaitForAck;
    int attempts = 0;
    int count = 0; // readExact only
    std::vector<std::vector<uint8_t>> pieces;
};

inline Plan planOf(const uint8_t *data, size_t size)
{
    Plan plan;
    const uint8_t b0 = size > 0 ? data[0] : 0;
    const uint8_t b1 = size > 1 ? data[1] : 0;
    plan.wait = static_cast<Wait>(b0 & 3);
    switch (plan.wait) {
    case WaitForAck: plan.attempts = b1 % 4; break;
    case QueryBlockSize: plan.attempts = b1 % 3; break;
    case ReadExact:
        plan.count = 1 + b1 % 64;
        plan.attempts = (b0 >> 2) % 3;
        break;
    case IdentifyDevice: break;
    }
    size_t pos = 2;
    size_t total = 0;
    while (pos < size && plan.pieces.size() < kMaxPieces) {
        size_t n = data[pos++];
        n = std::min({n, size - pos, kMaxReplyBytes - total});
        plan.pieces.emplace_back(data + pos, data + pos + n);
        pos += n;
        total += n;
    }
    if (plan.pieces.empty())
        plan.pieces.emplace_back();
    return plan;
}

struct Outcome {
    int result = kUnset;
    int value = kUnset;             // the model code or the block size
    std::vector<uint8_t> buffer;    // readExact's buffer after the wait
    int errorLines = 0;
    int deliveries = 0;             // pieces that reached the line
    std::string written;            // bytes the wait sent to the device
};

// The waits as their rules say, on a queue of the bytes that have arrived.
inline Outcome model(const Plan &plan)
{
    Outcome out;
    std::deque<uint8_t> line;
    size_t next = 0;
    auto deliver = [&] {
        if (next < plan.pieces.size()) {
            line.insert(line.end(), plan.pieces[next].begin(), plan.pieces[next].end());
            ++next;
            ++out.deliveries;
        }
    };
    auto read = [&](size_t n) {
        std::vector<uint8_t> got;
        while (got.size() < n && !line.empty()) {
            got.push_back(line.front());
            line.pop_front();
        }
        return got;
    };
    deliver();

    switch (plan.wait) {
    case WaitForAck: {
        out.result = -1;
        if (plan.attempts <= 0)
            break;
        int empty = 0;
        for (;;) {
            deliver();
            const std::vector<uint8_t> got = read(1);
            if (!got.empty()) {
                // Any other byte is dropped and costs no attempt.
                if (got[0] == 0x0D) {
                    out.result = 0;
                    break;
                }
                continue;
            }
            if (++empty >= plan.attempts)
                break;
        }
        break;
    }
    case QueryBlockSize: {
        out.written = "b";
        out.result = -1;
        for (int reads = 0; reads < plan.attempts * 10; ++reads) {
            deliver();
            const std::vector<uint8_t> got = read(16);
            if (got.size() == 2) {
                out.value = got[0] * 256 + got[1];
                out.result = 0;
                break;
            }
            if (!got.empty())
                ++out.errorLines;
        }
        break;
    }
    case ReadExact: {
        out.buffer.assign(static_cast<size_t>(plan.count), kUntouched);
        out.result = -1;
        int empty = 0;
        size_t received = 0;
        for (;;) {
            if (empty >= plan.attempts)
                break;
            const std::vector<uint8_t> got = read(static_cast<size_t>(plan.count) - received);
            if (!got.empty()) {
                std::copy(got.begin(), got.end(), out.buffer.begin() + static_cast<long>(received));
                received += got.size();
                if (received >= static_cast<size_t>(plan.count)) {
                    out.result = 0;
                    break;
                }
                continue;
            }
            if (received == 0) {
                ++empty;
                continue;
            }
            ++out.errorLines;
            break;
        }
        break;
    }
    case IdentifyDevice: {
        out.written = "S";
        out.result = -1;
        static const struct {
            const char *reply;
            int code;
        } replies[] = {{"TQB77-KX41-209\r", 1}, {"TQB77-LM90dR-v2\r", 3}, {"TQB77-LM90dR\r", 2}};
        for (int tries = 0; tries < 2 && out.result != 0; ++tries) {
            deliver();
            const std::vector<uint8_t> got = read(30);
            if (!got.empty()) {
                if (got.back() == 0x0D) {
                    const std::string text(reinterpret_cast<const char *>(got.data()),
                                           strnlen(reinterpret_cast<const char *>(got.data()), got.size()));
                    for (const auto &r : replies) {
                        if (text == r.reply) {
                            out.value = r.code;
                            out.result = 0;
                            break;
                        }
                    }
                    if (out.result == 0)
                        break;
                }
                ++out.errorLines;
            }
            line.clear(); // the drain
        }
        break;
    }
    }
    return out;
}

// Waits until the terminal's input queue holds expected bytes.
inline bool waitQueued(int fd, int expected)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) != 0)
            return false;
        if (queued == expected)
            return true;
        if (queued > expected || timer.elapsed() > 2000)
            return false;
        usleep(queued == 0 ? 10 : 50);
    }
}

// Puts the next piece on the line each time the wait processes events.
class Feeder : public QObject
{
public:
    static QEvent::Type feedType()
    {
        static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

    Feeder(int master, int slave, const Plan &plan) : master(master), slave(slave), plan(plan) {}

    bool deliver()
    {
        if (next >= plan.pieces.size())
            return true;
        const std::vector<uint8_t> &piece = plan.pieces[next++];
        ++deliveries;
        int before = 0;
        if (ioctl(slave, FIONREAD, &before) != 0)
            return false;
        size_t done = 0;
        while (done < piece.size()) {
            const ssize_t w = write(master, piece.data() + done, piece.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += static_cast<size_t>(w);
        }
        return waitQueued(slave, before + static_cast<int>(piece.size()));
    }

    bool event(QEvent *e) override
    {
        if (e->type() != feedType())
            return QObject::event(e);
        if (!deliver())
            failed = true;
        if (next < plan.pieces.size())
            QCoreApplication::postEvent(this, new QEvent(feedType()));
        return true;
    }

    int deliveries = 0;
    bool failed = false;

private:
    int master;
    int slave;
    const Plan &plan;
    size_t next = 0;
};

inline int errorLinesOf(QTextBrowser *log)
{
    int lines = 0;
    for (const QString &line : log->toPlainText().split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("ERROR:")))
            ++lines;
    }
    return lines;
}

inline std::string describe(const Outcome &o)
{
    std::string text = "result " + std::to_string(o.result) + ", value " + std::to_string(o.value)
        + ", error lines " + std::to_string(o.errorLines) + ", pieces delivered "
        + std::to_string(o.deliveries) + ", sent";
    for (unsigned char c : o.written)
        text += " " + std::to_string(c);
    text += ", buffer";
    for (unsigned char c : o.buffer)
        text += " " + std::to_string(c);
    return text;
}

// Runs the input's wait on window with a port linked as COM1 in comDir (the
// folder that QUORVEL_COM_DIR names). Empty when every check holds.
inline std::string check(MainWindow *window, QTextBrowser *log, const std::string &comDir,
                         const uint8_t *data, size_t size)
{
    const Plan plan = planOf(data, size);
    const Outcome expected = model(plan);

    int master = -1;
    int slave = -1;
    struct termios raw;
    std::memset(&raw, 0, sizeof raw);
    cfmakeraw(&raw);
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0)
        return "harness: openpty failed";
    const std::string link = comDir + "/COM1";
    unlink(link.c_str());
    if (symlink(ptsname(master), link.c_str()) != 0) {
        close(master);
        close(slave);
        return "harness: cannot link " + link;
    }

    std::string failure;
    COMMCONFIG config;
    COMMTIMEOUTS timeouts;
    std::memset(&config, 0, sizeof config);
    std::memset(&timeouts, 0, sizeof timeouts);
    const HANDLE handle = openComPort(QStringLiteral("COM1"), &config, &timeouts);
    if (handle == INVALID_HANDLE_VALUE) {
        failure = "harness: COM1 does not open";
    } else {
        // Every byte of a read is on the line before the read starts, so a
        // read that returns at once reads what the port's own time-outs
        // would have read, without waiting 10 ms for each byte not there.
        COMMTIMEOUTS atOnce = timeouts;
        atOnce.ReadIntervalTimeout = MAXDWORD;
        atOnce.ReadTotalTimeoutMultiplier = 0;
        atOnce.ReadTotalTimeoutConstant = 0;
        SetCommTimeouts(handle, &atOnce);

        Feeder feeder(master, slave, plan);
        log->clear();
        Outcome actual;
        actual.buffer.clear();
        unsigned char *buffer = nullptr;
        if (!feeder.deliver()) {
            failure = "harness: the first piece did not reach the line";
        } else {
            QCoreApplication::postEvent(&feeder, new QEvent(Feeder::feedType()));
            QElapsedTimer timer;
            timer.start();
            switch (plan.wait) {
            case WaitForAck:
                actual.result = window->waitForAck(handle, plan.attempts);
                break;
            case QueryBlockSize:
                actual.value = kUnset;
                actual.result = window->queryBlockSize(handle, &actual.value, plan.attempts);
                break;
            case ReadExact:
                // Exactly count bytes, so that a store past them is a heap overflow.
                buffer = new unsigned char[static_cast<size_t>(plan.count)];
                std::memset(buffer, kUntouched, static_cast<size_t>(plan.count));
                actual.result = window->readExact(handle, buffer, plan.count, plan.attempts);
                actual.buffer.assign(buffer, buffer + plan.count);
                delete[] buffer;
                break;
            case IdentifyDevice:
                actual.value = kUnset;
                actual.result = window->identifyDevice(handle, &actual.value);
                break;
            }
            const qint64 took = timer.elapsed();
            QCoreApplication::removePostedEvents(&feeder, Feeder::feedType());
            actual.deliveries = feeder.deliveries;
            actual.errorLines = errorLinesOf(log);

            // What the wait sent: it has left the port before the wait ends.
            const size_t wanted = expected.written.size();
            fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
            QElapsedTimer sendTimer;
            sendTimer.start();
            for (;;) {
                char c;
                const ssize_t r = read(master, &c, 1);
                if (r == 1) {
                    actual.written.push_back(c);
                    continue;
                }
                if (actual.written.size() >= wanted || sendTimer.elapsed() > 1000)
                    break;
                struct pollfd p = {master, POLLIN, 0};
                poll(&p, 1, 10);
            }

            if (feeder.failed)
                failure = "harness: a piece did not reach the line";
            else if (took > kWaitLimitMs)
                failure = "the wait took " + std::to_string(took) + " ms";
            else if (actual.result != 0 && actual.result != -1)
                failure = "result " + std::to_string(actual.result) + " is neither 0 nor -1";
            else if (actual.result != expected.result || actual.value != expected.value
                     || actual.buffer != expected.buffer || actual.errorLines != expected.errorLines
                     || actual.deliveries != expected.deliveries || actual.written != expected.written)
                failure = "got " + describe(actual) + "; expected " + describe(expected);
        }
        CloseHandle(handle);
    }
    unlink(link.c_str());
    close(slave);
    close(master);
    return failure;
}

} // namespace exchangecheck

#endif // EXCHANGECHECK_H
