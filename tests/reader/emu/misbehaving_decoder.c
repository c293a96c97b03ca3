/* Photo decoder plug-ins that misbehave, for tests only; MISBEHAVE picks how:
 *   1  prints on standard output and standard error, then decodes like
 *      test_photo_decoder.c (a vendor library that talks)
 *   2  crashes (SIGSEGV)
 *   3  ends the process with exit(0)
 *   4  hangs for 60 s
 *   5  starts a helper that starts one of its own (both sleep 60 s), appends
 *      their process ids to the file named by READER_TEST_PIDS, then decodes
 *      like test_photo_decoder.c */
#include <signal.h>
#include <sys/types.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "photo_decoder.h"

__attribute__((visibility("default"))) int corvelle_photo_decode_v1(const unsigned char *photo,
                                                                    size_t photo_len,
                                                                    unsigned char *bmp,
                                                                    size_t bmp_cap,
                                                                    size_t *bmp_len) {
    static const unsigned char fixed[70] = {
        'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,
        40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0,
        0, 0, 0, 0, 16, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0,
        0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0,
        0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0, 0,
    };
#if MISBEHAVE == 1
    printf("decoder v2.3 initialised\n");
    fflush(stdout);
    fprintf(stderr, "decoder: licence OK\n");
#elif MISBEHAVE == 2
    raise(SIGSEGV);
#elif MISBEHAVE == 3
    exit(0);
#elif MISBEHAVE == 4
    sleep(60);
#elif MISBEHAVE == 5
    int p[2];
    if (pipe(p) != 0)
        return 8;
    pid_t helper = fork();
    if (helper == 0) {
        pid_t inner = fork();
        if (inner == 0) {
            sleep(60);
            _exit(0);
        }
        if (write(p[1], &inner, sizeof inner) != (ssize_t)sizeof inner)
            _exit(1);
        sleep(60);
        _exit(0);
    }
    pid_t inner = -1;
    if (helper < 0 || read(p[0], &inner, sizeof inner) != (ssize_t)sizeof inner)
        return 9;
    const char *file = getenv("READER_TEST_PIDS");
    FILE *f = file ? fopen(file, "a") : NULL;
    if (f) {
        fprintf(f, "%ld\n%ld\n", (long)helper, (long)inner);
        fclose(f);
    }
#else
#error "set MISBEHAVE"
#endif
    if (photo_len != 1024 || memcmp(photo, "WLTEMU", 6) != 0 || bmp_cap < sizeof fixed)
        return 7;
    memcpy(bmp, fixed, sizeof fixed);
    *bmp_len = sizeof fixed;
    return 0;
}
