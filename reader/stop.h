/* Stopping when asked to: SIGTERM (also SIGINT and SIGHUP) while the tool
 * holds a reader.
 *
 * stop_install() blocks those signals and catches them. Every wait of the
 * tool goes through stop_poll() or stop_sleep_ms(), which let them in only
 * while waiting (ppoll), so a request to stop ends the wait at once and is
 * never lost between a check and a wait; code that cannot wait that way
 * (libusb's transfers) waits in short slices and asks stop_requested() in
 * between. After a request every operation gives up, the reader is released,
 * and stop_exit() ends the process by the signal that asked for it, having
 * written nothing. Without stop_install() the waits are plain waits. */
#ifndef CORVELLE_READER_STOP_H
#define CORVELLE_READER_STOP_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

void stop_install(void);

/* True once a stop signal arrived or is pending. */
bool stop_requested(void);

/* Waits for events on fd until deadline_ms (sam_now_ms() clock). Returns 1
 * with the events seen in *revents, 0 at the deadline, -1 on an error
 * (errno set), -2 when a stop was requested. */
int stop_poll(int fd, short events, long deadline_ms, short *revents);

/* Sleeps ms milliseconds; returns -2 at once when a stop was requested,
 * otherwise 0. */
int stop_sleep_ms(long ms);

/* Ends the process by the stop signal (its default action); never returns. */
void stop_exit(void);

/* Forgets a request (a pending signal included): for tests only. */
void stop_clear(void);

#ifdef __cplusplus
}
#endif

#endif
