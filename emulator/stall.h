// A pause inside a chosen call, so that a test can send a signal while a
// program is in it (VCIOEMU_STALL, see vcio_emulator.h).
#ifndef VCIOEMU_STALL_H
#define VCIOEMU_STALL_H

namespace vcioemu {

// Called with each ioctl's request code before the call is answered: at the
// chosen call, creates the chosen file and waits for a signal.
void stall_at(unsigned long request);

} // namespace vcioemu

#endif // VCIOEMU_STALL_H
