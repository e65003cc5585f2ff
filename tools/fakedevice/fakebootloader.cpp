#include "fakebootloader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Command bytes of the bootloader.
constexpr unsigned char kIdentify = 'S';
constexpr unsigned char kQueryBlockSize = 'b';
constexpr unsigned char kSetAddress = 'A';
constexpr unsigned char kBlockWrite = 'B';
constexpr unsigned char kBlockRead = 'g';
constexpr unsigned char kLeave = 'E';
// Second byte of a block command: which memory, or the EEPROM erase.
constexpr unsigned char kFlashMemory = 'F';
constexpr unsigned char kEepromMemory = 'E';
constexpr unsigned char kEraseEeprom = 'e';

constexpr unsigned char kAcknowledge = '\r';
constexpr unsigned char kErasedByte = 0xFF;
constexpr int kBitsPerByte = 8;
constexpr unsigned kByteMask = 0xFF;

// How long the device thread waits before it looks at its flags again, even
// when nothing happens (a safety net, the wake pipe normally ends waits).
constexpr auto kIdlePoll = 50ms;
// Threads other than the device thread cannot watch the wake pipe (the
// device thread drains it), so they wait in slices and look at the flag.
constexpr auto kForeignSlice = 10ms;
// Back-off when the master reports a hang-up or an error with nothing to
// read, so that such a state cannot spin the thread.
constexpr auto kTroubleBackOff = 10ms;
// Back-off when poll said writable but the write still would block.
constexpr auto kWritableBackOff = 1ms;
// A reply the program does not take within this time is dropped, as bytes
// sent on a line nobody listens to are lost.
constexpr auto kWriteStallLimit = 2s;
// A paced line that fell this far behind its schedule (its writes were
// held) starts a new schedule rather than catching up in a burst.
constexpr auto kScheduleSlack = 10ms;
// Flood bytes written per call when the line is not paced.
constexpr size_t kFloodChunk = 256;
constexpr size_t kSlavePathMax = 128;

// Set on the device thread, so that waits know they may drain the wake pipe.
thread_local const FakeBootloader *tDevice = nullptr;

struct timespec toTimespec(Clock::duration left)
{
    if (left < Clock::duration::zero())
        left = Clock::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

void closeDescriptor(int &fd)
{
    if (fd >= 0)
        ::close(fd); // never retried: on Linux the descriptor is gone even on EINTR
    fd = -1;
}

bool isOurLink(const std::string &link, const std::string &target)
{
    if (link.empty() || target.empty())
        return false;
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n < 0)
        return false;
    return std::string(buffer, static_cast<size_t>(n)) == target;
}

} // namespace

FakeBootloader::FakeBootloader()
    : flash_(kFlashSize, kErasedByte)
    , eeprom_(kEepromSize, kErasedByte)
{
}

FakeBootloader::~FakeBootloader()
{
    stop();
}

bool FakeBootloader::start(const std::string &dir, int portNumber)
{
    // A device that is started again powers up afresh.
    stop();

    std::lock_guard<std::mutex> control(controlLock_);
    if (portNumber < 1 || dir.empty())
        return false;
    const std::string link = dir + "/COM" + std::to_string(portNumber);

    int master;
    do {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    } while (master < 0 && errno == EINTR);
    if (master < 0)
        return false;

    int slave = -1;
    int wake[2] = {-1, -1};
    char slaveName[kSlavePathMax];
    auto fail = [&]() {
        const int saved = errno;
        closeDescriptor(wake[0]);
        closeDescriptor(wake[1]);
        closeDescriptor(slave);
        closeDescriptor(master);
        errno = saved;
        return false;
    };

    if (::grantpt(master) != 0 || ::unlockpt(master) != 0
        || ::ptsname_r(master, slaveName, sizeof slaveName) != 0)
        return fail();

    do {
        slave = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    } while (slave < 0 && errno == EINTR);
    if (slave < 0)
        return fail();

    // Raw, so that nothing is echoed or translated before the program sets
    // up the line itself.
    struct termios tio;
    if (::tcgetattr(slave, &tio) != 0)
        return fail();
    ::cfmakeraw(&tio);
    if (::tcsetattr(slave, TCSANOW, &tio) != 0)
        return fail();

    const int flags = ::fcntl(master, F_GETFL);
    if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail();
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail();

    // A link left by an earlier run is replaced; anything else is not ours.
    struct stat st;
    if (::lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            errno = EEXIST;
            return fail();
        }
        if (::unlink(link.c_str()) != 0 && errno != ENOENT)
            return fail();
    }
    if (::symlink(slaveName, link.c_str()) != 0)
        return fail();

    master_ = master;
    slave_ = slave;
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    link_ = link;
    slavePath_ = slaveName;

    address_ = 0;
    blocksSinceAddress_ = 0;
    rxFreeAt_ = Clock::time_point();
    floodScheduled_ = false;
    {
        std::lock_guard<std::mutex> guard(writeLock_);
        txFreeAt_ = Clock::time_point();
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        applicationStarted_ = false;
    }

    running_ = true;
    try {
        thread_ = std::thread(&FakeBootloader::run, this);
    } catch (...) {
        running_ = false;
        ::unlink(link.c_str());
        master_ = slave_ = wakeRead_ = wakeWrite_ = -1;
        link_.clear();
        slavePath_.clear();
        return fail();
    }
    return true;
}

