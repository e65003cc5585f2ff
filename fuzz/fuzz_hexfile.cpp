// libFuzzer target: the Intel HEX reader fed arbitrary file contents, for the
// flash and the EEPROM image (the first input byte chooses), compared with an
// independent reader. Any difference, or a store outside the image, aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "hexfilecheck.h"

namespace {

std::string hexPath;

void removeHexFile()
{
    if (!hexPath.empty())
        unlink(hexPath.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // One plain ASCII file, rewritten for every input.
    // In $TMPDIR when set (tools/fuzz.sh points it at its own folder, which it
    // removes even when a failing input ends the process before its atexit).
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-fuzz-hex-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        std::perror("mkstemp");
        std::abort();
    }
    close(fd);
    hexPath = name.data();
    std::atexit(removeHexFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string why = hexfilecheck::check(data, size, hexPath);
    if (!why.empty()) {
        std::fprintf(stderr, "fuzz_hexfile: %s\n", why.c_str());
        std::abort();
    }
    return 0;
}
