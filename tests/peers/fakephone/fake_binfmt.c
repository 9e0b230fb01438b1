/* Preloaded into the fake phone's shell: runs ARM programs under qemu-user, as the kernel of a
 * machine with binfmt_misc registrations would. Everything else goes to the real execve. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Takes the place of the C library's execve: the first bytes of the target file choose an
   emulator, which is started with a rebuilt argument list, while a NULL choice passes the call on
   unchanged. */
enum { kElfArm = 40, kElfAarch64 = 183 };

static const char* emulatorFor(const char* path) {
    unsigned char header[20];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NULL;
    ssize_t n = read(fd, header, sizeof(header));
    close(fd);
    if (n < (ssize_t)sizeof(header) || memcmp(header, "\177ELF", 4) != 0) return NULL;
    /* The machine field sits at offset 18, low byte first: 0xB7 0x00 gives 183, AArch64. */
    int machine = header[18] | header[19] << 8;
    if (machine == kElfAarch64) return "/usr/bin/qemu-aarch64-static";
    if (machine == kElfArm) return "/usr/bin/qemu-arm-static";
    return NULL;
}

int execve(const char* path, char* const argv[], char* const envp[]) {
    static int (*real)(const char*, char* const[], char* const[]);
    /* RTLD_NEXT skips this definition; a plain call to execve here would recurse. */
    if (!real) real = (int (*)(const char*, char* const[], char* const[]))dlsym(RTLD_NEXT, "execve");
    const char* emulator = emulatorFor(path);
    if (!emulator) return real(path, argv, envp);
    size_t count = 0;
    while (argv[count]) ++count;
    /* Four leading entries, argv[1] onwards and the NULL take count + 4 slots, or 5 when argv is
       empty. */
    char** args = calloc(count + 5, sizeof(char*));
    if (!args) return real(path, argv, envp);
    size_t i = 0;
    args[i++] = (char*)emulator;
    /* -0 sets the argv[0] the emulated program sees, so one that acts by its name still works. */
    args[i++] = "-0";
    args[i++] = argv[0] ? argv[0] : (char*)path;
    args[i++] = (char*)path;
    for (size_t k = 1; k < count; ++k) args[i++] = argv[k];
    args[i] = NULL;
    int result = real(emulator, args, envp);
    /* Reached only on failure, since a successful execve does not return. */
    free(args);
    return result;
}
