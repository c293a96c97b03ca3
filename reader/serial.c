#define _DEFAULT_SOURCE /* cfmakeraw, cfsetspeed, flock */
#include "serial.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "stop.h"

typedef struct {
    sam_link base; /* first: a sam_link* is a serial_link* */
    int fd;
    char path[96];
} serial_link;

static const struct {
    long baud;
    speed_t speed;
} speeds[] = {
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
};

/* The termios speed for baud, or B0 for a rate not supported here. */
static speed_t speed_of(long baud) {
    for (size_t i = 0; i < sizeof speeds / sizeof speeds[0]; i++)
        if (speeds[i].baud == baud)
            return speeds[i].speed;
    return B0;
}

int serial_speed_supported(long baud) {
    return speed_of(baud) != B0;
}

/* Whether a read or write error means the device went away (unplugged,
 * hung up) rather than a passing failure. */
static int gone_errno(int e) { return e == EIO || e == ENXIO || e == ENODEV; }

/* Waits until fd is ready for events or the deadline passes. */
static link_status wait_fd(serial_link *s, short events, long deadline_ms, const char *what,
                           size_t got, size_t len) {
    short revents = 0;
    int rc = stop_poll(s->fd, events, deadline_ms, &revents);
    if (rc == -2) {
        snprintf(s->base.detail, sizeof s->base.detail, "stopped");
        return LINK_STOPPED;
    }
    if (rc < 0) {
        snprintf(s->base.detail, sizeof s->base.detail, "%s %s: %s", what, s->path,
                 strerror(errno));
        return LINK_IO;
    }
    if (rc == 0) {
        if (events == POLLOUT)
            snprintf(s->base.detail, sizeof s->base.detail, "write %s: time-out", s->path);
        else
            snprintf(s->base.detail, sizeof s->base.detail,
                     "%s: no reply within the time limit (%s: %zu of %zu bytes)", s->path, what,
                     got, len);
        return LINK_TIMEOUT;
    }
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
        snprintf(s->base.detail, sizeof s->base.detail, "%s: the reader was disconnected (%s)",
                 s->path, revents & POLLNVAL ? "port closed" : "hang-up");
        return LINK_GONE;
    }
    return LINK_OK;
}

static link_status serial_send(sam_link *l, const uint8_t *head, size_t head_len,
                               const uint8_t *body, size_t body_len, long deadline_ms) {
    serial_link *s = (serial_link *)l;
    /* The request goes out in one write; the reply's deadline covers its
     * transmission, so there is no separate wait for the output to drain. */
    uint8_t frame[SAM_HEAD_LEN + 3 + SAM_MAX_REQUEST_DATA];
    if (head_len + body_len > sizeof frame) {
        snprintf(l->detail, sizeof l->detail, "request too long");
        return LINK_IO;
    }
    memcpy(frame, head, head_len);
    memcpy(frame + head_len, body, body_len);
    /* Whatever is still queued belongs to an earlier exchange. */
    tcflush(s->fd, TCIFLUSH);
    const uint8_t *p = frame;
    size_t n = head_len + body_len;
    while (n > 0) {
        ssize_t w = write(s->fd, p, n);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN) {
            int e = errno;
            snprintf(l->detail, sizeof l->detail, gone_errno(e) ? "%s: the reader was disconnected (%s)"
                                                                : "write %s: %s",
                     s->path, strerror(e));
            return gone_errno(e) ? LINK_GONE : LINK_IO;
        }
        link_status st = wait_fd(s, POLLOUT, deadline_ms, "write", 0, 0);
        if (st != LINK_OK)
            return st;
    }
    return LINK_OK;
}

