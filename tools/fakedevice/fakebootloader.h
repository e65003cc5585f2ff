#ifndef FAKEBOOTLOADER_H
#define FAKEBOOTLOADER_H

// A simulated device bootloader on the far end of a pseudo-terminal. The
// slave side is linked as <dir>/COM<n>, where the serial layer finds it when
// QUORVEL_COM_DIR names <dir>. A thread on the master side speaks the
// bootloader protocol against a flash (8192 bytes) and an EEPROM (512 bytes),
// records every byte it receives, and injects faults on demand.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeBootloader
{
public:
    static constexpr int kFlashSize = 8192;
    static constexpr int kEepromSize = 512;

    struct Settings {
        // Sent for each 'S', byte for byte (the CR is part of it).
        std::string identification = "TQB77-KX41-209\r";
        // Reported for each 'b', high byte first.
        uint16_t blockSize = 128;
        // The first K identifications get no answer.
        int ignoredIdentifications = 0;
        // Every reply is sent in pieces of this many bytes (0: whole) with a
        // pause between the pieces.
        int replyPieceBytes = 0;
        int replyPiecePauseMs = 0;
        // Sent before every CR acknowledgement.
        std::string strayBeforeAck;
        // A block read sends only this many bytes of the block (-1: all).
        int shortBlockBytes = -1;
        // The byte at this offset of every memory image read back is sent
        // inverted (-1: none). The offset counts from the start of the memory.
        int corruptReadOffset = -1;
        // Block write number k (from 1, counted since the last 'A') is stored
        // but not acknowledged (0: none).
        int unacknowledgedBlock = 0;
        // Nothing at all is answered.
        bool silent = false;
        // Leaves the 'A' command unacknowledged.
        bool ignoreSetAddress = false;
        // 'Be' and 'E' are not acknowledged.
        bool ignoreErase = false;
        bool ignoreLeave = false;
        // Pause per byte in each direction, in microseconds (87 is what a
        // 115200-baud line takes for one 10-bit character).
        int bytePauseUs = 0;
    };

    FakeBootloader();
    ~FakeBootloader();
    FakeBootloader(const FakeBootloader &) = delete;
    FakeBootloader &operator=(const FakeBootloader &) = delete;

    // Creates the pseudo-terminal, links it as dir/COM<portNumber> and starts
    // the device thread. False (with nothing left behind) on failure.
    bool start(const std::string &dir, int portNumber);
    // Stops the thread, closes both ends and removes the link.
    void stop();

    void setSettings(const Settings &settings);
    Settings settings() const;

    // The far end goes away: the master side is closed (the link stays).
    void hangUp();
    // Sends bytes without being asked, for ever, until stopFlood or stop.
    void startFlood(unsigned char byte = 0x55);
    void stopFlood();
    // Sends bytes now, unasked.
    void send(const std::string &bytes);

    std::vector<unsigned char> received() const;
    void clearReceived();
    std::vector<unsigned char> flash() const;
    std::vector<unsigned char> eeprom() const;
    void setFlash(const std::vector<unsigned char> &bytes);
    void setEeprom(const std::vector<unsigned char> &bytes);
    // Counts of commands handled, for the tests.
    int identifyCount() const;
    // True after an acknowledged 'E': the application runs and the
    // bootloader answers nothing more.
    bool applicationStarted() const;

    std::string linkPath() const;
    std::string slavePath() const;

private:
    using Clock = std::chrono::steady_clock;

    void run();
    void handle(unsigned char byte);
    void reply(const std::string &bytes);
    void acknowledge();
    void writeAll(const unsigned char *data, size_t size);
    bool readByte(unsigned char *byte);

    void receiveBlock(unsigned char memory);
    void sendBlock(unsigned char memory);
    // Waits until the deadline or until fd reports events; false once the
    // device is stopping.
    bool waitUntil(Clock::time_point deadline, int fd, short events, short *revents);
    bool pauseUntil(Clock::time_point deadline);
    Clock::time_point floodDue();
    void floodSome();
    int currentBytePauseUs() const;
    void poke();
    void drainWake();
    void stopThread();
    void closeMaster();
    void cleanUp();
    bool onDeviceThread() const;

    mutable std::mutex lock_;
    Settings settings_;
    std::vector<unsigned char> received_;
    std::vector<unsigned char> flash_;
    std::vector<unsigned char> eeprom_;
    int identifyCount_ = 0;
    bool applicationStarted_ = false;

    // Device-thread state.
    int address_ = 0;
    int blocksSinceAddress_ = 0;

    int master_ = -1;
    int slave_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::string link_;
    std::string slavePath_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> flooding_{false};
    unsigned char floodByte_ = 0x55;

    // Settings of the command being handled (device thread only).
    Settings command_;
    Clock::time_point rxFreeAt_;
    bool floodScheduled_ = false;
    Clock::time_point floodNext_;
    // Serializes writes to the master and guards txFreeAt_ and master_
    // against a concurrent close (floodByte_ is guarded by lock_).
    std::mutex writeLock_;
    Clock::time_point txFreeAt_;
    // Serializes start, stop and hang-up, and guards the paths and the wake
    // pipe's write end.
    mutable std::mutex controlLock_;
};

#endif // FAKEBOOTLOADER_H