void FakeBootloader::stop()
{
    std::lock_guard<std::mutex> control(controlLock_);
    stopThread();
    flooding_ = false;
    cleanUp();
}

void FakeBootloader::hangUp()
{
    std::lock_guard<std::mutex> control(controlLock_);
    stopThread();
    closeMaster();
}

// Called with controlLock_ held.
void FakeBootloader::stopThread()
{
    running_ = false;
    if (wakeWrite_ >= 0) {
        const unsigned char poke = 0;
        while (::write(wakeWrite_, &poke, 1) < 0 && errno == EINTR) {
        }
    }
    if (thread_.joinable())
        thread_.join();
}

void FakeBootloader::closeMaster()
{
    std::lock_guard<std::mutex> guard(writeLock_);
    closeDescriptor(master_);
}

// Called with controlLock_ held and the thread stopped.
void FakeBootloader::cleanUp()
{
    closeMaster();
    // The slave was kept open until now; the pseudo-terminal's number stays
    // taken meanwhile, so a hung-up link can never lead to a stranger's line.
    if (slave_ >= 0 && isOurLink(link_, slavePath_))
        ::unlink(link_.c_str());
    closeDescriptor(slave_);
    closeDescriptor(wakeRead_);
    closeDescriptor(wakeWrite_);
}

void FakeBootloader::poke()
{
    std::lock_guard<std::mutex> control(controlLock_);
    if (wakeWrite_ < 0)
        return;
    const unsigned char poke = 0;
    // A full pipe already holds a wake-up, so EAGAIN is fine.
    while (::write(wakeWrite_, &poke, 1) < 0 && errno == EINTR) {
    }
}

void FakeBootloader::drainWake()
{
    unsigned char buffer[64];
    for (;;) {
        const ssize_t n = ::read(wakeRead_, buffer, sizeof buffer);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        return;
    }
}

bool FakeBootloader::onDeviceThread() const
{
    return tDevice == this;
}

void FakeBootloader::setSettings(const Settings &settings)
{
    std::lock_guard<std::mutex> guard(lock_);
    settings_ = settings;
}

FakeBootloader::Settings FakeBootloader::settings() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return settings_;
}

int FakeBootloader::currentBytePauseUs() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return std::max(0, settings_.bytePauseUs);
}

void FakeBootloader::startFlood(unsigned char byte)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        floodByte_ = byte;
    }
    flooding_ = true;
    poke();
}

void FakeBootloader::stopFlood()
{
    flooding_ = false;
    poke();
    // Flood bytes are written under the write lock after a look at the flag:
    // once we held the lock, no further flood byte goes out.
    std::lock_guard<std::mutex> guard(writeLock_);
}

void FakeBootloader::send(const std::string &bytes)
{
    writeAll(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

std::vector<unsigned char> FakeBootloader::received() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

void FakeBootloader::clearReceived()
{
    std::lock_guard<std::mutex> guard(lock_);
    received_.clear();
}

std::vector<unsigned char> FakeBootloader::flash() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return flash_;
}

std::vector<unsigned char> FakeBootloader::eeprom() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return eeprom_;
}

