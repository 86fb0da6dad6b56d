// The board's state shared between the processes of one test
// (VCIOEMU_SHARED=FILE): the chips' lines and the firmware's GPIO lines live
// in one file, read and written under an exclusive flock for each call that
// looks at them, so that overlapping runs meet as they do on a kernel. A
// line request is the holding process's: once that process has ended (or
// made itself another program by exec, which closes line requests), the
// next reader lets its lines go as the kernel does at its exit.
#ifndef VCIOEMU_SHARED_H
#define VCIOEMU_SHARED_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vcioemu {

// A process holding a line: its pid, its start time (pids are reused) and
// the token of the program image the emulator was loaded into (exec keeps
// the pid). pid 0: nobody.
struct Holder {
    int64_t pid = 0;
    uint64_t start = 0;
    uint64_t token = 0;
    unsigned request = 0;

    bool same_process(const Holder &other) const
    {
        return pid == other.pid && start == other.start && token == other.token;
    }
};

// This process, as a holder.
Holder this_process();
// False once the holder's process has ended, is a zombie, or is another
// program image than the one that took the line.
bool holder_alive(const Holder &holder);

struct SharedLine {
    unsigned chip = 0;
    unsigned offset = 0;
    uint32_t level = 0;
    bool output = false;
    bool active_low = false;
    Holder holder;
    std::string consumer;
};

struct SharedState {
    // Bumped by a reset: every process's chips are made afresh, as after a
    // removal of the chips, and their descriptors answer ENODEV.
    unsigned generation = 0;
    uint32_t revision = 0;
    // False for a new (empty) file: the process's own state stands.
    bool known = false;
    std::vector<SharedLine> lines;
    std::set<uint32_t> high_firmware_lines;
};

// Text, one record a line; consumer names in hex, as they may hold any byte.
std::string format_shared(const SharedState &state);
// False when the text is not such a file (then state is left unknown).
bool parse_shared(const std::string &text, SharedState &state);

// The file, locked from lock() until unlock(); opened and closed each time,
// so that nothing of it outlives the call in the process (a program closing
// every descriptor, or forking, cannot take it along).
class SharedFile {
public:
    explicit SharedFile(std::string path) : path(std::move(path)) {}
    // 0, or the errno of the open or the lock.
    int lock(SharedState &state);
    // 0, or the errno of the write; nothing is written when the state is
    // the one read (a look changes nothing).
    int store(const SharedState &state);
    void unlock();
    const std::string &name() const { return path; }

private:
    std::string path;
    int fd = -1;
    std::string read_text;
};

} // namespace vcioemu

#endif // VCIOEMU_SHARED_H
