// VCIOEMU_STALL="CALL:N:FILE": before the Nth ioctl of that kind is answered,
// the emulator creates FILE (its content: the process id) and waits until a
// signal handler has run, or a minute at most, then answers the call as
// usual. A signal whose action ends the process ends it there. The signals
// are blocked from just before FILE appears until the wait begins, so that
// one sent as soon as FILE is seen still ends the wait.
#include "stall.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "device.h"

namespace {

struct Call {
    const char *name;
    unsigned long code;
};

const Call calls[] = {
    {"chipinfo", GPIO_GET_CHIPINFO_IOCTL},  {"lineinfo", GPIO_V2_GET_LINEINFO_IOCTL},
    {"request", GPIO_V2_GET_LINE_IOCTL},    {"get", GPIO_V2_LINE_GET_VALUES_IOCTL},
    {"set", GPIO_V2_LINE_SET_VALUES_IOCTL}, {"config", GPIO_V2_LINE_SET_CONFIG_IOCTL},
    {"property", _IOWR(100, 0, char *)},
};

struct Stall {
    unsigned long code = 0;
    unsigned long count = 0;
    std::string file;
};

[[noreturn]] void refuse(const char *given)
{
    std::fprintf(stderr,
                 "vcioemu: VCIOEMU_STALL: cannot use \"%s\" (CALL:N:FILE, CALL one of chipinfo, "
                 "lineinfo, request, get, set, config, property; N from 1)\n",
                 given);
    std::abort();
}

Stall parse(const char *given)
{
    Stall stall;
    if (given == nullptr || *given == '\0')
        return stall;
    const std::string text(given);
    const size_t first = text.find(':');
    const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos || second + 1 == text.size())
        refuse(given);
    const std::string name = text.substr(0, first);
    for (const Call &call : calls)
        if (name == call.name)
            stall.code = call.code;
    const std::string number = text.substr(first + 1, second - first - 1);
    char *end = nullptr;
    errno = 0;
    stall.count = std::strtoul(number.c_str(), &end, 10);
    if (stall.code == 0 || number.empty() ||
        number.find_first_not_of("0123456789") != std::string::npos || *end != '\0' || errno != 0 ||
        stall.count == 0)
        refuse(given);
    stall.file = text.substr(second + 1);
    return stall;
}

const Stall &chosen()
{
    static const Stall stall = parse(std::getenv("VCIOEMU_STALL"));
    return stall;
}

unsigned long seen = 0;

} // namespace

void vcioemu::stall_at(unsigned long request)
{
    const Stall &stall = chosen();
    if (stall.code == 0 || request != stall.code)
        return;
    if (__atomic_add_fetch(&seen, 1, __ATOMIC_SEQ_CST) != stall.count)
        return;
    sigset_t every;
    sigset_t before;
    sigfillset(&every);
    pthread_sigmask(SIG_BLOCK, &every, &before);
    const int fd = ::open(stall.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "vcioemu: VCIOEMU_STALL: cannot create %s: %s\n", stall.file.c_str(),
                     std::strerror(errno));
        std::abort();
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
        std::abort();
    vcioemu::real_close(fd);
    timespec minute{60, 0};
    // Unblocks and waits in one step: a signal already pending is handled
    // at once and ends the wait.
    ppoll(nullptr, 0, &minute, &before);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}