void FakeBootloader::setFlash(const std::vector<unsigned char> &bytes)
{
    // The memory keeps its size: missing bytes read as erased.
    std::lock_guard<std::mutex> guard(lock_);
    std::fill(flash_.begin(), flash_.end(), kErasedByte);
    std::copy_n(bytes.begin(), std::min(bytes.size(), flash_.size()), flash_.begin());
}

void FakeBootloader::setEeprom(const std::vector<unsigned char> &bytes)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::fill(eeprom_.begin(), eeprom_.end(), kErasedByte);
    std::copy_n(bytes.begin(), std::min(bytes.size(), eeprom_.size()), eeprom_.begin());
}

int FakeBootloader::identifyCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return identifyCount_;
}

bool FakeBootloader::applicationStarted() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return applicationStarted_;
}

std::string FakeBootloader::linkPath() const
{
    std::lock_guard<std::mutex> control(controlLock_);
    return link_;
}

std::string FakeBootloader::slavePath() const
{
    std::lock_guard<std::mutex> control(controlLock_);
    return slavePath_;
}

// ---- device thread -------------------------------------------------------

void FakeBootloader::run()
{
    tDevice = this;
    unsigned char byte;
    while (readByte(&byte))
        handle(byte);
}

bool FakeBootloader::waitUntil(Clock::time_point deadline, int fd, short events, short *revents)
{
    if (revents)
        *revents = 0;
    const bool device = onDeviceThread();
    for (;;) {
        if (!running_)
            return false;
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return true;
        const Clock::time_point until = device ? deadline : std::min(deadline, now + kForeignSlice);

        struct pollfd fds[2];
        nfds_t count = 0;
        int fdIndex = -1;
        int wakeIndex = -1;
        if (fd >= 0) {
            fdIndex = static_cast<int>(count);
            fds[count++] = {fd, events, 0};
        }
        if (device && wakeRead_ >= 0) {
            wakeIndex = static_cast<int>(count);
            fds[count++] = {wakeRead_, POLLIN, 0};
        }
        const struct timespec ts = toTimespec(until - now);
        const int r = ::ppoll(fds, count, &ts, nullptr);
        if (r < 0) {
            if (errno != EINTR)
                std::this_thread::sleep_for(kTroubleBackOff); // cannot wait properly: do not spin
            continue;
        }
        if (wakeIndex >= 0 && fds[wakeIndex].revents)
            drainWake();
        if (fdIndex >= 0 && fds[fdIndex].revents) {
            if (revents)
                *revents = fds[fdIndex].revents;
            return running_;
        }
        // A wake-up may mean a changed flood: the caller looks again.
        if (wakeIndex >= 0 && fds[wakeIndex].revents && fd >= 0)
            return running_;
    }
}

bool FakeBootloader::pauseUntil(Clock::time_point deadline)
{
    for (;;) {
        if (!waitUntil(deadline, -1, 0, nullptr))
            return false;
        if (Clock::now() >= deadline)
            return true;
    }
}

bool FakeBootloader::readByte(unsigned char *byte)
{
    const Clock::time_point entry = Clock::now();
    bool waited = false;
    for (;;) {
        if (!running_)
            return false;
        if (!flooding_)
            floodScheduled_ = false;

        const ssize_t r = ::read(master_, byte, 1);
        if (r == 1) {
            int pauseUs;
            {
                std::lock_guard<std::mutex> guard(lock_);
                received_.push_back(*byte);
                pauseUs = std::max(0, settings_.bytePauseUs);
            }
            if (pauseUs > 0) {
                // A slow line: the byte is only complete one byte time after
                // the previous one was (or after it came, if the line was idle).
                const auto pause = std::chrono::microseconds(pauseUs);
                Clock::time_point lineStart;
                if (waited)
                    lineStart = std::max(Clock::now(), rxFreeAt_);
                else if (rxFreeAt_ + kScheduleSlack >= entry)
                    lineStart = rxFreeAt_; // queued right behind the previous byte
                else
                    lineStart = entry;
                rxFreeAt_ = lineStart + pause;
                if (!pauseUntil(rxFreeAt_))
                    return false;
            }
            return true;
        }
        bool trouble = false;
        if (r == 0) {
            trouble = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            trouble = true; // EIO: nobody has the slave open
        }
        if (trouble) {
            if (!pauseUntil(Clock::now() + kTroubleBackOff))
                return false;
            waited = true;
            continue;
        }

        short events = POLLIN;
        Clock::time_point deadline = Clock::now() + kIdlePoll;
        if (flooding_) {
            const Clock::time_point due = floodDue();
            if (due <= Clock::now())
                events |= POLLOUT;
            else
                deadline = std::min(deadline, due);
        }
        short revents = 0;
        if (!waitUntil(deadline, master_, events, &revents))
            return false;
        waited = true;
        if (revents & POLLOUT)
            floodSome();
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) && !(revents & (POLLIN | POLLOUT))) {
            if (!pauseUntil(Clock::now() + kTroubleBackOff))
                return false;
        }
    }
}

