#define _GNU_SOURCE /* pipe2 */
#include "photo.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base64.h"
#include "frame.h"
#include "photo_decoder.h"
#include "stop.h"
#include "usbscan.h"

/* What the child sends back: this head, then `len` bytes (the BMP file, or
 * the reason for a failure as text). */
enum child_kind { CHILD_BMP, CHILD_LOAD_FAILED, CHILD_NO_FUNCTION, CHILD_DECODE_FAILED, CHILD_TOO_BIG };
typedef struct {
    uint32_t kind;
    int32_t rc;
    uint64_t len;
} child_head;

/* Whether st may be trusted: not writable by group or others, owned by root
 * or by the tool's owner. Writes the reason into why otherwise. A directory
 * with the sticky bit (/tmp) may be writable by others: they cannot remove
 * or rename what it holds, and what it holds is checked in turn. */
static bool trusted(const char *path, const struct stat *st, uid_t tool_owner, char *why,
                    size_t why_len) {
    bool sticky_dir = S_ISDIR(st->st_mode) && (st->st_mode & S_ISVTX);
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) && !sticky_dir) {
        snprintf(why, why_len, "照片解码插件被拒绝: %s 可被组或其他用户写入", path);
        return false;
    }
    if (st->st_uid != 0 && st->st_uid != tool_owner) {
        snprintf(why, why_len, "照片解码插件被拒绝: %s 的所有者(uid %u)既不是root也不是本工具的所有者",
                 path, (unsigned)st->st_uid);
        return false;
    }
    return true;
}

/* Checks the plug-in file (its real path) and every directory above it. */
static bool safe_path(const char *real, char *why, size_t why_len) {
    struct stat tool;
    uid_t tool_owner = stat("/proc/self/exe", &tool) == 0 ? tool.st_uid : 0;
    struct stat st;
    if (stat(real, &st) != 0) {
        snprintf(why, why_len, "照片解码插件无法加载: %s: %s", real, strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        snprintf(why, why_len, "照片解码插件被拒绝: %s 不是普通文件", real);
        return false;
    }
    if (!trusted(real, &st, tool_owner, why, why_len))
        return false;
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s", real);
    for (;;) {
        char *slash = strrchr(dir, '/');
        if (!slash)
            return true;
        if (slash == dir)
            slash[1] = '\0'; /* the root directory */
        else
            *slash = '\0';
        if (stat(dir, &st) != 0) {
            snprintf(why, why_len, "照片解码插件无法加载: %s: %s", dir, strerror(errno));
            return false;
        }
        if (!trusted(dir, &st, tool_owner, why, why_len))
            return false;
        if (strcmp(dir, "/") == 0)
            return true;
    }
}

static int write_all(int fd, const void *p, size_t n) {
    const char *c = p;
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        c += w;
        n -= (size_t)w;
    }
    return 0;
}

static _Noreturn void child_reply(int fd, uint32_t kind, int32_t rc, const void *data, size_t len) {
    child_head h = {kind, rc, len};
    if (write_all(fd, &h, sizeof h) == 0 && len > 0)
        write_all(fd, data, len);
    _exit(0);
}

/* The child: loads the plug-in and decodes; never returns. */
static _Noreturn void child(int fd, const char *path, const uint8_t *photo, size_t len) {
    /* Default actions: a stop ends it, a crash shows as the signal it is. */
    const int sigs[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
    for (size_t i = 0; i < sizeof sigs / sizeof sigs[0]; i++)
        signal(sigs[i], SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO)
            close(null);
    }
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *e = dlerror();
        child_reply(fd, CHILD_LOAD_FAILED, 0, e ? e : path, strlen(e ? e : path));
    }
    corvelle_photo_decode_fn decode;
    /* The POSIX way to turn a data pointer into a function pointer. */
    *(void **)(&decode) = dlsym(lib, CORVELLE_PHOTO_DECODE_SYMBOL);
    if (!decode)
        child_reply(fd, CHILD_NO_FUNCTION, 0, NULL, 0);
    unsigned char *bmp = malloc(CORVELLE_PHOTO_BMP_CAP);
    if (!bmp)
        child_reply(fd, CHILD_DECODE_FAILED, -1, NULL, 0);
    size_t bmp_len = 0;
    int rc = decode(photo, len, bmp, CORVELLE_PHOTO_BMP_CAP, &bmp_len);
    if (rc != 0)
        child_reply(fd, CHILD_DECODE_FAILED, rc, NULL, 0);
    if (bmp_len > CORVELLE_PHOTO_BMP_CAP)
        child_reply(fd, CHILD_TOO_BIG, 0, NULL, 0);
    child_reply(fd, CHILD_BMP, 0, bmp, bmp_len);
}