static link_status serial_recv(sam_link *l, int part, uint8_t *buf, size_t len,
                               long deadline_ms) {
    serial_link *s = (serial_link *)l;
    size_t got = 0;
    while (got < len) {
        if (stop_requested()) {
            snprintf(l->detail, sizeof l->detail, "stopped");
            return LINK_STOPPED;
        }
        ssize_t r = read(s->fd, buf + got, len - got);
        if (r > 0) {
            got += (size_t)r;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        /* The port is non-blocking with a minimum count of one, so "nothing
         * yet" is EAGAIN; end of file means the terminal was hung up. */
        if (r == 0 || (r < 0 && gone_errno(errno))) {
            snprintf(l->detail, sizeof l->detail, "%s: the reader was disconnected (%s)", s->path,
                     r == 0 ? "end of file" : strerror(errno));
            return LINK_GONE;
        }
        if (r < 0 && errno != EAGAIN) {
            snprintf(l->detail, sizeof l->detail, "read %s: %s", s->path, strerror(errno));
            return LINK_IO;
        }
        link_status st = wait_fd(s, POLLIN, deadline_ms, part == 0 ? "head" : "body", got, len);
        if (st != LINK_OK)
            return st;
    }
    return LINK_OK;
}

static void serial_close(sam_link *l) {
    serial_link *s = (serial_link *)l;
    if (s->fd >= 0) {
        flock(s->fd, LOCK_UN);
        close(s->fd);
    }
    free(s);
}

serial_result serial_open(const char *path, long baud, int lock_wait_ms, sam_link **out,
                          char *detail, size_t detail_len) {
    *out = NULL;
    speed_t speed = speed_of(baud);
    if (speed == B0)
        speed = B115200;
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        snprintf(detail, detail_len, "%s: %s", path, strerror(e));
        if (e == ENOENT || e == ENODEV || e == ENXIO)
            return SERIAL_MISSING;
        if (e == EACCES || e == EPERM)
            return SERIAL_DENIED;
        if (e == EBUSY)
            return SERIAL_BUSY;
        return SERIAL_ERROR;
    }
    long lock_deadline = sam_now_ms() + lock_wait_ms;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || sam_now_ms() >= lock_deadline) {
            snprintf(detail, detail_len, "%s: %s", path,
                     errno == EWOULDBLOCK ? "locked by another program" : strerror(errno));
            close(fd);
            return errno == EWOULDBLOCK ? SERIAL_BUSY : SERIAL_ERROR;
        }
        if (stop_sleep_ms(50) != 0) {
            snprintf(detail, detail_len, "%s: stopped", path);
            close(fd);
            return SERIAL_STOPPED;
        }
    }
    struct termios t;
    if (tcgetattr(fd, &t) != 0) {
        snprintf(detail, detail_len, "%s: not a serial port (%s)", path, strerror(errno));
        close(fd);
        return SERIAL_ERROR;
    }
    cfmakeraw(&t);
    t.c_cflag &= ~(tcflag_t)(CSTOPB | PARENB | CSIZE | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY);
    /* With a minimum count, a non-blocking read of an empty port fails with
     * EAGAIN, and only a hung-up port reads as end of file. */
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        snprintf(detail, detail_len, "%s: cannot set the port up (%s)", path, strerror(errno));
        close(fd);
        return SERIAL_ERROR;
    }
    tcflush(fd, TCIOFLUSH);
    if (!(*out = serial_link_from_fd(fd, path))) {
        snprintf(detail, detail_len, "out of memory");
        close(fd);
        return SERIAL_ERROR;
    }
    (*out)->baud = speed_of(baud) == B0 ? 115200 : baud;
    return SERIAL_OK;
}

sam_link *serial_link_from_fd(int fd, const char *name) {
    serial_link *s = calloc(1, sizeof *s);
    if (!s)
        return NULL;
    s->fd = fd;
    snprintf(s->path, sizeof s->path, "%s", name);
    s->base.send = serial_send;
    s->base.recv = serial_recv;
    s->base.close = serial_close;
    return &s->base;
}

/* Reads a 4-digit hex id file (idVendor, idProduct). */
static int read_hex_file(const char *dir, const char *name, unsigned *out) {
    char p[PATH_MAX];
    if (snprintf(p, sizeof p, "%s/%s", dir, name) >= (int)sizeof p)
        return -1;
    FILE *f = fopen(p, "re");
    if (!f)
        return -1;
    unsigned v;
    int ok = fscanf(f, "%4x", &v) == 1;
    fclose(f);
    if (!ok)
        return -1;
    *out = v;
    return 0;
}

static int is_port_name(const char *n) {
    return strncmp(n, "ttyUSB", 6) == 0 || strncmp(n, "ttyACM", 6) == 0;
}

static int name_order(const struct dirent **a, const struct dirent **b) {
    return strcmp((*a)->d_name, (*b)->d_name);
}

/* The ids of the USB device that the port NAME (ttyUSB0) below the class
 * directory dir belongs to; 0, or -1 when it has none. */
static int port_usb_id(const char *dir, const char *name, unsigned *vendor, unsigned *product) {
    /* class/tty/NAME/device leads to the port (ttyUSB) or the USB interface
     * (ttyACM); the USB device with its ids is a few levels up. */
    char link[PATH_MAX + 300], real[PATH_MAX];
    snprintf(link, sizeof link, "%s/%s/device", dir, name);
    if (!realpath(link, real))
        return -1;
    for (int up = 0; up < 4; up++) {
        if (read_hex_file(real, "idVendor", vendor) == 0 &&
            read_hex_file(real, "idProduct", product) == 0)
            return 0; /* the first device up the tree is the one */
        char *slash = strrchr(real, '/');
        if (!slash || slash == real)
            break;
        *slash = '\0';
    }
    return -1;
}

int serial_usb_id(const char *sysfs_root, const char *path, unsigned *vendor, unsigned *product) {
    char real[PATH_MAX], dir[PATH_MAX];
    if (!realpath(path, real))
        return -1;
    const char *name = strrchr(real, '/');
    snprintf(dir, sizeof dir, "%s/class/tty", sysfs_root);
    return port_usb_id(dir, name ? name + 1 : real, vendor, product);
}

int serial_find_port(const char *sysfs_root, const unsigned (*ids)[2], size_t n, char *path,
                     size_t path_len) {
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s/class/tty", sysfs_root);
    struct dirent **names = NULL;
    int count = scandir(dir, &names, NULL, name_order);
    if (count < 0)
        return 0;
    int found = 0;
    for (int i = 0; i < count; i++) {
        const char *name = names[i]->d_name;
        unsigned v, p;
        if (!found && is_port_name(name) && port_usb_id(dir, name, &v, &p) == 0) {
            for (size_t j = 0; j < n && !found; j++)
                if (ids[j][0] == v && ids[j][1] == p) {
                    snprintf(path, path_len, "/dev/%s", name);
                    found = 1;
                }
        }
        free(names[i]);
    }
    free(names);
    return found;
}