Clock::time_point FakeBootloader::floodDue()
{
    const int pauseUs = currentBytePauseUs();
    const Clock::time_point now = Clock::now();
    if (pauseUs == 0)
        return now;
    const auto pause = std::chrono::microseconds(pauseUs);
    std::lock_guard<std::mutex> guard(writeLock_);
    if (!floodScheduled_) {
        floodNext_ = std::max(now, txFreeAt_) + pause;
        floodScheduled_ = true;
    }
    // A reply went out in between: the flood resumes after it.
    floodNext_ = std::max(floodNext_, txFreeAt_ + pause);
    if (floodNext_ + kScheduleSlack < now)
        floodNext_ = now;
    return floodNext_;
}

void FakeBootloader::floodSome()
{
    const int pauseUs = currentBytePauseUs();
    unsigned char byte;
    {
        std::lock_guard<std::mutex> guard(lock_);
        byte = floodByte_;
    }
    unsigned char chunk[kFloodChunk];
    std::memset(chunk, byte, sizeof chunk);
    const size_t count = pauseUs > 0 ? 1 : sizeof chunk;

    bool wouldBlock = false;
    {
        std::lock_guard<std::mutex> guard(writeLock_);
        if (master_ < 0 || !flooding_ || !running_)
            return;
        ssize_t w;
        do {
            w = ::write(master_, chunk, count);
        } while (w < 0 && errno == EINTR);
        if (w > 0 && pauseUs > 0) {
            txFreeAt_ = floodNext_;
            floodNext_ += std::chrono::microseconds(pauseUs);
        }
        wouldBlock = w <= 0;
    }
    // Poll said writable, yet the write would block: do not spin on that.
    if (wouldBlock)
        pauseUntil(Clock::now() + kWritableBackOff);
}

