#define _DEFAULT_SOURCE /* ppoll */
#define _GNU_SOURCE
#include "stop.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "frame.h"

static const int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};
enum { STOP_SIGNALS = sizeof stop_signals / sizeof stop_signals[0] };

static volatile sig_atomic_t stop_signal;
static bool installed;
static sigset_t wait_mask; /* the mask while waiting: the stop signals let in */

static void on_stop(int sig) { stop_signal = sig; }

void stop_install(void) {
    if (installed)
        return;
    sigset_t block;
    sigemptyset(&block);
    for (int i = 0; i < STOP_SIGNALS; i++)
        sigaddset(&block, stop_signals[i]);
    sigset_t old;
    sigprocmask(SIG_BLOCK, &block, &old);
    wait_mask = old;
    for (int i = 0; i < STOP_SIGNALS; i++)
        sigdelset(&wait_mask, stop_signals[i]);
    struct sigaction sa;
    sa.sa_handler = on_stop;
    sa.sa_flags = 0; /* no SA_RESTART: a wait ends with EINTR */
    sigfillset(&sa.sa_mask);
    for (int i = 0; i < STOP_SIGNALS; i++)
        sigaction(stop_signals[i], &sa, NULL);
    installed = true;
}

/* The stop signal that is pending, or 0. */
static int pending_signal(void) {
    sigset_t p;
    if (!installed || sigpending(&p) != 0)
        return 0;
    for (int i = 0; i < STOP_SIGNALS; i++)
        if (sigismember(&p, stop_signals[i]))
            return stop_signals[i];
    return 0;
}

bool stop_requested(void) {
    if (stop_signal)
        return true;
    int sig = pending_signal();
    if (sig)
        stop_signal = sig;
    return sig != 0;
}

static struct timespec span(long ms) {
    if (ms < 0)
        ms = 0;
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    return ts;
}

int stop_poll(int fd, short events, long deadline_ms, short *revents) {
    for (;;) {
        if (stop_requested())
            return -2;
        long left = deadline_ms - sam_now_ms();
        if (left <= 0)
            return 0;
        struct pollfd p = {fd, events, 0};
        struct timespec ts = span(left);
        int rc = ppoll(fd >= 0 ? &p : NULL, fd >= 0 ? 1 : 0, &ts, installed ? &wait_mask : NULL);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return -1;
        if (rc == 0)
            continue; /* the deadline is checked above */
        *revents = p.revents;
        return 1;
    }
}

int stop_sleep_ms(long ms) {
    short ignored;
    return stop_poll(-1, 0, sam_now_ms() + ms, &ignored) == -2 ? -2 : 0;
}

void stop_exit(void) {
    int sig = stop_signal ? stop_signal : SIGTERM;
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int i = 0; i < STOP_SIGNALS; i++) {
        signal(stop_signals[i], SIG_DFL);
        sigaddset(&unblock, stop_signals[i]);
    }
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &unblock, NULL);
    _exit(128 + sig);
}

void stop_clear(void) {
    int sig;
    while ((sig = pending_signal()) != 0) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        struct timespec zero = {0, 0};
        sigtimedwait(&one, NULL, &zero);
    }
    stop_signal = 0;
}