/* Reads the child's answer until it is whole, the pipe ends, the deadline
 * passes (returns 0) or a stop is requested (returns -2). Returns 1 when
 * the answer is whole, -1 when the pipe ended before. */
static int read_answer(int fd, long deadline, child_head *h, unsigned char *data) {
    size_t got = 0, want = sizeof *h;
    for (;;) {
        size_t total = want + (got >= sizeof *h ? (size_t)h->len : 0);
        if (got >= sizeof *h && got == total)
            return 1;
        short revents = 0;
        int rc = stop_poll(fd, POLLIN, deadline, &revents);
        if (rc == -2 || rc == 0)
            return rc;
        if (rc < 0)
            return -1;
        char *dst = got < sizeof *h ? (char *)h + got : (char *)data + (got - sizeof *h);
        size_t room = got < sizeof *h ? sizeof *h - got : total - got;
        ssize_t n = read(fd, dst, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        got += (size_t)n;
        if (got == sizeof *h && h->len > CORVELLE_PHOTO_BMP_CAP)
            return -1; /* not what the child writes */
    }
}

/* True when path is dir or lies below it. */
static bool below(const char *path, const char *dir) {
    size_t n = strlen(dir);
    return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

/* Under systemd (INVOCATION_ID set) a plug-in that loads when the tool is
 * run by hand is usually kept out by the unit's sandbox: a load failure
 * names the setting behind it and the places meant for plug-ins. */
static void add_unit_hint(const char *path, char *why, size_t why_len) {
    static const char load_failed[] = "照片解码插件无法加载: ";
    if (!getenv("INVOCATION_ID") || strncmp(why, load_failed, sizeof load_failed - 1) != 0)
        return;
    const char *setting = NULL;
    if (strstr(why, "executable stack"))
        setting = "MemoryDenyWriteExecute=yes (the plug-in asks for an executable stack; link it with -z noexecstack)";
    else if (below(path, "/tmp") || below(path, "/var/tmp"))
        setting = "PrivateTmp=yes (the unit has a /tmp of its own)";
    else if (below(path, "/home") || below(path, "/root") || below(path, "/run/user"))
        setting = "ProtectHome=yes (the unit sees no home directories)";
    else if (strstr(why, strerror(EPERM)) || strstr(why, strerror(EACCES)) || strstr(why, strerror(ENOENT)))
        setting = "sandbox (ProtectSystem=strict, PrivateTmp=, ProtectHome=, SystemCallFilter=)";
    if (!setting)
        return;
    size_t used = strlen(why);
    if (used + 1 < why_len)
        snprintf(why + used, why_len - used,
                 "; under systemd the unit's %s keeps it from loading: "
                 "install it in /opt/corvellewebapi/plugins/ or /usr/local/lib/corvellewebapi/",
                 setting);
}

static char *photo_decode_at(const char *path, const uint8_t *photo, size_t len, char *why,
                             size_t why_len);

char *photo_decode(const char *lib_path, const uint8_t *photo, size_t len, char *why,
                   size_t why_len) {
    char path[PATH_MAX * 2];
    if (lib_path[0] == '/') {
        snprintf(path, sizeof path, "%s", lib_path);
    } else {
        /* Never through the library search path: relative to the tool. */
        char dir[PATH_MAX];
        tool_dir(dir, sizeof dir);
        snprintf(path, sizeof path, "%s%s", dir[0] ? dir : "./", lib_path);
    }
    char *text = photo_decode_at(path, photo, len, why, why_len);
    if (!text)
        add_unit_hint(path, why, why_len);
    return text;
}

static char *photo_decode_at(const char *path, const uint8_t *photo, size_t len, char *why,
                             size_t why_len) {
    char real[PATH_MAX];
    if (!realpath(path, real)) {
        snprintf(why, why_len, "照片解码插件无法加载: %s: %s", path, strerror(errno));
        return NULL;
    }
    if (!safe_path(real, why, why_len))
        return NULL;

    unsigned char *data = malloc(CORVELLE_PHOTO_BMP_CAP);
    int fds[2];
    if (!data || pipe2(fds, O_CLOEXEC) != 0) {
        snprintf(why, why_len, "照片解码插件无法运行: %s", data ? strerror(errno) : "out of memory");
        free(data);
        return NULL;
    }
    long deadline = sam_now_ms() + PHOTO_DECODE_LIMIT_MS;
    fflush(NULL); /* nothing buffered may be written twice */
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        /* Its own process group, so that whatever it starts goes with it;
         * and it dies with the tool. */
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(0);
        close(fds[0]);
        child(fds[1], real, photo, len);
    }
    if (pid > 0)
        setpgid(pid, pid); /* either side may come first */
    close(fds[1]);
    if (pid < 0) {
        snprintf(why, why_len, "照片解码插件无法运行: %s", strerror(errno));
        close(fds[0]);
        free(data);
        return NULL;
    }
    child_head h = {0, 0, 0};
    int got = read_answer(fds[0], deadline, &h, data);
    close(fds[0]);
    /* After the end of the pipe the child is ending: give it until the
     * deadline, so that a crash shows as what it was. Then its whole process
     * group (processes the plug-in started included) is killed: after its
     * answer, on a time-out and on a stop alike. */
    int status = 0;
    pid_t w = 0;
    bool ended = false;
    while (got == -1 && !ended && sam_now_ms() < deadline && stop_sleep_ms(1) == 0) {
        siginfo_t info;
        info.si_pid = 0;
        /* Not reaped yet: the group keeps its id until it is killed. */
        ended = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid;
    }
    kill(-pid, SIGKILL);
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }

    char *text = NULL;
    if (got == -2) {
        snprintf(why, why_len, "stopped");
    } else if (got == 0) {
        snprintf(why, why_len, "照片解码插件超时(%d秒未完成)，照片为空", PHOTO_DECODE_LIMIT_MS / 1000);
    } else if (got < 0 && w == pid && WIFSIGNALED(status)) {
        snprintf(why, why_len, "照片解码插件异常终止(信号 %d: %s)，照片为空", WTERMSIG(status),
                 strsignal(WTERMSIG(status)));
    } else if (got < 0) {
        snprintf(why, why_len, "照片解码插件意外退出(退出状态 %d)，照片为空",
                 w == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    } else if (h.kind == CHILD_LOAD_FAILED) {
        snprintf(why, why_len, "照片解码插件无法加载: %.*s", (int)h.len, (const char *)data);
    } else if (h.kind == CHILD_NO_FUNCTION) {
        snprintf(why, why_len, "照片解码插件缺少函数 %s: %s", CORVELLE_PHOTO_DECODE_SYMBOL, real);
    } else if (h.kind == CHILD_DECODE_FAILED) {
        snprintf(why, why_len, "照片解码失败 (插件返回 %d)", (int)h.rc);
    } else if (h.kind != CHILD_BMP || h.len < 54 || data[0] != 'B' || data[1] != 'M') {
        snprintf(why, why_len, "照片解码插件返回的不是BMP文件");
    } else if (!(text = base64_encode(data, (size_t)h.len))) {
        snprintf(why, why_len, "out of memory");
    }
    free(data);
    return text;
}
