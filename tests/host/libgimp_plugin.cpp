// A small plug-in built on the real libgimp, so that the host's tile and
// call handling meets the library's own side of the protocol. The procedure
// name picks what it does; argument 2 is the drawable.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <libgimp/gimp.h>

namespace {

void query() {
  static const GimpParamDef args[] = {
      {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"), const_cast<gchar*>("Run mode")},
      {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Input image")},
      {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Input drawable")},
  };
  gimp_install_procedure("invert_in_shadow", "Inverts the selection", "Inverts through the shadow buffer",
                         "Nivrel tests", "Nivrel tests", "2024", "<Image>/Filters/Test/Invert", "RGB*, GRAY*",
                         GIMP_PLUGIN, G_N_ELEMENTS(args), 0, args, nullptr);
}

// Inverts every byte of the mask bounds through the shadow buffer and merges it.
void invert_in_shadow(gint32 drawable_id) {
  GimpDrawable* drawable = gimp_drawable_get(drawable_id);
  gint x1, y1, x2, y2;
  gimp_drawable_mask_bounds(drawable_id, &x1, &y1, &x2, &y2);
  GimpPixelRgn src, dest;
  gimp_pixel_rgn_init(&src, drawable, x1, y1, x2 - x1, y2 - y1, FALSE, FALSE);
  gimp_pixel_rgn_init(&dest, drawable, x1, y1, x2 - x1, y2 - y1, TRUE, TRUE);
  for (gpointer it = gimp_pixel_rgns_register(2, &src, &dest); it; it = gimp_pixel_rgns_process(it)) {
    for (gint row = 0; row < src.h; ++row) {
      const guchar* s = src.data + row * src.rowstride;
      guchar* d = dest.data + row * dest.rowstride;
      for (gint i = 0; i < src.w * src.bpp; ++i) d[i] = 255 - s[i];
    }
  }
  gimp_drawable_flush(drawable);
  gimp_drawable_merge_shadow(drawable_id, TRUE);
  gimp_drawable_update(drawable_id, x1, y1, x2 - x1, y2 - y1);
  gimp_drawable_detach(drawable);
}

// Overwrites the whole drawable in place (no shadow), then dies before returning.
[[noreturn]] void overwrite_then_exit(gint32 drawable_id) {
  GimpDrawable* drawable = gimp_drawable_get(drawable_id);
  GimpPixelRgn rgn;
  gimp_pixel_rgn_init(&rgn, drawable, 0, 0, drawable->width, drawable->height, TRUE, FALSE);
  for (gpointer it = gimp_pixel_rgns_register(1, &rgn); it; it = gimp_pixel_rgns_process(it))
    for (gint row = 0; row < rgn.h; ++row) std::memset(rgn.data + row * rgn.rowstride, 0x5a, rgn.w * rgn.bpp);
  gimp_drawable_flush(drawable);
  std::exit(1);
}

// Holds the run, telling its progress every 50 ms so that no wait of the
// host's runs out, until a byte comes through the FIFO `fifo`: the test
// says how long the run lasts. Then inverts as invert_in_shadow does.
bool invert_when_released(gint32 drawable_id, const char* fifo) {
  const int fd = open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  gimp_progress_init("held");
  // libgimp sends an update only when the fraction changes.
  for (char byte = 0, step = 0;; step ^= 1) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 50) > 0 && read(fd, &byte, 1) == 1) break;
    if (entry.revents & POLLHUP) usleep(50'000);  // its writer came and went without a word
    gimp_progress_update(step ? 0.6 : 0.4);
  }
  close(fd);
  invert_in_shadow(drawable_id);
  return true;
}

// Appends what makes this process unlike another to `log`, one line: the
// kernel's random bytes for it (AT_RANDOM, the stack-protector and pointer-
// guard seed) and where libc was mapped.
void report_randomness(const char* log) {
  const auto* random = reinterpret_cast<const unsigned char*>(getauxval(AT_RANDOM));
  char line[128];
  int at = std::snprintf(line, sizeof line, "random ");
  for (int i = 0; random && i < 16; ++i) at += std::snprintf(line + at, sizeof line - at, "%02x", random[i]);
  at += std::snprintf(line + at, sizeof line - at, " libc %p\n", reinterpret_cast<void*>(&std::fopen));
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, at);  // one write: lines of processes at once stay whole
  (void)ignored;
  close(fd);
}

void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals, GimpParam** return_vals) {
  static GimpParam values[1];
  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
  *nreturn_vals = 1;
  *return_vals = values;
  if (nparams < 3) return;
  const gint32 drawable_id = param[2].data.d_drawable;
  if (std::strcmp(name, "invert_in_shadow") == 0) {
    invert_in_shadow(drawable_id);
    values[0].data.d_status = GIMP_PDB_SUCCESS;
  } else if (const char* log = std::getenv("NIVREL_TEST_RANDOMNESS_LOG")) {
    report_randomness(log);
    invert_in_shadow(drawable_id);
    values[0].data.d_status = GIMP_PDB_SUCCESS;
  } else if (const char* fifo = std::getenv("NIVREL_TEST_RELEASE_FIFO")) {
    if (invert_when_released(drawable_id, fifo)) values[0].data.d_status = GIMP_PDB_SUCCESS;
  } else if (std::strcmp(name, "overwrite_then_exit") == 0) {
    overwrite_then_exit(drawable_id);
  }
}

}  // namespace

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

MAIN()
