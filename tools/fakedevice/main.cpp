// quorvel-fakedevice: a simulated device bootloader on a pseudo-terminal, so
// that the program can be tried without the hardware.

#include "fakebootloader.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <pthread.h>

namespace {

constexpr const char *kDefaultDir = "/tmp/quorvel-com";
constexpr int kDefaultPort = 1;
constexpr int kDefaultModel = 1;
// The program's port names stop at this number.
constexpr long kMaxPortNumber = 9999;
// The largest value a uint16_t holds, so the cast of --block-size into Settings::blockSize never
// truncates.
constexpr long kMaxBlockSize = 0xFFFF;
// One 10-bit character on a 115200-baud line.
constexpr int kBaudBytePauseUs = 87;
// Counted by countNotErased: bytes that differ from it in the final summary are bytes written to
// the memory.
constexpr unsigned char kErasedByte = 0xFF;
// Bad usage exits with 2, apart from the 1 returned when the directory or the device cannot be set
// up.
constexpr int kExitBadUsage = 2;

// Identification of each device model, CR included.
const char *const kModels[] = {
    "TQB77-KX41-209\r",
    "TQB77-LM90dR\r",
    "TQB77-LM90dR-v2\r",
};
// Number of model entries; it bounds --model so that kModels[model - 1] stays inside the table.
constexpr long kModelCount = sizeof kModels / sizeof kModels[0];

void printUsage(std::ostream &out)
{
    out << "Usage: quorvel-fakedevice [--dir DIR] [--port N] [--model 1|2|3] [--block-size N]\n"
           "                          [--baud-pause] [--silent-first K]\n"
           "\n"
           "Simulates the device's bootloader on a pseudo-terminal linked as DIR/COM<N>.\n"
           "\n"
           "  --dir DIR         directory of the port link (default " << kDefaultDir << ", created if missing)\n"
           "  --port N          port number, 1.." << kMaxPortNumber << " (default " << kDefaultPort << ")\n"
           "  --model M         1: TQB77-KX41-209, 2: TQB77-LM90dR, 3: TQB77-LM90dR-v2 (default "
        << kDefaultModel << ")\n"
           "  --block-size N    block size reported, 0.." << kMaxBlockSize << " (default 128)\n"
           "  --baud-pause      pace both directions like a 115200-baud line\n"
           "  --silent-first K  leave the first K identification requests unanswered\n"
           "  --help            show this text\n";
}

// Prints the message and the usage text to stderr and exits; being noreturn, callers need no value
// after calling it.
[[noreturn]] void badUsage(const std::string &message)
{
    std::cerr << "quorvel-fakedevice: " << message << "\n\n";
    printUsage(std::cerr);
    std::exit(kExitBadUsage);
}

// Rejects anything but plain digits first, so a sign, a blank or a "0x" that strtol would accept
// never gets through; a value too big for long sets ERANGE. Example: "--port 10000" passes the
// digit test, then 10000 > 9999 ends the program with status 2.
long parseNumber(const std::string &option, const std::string &text, long low, long high)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        badUsage(option + " needs a whole number, not '" + text + "'");
    errno = 0;
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno == ERANGE || value < low || value > high)
        badUsage(option + " must be between " + std::to_string(low) + " and " + std::to_string(high)
                 + ", not " + text);
    return value;
}

long countNotErased(const std::vector<unsigned char> &memory)
{
    return static_cast<long>(std::count_if(memory.begin(), memory.end(), [](unsigned char b) { return b != kErasedByte; }));
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = kDefaultDir;
    long port = kDefaultPort;
    long model = kDefaultModel;
    FakeBootloader::Settings settings;

    // Any option may repeat; its last occurrence wins.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        // Both "--option value" and "--option=value" are accepted.
        const size_t equals = arg.find('=');
        // Only arguments starting with "--" are split at '=': "--port=3" becomes "--port" with
        // value "3", while "-h=x" is left whole and falls through to unknown argument.
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            hasValue = true;
        }
        // Without an inline value, takes the next argument and advances i, so the loop does not
        // read that value again as an option.
        auto takeValue = [&]() -> std::string {
            if (hasValue)
                return value;
            if (i + 1 >= argc)
                badUsage(arg + " needs a value");
            return argv[++i];
        };
        // Flags given with '=' are refused, so "--baud-pause=1" is an error rather than silently
        // accepted.
        auto noValue = [&]() {
            if (hasValue)
                badUsage(arg + " takes no value");
        };

        if (arg == "--help" || arg == "-h") {
            noValue();
            printUsage(std::cout);
            return 0;
        } else if (arg == "--dir") {
            dir = takeValue();
            // Catches "--dir=" and an empty following argument, which would otherwise name no
            // directory.
            if (dir.empty())
                badUsage("--dir needs a directory");
        } else if (arg == "--port") {
            port = parseNumber(arg, takeValue(), 1, kMaxPortNumber);
        } else if (arg == "--model") {
            model = parseNumber(arg, takeValue(), 1, kModelCount);
        } else if (arg == "--block-size") {
            settings.blockSize = static_cast<uint16_t>(parseNumber(arg, takeValue(), 0, kMaxBlockSize));
        } else if (arg == "--baud-pause") {
            noValue();
            settings.bytePauseUs = kBaudBytePauseUs;
        } else if (arg == "--silent-first") {
            // The bound keeps the value within int before the cast into Settings.
            settings.ignoredIdentifications = static_cast<int>(parseNumber(arg, takeValue(), 0, INT32_MAX));
        } else {
            badUsage("unknown argument '" + std::string(argv[i]) + "'");
        }
    }
    // Applied after all options are read, so the position of --model among the arguments does not
    // matter.
    settings.identification = kModels[model - 1];

    std::error_code error;
    std::filesystem::create_directories(dir, error);
    // Also fails when the path exists but is not a directory, for instance an ordinary file.
    if (error || !std::filesystem::is_directory(dir)) {
        std::cerr << "quorvel-fakedevice: cannot create directory " << dir
                  << (error ? ": " + error.message() : std::string()) << "\n";
        return 1;
    }

    // The signals are taken by sigwait below; blocked before the device
    // thread exists, so that thread inherits the mask and never gets them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP); // a closed terminal ends us cleanly too
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    FakeBootloader device;
    device.setSettings(settings);
    if (!device.start(dir, static_cast<int>(port))) {
        // errno is kept at once, before the stream calls below could change it.
        const int saved = errno;
        std::cerr << "quorvel-fakedevice: cannot start the device on " << dir << "/COM" << port << ": "
                  << std::strerror(saved) << "\n";
        return 1;
    }

    // The trailing CR is dropped only for display; the device still sends it.
    std::string shown = settings.identification;
    if (!shown.empty() && shown.back() == '\r')
        shown.pop_back();
    std::cout << "Fake device " << shown << " on " << device.linkPath() << " -> " << device.slavePath()
              << ". Run the program with QUORVEL_COM_DIR=" << dir << " and open COM" << port
              << ". Ctrl+C stops." << std::endl;

    int signal = 0;
    // sigwait returns nonzero on error and writes no signal, so it is simply called again until
    // one of the blocked signals arrives.
    while (sigwait(&stopSignals, &signal) != 0) {
    }

    // Stopped before the counts are read, so the device thread no longer changes the received
    // bytes or the memories.
    device.stop();
    std::cout << "Stopped (" << strsignal(signal) << "): received " << device.received().size()
              << " bytes, flash bytes not 0xFF: " << countNotErased(device.flash())
              << ", EEPROM bytes not 0xFF: " << countNotErased(device.eeprom()) << std::endl;
    return 0;
}
