// The phone programs are static and load nothing at run time. x264 can load an OpenCL library
// for its lookahead (it tries only when told to use OpenCL, which the agent never does). The link
// sends its calls of dlopen here (--wrap=dlopen), and this answers that no library can be loaded:
// the static C library's loader, which would need the build machine's glibc on the phone, is never
// called, and the linker has no call of it to warn about.
extern "C" void* __wrap_dlopen(const char*, int) { return nullptr; }