void FakeBootloader::writeAll(const unsigned char *data, size_t size)
{
    std::lock_guard<std::mutex> guard(writeLock_);
    if (master_ < 0 || size == 0 || !running_)
        return;
    const int pauseUs = currentBytePauseUs();
    const auto pause = std::chrono::microseconds(pauseUs);

    Clock::time_point lastProgress = Clock::now();
    // A paced write keeps to a schedule: byte n is complete at start + n
    // byte times, whatever the sleeps overshoot.
    Clock::time_point due = std::max(lastProgress, txFreeAt_) + pause;
    bool expectWritable = false;
    size_t done = 0;
    while (done < size) {
        if (!running_)
            return;
        size_t count = size - done;
        if (pauseUs > 0) {
            if (!pauseUntil(due))
                return;
            count = 1;
        }
        const ssize_t w = ::write(master_, data + done, count);
        if (w > 0) {
            done += static_cast<size_t>(w);
            lastProgress = Clock::now();
            expectWritable = false;
            if (pauseUs > 0) {
                txFreeAt_ = due;
                due += pause;
                if (due + kScheduleSlack < lastProgress)
                    due = lastProgress + pause;
            }
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return; // the line is gone
        const Clock::time_point now = Clock::now();
        if (now - lastProgress >= kWriteStallLimit)
            return; // nobody takes the bytes: the rest is lost
        if (expectWritable && !pauseUntil(now + kWritableBackOff))
            return;
        short revents = 0;
        if (!waitUntil(std::min(lastProgress + kWriteStallLimit, now + kIdlePoll), master_, POLLOUT, &revents))
            return;
        if ((revents & (POLLHUP | POLLERR | POLLNVAL)) && !(revents & POLLOUT))
            return;
        expectWritable = (revents & POLLOUT) != 0;
    }
}

void FakeBootloader::reply(const std::string &bytes)
{
    if (command_.silent || bytes.empty())
        return;
    const size_t piece = command_.replyPieceBytes > 0 ? static_cast<size_t>(command_.replyPieceBytes) : bytes.size();
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    for (size_t at = 0; at < bytes.size(); at += piece) {
        if (at > 0 && command_.replyPiecePauseMs > 0
            && !pauseUntil(Clock::now() + std::chrono::milliseconds(command_.replyPiecePauseMs)))
            return;
        writeAll(data + at, std::min(piece, bytes.size() - at));
        if (!running_)
            return;
    }
}

void FakeBootloader::acknowledge()
{
    reply(command_.strayBeforeAck + static_cast<char>(kAcknowledge));
}

void FakeBootloader::handle(unsigned char byte)
{
    bool identificationIgnored = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The application runs now; it does not speak this protocol.
        if (applicationStarted_)
            return;
        command_ = settings_;
        if (byte == kIdentify) {
            ++identifyCount_;
            identificationIgnored = identifyCount_ <= command_.ignoredIdentifications;
        }
    }

    switch (byte) {
    case kIdentify:
        if (!identificationIgnored)
            reply(command_.identification);
        break;
    case kQueryBlockSize: {
        std::string size;
        size += static_cast<char>((command_.blockSize >> kBitsPerByte) & kByteMask);
        size += static_cast<char>(command_.blockSize & kByteMask);
        reply(size);
        break;
    }
    case kSetAddress: {
        unsigned char high, low;
        if (!readByte(&high) || !readByte(&low))
            return;
        address_ = (static_cast<int>(high) << kBitsPerByte) | low;
        blocksSinceAddress_ = 0;
        if (!command_.ignoreSetAddress)
            acknowledge();
        break;
    }
    case kBlockWrite: {
        unsigned char memory;
        if (!readByte(&memory))
            return;
        if (memory == kEraseEeprom) {
            {
                std::lock_guard<std::mutex> guard(lock_);
                std::fill(eeprom_.begin(), eeprom_.end(), kErasedByte);
            }
            if (!command_.ignoreErase)
                acknowledge();
        } else if (memory == kFlashMemory || memory == kEepromMemory) {
            receiveBlock(memory);
        }
        break; // an unknown memory: both bytes are ignored
    }
    case kBlockRead: {
        unsigned char memory;
        if (!readByte(&memory))
            return;
        if (memory == kFlashMemory || memory == kEepromMemory)
            sendBlock(memory);
        break;
    }
    case kLeave:
        if (command_.silent || command_.ignoreLeave)
            break;
        // Marked before the acknowledgement goes out, so that whoever saw
        // the CR also sees the application running.
        {
            std::lock_guard<std::mutex> guard(lock_);
            applicationStarted_ = true;
        }
        acknowledge();
        break;
    default:
        break; // not a command: recorded, nothing else
    }
}

void FakeBootloader::receiveBlock(unsigned char memory)
{
    std::vector<unsigned char> block(command_.blockSize);
    for (unsigned char &b : block) {
        if (!readByte(&b))
            return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<unsigned char> &target = memory == kFlashMemory ? flash_ : eeprom_;
        for (size_t i = 0; i < block.size(); ++i) {
            const size_t offset = static_cast<size_t>(address_) + i;
            if (offset < target.size())
                target[offset] = block[i];
        }
    }
    address_ += command_.blockSize;
    ++blocksSinceAddress_;
    if (blocksSinceAddress_ != command_.unacknowledgedBlock)
        acknowledge();
}

void FakeBootloader::sendBlock(unsigned char memory)
{
    size_t count = command_.blockSize;
    if (command_.shortBlockBytes >= 0)
        count = std::min(count, static_cast<size_t>(command_.shortBlockBytes));
    std::string out;
    out.reserve(count);
    {
        std::lock_guard<std::mutex> guard(lock_);
        const std::vector<unsigned char> &source = memory == kFlashMemory ? flash_ : eeprom_;
        for (size_t i = 0; i < count; ++i) {
            const size_t offset = static_cast<size_t>(address_) + i;
            unsigned char b = offset < source.size() ? source[offset] : kErasedByte;
            if (command_.corruptReadOffset >= 0 && offset == static_cast<size_t>(command_.corruptReadOffset))
                b = static_cast<unsigned char>(~b);
            out += static_cast<char>(b);
        }
    }
    address_ += command_.blockSize;
    reply(out);
}
