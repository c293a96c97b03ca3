/* An emulated card reader on a pseudo-terminal, for tests of the reader tool.
 *
 *   sam_emulator [--log=FILE] [emulator options...]
 *
 * Opens a pseudo-terminal, prints the path of its terminal side on one line
 * and then answers the SAM frame protocol there (sam_emu.h) until it is
 * killed or its standard input ends. Options:
 *
 *   --card=resident|foreign|hkmt|unknown|none   the card on the reader
 *   --card-after-finds=N   the first N "find card" requests see no card
 *   --remove-after=find|select   the card is taken off after that command
 *   --fingerprints         the card carries fingerprints
 *   --no-fp-command        the SAM does not know the read with fingerprints
 *   --appended-address     the card carries an appended address
 *   --needs-reset          the SAM reports a failed self-test until reset
 *   --fault=NAME[:CCPP]    break the replies (to one command): badcheck,
 *                          short, silent, lenbig, lensmall, lentiny,
 *                          badpreamble, innerlen
 *   --status=CCPP:SW[:N]   answer a command with only this status (and N
 *                          bytes of filler data)
 *   --noise=HEX[:CCPP]     send these bytes before every reply (to CCPP)
 *   --stale=CCPP           send the previous reply again before CCPP's
 *   --hangup-after=CCPP    hang the line up when CCPP comes, and end
 *   --card-file=PATH       the card is on the reader only while PATH exists
 *   --once=CCPP:SW|broken  the first such request gets only this status (or
 *                          a frame with a broken check byte): a card that is
 *                          still being put on
 *   --delay=MS[:CCPP]      the SAM takes MS milliseconds before it answers
 *                          (CCPP's requests only)
 *   --baud=N               send at most N/10 bytes a second, and answer a
 *                          request only after its own time on such a line
 *   --log=FILE             append one line per request ("CCPP") */
#define _DEFAULT_SOURCE
#define _XOPEN_SOURCE 700
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "sam_emu.h"

/* Waits until n more bytes have gone over a line of this speed (10 bits a
 * byte). The line's clock runs on from where it stopped while it was busy,
 * so late wake-ups do not add up. */
static void pace(size_t n, long baud) {
    static struct timespec line; /* when the line is free again */
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (line.tv_sec < now.tv_sec || (line.tv_sec == now.tv_sec && line.tv_nsec < now.tv_nsec))
        line = now;
    long long ns = line.tv_nsec + (long long)((double)n * 10.0 / (double)baud * 1e9);
    line.tv_sec += (time_t)(ns / 1000000000LL);
    line.tv_nsec = (long)(ns % 1000000000LL);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &line, NULL) == EINTR) {
    }
}

int main(int argc, char **argv) {
    emu_config cfg;
    memset(&cfg, 0, sizeof cfg);
    const char *log_path = NULL;
    long baud = 0;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--log=", 6) == 0)
            log_path = argv[i] + 6;
        else if (strncmp(argv[i], "--baud=", 7) == 0)
            baud = atol(argv[i] + 7);
        else if (emu_parse_option(&cfg, argv[i]) != 0) {
            fprintf(stderr, "sam_emulator: bad option '%s'\n", argv[i]);
            return 2;
        }
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("sam_emulator: pseudo-terminal");
        return 1;
    }
    const char *name = ptsname(master);
    /* Hold the terminal side open ourselves, so that the tool closing it
     * never hangs the line up between runs; make it raw from the start. */
    int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    struct termios t;
    if (slave < 0 || tcgetattr(slave, &t) != 0) {
        perror("sam_emulator: terminal side");
        return 1;
    }
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);

    sam_emu emu;
    emu_init(&emu, &cfg);
    if (log_path && !(emu.log = fopen(log_path, "ae"))) {
        perror("sam_emulator: log");
        return 1;
    }
    printf("%s\n", name);
    fflush(stdout);

    static uint8_t out[EMU_BUF];
    for (;;) {
        struct pollfd p[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[1].revents) {
            char c;
            if (read(STDIN_FILENO, &c, 1) <= 0)
                break; /* the test went away */
        }
        if (!(p[0].revents & POLLIN))
            continue;
        uint8_t in[512];
        ssize_t n = read(master, in, sizeof in);
        if (n <= 0)
            continue;
        emu_feed(&emu, in, (size_t)n);
        if (baud > 0)
            pace((size_t)n, baud);
        size_t len;
        while (emu_next_reply(&emu, out, sizeof out, &len)) {
            if (emu.hang_up)
                break;
            if (cfg.delay_ms > 0 && (cfg.delay_cmd == 0 || cfg.delay_cmd == emu.last_cmd)) {
                struct timespec d = {cfg.delay_ms / 1000, (long)(cfg.delay_ms % 1000) * 1000000L};
                while (nanosleep(&d, &d) != 0 && errno == EINTR) {
                }
            }
            for (size_t done = 0; done < len;) {
                size_t chunk = len - done;
                if (baud > 0 && chunk > 64)
                    chunk = 64; /* paced in small pieces, as a line delivers them */
                ssize_t w = write(master, out + done, chunk);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    break;
                if (baud > 0)
                    pace((size_t)w, baud);
                done += (size_t)w;
            }
        }
        if (emu.hang_up)
            break; /* closing the terminal's master side hangs the line up */
    }
    if (emu.log)
        fclose(emu.log);
    close(slave);
    close(master);
    return 0;
}
