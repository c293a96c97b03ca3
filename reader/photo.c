#include "photo.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base64.h"
#include "photo_decoder.h"
#include "usbscan.h"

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
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *e = dlerror();
        snprintf(why, why_len, "照片解码插件无法加载: %s", e ? e : path);
        return NULL;
    }
    corvelle_photo_decode_fn decode;
    /* The POSIX way to turn a data pointer into a function pointer. */
    *(void **)(&decode) = dlsym(lib, CORVELLE_PHOTO_DECODE_SYMBOL);
    if (!decode) {
        snprintf(why, why_len, "照片解码插件缺少函数 %s: %s", CORVELLE_PHOTO_DECODE_SYMBOL, path);
        dlclose(lib);
        return NULL;
    }
    unsigned char *bmp = malloc(CORVELLE_PHOTO_BMP_CAP);
    if (!bmp) {
        snprintf(why, why_len, "out of memory");
        dlclose(lib);
        return NULL;
    }
    size_t bmp_len = 0;
    int rc = decode(photo, len, bmp, CORVELLE_PHOTO_BMP_CAP, &bmp_len);
    char *text = NULL;
    if (rc != 0) {
        snprintf(why, why_len, "照片解码失败 (插件返回 %d)", rc);
    } else if (bmp_len < 54 || bmp_len > CORVELLE_PHOTO_BMP_CAP || bmp[0] != 'B' || bmp[1] != 'M') {
        snprintf(why, why_len, "照片解码插件返回的不是BMP文件");
    } else if (!(text = base64_encode(bmp, bmp_len))) {
        snprintf(why, why_len, "out of memory");
    }
    free(bmp);
    dlclose(lib);
    return text;
}
