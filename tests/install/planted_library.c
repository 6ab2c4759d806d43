// A library planted where a plug-in must never load from (the folder a batch
// runs in): loaded, it leaves a mark, the file beside it named as it is with
// ".loaded" after.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void leave_a_mark(void) {
  Dl_info self;
  if (!dladdr((void*)leave_a_mark, &self) || !self.dli_fname) return;
  char mark[4096];
  if (snprintf(mark, sizeof mark, "%s.loaded", self.dli_fname) >= (int)sizeof mark) return;
  int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}
