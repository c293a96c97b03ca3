/* A stand-in reader tool that prints the descriptors it inherited, blank
   separated, leaving out the one it uses to list them. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 1;
  int self = dirfd(d);
  int first = 1;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd == self) continue;
    printf(first ? "%d" : " %d", fd);
    first = 0;
  }
  closedir(d);
  return 0;
}
